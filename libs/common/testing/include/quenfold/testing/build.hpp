#pragma once

#include <string_view>

namespace quenfold::testing {

// The processor architecture this build is for, as CMake names it ("x86_64", "aarch64"): the
// name the engine reports and update artifact keys carry.
inline constexpr std::string_view k_build_architecture = QF_BUILD_ARCHITECTURE;

} // namespace quenfold::testing
