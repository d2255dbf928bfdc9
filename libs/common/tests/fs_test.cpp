/*
 * Checks bounded reads, atomic replacement, link resolution and private directory creation on real
 * files in a TempDir. Besides the returned value or errno, the write tests look at what is left on
 * disk: contents, mode bits and the number of entries, which would show a forgotten temporary
 * file.
 */
#include <quenfold/common/atomic_file.hpp>
#include <quenfold/common/fs.hpp>
#include <quenfold/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qc = quenfold::common;
using quenfold::testing::TempDir;

namespace {

// Uses lstat, so a link would report its own mode and not its target's. The mask keeps the setuid,
// setgid and sticky bits along with the permissions.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Counts direct children only; the iterator leaves out "." and "..".
std::size_t entries(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) {
        ++n;
    }
    return n;
}

TEST(BoundedRead, ReadsWithinBoundAndReportsErrorsAsValues) {
    TempDir dir;
    const auto file = dir.write_file("a.txt", "hello");
    // The bound is inclusive: five bytes fit a limit of 5, and a limit of 4 gives TooLarge instead
    // of a shortened result.
    auto ok = qc::read_file_bounded(file, 5);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "hello");

    auto big = qc::read_file_bounded(file, 4);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, qc::IoError::Kind::TooLarge);

    auto missing = qc::read_file_bounded(dir.path() / "none", 10);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, qc::IoError::Kind::NotFound);
    EXPECT_EQ(missing.error().error_number, ENOENT);
    EXPECT_TRUE(missing.error().message.ends_with("No such file or directory (os error 2)"));

    const auto link = dir.path() / "link";
    std::filesystem::create_symlink(file, link);
    // Links are followed by default; with Links::Refuse the same path fails with ELOOP.
    EXPECT_EQ(qc::read_file_bounded(link, 10).value(), "hello");
    auto refused = qc::read_file_bounded(link, 10, qc::Links::Refuse);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error_number, ELOOP);

    auto directory = qc::read_file_bounded(dir.path(), 10);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().kind, qc::IoError::Kind::Other);
    EXPECT_EQ(directory.error().error_number, EISDIR);
}

TEST(BoundedRead, OnlyRegularFilesAreReadAndNoneBlocks) {
    TempDir dir;
    const auto fifo = dir.path() / "fifo";
    // Opening a FIFO for reading normally waits for a writer, and /dev/zero has no end, so a
    // reader that did not check the file type could hang on one or fill its bound from the other.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto zero = dir.path() / "zero";
    std::filesystem::create_symlink("/dev/zero", zero);
    for (const auto& path : {fifo, zero}) {
        // Runs on its own thread so that a blocked read becomes a test failure after five seconds
        // and does not hang the whole run.
        auto read =
            std::async(std::launch::async, [&] { return qc::read_file_bounded(path, 1024); });
        if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << path << " blocked";
            ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)); // let the reader go
        }
        auto result = read.get();
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error().kind, qc::IoError::Kind::Other) << path;
        EXPECT_EQ(result.error().error_number, EINVAL) << path;
    }
    // Kernel files are regular with size 0 and still read to their end.
    auto status = qc::read_file_bounded("/proc/self/status", 64 * 1024);
    // A reader that trusted the reported size would return nothing here.
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->starts_with("Name:\t")) << *status;
}

TEST(AtomicWrite, NewFileIsPrivateAndReplacedFileKeepsItsMode) {
    TempDir dir;
    const auto target = dir.path() / "state.json";
    ASSERT_TRUE(qc::write_file_atomic(target, "one"));
    EXPECT_EQ(quenfold::testing::read_file(target), "one");
    EXPECT_EQ(mode_of(target), 0600u);

    // 0640 differs from the 0600 requested next, so the check can tell a kept mode from a newly
    // applied one. The requested mode matters only when the target does not exist yet.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    ASSERT_TRUE(qc::write_file_atomic(target, "two", {0600}));
    EXPECT_EQ(quenfold::testing::read_file(target), "two");
    EXPECT_EQ(mode_of(target), 0640u);

    ASSERT_TRUE(qc::write_file_atomic(dir.path() / "public", "x", {0644}));
    EXPECT_EQ(mode_of(dir.path() / "public"), 0644u);
    // The two entries are state.json and public.
    EXPECT_EQ(entries(dir.path()), 2u); // no temporary files left
}

