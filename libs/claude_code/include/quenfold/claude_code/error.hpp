#pragma once

// The provider error type every Claude Code function reports, and shorthands
// for the kinds this library raises.

#include <string>

#include <tl/expected.hpp>

#include <quenfold/engine/provider_error.hpp>

namespace quenfold::claude_code {

using ProviderError = engine::ProviderError;
using ProviderErrorKind = engine::ProviderErrorKind;

template <typename T> using Result = tl::expected<T, ProviderError>;

inline tl::unexpected<ProviderError> fail(ProviderErrorKind kind, std::string message) {
    return tl::unexpected<ProviderError>(ProviderError{kind, std::move(message)});
}

} // namespace quenfold::claude_code
