/*
 * Downloads the pending update package, checks it against its manifest entry and hands it to the
 * system package manager through pkexec. install_update claims the job under the record's lock;
 * download_and_install then streams the body to disk while hashing it and feeding the signature
 * check, checks it again from the open descriptor and runs the installer. A failure travels back
 * as a sentence for mark_update_failed, while success ends in a restart. The working directory
 * stays under an flock for the whole run, and remove_stale_update_directories tests that same lock
 * before it deletes leftovers.
 */
#include "app_update.hpp"
#include "update_files.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <quenfold/common/ascii.hpp>
#include <quenfold/common/crypto.hpp>
#include <quenfold/common/http.hpp>
#include <quenfold/common/url.hpp>

extern char** environ;

namespace quenfold::app_update {
namespace {

// Creation and the stale clean-up both rely on this prefix, so after a change, directories made
// under the old one are no longer found.
constexpr std::string_view k_dir_prefix = "quenfold-update-";
constexpr std::size_t k_buffer_size = 65'536;
constexpr const char* k_poisoned = "app update status lock was poisoned";

std::string os_error(int error) {
    return std::strerror(error);
}

// Sole owner of a file descriptor, with -1 for none. It cannot be copied, because two owners would
// close the same number twice, perhaps after the kernel had given it to another file.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    void reset() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = -1;
    }
    // Closes the descriptor held so far, so fd must not be that same one.
    void adopt(int fd) {
        reset();
        m_fd = fd;
    }
    // Gives up ownership without closing. UpdateDirectory::create needs this to move its lock into
    // the member, as closing the descriptor would drop the flock.
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

  private:
    int m_fd = -1;
};

// write() may take fewer bytes than offered, so the loop drops what was taken and offers the rest:
// of 10 bytes with 6 taken, the next call gets 4. Empty data succeeds without a call.
std::optional<std::string> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return os_error(errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

// Whether the directory open at fd is still the one at path (not removed or replaced).
bool still_at(int fd, const std::filesystem::path& path) {
    struct stat opened {};
    struct stat named {};
    // Device and inode together identify a file. lstat is used for the name so that a link put at
    // the path is compared as itself, not as its target.
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// The download directory, removed again unless the install went through. An flock on it is
// held from its creation until the install ends, so another running copy that clears stale
// directories (the commands tool, or a new start of the program) leaves it alone.
class UpdateDirectory {
  public:
    ~UpdateDirectory() {
        // The path stays empty until create() has succeeded, so a failed creation leaves nothing
        // to remove here.
        if (!m_path.empty() && !m_keep) {
            // The error_code overload keeps a failed removal from throwing out of a destructor.
            std::error_code ignored;
            std::filesystem::remove_all(m_path, ignored);
        }
    }
    std::optional<std::string> create(const std::filesystem::path& parent) {
        // Another copy may clear a new directory before it is locked: then take a fresh one.
        for (int attempt = 0; attempt < 3; ++attempt) {
            // mkdtemp overwrites the six X characters in place, so this has to be a writable
            // string; afterwards it holds the real directory name.
            std::string pattern = (parent / (std::string(k_dir_prefix) + "XXXXXX")).string();
            if (::mkdtemp(pattern.data()) == nullptr) {
                return os_error(errno);
            }
            // O_NOFOLLOW and O_DIRECTORY refuse a link or a plain file at that name. O_CLOEXEC
            // matters for the lock: an flock belongs to the open file description, so a spawned
            // installer that inherited it could keep the directory locked after this process is
            // gone.
            Fd lock(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (lock.get() < 0) {
                // The directory was removed between mkdtemp and open, so the next attempt makes
                // one under a new name.
                if (errno == ENOENT) {
                    continue;
                }
                // Saved first, because rmdir may overwrite errno.
                const int error = errno;
                ::rmdir(pattern.c_str());
                return os_error(error);
            }
            // A copy that is clearing it holds the lock only until it has removed it.
            while (::flock(lock.get(), LOCK_EX) != 0) {
                if (errno != EINTR) {
                    const int error = errno;
                    ::rmdir(pattern.c_str());
                    return os_error(error);
                }
            }
            // flock also succeeds on a directory that was deleted during the wait, since the
            // descriptor keeps it alive. Only this comparison shows that the lock still guards the
            // path.
            if (!still_at(lock.get(), pattern)) {
                continue;
            }
            m_path = pattern;
            m_lock.adopt(lock.release());
            return std::nullopt;
        }
        // All three attempts lost their directory to another copy.
        return os_error(ENOENT);
    }
    const std::filesystem::path& path() const { return m_path; }
    void keep() { m_keep = true; }

  private:
    std::filesystem::path m_path;
    bool m_keep = false;
    Fd m_lock; // closed after the removal above
};

// Everything the transfer needs; handlers fill `failure` and stop the transfer.
struct Download {
    std::optional<std::string> failure;
    // Separates a failure to get any response from one while the body was being read; the two have
    // different sentences.
    bool head_seen = false;
    // Empty when the response gives no usable Content-Length; progress is then reported without a
    // total.
    std::optional<std::uint64_t> announced;
    std::uint64_t received = 0;
    Fd file;
    std::optional<StreamVerifier> verifier;
    common::Sha256 sha;
};

} // namespace

// Reads the whole file again through fd and returns nothing when both the SHA-256 and the
// signature hold. pread works with its own offset, so it starts at byte 0 even though the download
// left the descriptor's position at the end, and it leaves that position alone.
std::optional<std::string> verify_package_descriptor(int fd, const UpdateArtifact& artifact,
                                                     const DecodedSignature& decoded) {
    auto verifier = StreamVerifier::begin(decoded);
    if (!verifier) {
        return "Could not verify the update signature: " + verifier.error();
    }
    common::Sha256 sha;
    std::string buffer(k_buffer_size, '\0');
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return "Could not read the update download: " + os_error(errno);
        }
        if (n == 0) {
            break;
        }
        const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        sha.update(chunk);
        verifier->update(chunk);
        offset += n;
    }
    // Compared without regard to case, as the manifest may write its hex digits in either.
    if (!common::ascii_iequals(common::to_hex(sha.finish()), artifact.sha256)) {
        return std::string("The downloaded update failed SHA-256 verification.");
    }
    if (auto finished = verifier->finish(); !finished) {
        return "The downloaded update signature is invalid: " + finished.error();
    }
    return std::nullopt;
}