TEST(AtomicWrite, LinkAtTargetIsReplacedNotFollowed) {
    TempDir dir;
    const auto victim = dir.write_file("victim", "keep", 0644);
    const auto target = dir.path() / "config";
    std::filesystem::create_symlink(victim, target);
    ASSERT_TRUE(qc::write_file_atomic(target, "new"));
    EXPECT_FALSE(std::filesystem::is_symlink(target));
    EXPECT_EQ(quenfold::testing::read_file(target), "new");
    EXPECT_EQ(quenfold::testing::read_file(victim), "keep");
    // The new file has the default private mode, not the 0644 of the file the link pointed to.
    EXPECT_EQ(mode_of(target), 0600u);
}

TEST(AtomicWrite, LinkTargetFollowsTheChainToTheFileToWrite) {
    TempDir dir;
    // The chain is home/settings.json to hop.json to dotfiles/settings.json. The second link is
    // relative and must be resolved against the directory holding hop.json, not against home or
    // the working directory.
    const auto real = dir.write_file("dotfiles/settings.json", "{}");
    const auto hop = dir.path() / "hop.json";
    std::filesystem::create_symlink("dotfiles/settings.json", hop); // relative to its own dir
    const auto link = dir.make_dir("home") / "settings.json";
    std::filesystem::create_symlink(hop, link);
    EXPECT_EQ(qc::link_target(link), real);

    const auto dangling = dir.path() / "dangling";
    std::filesystem::create_symlink("missing/new.json", dangling);
    // A dangling link still yields the path where the file would be created.
    EXPECT_EQ(qc::link_target(dangling), dir.path() / "missing/new.json");

    // A path that is not a link comes back unchanged, whether or not it exists.
    EXPECT_EQ(qc::link_target(real), real);
    EXPECT_EQ(qc::link_target(dir.path() / "none"), dir.path() / "none");

    // A loop ends on a link rather than spinning.
    const auto a = dir.path() / "a";
    const auto b = dir.path() / "b";
    std::filesystem::create_symlink(b, a);
    std::filesystem::create_symlink(a, b);
    const auto stop = qc::link_target(a);
    EXPECT_TRUE(stop == a || stop == b) << stop;
}

TEST(AtomicWrite, FailureLeavesNoTemporaryFile) {
    TempDir dir;
    // Rename onto a directory fails after the temporary file exists; it is removed.
    const auto occupied = dir.make_dir("occupied");
    auto onto_dir = qc::write_file_atomic(occupied, "x");
    ASSERT_FALSE(onto_dir);
    EXPECT_EQ(onto_dir.error().error_number, EISDIR);
    // The one entry left is the occupied directory itself.
    EXPECT_EQ(entries(dir.path()), 1u);

    // Root could write into the locked directory, so the expected EACCES would not occur.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root ignores directory permissions";
    }
    const auto locked = dir.make_dir("locked");
    const auto target = dir.write_file("locked/file", "old", 0600);
    // Without write permission on the directory no temporary file can be created beside the
    // target, even though the target itself is writable. The write must fail and leave the old
    // contents in place.
    ASSERT_EQ(::chmod(locked.c_str(), 0500), 0);
    auto result = qc::write_file_atomic(target, "new");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error_number, EACCES);
    EXPECT_TRUE(result.error().message.ends_with("Permission denied (os error 13)"));
    ::chmod(locked.c_str(), 0700);
    EXPECT_EQ(entries(locked), 1u);
    EXPECT_EQ(quenfold::testing::read_file(target), "old");
}

TEST(AtomicWrite, EnsurePrivateDirCreatesParents) {
    TempDir dir;
    const auto nested = dir.path() / "a" / "b" / "c";
    ASSERT_TRUE(qc::ensure_private_dir(nested));
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    EXPECT_EQ(mode_of(nested), 0700u);
    // Created parents are private too, not just the last directory.
    EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
    ASSERT_TRUE(qc::ensure_private_dir(nested)); // already there
    const auto file = dir.write_file("f", "");
    // A regular file in the middle of the path cannot be passed through, hence ENOTDIR.
    auto blocked = qc::ensure_private_dir(file / "sub");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().error_number, ENOTDIR);
}

} // namespace
