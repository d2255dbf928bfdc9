// A URL as the user types it for the ingest endpoint or a server hands it over. What the parser
// writes is plain printable ASCII and reads back as itself; an endpoint, once normalized, stays
// as it is.

#include <quenfold/common/web_url.hpp>
#include <quenfold/integration/connection.hpp>

#include "fuzz_support.hpp"

using namespace quenfold;

namespace {

bool same(const common::WebUrl& a, const common::WebUrl& b) {
    return a.href == b.href && a.scheme == b.scheme && a.username == b.username &&
           a.password == b.password && a.host == b.host && a.port == b.port && a.path == b.path &&
           a.query == b.query && a.fragment == b.fragment;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    if (auto url = common::parse_web_url(text)) {
        for (char c : url->href) {
            if (c <= ' ' || c == '\x7f') {
                std::abort();
            }
        }
        auto again = common::parse_web_url(url->href);
        if (!again || !same(*again, *url)) {
            std::abort();
        }
    }
    if (auto endpoint = integration::normalize_endpoint(text)) {
        auto again = integration::normalize_endpoint(*endpoint);
        if (!again || *again != *endpoint) {
            std::abort();
        }
    }
    return 0;
}
