#pragma once

#include <quenfold/common/env.hpp>

#include <filesystem>
#include <optional>

namespace quenfold::common {

// How the value of a base-directory variable is taken.
enum class XdgValue {
    NonEmpty, // any value that is set and not empty
    Absolute, // only an absolute path, as the base-directory rules ask; others are ignored
};

// $XDG_DATA_HOME, else `home`/.local/share; nullopt when neither is there. Any thread.
std::optional<std::filesystem::path> xdg_data_home(const Environment& env,
                                                   const std::optional<std::filesystem::path>& home,
                                                   XdgValue accept = XdgValue::NonEmpty);

// $XDG_STATE_HOME, else `home`/.local/state; nullopt when neither is there. Any thread.
std::optional<std::filesystem::path>
xdg_state_home(const Environment& env, const std::optional<std::filesystem::path>& home);

// $XDG_RUNTIME_DIR when set and not empty. Any thread.
std::optional<std::filesystem::path> xdg_runtime_dir(const Environment& env);

} // namespace quenfold::common
