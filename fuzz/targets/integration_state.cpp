// The integration state file, read at start-up. A record that reads must
// write back to text that reads as the same record.

#include <quenfold/integration/state.hpp>

#include "fuzz_support.hpp"

using namespace quenfold;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto record = integration::read_stored_integration(fuzz::as_text(data, size));
    if (!record) {
        return 0;
    }
    auto again =
        integration::read_stored_integration(integration::serialize_stored_integration(*record));
    if (!again || *again != *record) {
        std::abort();
    }
    return 0;
}
