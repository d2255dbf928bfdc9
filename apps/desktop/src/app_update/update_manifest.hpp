#pragma once

// The update manifest document and the version order of offered releases.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update_artifact.hpp"

namespace quenfold::app_update {

struct UpdateManifest {
    std::uint32_t schema_version = 0;
    std::string version;
    std::string build_number;
    std::map<std::string, UpdateArtifact> artifacts;
    std::string notes;
    std::string notes_zh_cn;
    std::optional<std::string> published_at;
};

// Reads the body as one manifest, with the JSON reader's texts ("missing field `version`",
// "duplicate field `version`", "invalid type: ..., expected struct UpdateManifest", each ending
// with " at line L column C").
[[nodiscard]] Result<UpdateManifest> read_update_manifest(std::string_view body);

// A semantic version with its build metadata kept for ordering.
struct ReleaseVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;
    std::vector<std::string> build;
};

// Skips leading lower-case 'v's, then reads SemVer 2.0.0. Failure: "Invalid application version
// {text}: {reason}".
[[nodiscard]] Result<ReleaseVersion> parse_version_tag(std::string_view text);

// SemVer precedence, then build metadata (none lowest; numeric below alphanumeric; at equal value
// more leading zeros higher; more identifiers higher).
std::strong_ordering compare_versions(const ReleaseVersion& a, const ReleaseVersion& b);

} // namespace quenfold::app_update
