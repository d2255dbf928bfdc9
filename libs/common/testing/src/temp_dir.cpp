/*
 * Creates uniquely named scratch directories for tests and removes them again, with helpers that
 * read and write whole files. The member write_file() goes through the free function of the same
 * name and then sets the mode.
 */
#include <quenfold/testing/temp_dir.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace quenfold::testing {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both mean /tmp. mkdtemp replaces the trailing X's in place, so
    // afterwards the string is the real path.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quenfold-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only directories behind; make them writable first.
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory() and chmod() both follow links, so links are excluded to leave directories
        // outside the tree unchanged.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            ::chmod(it->path().c_str(), 0700);
        }
    }
    ::chmod(m_path.c_str(), 0700);
    std::filesystem::remove_all(m_path, ec);
}

// The mode is set after the write, so the umask does not reduce it.
std::filesystem::path TempDir::write_file(const std::filesystem::path& relative,
                                          std::string_view content, mode_t mode) const {
    const auto full = m_path / relative;
    // Qualified because the plain name would find this member function.
    quenfold::testing::write_file(full, content);
    ::chmod(full.c_str(), mode);
    return full;
}

std::filesystem::path TempDir::make_dir(const std::filesystem::path& relative) const {
    const auto full = m_path / relative;
    std::filesystem::create_directories(full);
    return full;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing here reveals errors on buffered bytes, which the stream's destructor would not
    // report.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

} // namespace quenfold::testing
