// The program's command table without windows, over JSON lines, for trying commands by hand and
// for end-to-end tests.
//
// One request per line on stdin: {"command":"engine_request","args":{"method":"health"}}, with
// an optional "id" (any JSON value). One line per request on stdout, in the order the answers
// come (a pool command may answer after a later at-once one): {"id":N,"ok":<reply>} or
// {"id":N,"error":"<the text a page's call is rejected with>"}. N is the request's "id" when it
// has one, else its line number among the non-blank lines, from 1. {"command":"shutdown"}, the
// end of stdin and a delivered `quit_app` end the tool once the replies still running are
// written; exit status 0.
//
// A request may name the calling window in "window" (a label, e.g. "settings"); it has none
// otherwise. {"drop":["/path/x.json"],"window":"settings"} stands for the window shell's report
// of files dropped onto that window (what read_configuration_file may then read); its reply is
// {"id":N,"ok":null}. Status
// events of the updater come as their own lines:
// {"event":"app-update-status","payload":{...}}; the updater's restart after a successful install
// writes {"event":"restart"} and ends the tool.
//
// The states are the program's: the engine with every provider, the diagnostic log, the
// integration state in the application data directory, found by the same environment rules.
// Commands that need the application's windows answer an error that says so.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <utility>
#include <vector>

#include <quenfold/codex/probe.hpp>
#include <quenfold/common/env.hpp>
#include <quenfold/common/json.hpp>
#include <quenfold/common/result.hpp>
#include <quenfold/common/xdg.hpp>
#include <quenfold/context/application_context.hpp>
#include <quenfold/engine/engine.hpp>
#include <quenfold/providers/registry.hpp>
#include <quenfold/webshell/types.hpp>

#include "app_update_commands.hpp"
#include "command_table.hpp"
#include "commands.hpp"
#include "diagnostic_log.hpp"
#include "dropped_files.hpp"
#include "engine_bridge.hpp"
#include "integration_commands.hpp"
#include "startup.hpp"

namespace qd = quenfold::desktop;
namespace qc = quenfold::common;

namespace {

class CliHost final : public qd::CommandHost {
  public:
    ~CliHost() override { drain(); }

    template <class T> void manage(std::shared_ptr<T> state) {
        m_states[std::type_index(typeid(T))] = std::move(state);
    }
    void set_app_data_dir(tl::expected<std::filesystem::path, std::string> dir) {
        m_data_dir = std::move(dir);
    }

    std::shared_ptr<void> state_erased(std::type_index type) const override {
        auto it = m_states.find(type);
        return it == m_states.end() ? nullptr : it->second;
    }
    std::shared_ptr<const qd::WindowControl> windows() const override { return nullptr; }
    tl::expected<std::filesystem::path, std::string> app_data_dir() const override {
        return m_data_dir;
    }
    bool request_exit(int code) const override {
        std::lock_guard lock(m_mutex);
        m_exit_code = code;
        return true;
    }
    [[noreturn]] void exit_now(int code) const override { std::exit(code); }
    bool spawn_blocking(std::function<void()> task) const override {
        std::lock_guard lock(m_mutex);
        m_threads.emplace_back(std::move(task));
        return true;
    }

    std::optional<int> exit_requested() const {
        std::lock_guard lock(m_mutex);
        return m_exit_code;
    }
    // Waits for every pool task, and so for every reply still to come.
    void drain() const {
        for (;;) {
            std::vector<std::thread> threads;
            {
                std::lock_guard lock(m_mutex);
                threads.swap(m_threads);
            }
            if (threads.empty()) {
                return;
            }
            for (auto& thread : threads) {
                thread.join();
            }
        }
    }

  private:
    std::map<std::type_index, std::shared_ptr<void>> m_states;
    tl::expected<std::filesystem::path, std::string> m_data_dir =
        tl::unexpected(std::string("no application data directory"));
    mutable std::mutex m_mutex;
    mutable std::optional<int> m_exit_code;
    mutable std::vector<std::thread> m_threads;
};

// One output line at a time, whichever thread answers.
class Output {
  public:
    void write(const nlohmann::ordered_json& line) {
        const std::string text =
            line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        std::lock_guard lock(m_mutex);
        std::cout << text << '\n' << std::flush;
    }

  private:
    std::mutex m_mutex;
};

// The updater's events as lines of their own.
class CliUpdateShell final : public quenfold::app_update::UpdateShell {
  public:
    explicit CliUpdateShell(std::shared_ptr<Output> out) : m_out(std::move(out)) {}
    void emit_status(const nlohmann::ordered_json& status) const override {
        m_out->write({{"event", "app-update-status"}, {"payload", status}});
    }
    [[noreturn]] void restart() const override {
        m_out->write({{"event", "restart"}});
        std::exit(0);
    }