namespace {

// The installer runs unattended, so each set suppresses the prompts. --no-remove makes apt-get
// fail rather than remove other packages, and zypper accepts --non-interactive only before the
// subcommand.
std::vector<std::string> installer_arguments(PackageManagerKind kind) {
    switch (kind) {
    case PackageManagerKind::AptGet:
        return {"install", "--yes", "--no-remove"};
    case PackageManagerKind::Dnf:
    case PackageManagerKind::Yum:
        return {"install", "--assumeyes"};
    case PackageManagerKind::Zypper:
        return {"--non-interactive", "install"};
    }
    return {};
}

class SystemRunner final : public PrivilegedRunner {
  public:
    // Starts argv[0] as a path, without a PATH search, and blocks until the child has ended. argv
    // must hold at least the program. An error means the child could not be started or waited for;
    // a child that ran and failed is a normal ProcessEnd.
    Result<ProcessEnd> run(const std::vector<std::string>& argv) const override {
        std::vector<char*> args;
        // These pointers borrow the strings in argv, which must stay unchanged until the spawn is
        // done.
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        pid_t pid = 0;
        // posix_spawn returns the error number itself, so errno is not consulted.
        const int spawned = ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
        if (spawned != 0) {
            return tl::unexpected(os_error(spawned));
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                return tl::unexpected(os_error(errno));
            }
        }
        // A child killed by SIGKILL gives {true, 9}, one that exits with 100 gives {false, 100};
        // the flag tells what the number means.
        if (WIFSIGNALED(status)) {
            return ProcessEnd{true, WTERMSIG(status)};
        }
        return ProcessEnd{false, WEXITSTATUS(status)};
    }
};

// Changes the state under the record's lock, but emits the copied status after the lock is
// released. The byte counts belong to the download and are cleared. An unavailable record is
// thrown, not returned, so it passes by mark_update_failed.
void publish_installing(AppUpdateManager& manager, const UpdateShell& shell) {
    auto installing = manager.record().with([](UpdateRecord& record) {
        record.status.state = "installing";
        record.status.downloaded_bytes.reset();
        record.status.total_bytes.reset();
        return record.status;
    });
    if (!installing) {
        throw std::runtime_error(k_poisoned);
    }
    shell.emit_status(app_update_status_json(*installing));
}

