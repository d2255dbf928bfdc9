// The body of a profile-usage reply.

#include <quenfold/codex/profile_usage.hpp>
#include <quenfold/common/json.hpp>

#include "fuzz_support.hpp"

using namespace quenfold;

// Takes the input through JSON parsing, then usage parsing, and serializes what both accept; input
// refused at either step ends the run normally.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto body = common::parse_json(fuzz::as_text(data, size));
    if (body) {
        if (auto usage = codex::parse_profile_usage(*body)) {
            (void)common::dump_compact(*usage);
        }
    }
    return 0;
}
