#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace quenfold::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on
// destruction. Throws on failure (tests only).
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }

    // Writes `content` to path()/relative, creating parent directories; returns
    // the full path.
    std::filesystem::path write_file(const std::filesystem::path& relative,
                                     std::string_view content, mode_t mode = 0644) const;
    std::filesystem::path make_dir(const std::filesystem::path& relative) const;

  private:
    std::filesystem::path m_path;
};

// Reads a whole file; throws when it cannot (tests only).
std::string read_file(const std::filesystem::path& path);

// Writes a whole file, creating missing parent directories; throws when it cannot (tests only).
void write_file(const std::filesystem::path& path, std::string_view bytes);

} // namespace quenfold::testing
