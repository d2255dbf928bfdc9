// The notification credentials file in the application data directory. What reads is written
// back as the save writes it and reads the same again; a failure names no long word of the file,
// so neither the signing secret nor the webhook's key reaches the page or the log.

#include <quenfold/common/json.hpp>

#include "fuzz_support.hpp"
#include "notification_credentials.hpp"

#include <cctype>

using namespace quenfold;

namespace {

// Whether `shown` repeats a run of 16 or more letters and digits of `file`.
bool shows_a_long_word(std::string_view file, std::string_view shown) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= file.size(); ++i) {
        if (i < file.size() && std::isalnum(static_cast<unsigned char>(file[i]))) {
            continue;
        }
        if (i - start >= 16 && shown.find(file.substr(start, i - start)) != std::string::npos) {
            return true;
        }
        start = i + 1;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto dir = fuzz::scratch_dir() / "notification";
    const auto text = fuzz::as_text(data, size);
    fuzz::write_file(dir / desktop::k_notification_credentials_file, text);
    const auto read = desktop::read_notification_credentials(dir);
    if (!read) {
        if (!read.error().starts_with("Could not read the notification credentials: ") ||
            shows_a_long_word(text, read.error())) {
            std::abort();
        }
        return 0;
    }
    fuzz::write_file(dir / desktop::k_notification_credentials_file,
                     common::dump_pretty(desktop::notification_credentials_json(*read)));
    const auto again = desktop::read_notification_credentials(dir);
    if (!again || *again != *read) {
        std::abort();
    }
    return 0;
}
