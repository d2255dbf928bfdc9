#pragma once

// Small helpers the updater's sources share.

#include <chrono>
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

// A GET for the updater's downloads, the manifest and the package alike: https only, and
// redirects followed only to https, so a signed offer never arrives over plain http. No limit on
// the whole transfer; `stall` bounds the wait for the head and each read.
inline common::HttpRequest updater_get(std::string url,
                                       const std::optional<std::filesystem::path>& ca_file,
                                       std::chrono::seconds connect, std::chrono::seconds stall) {
    common::HttpRequest request;
    request.url = std::move(url);
    request.connect_timeout = connect;
    request.timeout = std::chrono::milliseconds(0);
    request.stall_timeout = stall;
    request.follow_redirects = true;
    request.https_only = true;
    request.ca_file = ca_file;
    return request;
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
