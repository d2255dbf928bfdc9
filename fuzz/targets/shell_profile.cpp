// Shell profile text, from which the PATH block is taken out and into which it is written. No
// complete block survives a removal, and a block written after it is taken out again whole.

#include <quenfold/integration/install.hpp>

#include "fuzz_support.hpp"

using namespace quenfold;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    std::string base = integration::remove_shell_profile_block(text);
    if (base.size() > text.size()) {
        std::abort();
    }
    const auto begin = base.find(integration::k_profile_begin);
    if (begin != std::string::npos &&
        base.find(integration::k_profile_end, begin + integration::k_profile_begin.size()) !=
            std::string::npos) {
        std::abort();
    }
    if (!base.empty() && base.back() != '\n') {
        base += '\n';
    }
    const std::string written = base + std::string(integration::k_profile_begin) +
                                "\nexport PATH='/x':\"$PATH\"\n" +
                                std::string(integration::k_profile_end) + "\n";
    if (integration::remove_shell_profile_block(written) != base) {
        std::abort();
    }
    return 0;
}
