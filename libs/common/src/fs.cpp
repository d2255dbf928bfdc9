/*
 * Reads a whole regular file into a string under a byte limit. Type and size are checked on the
 * open descriptor, so they describe the very file that is then read, even if the path is replaced
 * meanwhile.
 */
#include <quenfold/common/fs.hpp>
#include <quenfold/common/os_error.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenfold::common {

namespace {

IoError os_failure(int err, const std::filesystem::path& path) {
    return IoError{err == ENOENT ? IoError::Kind::NotFound : IoError::Kind::Other, err,
                   path.string() + ": " + os_error_text(err)};
}

} // namespace

Result<std::string, IoError> read_file_bounded(const std::filesystem::path& path,
                                               std::size_t max_bytes, Links links) {
    // Without blocking: a FIFO would hold the open until a writer comes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK |
                                            (links == Links::Refuse ? O_NOFOLLOW : 0));
    // With links refused, a symbolic link as the last component fails here, while links in the
    // directories before it are still followed.
    if (fd < 0) {
        return unexpected(os_failure(errno, path));
    }
    // Closes the descriptor on each return below. The error value is built before this destructor
    // runs, so close cannot change the errno it reports.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return unexpected(os_failure(errno, path));
    }
    // Opening a directory for reading succeeds, so it has to be refused here.
    if (S_ISDIR(st.st_mode)) {
        return unexpected(os_failure(EISDIR, path));
    }
    // A FIFO, socket or device may never end or never answer.
    if (!S_ISREG(st.st_mode)) {
        return unexpected(os_failure(EINVAL, path));
    }
    // A file of exactly max_bytes is accepted. The error number is 0 because no system call
    // failed.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        return unexpected(IoError{IoError::Kind::TooLarge, 0,
                                  path.string() + ": file is larger than " +
                                      std::to_string(max_bytes) + " bytes"});
    }
    std::string out;
    // Only a hint: files under /proc report size 0 and are still read to their end by the loop.
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return unexpected(os_failure(errno, path));
        }
        if (n == 0) {
            break;
        }
        // The file may grow after fstat; the bound holds for what is read.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
            return unexpected(IoError{IoError::Kind::TooLarge, 0,
                                      path.string() + ": file is larger than " +
                                          std::to_string(max_bytes) + " bytes"});
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

} // namespace quenfold::common
