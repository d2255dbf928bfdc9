/*
 * Turns a ProviderError into display text, debug text, a code, a retry flag or an EngineError. The
 * fixed parts come from one table indexed by the error kind, so a kind's wording and code are
 * changed in one place. The message is stored bare and gets its surrounding text only when it is
 * printed.
 */
#include "quenfold/engine/provider_error.hpp"
#include "quenfold/engine/engine_error.hpp"

#include <quenfold/common/record.hpp>

#include <cstdio>

namespace quenfold::engine {

namespace {

struct KindRow {
    std::string_view name;
    std::string_view prefix; // display text before the message
    std::string_view suffix; // display text after the message
    std::string_view code;
    bool retryable;
};

// The kind's numeric value is the index and is not range-checked, so the rows must follow the
// enumerators' order and a new kind needs its row at the matching position.
const KindRow& row(ProviderErrorKind kind) {
    static const KindRow k_rows[] = {
        {"InvalidIdentifier", "invalid provider or instance identifier: ", "",
         "provider_invalid_data", false},
        {"DuplicateProvider", "provider ", " is already registered", "provider_duplicate", false},
        {"ProviderNotFound", "provider ", " is not registered", "provider_not_found", false},
        {"CapabilityUnsupported", "provider capability is not supported: ", "",
         "capability_unsupported", false},
        {"Unavailable", "provider is unavailable: ", "", "provider_unavailable", true},
        {"InvalidData", "provider returned invalid data: ", "", "provider_invalid_data", false},
        {"Operation", "provider operation failed: ", "", "provider_error", true},
    };
    return k_rows[static_cast<int>(kind)];
}

} // namespace

std::string_view provider_error_kind_name(ProviderErrorKind kind) {
    return row(kind).name;
}

std::string display_provider_error(const ProviderError& error) {
    const auto& r = row(error.kind);
    std::string out;
    out.reserve(r.prefix.size() + error.message.size() + r.suffix.size());
    out.append(r.prefix).append(error.message).append(r.suffix);
    return out;
}

std::string debug_provider_error(const ProviderError& error, bool pretty) {
    std::string out(row(error.kind).name);
    if (pretty) {
        out += "(\n    " + common::debug_quote(error.message) + ",\n)";
    } else {
        out += "(" + common::debug_quote(error.message) + ")";
    }
    return out;
}

std::string_view provider_error_code(ProviderErrorKind kind) {
    return row(kind).code;
}

bool provider_error_retryable(ProviderErrorKind kind) {
    return row(kind).retryable;
}

// The retry flag is not carried over, and InvalidIdentifier and InvalidData share one code, so
// only the text tells those two apart afterwards.
EngineError to_engine_error(const ProviderError& error) {
    return {std::string(provider_error_code(error.kind)), display_provider_error(error)};
}

} // namespace quenfold::engine
