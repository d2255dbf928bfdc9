#pragma once

// Declarations for the source that qf-embed-assets generates at build time.

#include "quenfold/context/web_assets.hpp"

#include <cstdint>
#include <span>

namespace quenfold::context::embedded {

std::span<const StoredAsset> stored_assets();

// The 32 x 32 default window icon, RGBA, rows from the top.
std::span<const std::uint8_t> window_icon_rgba();

} // namespace quenfold::context::embedded
