// The head of an HTTP response, line by line as libcurl hands it over, interim and redirected
// responses included. A status line leaves nothing of an earlier response behind; each line adds
// at most one header; names hold no ':', and values and the reason phrase are trimmed of blanks
// and line ends; the lookup answers the first header of a name in any letter case.

#include <quenfold/common/http.hpp>

#include "fuzz_support.hpp"

#include <cctype>

using namespace quenfold;

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Blanks at the start, or blanks or a line end at the end.
bool has_blank_edge(std::string_view text) {
    return !text.empty() && (is_blank(text.front()) || is_blank(text.back()) ||
                             text.back() == '\r' || text.back() == '\n');
}

std::string upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return upper(std::string(a)) == upper(std::string(b));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto rest = fuzz::as_text(data, size);
    common::HttpResponse head;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto line = rest.substr(0, end == std::string_view::npos ? end : end + 1);
        rest.remove_prefix(line.size());
        const auto before = head.headers;
        common::read_response_head_line(head, line);
        const auto& after = head.headers;
        const bool added = after.size() == before.size() + 1 &&
                           std::equal(before.begin(), before.end(), after.begin(),
                                      [](const auto& a, const auto& b) {
                                          return a.name == b.name && a.value == b.value;
                                      });
        const bool kept = after.size() == before.size();
        const auto text = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
        if (text.starts_with("HTTP/") && !after.empty()) {
            std::abort();
        }
        if (!added && !kept && !after.empty()) {
            std::abort();
        }
        if (has_blank_edge(head.reason)) {
            std::abort();
        }
    }
    for (const auto& header : head.headers) {
        if (header.name.empty() || header.name.find(':') != std::string::npos ||
            is_blank(header.name.front()) || has_blank_edge(header.value)) {
            std::abort();
        }
        const auto found = head.header(upper(header.name));
        const auto first =
            std::find_if(head.headers.begin(), head.headers.end(),
                         [&](const auto& h) { return equal_ignoring_case(h.name, header.name); });
        if (!found || *found != first->value) {
            std::abort();
        }
    }
    return 0;
}
