/*
 * Constructing a Sandbox creates home/.claude in a temporary directory and points the context's
 * HOME and clock into it, so code that takes ctx works on just that state. The write helpers place
 * fixtures there, and the free functions read back content and permission bits for assertions.
 */
#pragma once

// A private HOME and Claude configuration tree per test, with a fake clock and
// no executable search outside the tree.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <quenfold/claude_code/context.hpp>
#include <quenfold/common/json.hpp>
#include <quenfold/testing/fake_clock.hpp>
#include <quenfold/testing/temp_dir.hpp>

namespace quenfold::claude_code::test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct Sandbox {
    testing::TempDir dir;
    testing::FakeClock clock;
    ClaudeContext ctx;
    fs::path home;
    fs::path config;

    Sandbox() {
        home = dir.make_dir("home");
        config = home / ".claude";
        fs::create_directories(config);
        ctx.env.set("HOME", home.native());
        // ctx holds a pointer to the member next to it, so it must not outlive this Sandbox.
        ctx.clock = &clock;
        ctx.fixed_search_dirs.clear();
    }

    fs::path write(const fs::path& path, const std::string& content) const {
        fs::create_directories(path.parent_path());
        // write_file gets a path relative to the temporary root, so path has to lie below dir.
        return dir.write_file(fs::relative(path, dir.path()), content);
    }
    fs::path write_json(const fs::path& path, const Json& value) const {
        return write(path, value.dump());
    }
    // An executable shell script.
    fs::path script(const fs::path& path, const std::string& body) const {
        auto written = write(path, "#!/bin/sh\n" + body + "\n");
        fs::permissions(written, fs::perms::owner_all);
        return written;
    }
};

inline Json read_json(const fs::path& path) {
    return Json::parse(testing::read_file(path));
}

inline unsigned file_mode(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The mask drops the file type bits, so a plain 0600 file compares equal to 0600u.
    return st.st_mode & 07777;
}

} // namespace quenfold::claude_code::test
