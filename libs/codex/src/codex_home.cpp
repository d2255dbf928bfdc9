/*
 * Finds the Codex home directory and builds an account summary from its auth.json. The account
 * type comes from the document itself, while email and plan come from the claims inside the id
 * token. A missing home, an unreadable file or bad JSON is returned as an error, but a missing or
 * undecodable token only leaves those two fields out.
 */
#include <quenfold/codex/codex_home.hpp>

#include <quenfold/common/ascii.hpp>
#include <quenfold/common/fs.hpp>
#include <quenfold/common/utf8.hpp>

namespace quenfold::codex {

namespace fs = std::filesystem;

namespace {

// A larger file is refused as an invalid response, not cut to this size.
constexpr std::size_t k_max_auth_file_bytes = 1024 * 1024;

// Matching ignores ASCII case, so "ApiKey" becomes "apikey" and gives "api". A missing, empty or
// unknown mode falls back to "codex", as does a document that is not an object.
std::string account_type(const Json& document) {
    if (!document.is_object() || document.empty()) {
        return "codex";
    }
    auto mode = common::get_string(document, "auth_mode");
    if (!mode || mode->empty()) {
        return "codex";
    }
    std::string lowered = common::ascii_lower(*mode);
    if (lowered == "api" || lowered == "apikey" || lowered == "api_key") {
        return "api";
    }
    if (lowered == "chatgpt") {
        return "chatgpt";
    }
    return "codex";
}

bool is_blank(const std::string& text) {
    return common::trim_white_space(text).empty();
}

} // namespace

// CODEX_HOME is taken as it stands, while a base directory gets ".codex" appended: HOME=/home/u
// gives /home/u/.codex. HOME is tried before USERPROFILE, and nullopt means that none of the
// variables gave a directory.
std::optional<fs::path> codex_home_dir(const common::Environment& env) {
    if (auto home = env.get_non_empty("CODEX_HOME")) {
        return fs::path(*home);
    }
    // An empty HOME still counts; it gives the relative ".codex".
    for (const char* name : {"HOME", "USERPROFILE"}) {
        if (auto base = env.get(name)) {
            return base->empty() ? fs::path(".codex") : fs::path(*base) / ".codex";
        }
    }
    return std::nullopt;
}

std::optional<fs::path> codex_home_dir() {
    return codex_home_dir(common::Environment::current());
}

common::Result<Json, CodexClientError>
read_codex_auth_file(const std::optional<fs::path>& codex_home) {
    if (!codex_home) {
        // No kind names a missing home; the one caller ignores the error anyway.
        return tl::unexpected(CodexClientError::invalid_response());
    }
    auto bytes = common::read_file_bounded(*codex_home / "auth.json", k_max_auth_file_bytes);
    if (!bytes) {
        // Exceeding the size limit is not a system call failure, so it is kept apart from the
        // errors described by an error number.
        if (bytes.error().kind == common::IoError::Kind::TooLarge) {
            return tl::unexpected(CodexClientError::invalid_response());
        }
        return tl::unexpected(CodexClientError::io_errno(bytes.error().error_number));
    }
    auto document = common::parse_json(*bytes);
    if (!document) {
        return tl::unexpected(CodexClientError::json(document.error()));
    }

    Json account = Json::object();
    account["type"] = account_type(*document);
    std::optional<Json> claims;
    if (const Json* token = common::find_pointer(*document, "/tokens/id_token");
        token != nullptr && token->is_string()) {
        claims = decode_jwt_claims(token->get_ref<const std::string&>());
    }
    if (claims) {
        // Blank values are dropped, so a reader of the summary sees either a usable email or no
        // such key.
        if (auto email = common::get_string(*claims, "email"); email && !is_blank(*email)) {
            account["email"] = *email;
        }
        // The claim key contains "/", so it is escaped as one pointer step.
        std::string pointer = "/";
        // JSON Pointer reserves "~" and "/" inside a step, so a claim key "a/b" becomes "/a~1b".
        // Escaping one character at a time keeps the "~" of a fresh "~1" from being escaped again.
        for (char c : k_auth_namespace_claim) {
            pointer += c == '~'   ? std::string("~0")
                       : c == '/' ? std::string("~1")
                                  : std::string(1, c);
        }
        pointer += "/chatgpt_plan_type";
        if (const Json* plan = common::find_pointer(*claims, pointer);
            plan != nullptr && plan->is_string() && !is_blank(plan->get<std::string>())) {
            account["planType"] = *plan;
        }
    }
    return Json{{"account", std::move(account)}, {"source", "local_auth"}};
}

common::Result<Json, CodexClientError> read_codex_auth_file() {
    return read_codex_auth_file(codex_home_dir());
}

} // namespace quenfold::codex
