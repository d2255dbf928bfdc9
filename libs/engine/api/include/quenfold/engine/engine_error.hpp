#pragma once

#include <string>

#include "quenfold/engine/provider_error.hpp"

namespace quenfold::engine {

// An engine reply error: a fixed lower-case code and a message for people.
struct EngineError {
    std::string code;
    std::string message;

    friend bool operator==(const EngineError&, const EngineError&) = default;
};

// Code of the error's kind and its display text.
EngineError to_engine_error(const ProviderError& error);

} // namespace quenfold::engine
