#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quenfold::engine {

// Kinds in their fixed order; the reply-code table below follows it.
enum class ProviderErrorKind {
    InvalidIdentifier,
    DuplicateProvider,
    ProviderNotFound,
    CapabilityUnsupported,
    Unavailable,
    InvalidData,
    Operation,
};

// A failure of a provider operation or a registry lookup. The message is the variable part:
// the provider id for DuplicateProvider / ProviderNotFound, the capability or method name for
// CapabilityUnsupported, a sentence from the provider otherwise.
struct ProviderError {
    ProviderErrorKind kind;
    std::string message;

    static ProviderError invalid_identifier(std::string m) {
        return {ProviderErrorKind::InvalidIdentifier, std::move(m)};
    }
    static ProviderError duplicate_provider(std::string m) {
        return {ProviderErrorKind::DuplicateProvider, std::move(m)};
    }
    static ProviderError not_found(std::string m) {
        return {ProviderErrorKind::ProviderNotFound, std::move(m)};
    }
    static ProviderError capability_unsupported(std::string m) {
        return {ProviderErrorKind::CapabilityUnsupported, std::move(m)};
    }
    static ProviderError unavailable(std::string m) {
        return {ProviderErrorKind::Unavailable, std::move(m)};
    }
    static ProviderError invalid_data(std::string m) {
        return {ProviderErrorKind::InvalidData, std::move(m)};
    }
    static ProviderError operation(std::string m) {
        return {ProviderErrorKind::Operation, std::move(m)};
    }

    friend bool operator==(const ProviderError&, const ProviderError&) = default;
};

template <class T> using ProviderResult = tl::expected<T, ProviderError>;

// Kind name as written in the debug text, e.g. "DuplicateProvider".
std::string_view provider_error_kind_name(ProviderErrorKind kind);

// The text users see, e.g. "provider codex is not registered".
std::string display_provider_error(const ProviderError& error);

// Kind name and the message as a quoted string: DuplicateProvider("claude_code"). The pretty
// form puts the message on its own line, indented by four spaces and followed by a comma.
std::string debug_provider_error(const ProviderError& error, bool pretty = false);

// Lower-case reply code of a kind, e.g. "provider_not_found".
std::string_view provider_error_code(ProviderErrorKind kind);

// Whether a snapshot request reports this kind as worth retrying (Unavailable, Operation).
bool provider_error_retryable(ProviderErrorKind kind);

} // namespace quenfold::engine
