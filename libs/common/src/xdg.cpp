/*
 * Picks base directories from XDG environment variables, with a place under the home directory as
 * the fallback where one applies. The three public functions differ in what they pass to base_dir:
 * variable, home, subdirectory and how strict to be with the value.
 */
#include <quenfold/common/xdg.hpp>

namespace quenfold::common {

namespace {

std::optional<std::filesystem::path> base_dir(const Environment& env, std::string_view variable,
                                              const std::optional<std::filesystem::path>& home,
                                              std::string_view under_home, XdgValue accept) {
    if (auto value = env.get_non_empty(variable)) {
        std::filesystem::path dir(*value);
        // Unless NonEmpty is accepted, a relative path is passed over as if unset, and the home
        // fallback applies.
        if (accept == XdgValue::NonEmpty || dir.is_absolute()) {
            return dir;
        }
    }
    if (home) {
        return *home / under_home;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::filesystem::path> xdg_data_home(const Environment& env,
                                                   const std::optional<std::filesystem::path>& home,
                                                   XdgValue accept) {
    return base_dir(env, "XDG_DATA_HOME", home, ".local/share", accept);
}

std::optional<std::filesystem::path>
xdg_state_home(const Environment& env, const std::optional<std::filesystem::path>& home) {
    return base_dir(env, "XDG_STATE_HOME", home, ".local/state", XdgValue::NonEmpty);
}

std::optional<std::filesystem::path> xdg_runtime_dir(const Environment& env) {
    // With no home passed there is no fallback: without a value from the variable the result is
    // nullopt.
    return base_dir(env, "XDG_RUNTIME_DIR", std::nullopt, "", XdgValue::NonEmpty);
}

} // namespace quenfold::common
