// What the connector prints: standard output, a NUL, standard error, a NUL,
// then the stored token its output is masked with. Read as the version
// check, the status check and the diagnostics read it.

#include <quenfold/common/utf8.hpp>
#include <quenfold/integration/connector.hpp>
#include <quenfold/integration/status.hpp>

#include "fuzz_support.hpp"

#include <algorithm>

using namespace quenfold;

namespace {

std::string_view next_part(std::string_view& rest) {
    auto end = rest.find('\0');
    auto part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return part;
}

std::size_t characters(std::string_view utf8) {
    return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto rest = fuzz::as_text(data, size);
    integration::ConnectorRunOutput run;
    run.stdout_text = common::lossy_utf8(next_part(rest));
    run.stderr_text = common::lossy_utf8(next_part(rest));
    const std::string token(next_part(rest));
    const std::string output = integration::connector_output_text(run);

    if (auto report = integration::parse_connector_version(output)) {
        if (report->version.empty() || characters(report->version) > 120 ||
            (report->latest_version && characters(*report->latest_version) > 120)) {
            std::abort();
        }
        integration::StoredIntegration record;
        integration::store_connector_version(record, *report);
        (void)integration::connector_version_status(record);
        auto again =
            integration::read_stored_integration(integration::serialize_stored_integration(record));
        if (!again || *again != record) {
            std::abort();
        }
    }
    (void)integration::find_output_field(output, "installed");
    (void)integration::find_output_field(output, "enabled");

    const std::string shown = integration::redact_connector_output(output, token);
    if (characters(shown) > integration::k_connector_text_limit) {
        std::abort();
    }
    // A token of the usual form never shows, whatever surrounds it.
    if (token.size() >= 16 &&
        std::all_of(token.begin(), token.end(),
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }) &&
        shown.find(token) != std::string::npos) {
        std::abort();
    }

    // Two versions from the output: never each newer than the other.
    auto first = integration::find_output_value(output, "version").value_or("");
    auto second = integration::find_output_value(output, "latest release").value_or("");
    if (integration::compare_versions(first, second) &&
        integration::compare_versions(second, first)) {
        std::abort();
    }
    return 0;
}
