#pragma once

#include <string_view>

namespace quenfold::app_update {

// Base64 of the minisign public-key file of Quenfold's release key. Every update package must be
// signed with its secret half (see the README on signing a release).
inline constexpr std::string_view k_update_public_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMzc2MkQ2RDUwODE1MTFEMwpSV1RURVJVSTFkWm"
    "lOd3hnVTdQUTVFMmpicS9Ra2l5VVp1N0d5NGhndE5nK3ZOa0RPY2V1eDR1Rwo=";

// The download host of this build (the QF_DOWNLOAD_ORIGIN build setting), e.g.
// "https://downloads.brevane.com".
std::string_view build_update_origin();

} // namespace quenfold::app_update
