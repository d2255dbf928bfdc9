#pragma once

// Small helpers the updater's sources share.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/stat.h>

#include <quenfold/common/http.hpp>

namespace quenfold::app_update::detail {

// A regular file after following links; the execute permission plays no part.
inline bool is_regular_file_following_links(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The announced body length, when the response states a plain decimal one.
inline std::optional<std::uint64_t> content_length(const common::HttpResponse& head) {
    auto value = head.header("Content-Length");
    if (!value || value->empty() || value->find_first_not_of("0123456789") != std::string::npos ||
        value->size() > 19) {
        return std::nullopt;
    }
    return std::stoull(*value);
}

} // namespace quenfold::app_update::detail
