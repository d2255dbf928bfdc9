// A configuration file dropped onto the settings window, read as the settings page receives it.
// A file that reads reaches the page byte for byte through the command's JSON reply, and a file
// is refused as not UTF-8 exactly when the reply's JSON writer would refuse its text.

#include <quenfold/common/json.hpp>
#include <quenfold/integration/connection.hpp>

#include "fuzz_support.hpp"

#include <nlohmann/json.hpp>

using namespace quenfold;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto path = fuzz::scratch_dir() / "dropped" / "quenfold.JSON";
    const auto text = fuzz::as_text(data, size);
    fuzz::write_file(path, text);
    const auto read = integration::read_configuration_file(path);

    std::string reply;
    bool writer_accepts = true;
    try {
        reply = nlohmann::ordered_json(std::string(text)).dump();
    } catch (const nlohmann::json::type_error&) {
        writer_accepts = false;
    }
    if (!read) {
        // A small regular file fails only for its encoding.
        if (read.error() != integration::k_configuration_not_utf8 || writer_accepts) {
            std::abort();
        }
        return 0;
    }
    if (*read != text || !writer_accepts) {
        std::abort();
    }
    auto back = common::parse_json(reply);
    if (!back || !back->is_string() || back->get_ref<const std::string&>() != text) {
        std::abort();
    }
    return 0;
}
