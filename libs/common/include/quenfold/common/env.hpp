#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenfold::common {

// A snapshot of environment variables. Code takes one of these instead of
// reading the process environment so tests can inject their own.
class Environment {
  public:
    Environment() = default;

    // Copies the current process environment (reads `environ`; call it before
    // other threads may setenv).
    static Environment current();

    // nullopt when unset. An empty value is returned as "".
    std::optional<std::string> get(std::string_view name) const;
    // The value, or nullopt when unset or empty.
    std::optional<std::string> get_non_empty(std::string_view name) const;
    void set(std::string name, std::string value);
    void erase(std::string_view name);
    bool contains(std::string_view name) const;

    const std::map<std::string, std::string, std::less<>>& vars() const { return m_vars; }

    // "NAME=value" strings in byte order of the names, for an envp array.
    std::vector<std::string> to_envp() const;

  private:
    std::map<std::string, std::string, std::less<>> m_vars;
};

// $HOME as a path; nullopt when HOME is unset or empty.
std::optional<std::filesystem::path> home_dir(const Environment& env);

// The account's home directory from the password database; nullopt when there is none. Any
// thread.
std::optional<std::filesystem::path> account_home_dir();

} // namespace quenfold::common
