/*
 * Reads an update manifest into records, and parses and ranks release versions. The parsing
 * follows the Semantic Versioning grammar through small readers that return a reason on failure,
 * or nothing, and parse_version_tag puts that reason into one sentence. compare_versions ranks two
 * parsed versions part by part and departs from the standard in one point: build metadata decides
 * between versions that are otherwise equal.
 */
#include "update_manifest.hpp"

#include <quenfold/common/record.hpp>

namespace quenfold::app_update {

inline auto record_schema(std::type_identity<UpdateArtifact>) {
    using R = UpdateArtifact;
    // The strings are the names used in the manifest text, so renaming one changes which manifests
    // can be read, while renaming a member does not.
    return common::record_schema<R>(
        "UpdateArtifact", common::field("url", &R::url), common::field("sha256", &R::sha256),
        common::field("format", &R::format), common::field("signature", &R::signature));
}

inline auto record_schema(std::type_identity<UpdateManifest>) {
    using R = UpdateManifest;
    return common::record_schema<R>(
        "UpdateManifest", common::field("schemaVersion", &R::schema_version),
        common::field("version", &R::version), common::field("buildNumber", &R::build_number),
        common::field("artifacts", &R::artifacts), common::field_or_default("notes", &R::notes),
        common::field_or_default("notesZhCn", &R::notes_zh_cn),
        common::field("publishedAt", &R::published_at));
}

Result<UpdateManifest> read_update_manifest(std::string_view body) {
    return common::read_record_text<UpdateManifest>(body);
}

namespace {

// Explicit ASCII ranges keep the locale out of it, and bytes above 127 are refused.
bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// An empty string does not count as a number.
bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Reads one dot-separated identifier list; the reason text on failure.
std::optional<std::string> read_identifiers(std::string_view text, std::string_view what,
                                            bool numeric_no_leading_zero,
                                            std::vector<std::string>& out) {
    if (text.empty()) {
        return "empty identifier segment in " + std::string(what);
    }
    std::size_t start = 0;
    // "rc.1" yields "rc" and "1". A trailing dot, as in "rc.", leads to one more round with an
    // empty part and fails like "rc..1" does.
    while (true) {
        const auto dot = text.find('.', start);
        const std::string_view part = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty()) {
            return "empty identifier segment in " + std::string(what);
        }
        for (char c : part) {
            if (!is_identifier_char(c)) {
                return "unexpected character " + std::string(1, c) + " in " + std::string(what);
            }
        }
        // Refuses "01" but accepts "0" and "0a". Build metadata is read with the flag off, so
        // "001" is allowed there.
        if (numeric_no_leading_zero && all_digits(part) && part.size() > 1 && part[0] == '0') {
            return "invalid leading zero in " + std::string(what) + " identifier";
        }
        out.emplace_back(part);
        if (dot == std::string_view::npos) {
            return std::nullopt;
        }
        start = dot + 1;
    }
}

// Takes one number off the front of rest and, unless it is the last, the dot after it: "12.3"
// gives 12 and leaves "3". For the last number, whatever follows is left for the caller to judge.
std::optional<std::string> read_number(std::string_view& rest, std::string_view what,
                                       std::uint64_t& out, bool last) {
    std::size_t i = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
        ++i;
    }
    if (i == 0) {
        if (rest.empty()) {
            return "unexpected end of input while parsing " + std::string(what) + " version number";
        }
        return "unexpected character " + std::string(1, rest[0]) + " while parsing " +
               std::string(what) + " version number";
    }
    if (i > 1 && rest[0] == '0') {
        return "invalid leading zero in " + std::string(what) + " version number";
    }
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < i; ++k) {
        const std::uint64_t digit = static_cast<std::uint64_t>(rest[k] - '0');
        // Tested before multiplying, so the value cannot wrap. With 1844674407370955161 read so
        // far, a next digit 5 gives exactly UINT64_MAX and passes, while 6 lowers the bound to
        // 1844674407370955160 and fails.
        if (value > (UINT64_MAX - digit) / 10) {
            return "value of " + std::string(what) + " version number exceeds u64::MAX";
        }
        value = value * 10 + digit;
    }
    out = value;
    rest.remove_prefix(i);
    if (!last) {
        if (rest.empty()) {
            return "unexpected end of input while parsing " + std::string(what) + " version number";
        }
        if (rest[0] != '.') {
            return "unexpected character " + std::string(1, rest[0]) + " after " +
                   std::string(what) + " version number, expected '.'";
        }
        rest.remove_prefix(1);
    }
    return std::nullopt;
}

