// The arguments a page sends with a command, read as the command layer reads them.

#include <quenfold/common/json.hpp>

#include "fuzz_support.hpp"
#include "ipc_args.hpp"

using namespace quenfold;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks raw bytes or a JSON argument object.
    desktop::CommandCall call;
    call.command = "fuzz";
    call.raw_payload = (data[0] & 1) != 0;
    auto parsed = common::parse_json(fuzz::as_text(data + 1, size - 1));
    if (parsed) {
        call.args = std::move(*parsed);
    }
    desktop::ArgReader args(call);
    for (const char* key : {"key", "value", "providerId", "enabled", "ids", ""}) {
        (void)args.boolean(key);
        (void)args.number(key);
        (void)args.text(key);
        (void)args.text_list(key);
        (void)args.value(key);
        (void)args.optional_value(key);
        (void)args.optional_text(key);
        (void)args.optional_text_list(key);
    }
    if (parsed) {
        (void)desktop::describe_type_mismatch(*parsed, "a string");
    }
    return 0;
}