// Steps after "downloading" was published: the sentence of the first failure; on success the
// shell restarts the program and this does not return.
std::string download_and_install(AppUpdateManager& manager, const UpdateShell& shell,
                                 const UpdateArtifact& artifact, UpdateDirectory& directory) {
    const UpdaterOptions& options = manager.options();
    auto url = common::parse_url(artifact.url);
    if (!url) {
        return "Invalid update URL: " + url.error();
    }
    const std::string_view path = url->path;
    const auto slash = path.rfind('/');
    // The path must be absolute and end in a non-empty segment without a backslash. In "/pool/"
    // the last slash is at 5, which equals size - 1, so it is refused; "/pool/app.deb" passes. The
    // empty test comes first because path[0] and size - 1 need at least one character.
    if (path.empty() || path[0] != '/' || slash == path.size() - 1 ||
        path.substr(slash + 1).find('\\') != std::string_view::npos) {
        return std::string("The update package URL has no file name.");
    }

    const std::filesystem::path parent =
        options.temp_dir.empty() ? update_temp_dir(options.env) : options.temp_dir;
    // The directory belongs to the caller, so it outlives the locals here: on an early return the
    // package file is closed before its directory is removed.
    if (auto error = directory.create(parent)) {
        return "Could not prepare the update directory: " + *error;
    }
    // Our own name, chosen by the format; the URL's last segment names nothing on disk.
    const std::filesystem::path package =
        directory.path() /
        ("quenfold-update." + std::string(artifact.format == "rpm" ? "rpm" : "deb"));

    const common::HttpClient client(options.env);
    const common::HttpRequest request = detail::updater_get(
        artifact.url, options.ca_file, std::chrono::seconds(15), std::chrono::seconds(900));

    // Filled in on_head but kept out here, because the second check before the install needs it
    // after the transfer.
    std::optional<DecodedSignature> decoded;
    Download download;
    common::HttpStreamHandlers handlers;
    handlers.on_head = [&](const common::HttpResponse& head) {
        download.head_seen = true;
        if (head.status < 200 || head.status > 299) {
            download.failure = "The update download returned HTTP " + std::to_string(head.status) +
                               " " + std::string(common::http_reason_phrase(head.status)) + ".";
            return false;
        }
        // An oversized package is refused before any of its body is saved. on_chunk applies the
        // same limit to the bytes that really arrive, as the announced length can be absent or
        // wrong.
        download.announced = detail::content_length(head);
        if (download.announced && *download.announced > k_max_package_bytes) {
            download.failure = "The update package is unexpectedly large.";
            return false;
        }
        // O_EXCL fails if the name already exists, so this descriptor refers to a file created
        // here. It is opened for reading too, since verify_package_descriptor reads back through
        // it.
        const int fd =
            ::open(package.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            download.failure = "Could not create the downloaded package: " + os_error(errno);
            return false;
        }
        download.file.adopt(fd);
        // Decoded while still at the head, so an unusable key or signature ends the transfer
        // before the body is saved.
        auto signature = decode_update_signature(options.public_key, artifact);
        if (!signature) {
            download.failure = signature.error();
            return false;
        }
        decoded = std::move(*signature);
        auto verifier = StreamVerifier::begin(*decoded);
        if (!verifier) {
            download.failure = "Could not verify the update signature: " + verifier.error();
            return false;
        }
        download.verifier.emplace(std::move(*verifier));
        return true;
    };
    handlers.on_chunk = [&](std::string_view chunk) {
        const std::uint64_t sum = download.received + chunk.size();
        // An unsigned sum that wraps comes out smaller than before; it is pinned to the maximum so
        // that the limit below still catches it.
        download.received = sum < download.received ? UINT64_MAX : sum;
        if (download.received > k_max_package_bytes) {
            download.failure = "The update package is unexpectedly large.";
            return false;
        }
        if (auto error = write_all(download.file.get(), chunk)) {
            download.failure = "Could not save the update download: " + *error;
            return false;
        }
        // Both checks run over the chunk only once it is fully written, and the verifier must
        // already have been put in place by on_head.
        download.sha.update(chunk);
        download.verifier->update(chunk);
        set_update_progress(manager, shell, download.received, download.announced);
        return true;
    };
    auto response = client.send_streaming(request, handlers);
    // Tested before the response, so the specific sentence from a handler wins over whatever
    // send_streaming returned for the stopped transfer.
    if (download.failure) {
        return *download.failure;
    }
    if (!response) {
        return (download.head_seen ? "Could not read the update download: "
                                   : "Could not download the update: ") +
               response.error().message;
    }
    // Write errors that the kernel has delayed surface here, before the package is accepted.
    if (::fsync(download.file.get()) != 0) {
        return "Could not finish saving the update: " + os_error(errno);
    }
    if (!common::ascii_iequals(common::to_hex(download.sha.finish()), artifact.sha256)) {
        return std::string("The downloaded update failed SHA-256 verification.");
    }
    if (auto finished = download.verifier->finish(); !finished) {
        return "The downloaded update signature is invalid: " + finished.error();
    }

    publish_installing(manager, shell);

    std::filesystem::path pkexec = options.system_root / "usr/bin/pkexec";
    if (!detail::is_regular_file_following_links(pkexec)) {
        pkexec = options.system_root / "bin/pkexec";
        if (!detail::is_regular_file_following_links(pkexec)) {
            return std::string("The system authorization tool (pkexec) is unavailable.");
        }
    }
    auto package_manager = detect_package_manager(options.system_root);
    if (!package_manager) {
        return package_manager.error();
    }
    // For example, an "rpm" entry stops here when apt-get was found, because its format is "deb".
    if (artifact.format != package_format(package_manager->kind)) {
        return "The available Linux package manager cannot install " + artifact.format +
               " packages.";
    }

    // The privileged install gets the file that was verified: the same inode, hashed again.
    struct stat opened {};
    struct stat named {};
    // The descriptor is what was written and hashed, while the installer will open the path; equal
    // device and inode tie the two together. As lstat does not follow links, a link at the path
    // fails the comparison.
    if (::fstat(download.file.get(), &opened) != 0 || ::lstat(package.c_str(), &named) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino || !S_ISREG(named.st_mode)) {
        return std::string("The downloaded update changed before it could be installed.");
    }
    if (auto error = verify_package_descriptor(download.file.get(), artifact, *decoded)) {
        return *error;
    }

    // With apt-get this gives, for example: /usr/bin/pkexec /usr/bin/apt-get install --yes
    // --no-remove /tmp/quenfold-update-a1B2c3/quenfold-update.deb.
    std::vector<std::string> argv{pkexec.string(), package_manager->path.string()};
    for (auto& arg : installer_arguments(package_manager->kind)) {
        argv.push_back(std::move(arg));
    }
    argv.push_back(package.string());
    auto ended = options.runner->run(argv);
    if (!ended) {
        return "Could not start the package installer: " + ended.error();
    }
    if (ended->signaled || ended->code != 0) {
        return "The package installer exited with status " + ended->describe() + ".";
    }
    // From here the destructor leaves the directory alone. Once this process image is gone its
    // lock is free, and the stale clean-up can remove it.
    directory.keep();
    shell.restart();
    std::abort(); // restart() does not return
}

} // namespace

