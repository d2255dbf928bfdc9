// The body of the notification bot's reply.

#include <quenfold/engine/notifications.hpp>

#include "fuzz_support.hpp"

using namespace quenfold;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto body = fuzz::as_text(data, size);
    (void)engine::check_notification_reply(body);
    if (engine::summarize_response_body(body).empty()) {
        std::abort(); // "empty response" at least
    }
    return 0;
}
