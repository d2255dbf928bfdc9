// Verifying a downloaded update package (SHA-256 and the prehashed minisign signature in one
// pass) against `sha256sum` followed by `minisign -Vm` on the same file. Prints both times and
// their ratio; needs Debian's minisign on PATH.
//
//   update-verify-bench [size-in-MiB, default 256] [rounds, default 3]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <quenfold/common/crypto.hpp>

#include "app_update/app_update.hpp"
#include "app_update/update_artifact.hpp"

namespace qa = quenfold::app_update;
namespace qc = quenfold::common;
using Clock = std::chrono::steady_clock;

namespace {

// Blocks until the shell command has ended and returns its wait status; the callers rely only on
// zero meaning success.
int run(const std::string& command) {
    return std::system(command.c_str());
}

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 256;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    char pattern[] = "/tmp/quenfold-verify-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path dir = pattern;
    const auto package = dir / "package.deb";
    const auto pub = dir / "key.pub";
    const auto sec = dir / "key.sec";
    const auto sig = dir / "package.deb.minisig";

    {
        // The surrounding block closes the stream, so the whole package is on file before minisign
        // signs it.
        std::ofstream out(package, std::ios::binary);
        std::vector<char> block(1 << 20);
        std::uint64_t x = 0x9e3779b97f4a7c15ull;
        for (long i = 0; i < mib; ++i) {
            // A block is 1 MiB, so mib rounds give the wanted size. The generator state x carries
            // over from block to block, which keeps the blocks different, and its fixed start
            // makes the package the same on each run. That start must not be zero, since shifts
            // and xors would then yield only zeros.
            for (auto& c : block) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                c = static_cast<char>(x);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    // -W makes a key without a password, so nothing prompts during the run. Signing needs that key
    // and therefore comes second; it writes its signature beside the package, at the path held in
    // sig.
    if (run("minisign -G -W -p " + pub.string() + " -s " + sec.string() + " >/dev/null 2>&1") !=
            0 ||
        run("minisign -S -s " + sec.string() + " -m " + package.string() + " >/dev/null 2>&1") !=
            0) {
        std::fputs("minisign could not make a key or a signature\n", stderr);
        return 1;
    }

    qa::UpdateArtifact artifact;
    artifact.format = "deb";
    {
        const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
        qc::Sha256 sha;
        std::vector<char> buffer(1 << 20);
        ssize_t n = 0;
        // The expected digest is worked out here in 1 MiB pieces, before any timing starts.
        while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
            sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        }
        ::close(fd);
        artifact.sha256 = qc::to_hex(sha.finish());
    }
    // The signature file is encoded whole, as is the public key file below, although minisign's
    // own text already contains base64 lines.
    artifact.signature = qc::base64_encode(read_all(sig));
    // Decoding happens once, outside the timed part; each round reuses the result.
    auto decoded = qa::decode_update_signature(qc::base64_encode(read_all(pub)), artifact);
    if (!decoded) {
        std::fprintf(stderr, "%s\n", decoded.error().c_str());
        return 1;
    }

    // Both start far above any real time, so the first round always replaces them; later rounds
    // keep the smallest.
    double ours = 1e300;
    double tools = 1e300;
    for (int round = 0; round < rounds; ++round) {
        // Alternating, so machine load weighs on both alike.
        auto start = Clock::now();
        const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
        // An engaged result holds the reason for a failure, an empty one means the package passed.
        // Opening the file is timed too, since the tools also open it themselves.
        auto failure = qa::verify_package_descriptor(fd, artifact, *decoded);
        ::close(fd);
        ours = std::min(ours, seconds_since(start));
        if (failure) {
            std::fprintf(stderr, "verification failed: %s\n", failure->c_str());
            return 1;
        }
        start = Clock::now();
        // The tools run one after the other, so they read the package twice, and their time
        // includes starting the processes. minisign finds the signature by its default name next
        // to the package.
        if (run("sha256sum " + package.string() + " >/dev/null") != 0 ||
            run("minisign -Vm " + package.string() + " -p " + pub.string() + " >/dev/null") != 0) {
            std::fputs("sha256sum or minisign failed\n", stderr);
            return 1;
        }
        tools = std::min(tools, seconds_since(start));
    }
    std::filesystem::remove_all(dir);

    std::printf("package: %ld MiB, best of %d rounds\n", mib, rounds);
    // The rate follows from the best round: 256 MiB in 0.5 s prints as 512 MiB/s.
    std::printf("quenfold one-pass verification: %.3f s (%.0f MiB/s)\n", ours,
                static_cast<double>(mib) / ours);
    std::printf("sha256sum + minisign -Vm:       %.3f s (%.0f MiB/s)\n", tools,
                static_cast<double>(mib) / tools);
    // Below 1 the one-pass check is faster: 0.3 s against 0.6 s gives 0.500. A tie still counts as
    // within budget, and the verdict does not change the exit code.
    std::printf("ratio (quenfold / tools): %.3f %s\n", ours / tools,
                ours <= tools ? "(within budget)" : "(over budget)");
    return 0;
}
