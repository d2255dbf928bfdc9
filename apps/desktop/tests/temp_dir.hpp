/*
 * Gives a test a uniquely named directory for as long as a TempDir object lives, plus whole-file
 * read and write helpers for use inside it.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quenfold::desktop::test {

// A private directory removed with everything in it when the test ends.
class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "qf-desktop-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so pattern holds the real name only after
        // this call.
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        m_path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports failure without throwing, which matters inside a
        // destructor.
        std::filesystem::remove_all(m_path, ec);
    }
    // A copy would delete the directory while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces existing content; the parent directory must already exist.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

} // namespace quenfold::desktop::test
