/*
 * Replaces files by writing a temporary sibling and renaming it over the target, so a reader sees
 * the old content or the new, not a mixture. The writer and the cleanup of leftovers share one
 * name shape, a dot, the target's name, a dot, a random suffix and an extension; a change to it
 * must reach both. Symbolic link resolution and creation of private directories stand beside them
 * for callers that prepare a path.
 */
#include <quenfold/common/atomic_file.hpp>
#include <quenfold/common/os_error.hpp>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace quenfold::common {

namespace {

IoError failure(int err, std::string_view what, const std::filesystem::path& path) {
    return IoError{err == ENOENT ? IoError::Kind::NotFound : IoError::Kind::Other, err,
                   std::string(what) + " " + path.string() + ": " + os_error_text(err)};
}

constexpr std::size_t k_suffix_length = 12;
constexpr std::string_view k_temp_extension = ".tmp";

std::string temp_prefix(const std::filesystem::path& target) {
    return "." + target.filename().string() + ".";
}

std::string random_suffix() {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    static constexpr char k_alphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string out;
    for (std::size_t i = 0; i < k_suffix_length; ++i) {
        // sizeof counts the terminating NUL, so one is taken off to leave 62 characters. The
        // cleanup accepts just these characters in a suffix.
        out.push_back(k_alphabet[engine() % (sizeof k_alphabet - 1)]);
    }
    return out;
}

// write may take fewer bytes than it is given, so the rest is offered again until nothing is left.
// err is set only when the result is false.
bool write_all(int fd, std::string_view bytes, int& err) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            err = errno;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

Result<void, IoError> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                        AtomicMode mode) {
    const std::filesystem::path dir =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // Keep the mode of the file being replaced; a link at the target is not
    // followed, so its own target's mode does not leak in.
    mode_t final_mode = mode.mode;
    struct stat existing {};
    if (!mode.always && ::lstat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        // The mask keeps the set-id and sticky bits along with the nine permission bits.
        final_mode = existing.st_mode & 07777;
    }

    std::filesystem::path temp;
    int fd = -1;
    // Only a name that is already taken leads to another try; other errors end the write at once.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = dir / (temp_prefix(target) + random_suffix() + std::string(k_temp_extension));
        // The file lies in the target's directory because rename cannot cross file systems. It
        // stays readable by its owner alone until the final mode is set.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            return unexpected(failure(errno, "cannot create a temporary file for", target));
        }
    }
    if (fd < 0) {
        return unexpected(failure(EEXIST, "cannot create a temporary file for", target));
    }

    // The error number arrives by value, so the close and unlink here cannot overwrite it before
    // the message is built.
    auto abandon = [&](int err, std::string_view what) {
        if (fd >= 0) {
            ::close(fd);
        }
        ::unlink(temp.c_str());
        return unexpected(failure(err, what, target));
    };
    int err = 0;
    if (!write_all(fd, bytes, err)) {
        return abandon(err, "cannot write");
    }
    // Unlike the mode given to open, the one given to fchmod is not reduced by the umask.
    if (::fchmod(fd, final_mode) != 0) {
        return abandon(errno, "cannot set the mode of");
    }
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete content.
    if (mode.durable && ::fsync(fd) != 0) {
        return abandon(errno, "cannot sync");
    }
    const int closed = ::close(fd);
    // Cleared even when close failed: the number may already belong to another thread's file, and
    // abandon must not close it again.
    fd = -1;
    if (closed != 0) {
        return abandon(errno, "cannot write");
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        return abandon(errno, "cannot replace");
    }
    // Make the rename itself durable; failure here does not undo the write.
    if (mode.durable) {
        const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd >= 0) {
            ::fsync(dir_fd);
            ::close(dir_fd);
        }
    }
    return {};
}

// Follows links in the last component only. A path that is missing or is no link comes back
// unchanged, and a loop of links ends after 40 hops.
std::filesystem::path link_target(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    fs::path current = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(current, ec)) || ec) {
            break;
        }
        const fs::path next = fs::read_symlink(current, ec);
        if (ec) {
            break;
        }
        // Relative link text counts from the directory holding the link: /a/b pointing to ../c
        // gives /a/../c, which is not normalized.
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return current;
}

void remove_stale_temporary_files(const std::filesystem::path& target,
                                  std::chrono::seconds min_age) {
    const std::filesystem::path dir =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const std::string prefix = temp_prefix(target);
    // For a target named cfg.json the prefix ".cfg.json." has 10 characters, so a matching name
    // has 10 + 12 + 4 = 26.
    const std::size_t name_length = prefix.size() + k_suffix_length + k_temp_extension.size();
    const auto is_ours = [&](std::string_view name) {
        if (name.size() != name_length || !name.starts_with(prefix) ||
            !name.ends_with(k_temp_extension)) {
            return false;
        }
        const auto suffix = name.substr(prefix.size(), k_suffix_length);
        return std::all_of(suffix.begin(), suffix.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        });
    };
    remove_stale_files(dir, is_ours, min_age);
}

void remove_stale_files(const std::filesystem::path& dir,
                        const std::function<bool(std::string_view name)>& is_ours,
                        std::chrono::seconds min_age) {
    // Cleanup is best effort: a directory that cannot be opened is left alone without an error.
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) {
        return;
    }
    const int dir_fd = ::dirfd(listing);
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    while (const dirent* entry = ::readdir(listing)) {
        if (!is_ours(entry->d_name)) {
            continue;
        }
        struct stat st {};
        // Links are judged themselves, not their targets, and so are skipped as not regular. With
        // the clock at 1000 and a minimum age of 60, a file modified at 940 is removed and one
        // from 941 stays.
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            st.st_mtim.tv_sec > now.tv_sec - min_age.count()) {
            continue;
        }
        ::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::closedir(listing);
}

// Creates missing parents first, by recursion. Directories that already exist keep their mode, and
// an empty path counts as success.
Result<void, IoError> ensure_private_dir(const std::filesystem::path& dir) {
    if (dir.empty()) {
        return {};
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            return unexpected(failure(ENOTDIR, "cannot create directory", dir));
        }
        return {};
    }
    if (errno != ENOENT) {
        return unexpected(failure(errno, "cannot create directory", dir));
    }
    // The parent of the root is the root itself, so the comparison ends the recursion there.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        QF_TRY(ensure_private_dir(dir.parent_path()));
    }
    // Another process may create the directory between the stat and this call, so EEXIST is no
    // failure.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return unexpected(failure(errno, "cannot create directory", dir));
    }
    return {};
}

} // namespace quenfold::common
