#pragma once

#include <quenfold/common/fs.hpp>
#include <quenfold/common/result.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>
#include <sys/types.h>

namespace quenfold::common {

struct AtomicMode {
    // Mode of a newly created file; a replaced file keeps its own mode unless `always` is set.
    mode_t mode = 0600;
    // Private files get `mode` on every write, so a loosened mode does not survive a save.
    bool always = false;
    // false skips the fsync of the file and of its directory: for a cache that is rewritten
    // soon anyway. The rename still keeps it whole; a crash may only lose the latest write.
    bool durable = true;
};

// Replaces `target` atomically: a unique dot-prefixed temporary file in the same
// directory (O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC), write, fsync, chmod, rename,
// fsync of the directory. The temporary file is removed on any failure. A
// symbolic link at `target` is replaced, not followed. Any thread; concurrent
// writers of one target each land whole, the last rename wins.
[[nodiscard]] Result<void, IoError> write_file_atomic(const std::filesystem::path& target,
                                                      std::string_view bytes, AtomicMode mode = {});

// Where a write to `path` should land to keep a symbolic link there (a dotfiles setup): the
// file at the end of its chain of links, relative links taken from their own directory. A
// dangling link names the file to create; a path that is no link is returned as it is. Stops
// after as many links as the kernel follows in one lookup. Any thread.
std::filesystem::path link_target(const std::filesystem::path& path);

// Removes the temporary files that write_file_atomic left beside `target` when its writer was
// killed: regular files of this user named as it names them, last written more than `min_age`
// ago, so a concurrent writer's file is never taken. Failures are ignored. Any thread.
void remove_stale_temporary_files(const std::filesystem::path& target,
                                  std::chrono::seconds min_age);

// The same for any file of `dir` whose name `is_ours` accepts: removed when it is a regular file
// (a link is not followed) of this user last written more than `min_age` ago.
void remove_stale_files(const std::filesystem::path& dir,
                        const std::function<bool(std::string_view name)>& is_ours,
                        std::chrono::seconds min_age);

// Creates `dir` and missing parents with mode 0700. An existing directory is
// left as it is. Fails when a component is not a directory.
[[nodiscard]] Result<void, IoError> ensure_private_dir(const std::filesystem::path& dir);

} // namespace quenfold::common
