/*
 * Lists places where a codex executable may be, in order of preference, without running any of
 * them. An explicit CODEX_BINARY comes first, then PATH, fixed directories, home directories,
 * Codex homes and Node version managers. Paths are collected through push_unique_path, so the
 * first mention of a path fixes its rank. CodexCandidates hands them out one by one and asks for
 * the login shell's paths only after the others are used up.
 */
#include "quenfold/codex/discovery.hpp"

#include "quenfold/codex/shell_path.hpp"

#include <quenfold/common/xdg.hpp>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>

namespace quenfold::codex {

namespace fs = std::filesystem;

namespace {

// These limits bound the work on large or odd directory trees: entries read per directory, levels
// and directories visited per package scan, and candidates gathered. The scan refuses to enter a
// directory once more than 31 candidates, that is 32, are present.
constexpr std::size_t k_max_dir_entries = 128;
constexpr unsigned k_packages_depth = 8;
constexpr unsigned k_packages_budget = 256;
constexpr std::size_t k_packages_candidate_stop = 31;

// Components as the comparison sees them: a leading root, then the non-empty
// segments, with "." kept only as the very first component of a relative path.
std::vector<std::string_view> components(const std::string& text) {
    std::vector<std::string_view> out;
    std::string_view rest(text);
    if (!rest.empty() && rest.front() == '/') {
        out.emplace_back("/");
    }
    bool first = out.empty();
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty()) {
            continue;
        }
        if (part == "." && !first) {
            continue;
        }
        first = false;
        out.push_back(part);
    }
    return out;
}

