#include <quenfold/common/atomic_file.hpp>
#include <quenfold/common/os_error.hpp>

#include <cerrno>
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

std::string random_suffix() {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    static constexpr char k_alphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string out;
    for (int i = 0; i < 12; ++i) {
        out.push_back(k_alphabet[engine() % (sizeof k_alphabet - 1)]);
    }
    return out;
}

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
        final_mode = existing.st_mode & 07777;
    }

    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = dir / ("." + target.filename().string() + "." + random_suffix() + ".tmp");
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            return unexpected(failure(errno, "cannot create a temporary file for", target));
        }
    }
    if (fd < 0) {
        return unexpected(failure(EEXIST, "cannot create a temporary file for", target));
    }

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
    if (::fchmod(fd, final_mode) != 0) {
        return abandon(errno, "cannot set the mode of");
    }
    if (::fsync(fd) != 0) {
        return abandon(errno, "cannot sync");
    }
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) {
        return abandon(errno, "cannot write");
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        return abandon(errno, "cannot replace");
    }
    // Make the rename itself durable; failure here does not undo the write.
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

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
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto parent = ensure_private_dir(dir.parent_path()); !parent) {
            return parent;
        }
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return unexpected(failure(errno, "cannot create directory", dir));
    }
    return {};
}

} // namespace quenfold::common
