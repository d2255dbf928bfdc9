/*
 * Keeps a copy of the process environment that can be read and changed without touching the
 * process's own. The home directory comes either from such a copy or from the system's account
 * database, and the two lookups do not consult each other.
 */
#include <quenfold/common/env.hpp>

#include <pwd.h>
#include <unistd.h>

extern char** environ;

namespace quenfold::common {

Environment Environment::current() {
    Environment env;
    // The array ends with a null entry, and a null array gives an empty environment.
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        const auto eq = text.find('=');
        // Entries without '=' or without a name are dropped. The first '=' separates, so "A=b=c"
        // gives A the value "b=c".
        if (eq == std::string_view::npos || eq == 0) {
            continue;
        }
        // The first definition wins, as getenv does.
        env.m_vars.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return env;
}

std::optional<std::string> Environment::get(std::string_view name) const {
    const auto it = m_vars.find(name);
    if (it == m_vars.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<std::string> Environment::get_non_empty(std::string_view name) const {
    auto value = get(name);
    if (!value || value->empty()) {
        return std::nullopt;
    }
    return value;
}

void Environment::set(std::string name, std::string value) {
    m_vars.insert_or_assign(std::move(name), std::move(value));
}

void Environment::erase(std::string_view name) {
    const auto it = m_vars.find(name);
    if (it != m_vars.end()) {
        m_vars.erase(it);
    }
}

bool Environment::contains(std::string_view name) const {
    return m_vars.find(name) != m_vars.end();
}

// The strings belong to the returned vector, so pointers taken from them for an exec call last
// only as long as it does.
std::vector<std::string> Environment::to_envp() const {
    std::vector<std::string> out;
    out.reserve(m_vars.size());
    for (const auto& [name, value] : m_vars) {
        out.push_back(name + "=" + value);
    }
    return out;
}

std::optional<std::filesystem::path> home_dir(const Environment& env) {
    auto home = env.get_non_empty("HOME");
    if (!home) {
        return std::nullopt;
    }
    return std::filesystem::path(*home);
}

std::optional<std::filesystem::path> account_home_dir() {
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no size, and then 16384 bytes are used.
    std::string buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    // An unknown user is reported as success with found left null, so both are tested. pw_dir
    // points into buffer, which is why the result is a copy.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
}

} // namespace quenfold::common