  private:
    std::shared_ptr<Output> m_out;
};

qd::Replier replier(const std::shared_ptr<Output>& out, const nlohmann::json& id) {
    const nlohmann::ordered_json ordered_id(id);
    return qd::Replier{[out, ordered_id](nlohmann::ordered_json value) {
                           out->write({{"id", ordered_id}, {"ok", std::move(value)}});
                       },
                       [out, ordered_id](std::string text) {
                           out->write({{"id", ordered_id}, {"error", std::move(text)}});
                       }};
}

// The states the program manages, made by the same rules; the error text ends the tool.
tl::expected<void, std::string> manage_program_states(CliHost& host, const qc::Environment& env,
                                                      const std::shared_ptr<Output>& out) {
    qd::DesktopEngine::Options engine_options;
    engine_options.discovery_report = [] {
        return quenfold::codex::last_codex_discovery_report();
    };
    host.manage(std::make_shared<qd::DesktopEngine>(quenfold::providers::build_provider_registry(),
                                                    engine_options));
    host.manage(std::make_shared<qd::DiagnosticLogger>(qd::resolve_log_location(env)));
    host.manage(std::make_shared<qd::DroppedFiles>());

    auto home = qc::home_dir(env);
    if (!home) {
        home = qc::account_home_dir();
    }
    const auto base = qc::xdg_data_home(env, home, qc::XdgValue::Absolute);
    if (!base) {
        return tl::unexpected(
            std::string("unable to resolve the application data directory: no home directory"));
    }
    const auto data_dir = *base / quenfold::context::k_identifier;
    if (auto error = qd::create_private_directory(data_dir)) {
        return tl::unexpected(*error);
    }
    qd::remove_stale_temporaries(data_dir, env);
    host.set_app_data_dir(data_dir);
    QF_TRY_ASSIGN(auto integration, qd::load_service_integration_state(data_dir, env));
    host.manage(std::move(integration));
    // No update thread here: checks run when asked for.
    host.manage(
        std::make_shared<quenfold::app_update::AppUpdateManager>(qd::program_updater_options(env)));
    host.manage<quenfold::app_update::UpdateShell>(std::make_shared<CliUpdateShell>(out));
    return {};
}

bool blank(const std::string& line) {
    return line.find_first_not_of(" \t\r") == std::string::npos;
}

int serve(const qd::CommandTable& table, CliHost& host, const std::shared_ptr<Output>& out) {
    std::uint64_t number = 0;
    for (std::string line; std::getline(std::cin, line);) {
        if (blank(line)) {
            continue;
        }
        nlohmann::json id = ++number;
        auto request = qc::parse_json(line);
        if (request && request->is_object() && request->contains("id")) {
            id = (*request)["id"];
        }
        const auto reply = replier(out, id);
        std::optional<std::string> command;
        if (request && request->is_object()) {
            command = qc::get_string(*request, "command");
            const nlohmann::json* drop = qc::get_member(*request, "drop");
            if (!command && drop != nullptr && drop->is_array()) {
                std::vector<std::string> paths;
                for (const auto& path : *drop) {
                    if (path.is_string()) {
                        paths.push_back(path.get<std::string>());
                    }
                }
                host.state<qd::DroppedFiles>()->grant(
                    qc::get_string(*request, "window").value_or(""), std::move(paths));
                reply.resolve(nullptr);
                continue;
            }
        }
        if (!command) {
            reply.reject(request ? "a request is an object with a string \"command\""
                                 : "request is not JSON: " + request.error());
            continue;
        }
        if (*command == "shutdown") {
            break;
        }
        const nlohmann::json* args = qc::get_member(*request, "args");
        const qd::CommandCall call{*command, args ? *args : nlohmann::json::object(), false,
                                   qc::get_string(*request, "window").value_or("")};
        if (!table.dispatch(host, call, reply)) {
            reply.reject(quenfold::webshell::command_not_found_text(*command));
        }
        if (host.exit_requested()) {
            break;
        }
    }
    host.drain();
    return host.exit_requested().value_or(0);
}

} // namespace

int main() {
    try {
        auto table = qd::build_command_table(qd::program_command_registrations());
        if (!table) {
            std::cerr << "quenfold-commands-cli: " << table.error() << '\n';
            return 1;
        }
        CliHost host;
        auto out = std::make_shared<Output>();
        if (auto managed = manage_program_states(host, qc::Environment::current(), out); !managed) {
            std::cerr << "quenfold-commands-cli: " << managed.error() << '\n';
            return 1;
        }
        return serve(*table, host, out);
    } catch (const std::exception& e) {
        std::cerr << "quenfold-commands-cli: " << e.what() << '\n';
        return 1;
    }
}