// Works from left to right, with each reader shortening rest: "1.2.0-rc.1+b5" gives 1, 2, 0, then
// the list rc, 1, then the list b5. On failure v may be partly filled, and parse_version_tag
// discards it.
std::optional<std::string> parse_semver(std::string_view rest, ReleaseVersion& v) {
    if (rest.empty()) {
        return std::string("empty string, expected a semver version");
    }
    if (auto e = read_number(rest, "major", v.major, false)) {
        return e;
    }
    if (auto e = read_number(rest, "minor", v.minor, false)) {
        return e;
    }
    if (auto e = read_number(rest, "patch", v.patch, true)) {
        return e;
    }
    if (!rest.empty() && rest[0] == '-') {
        rest.remove_prefix(1);
        // The pre-release part ends at the first plus. Without one, npos makes substr take
        // everything that is left.
        const auto plus = rest.find('+');
        if (auto e = read_identifiers(rest.substr(0, plus), "pre-release", true, v.pre_release)) {
            return e;
        }
        // Keeps the plus sign, because the next block recognises build metadata by it.
        rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus);
    }
    if (!rest.empty() && rest[0] == '+') {
        rest.remove_prefix(1);
        if (rest.find('+') != std::string_view::npos) {
            return std::string("unexpected character + in build metadata");
        }
        if (auto e = read_identifiers(rest, "build metadata", false, v.build)) {
            return e;
        }
        rest = {};
    }
    if (!rest.empty()) {
        return "unexpected character " + std::string(1, rest[0]) + " after patch version number";
    }
    return std::nullopt;
}

std::strong_ordering compare_numeric_text(std::string_view a, std::string_view b) {
    // By value without converting (identifiers can be long), then by length.
    auto strip = [](std::string_view s) {
        // A text of zeros only becomes empty, so "0" and "00" have the same value.
        const auto first = s.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view() : s.substr(first);
    };
    const auto sa = strip(a);
    const auto sb = strip(b);
    if (sa.size() != sb.size()) {
        return sa.size() <=> sb.size();
    }
    // Digit strings of equal length sort as text in the same order as by value; the length test
    // above has already put 9 below 10.
    if (auto c = sa.compare(sb); c != 0) {
        return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return std::strong_ordering::equal;
}

// Numbers compare by value, a number ranks below any identifier with a letter or hyphen, and two
// of the latter compare byte by byte, so upper case comes before lower case.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b, bool build) {
    const bool na = all_digits(a);
    const bool nb = all_digits(b);
    if (na && nb) {
        auto by_value = compare_numeric_text(a, b);
        // In build metadata "1" and "01" have equal value but must still be ordered, so the length
        // decides. Pre-release identifiers have no leading zeros, so equal value means equal text.
        if (by_value != 0 || !build) {
            return by_value;
        }
        return a.size() <=> b.size(); // more leading zeros ranks higher
    }
    if (na != nb) {
        return na ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    const int c = a.compare(b);
    return c < 0 ? std::strong_ordering::less
                 : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// The first differing pair decides. If one list is the start of the other, the longer ranks
// higher: "rc" is below "rc.1".
std::strong_ordering compare_lists(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b, bool build) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (auto c = compare_identifier(a[i], b[i], build); c != 0) {
            return c;
        }
    }
    return a.size() <=> b.size();
}

} // namespace

Result<ReleaseVersion> parse_version_tag(std::string_view text) {
    std::string_view rest = text;
    // Strips every leading "v", so "v1.2.0" and "1.2.0" parse alike; the error sentence still
    // quotes the text as given.
    while (!rest.empty() && rest.front() == 'v') {
        rest.remove_prefix(1);
    }
    ReleaseVersion version;
    if (auto reason = parse_semver(rest, version)) {
        return tl::unexpected("Invalid application version " + std::string(text) + ": " + *reason);
    }
    return version;
}

std::strong_ordering compare_versions(const ReleaseVersion& a, const ReleaseVersion& b) {
    if (auto c = a.major <=> b.major; c != 0) {
        return c;
    }
    if (auto c = a.minor <=> b.minor; c != 0) {
        return c;
    }
    if (auto c = a.patch <=> b.patch; c != 0) {
        return c;
    }
    // A release ranks above its pre-releases, so 1.2.0-rc.1 is below 1.2.0. This needs its own
    // test, because compare_lists would put the empty list lowest.
    if (a.pre_release.empty() != b.pre_release.empty()) {
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (auto c = compare_lists(a.pre_release, b.pre_release, false); c != 0) {
        return c;
    }
    // Build metadata counts here: none ranks lowest, which the list comparison gives.
    return compare_lists(a.build, b.build, true);
}

} // namespace quenfold::app_update
