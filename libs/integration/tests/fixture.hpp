/*
 * Gives a test a throwaway directory tree and a fake connector that is steered and observed
 * through files in it. The setters write JSON files, env() passes their paths on as environment
 * variables, and state() builds the service state from that environment. What the fake logs comes
 * back through runs() and commands(). The state's locator callbacks point into the fixture, so the
 * fixture must stay in place for as long as the state may call them.
 */
#pragma once

#include <quenfold/integration/state.hpp>
#include <quenfold/testing/temp_dir.hpp>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenfold::integration::testing {

// A whole file's bytes; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes a whole file, creating missing parent directories.
inline void write_text(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is flushed and closed at the end of the statement, so a reader opened
    // afterwards sees the whole text.
    std::ofstream(path, std::ios::binary) << text;
}

// A private data directory, home and temporary directory, with the fake connector optionally
// installed as the managed executable.
struct Fixture {
    // First, because the initialisers below call it; as members are destroyed in reverse order, it
    // also goes last.
    quenfold::testing::TempDir root;
    std::filesystem::path data = root.make_dir("data/com.brevane.quenfold");
    std::filesystem::path home = root.make_dir("home");
    std::filesystem::path tmp = root.make_dir("tmp");
    std::filesystem::path scenario = root.path() / "scenario.json";
    std::filesystem::path log = root.path() / "runs.jsonl";
    // The fake connector's plugin state; the fake keeps to its scenario alone until
    // set_plugins() is called (before state()).
    std::filesystem::path plugins = root.path() / "plugins.json";
    bool plugin_mode = false;
    std::optional<std::filesystem::path> codex; // what the Codex discovery finds
    std::optional<std::string> codex_child_path;
    nlohmann::json codex_report = nullptr;

    common::Environment env() const {
        common::Environment e;
        e.set("HOME", home.string());
        e.set("PATH", "/usr/bin:/bin");
        e.set("TMPDIR", tmp.string());
        e.set("QF_FAKE_TETHERMILL_SCENARIO", scenario.string());
        e.set("QF_FAKE_TETHERMILL_LOG", log.string());
        if (plugin_mode) {
            e.set("QF_FAKE_TETHERMILL_STATE", plugins.string());
        }
        return e;
    }

    CodexLocator locator() {
        // The callbacks read the members when called, so a test can change codex or codex_report
        // after the state is built.
        return CodexLocator{[this] { return codex; },
                            [this](const std::filesystem::path&) { return codex_child_path; },
                            [this] {
                                return codex_report;
                            }};
    }

    std::shared_ptr<ServiceIntegrationState> state(common::Environment e) {
        auto built = build_service_integration_state(data, std::move(e), locator());
        if (!built) {
            // Thrown so that a state that cannot be built fails the test here, before the pointer
            // is read.
            throw std::runtime_error(built.error());
        }
        return *built;
    }
    std::shared_ptr<ServiceIntegrationState> state() { return state(env()); }

    void install_connector() const {
        const auto bin = data / "connector/current/bin";
        std::filesystem::create_directories(bin);
        // Without overwrite_existing a second installation would throw on the file already there.
        std::filesystem::copy_file(QF_FAKE_TETHERMILL, bin / "tethermill",
                                   std::filesystem::copy_options::overwrite_existing);
    }

    void set_scenario(const nlohmann::json& s) const { std::ofstream(scenario) << s.dump(); }

    void set_plugins(const nlohmann::json& s) {
        // env() reads this flag, so a state built earlier does not carry the plugin variable.
        plugin_mode = true;
        std::ofstream(plugins) << s.dump();
    }
    nlohmann::json plugin_state() const {
        std::ifstream in(plugins);
        return nlohmann::json::parse(in);
    }

    // The argv of every run so far, each joined by blanks.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const auto& run : runs()) {
            std::string line;
            for (const auto& arg : run["argv"]) {
                // Blanks inside an argument are not marked: {"a b"} and {"a", "b"} both give "a
                // b", so use runs() where that matters.
                line += (line.empty() ? "" : " ") + arg.get<std::string>();
            }
            out.push_back(line);
        }
        return out;
    }

    std::vector<nlohmann::json> runs() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(log);
        std::string line;
        // One JSON document per line; with no log file yet the loop never runs and the list is
        // empty.
        while (std::getline(in, line)) {
            out.push_back(nlohmann::json::parse(line));
        }
        return out;
    }

    std::size_t tmp_entries() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp)) {
            ++n;
        }
        return n;
    }
};

} // namespace quenfold::integration::testing
