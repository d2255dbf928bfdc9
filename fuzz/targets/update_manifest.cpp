// The update manifest from the download host, taken as far as the updater
// takes it before any download: the document, its version, the package for
// this machine and that package's signature.

#include <release_key.hpp>
#include <update_manifest.hpp>

#include "fuzz_support.hpp"

using namespace quenfold;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A system root where apt-get is the package manager.
    static const std::filesystem::path root = [] {
        auto dir = fuzz::scratch_dir() / "root";
        fuzz::write_file(dir / "usr" / "bin" / "apt-get", "");
        return dir;
    }();
    auto text = fuzz::as_text(data, size);
    if (auto version = app_update::parse_version_tag(text)) {
        if (app_update::compare_versions(*version, *version) != std::strong_ordering::equal) {
            std::abort();
        }
    }
    auto manifest = app_update::read_update_manifest(text);
    if (!manifest) {
        return 0;
    }
    (void)app_update::parse_version_tag(manifest->version);
    auto artifact = app_update::select_update_artifact(manifest->artifacts, root);
    if (artifact) {
        (void)app_update::validate_update_artifact(app_update::k_update_public_key, *artifact);
    }
    return 0;
}