bool is_dir(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

// A HOME that is set but empty still wins over USERPROFILE and gives an empty path, so directories
// appended to it become relative.
std::optional<fs::path> user_home_dir(const Environment& env) {
    if (auto home = env.get("HOME")) {
        return fs::path(*home);
    }
    if (auto profile = env.get("USERPROFILE")) {
        return fs::path(*profile);
    }
    return std::nullopt;
}

const PathList& default_fixed_dirs() {
    static const PathList dirs{"/usr/local/bin", "/usr/bin", "/bin", "/snap/bin",
                               "/home/linuxbrew/.linuxbrew/bin"};
    return dirs;
}

bool same_path_components(const fs::path& a, const fs::path& b) {
    return components(a.native()) == components(b.native());
}

// Keeps the earlier entry with its spelling and position, because list order is search order. The
// comparison is textual: two links to the same file both stay.
void push_unique_path(PathList& list, const fs::path& path) {
    for (const auto& existing : list) {
        if (same_path_components(existing, path)) {
            return;
        }
    }
    list.push_back(path);
}

bool is_executable_file(const fs::path& path) {
    // stat follows links, so a link to an executable qualifies. Any one of the three execute bits
    // is enough, even if it does not apply to the current user.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

void push_if_executable(PathList& list, const fs::path& path) {
    if (is_executable_file(path)) {
        push_unique_path(list, path);
    }
}

// A directory that cannot be opened gives an empty list, so callers need no check beforehand.
// Sorting makes the order independent of the file system, but it is by name: "v10" comes before
// "v9".
PathList list_dir_sorted(const fs::path& dir) {
    PathList entries;
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
    if (!handle) {
        return entries;
    }
    std::vector<std::string> names;
    std::size_t reads = 0;
    while (reads < k_max_dir_entries) {
        const dirent* entry = ::readdir(handle.get());
        if (entry == nullptr) {
            break;
        }
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        ++reads;
        names.emplace_back(name);
    }
    // Cut before sorting: a huge directory gives whichever entries come first.
    std::sort(names.begin(), names.end());
    entries.reserve(names.size());
    for (const auto& name : names) {
        entries.push_back(dir / name);
    }
    return entries;
}

// With dir ~/.nvm/versions/node and suffix "bin", an entry v20.1.0 yields
// ~/.nvm/versions/node/v20.1.0/bin if that directory exists.
void versioned_bin_dirs(const fs::path& dir, const fs::path& suffix, PathList& list) {
    for (const auto& entry : list_dir_sorted(dir)) {
        auto candidate = entry / suffix;
        if (is_dir(candidate)) {
            push_unique_path(list, candidate);
        }
    }
}

// Depth-first search for executables named "codex". budget and visited are shared by the whole
// recursion, while depth shrinks on each level: starting with 8 covers dir and seven levels below
// it.
void scan_codex_packages(const fs::path& dir, unsigned depth, unsigned& budget,
                         std::set<std::string>& visited, PathList& candidates) {
    if (depth == 0 || budget == 0 || candidates.size() > k_packages_candidate_stop) {
        return;
    }
    // realpath allocates the result with malloc, hence the std::free deleter.
    std::unique_ptr<char, void (*)(void*)> real(::realpath(dir.c_str(), nullptr), std::free);
    if (!real) {
        return;
    }
    // Directories are remembered by resolved path, so a link back to a parent ends here instead of
    // looping, and a repeat visit costs no budget.
    if (!visited.insert(real.get()).second) {
        return;
    }
    --budget;
    for (const auto& entry : list_dir_sorted(dir)) {
        // Tested before the name, so a directory called "codex" is searched and not taken as a
        // candidate.
        if (is_dir(entry)) {
            scan_codex_packages(entry, depth - 1, budget, visited, candidates);
        } else if (entry.filename() == "codex") {
            push_if_executable(candidates, entry);
        }
    }
}

// The directory the variable names, else `fallback` in the home directory.
std::optional<fs::path> env_dir_or_home(const Environment& env, const char* name,
                                        const std::optional<fs::path>& home, const char* fallback) {
    if (auto value = env.get_non_empty(name)) {
        return fs::path(*value);
    }
    if (home) {
        return *home / fallback;
    }
    return std::nullopt;
}

// Returns possible bin directories, not checked ones: the npm, home and Volta entries are added
// without looking at the disk and may repeat. Callers test for the program they want in each.
PathList node_manager_bin_dirs(const Environment& env, const std::optional<fs::path>& home) {
    PathList dirs;
    for (const char* name : {"NPM_CONFIG_PREFIX", "npm_config_prefix"}) {
        if (auto prefix = env.get_non_empty(name)) {
            dirs.push_back(fs::path(*prefix) / "bin");
        }
    }
    if (home) {
        for (const char* sub : {".npm-global", ".npm", ".local", ".local/share/npm"}) {
            dirs.push_back(*home / sub / "bin");
        }
    }

    if (auto nvm = env_dir_or_home(env, "NVM_DIR", home, ".nvm")) {
        versioned_bin_dirs(*nvm / "versions/node", "bin", dirs);
    }

    // All fnm locations are searched, since FNM_DIR does not replace the default ones as NVM_DIR
    // and VOLTA_HOME do.
    PathList fnm_dirs;
    if (auto value = env.get_non_empty("FNM_DIR")) {
        fnm_dirs.emplace_back(*value);
    }
    if (auto data = common::xdg_data_home(env, home)) {
        fnm_dirs.push_back(*data / "fnm");
    }
    if (home) {
        fnm_dirs.push_back(*home / ".fnm");
    }
    for (const auto& fnm : fnm_dirs) {
        versioned_bin_dirs(fnm / "node-versions", "installation/bin", dirs);
    }

    if (auto volta = env_dir_or_home(env, "VOLTA_HOME", home, ".volta")) {
        dirs.push_back(*volta / "bin");
        versioned_bin_dirs(*volta / "tools/image/node", "bin", dirs);
    }
    return dirs;
}

CodexCandidates::CodexCandidates(PathList discovered, std::function<PathList()> tail)
    : m_discovered(std::move(discovered)), m_tail_source(std::move(tail)) {}

// Runs through the discovered list, then the tail. The tail is produced at most once, and not at
// all if the caller stops earlier. It is not compared with the discovered list, so a path can
// appear in both.
std::optional<fs::path> CodexCandidates::next_candidate() {
    if (m_position < m_discovered.size()) {
        return m_discovered[m_position++];
    }
    if (m_tail_state == TailState::NotProduced) {
        // Set before the call, so a source that throws is not asked again; the next call finds an
        // empty tail and finishes.
        m_tail_state = TailState::Producing;
        m_tail = m_tail_source ? m_tail_source() : login_shell_path();
    }
    if (m_tail_state == TailState::Producing) {
        if (m_tail_position < m_tail.size()) {
            return m_tail[m_tail_position++];
        }
        m_tail_state = TailState::Finished;
    }
    return std::nullopt;
}

CodexCandidates discover_codex_binaries(const DiscoveryContext& context) {
    const auto& env = context.env;
    const auto home = user_home_dir(env);
    PathList result;
    PathList found;

    if (auto binary = env.get_non_empty("CODEX_BINARY")) {
        // An override that is not an executable file is dropped without an error, and the search
        // goes on with the other places.
        if (is_executable_file(*binary)) {
            result.emplace_back(*binary);
        }
    }

    // Empty and relative PATH entries are skipped: nothing is taken from the
    // working directory.
    if (auto path = env.get("PATH")) {
        std::string_view rest(*path);
        // With "/a::b:/c" only /a/codex and /c/codex are tested. The element is handled before the
        // exit test, so the last one, which has no colon after it, is not lost.
        while (true) {
            auto colon = rest.find(':');
            auto element = rest.substr(0, colon);
            if (!element.empty() && element.front() == '/') {
                push_if_executable(found, fs::path(element) / "codex");
            }
            if (colon == std::string_view::npos) {
                break;
            }
            rest = rest.substr(colon + 1);
        }
    }

    for (const auto& dir : context.fixed_dirs) {
        push_if_executable(found, dir / "codex");
    }

    // Setting CODEX_HOME adds a place to search; ~/.codex is still looked at after it.
    PathList codex_homes;
    if (auto value = env.get_non_empty("CODEX_HOME")) {
        codex_homes.emplace_back(*value);
    }
    if (home) {
        codex_homes.push_back(*home / ".codex");
    }

    if (home) {
        push_if_executable(found, *home / ".local/bin" / "codex");
        push_if_executable(found, *home / "bin" / "codex");
    }

    for (const auto& codex_home : codex_homes) {
        push_if_executable(found, codex_home / "bin/codex");
        push_if_executable(found, codex_home / "codex");
        push_if_executable(found, codex_home / "packages/standalone/current/bin/codex");
        // Each home gets a fresh budget and visited set, but found is shared: with 32 candidates
        // already gathered, the package scan adds nothing.
        unsigned budget = k_packages_budget;
        std::set<std::string> visited;
        scan_codex_packages(codex_home / "packages", k_packages_depth, budget, visited, found);
    }

    for (const auto& dir : node_manager_bin_dirs(env, home)) {
        push_if_executable(found, dir / "codex");
    }

    // Merging here removes a second mention of CODEX_BINARY while keeping it in front.
    for (const auto& path : found) {
        push_unique_path(result, path);
    }
    return CodexCandidates(std::move(result), context.shell_tail);
}

CodexCandidates discover_codex_binaries() {
    return discover_codex_binaries(DiscoveryContext{});
}

} // namespace quenfold::codex