std::string ProcessEnd::describe() const {
    if (!signaled) {
        return "exit status: " + std::to_string(code);
    }
    // glibc returns the name without its SIG prefix, or null for an unknown number: 9 becomes
    // "signal: 9 (SIGKILL)".
    const char* name = ::sigabbrev_np(code);
    return "signal: " + std::to_string(code) +
           (name != nullptr ? " (SIG" + std::string(name) + ")" : std::string());
}

std::shared_ptr<PrivilegedRunner> make_system_privileged_runner() {
    return std::make_shared<SystemRunner>();
}

std::filesystem::path update_temp_dir(const common::Environment& env) {
    if (auto dir = env.get_non_empty("TMPDIR")) {
        return *dir;
    }
    return "/tmp";
}

// Best effort: a temp_dir that cannot be opened ends the clean-up quietly, and an entry that
// cannot be opened, examined or locked is skipped.
void remove_stale_update_directories(const std::filesystem::path& temp_dir) {
    std::error_code error;
    std::filesystem::directory_iterator it(temp_dir, error);
    if (error) {
        return;
    }
    const uid_t me = ::getuid();
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(k_dir_prefix)) {
            continue;
        }
        const Fd dir(::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        // The temporary directory may be shared between users, so only directories owned by this
        // one are considered. The owner is read from the open descriptor, not by name again.
        if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0 || st.st_uid != me) {
            continue;
        }
        // Held: a download or install of a running copy is using it.
        if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0 || !still_at(dir.get(), entry.path())) {
            continue;
        }
        // The lock is held until the end of this iteration, after the removal. A copy blocked on
        // it in UpdateDirectory::create then finds its directory gone and makes another.
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

std::string install_update(AppUpdateManager& manager, const UpdateShell& shell) {
    // One hold of the lock both tests the state and claims the install, so two requests cannot
    // both start a download.
    std::optional<UpdateArtifact> artifact;
    auto claimed = manager.record().with([&](UpdateRecord& record) {
        if (record.status.state != "update_available" || !record.pending) {
            // An empty inner optional means there is nothing to install, for instance because
            // another request already set "downloading". A failure of with() itself is the outer
            // result, tested separately below.
            return std::optional<AppUpdateStatus>();
        }
        // Copied under the lock, so a later change to the pending entry does not affect this
        // install.
        artifact = record.pending;
        record.status.state = "downloading";
        record.status.downloaded_bytes = 0;
        record.status.total_bytes.reset();
        record.status.error.reset();
        return std::optional<AppUpdateStatus>(record.status);
    });
    if (!claimed) {
        return std::string(k_status_unavailable);
    }
    if (!*claimed) {
        return std::string(k_check_first);
    }
    shell.emit_status(app_update_status_json(**claimed));

    // Declared here so that it lives until mark_update_failed has run; the directory is removed
    // when this function returns.
    UpdateDirectory directory;
    return mark_update_failed(manager, shell,
                              download_and_install(manager, shell, *artifact, directory));
}

} // namespace quenfold::app_update
