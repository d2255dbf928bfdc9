/*
 * Runs a Codex executable as an app-server child and exchanges JSON with it, one message per line
 * over its stdin and stdout. A start spawns the child, launches a reader thread and completes the
 * initialize handshake before the client is handed out. From then on the caller's thread writes
 * requests directly, while the reader turns output into messages and queues them in a locked
 * channel, where the waiting request picks out its answer. Request ids and writes have no lock of
 * their own, so a client serves one request at a time. The free functions at the end wrap
 * particular methods and try candidates in turn.
 */
#include "quenfold/codex/app_server.hpp"
#include "quenfold/codex/app_server_lines.hpp"

#include "quenfold/codex/probe.hpp"

#include <quenfold/common/json.hpp>
#include <quenfold/common/os_error.hpp>
#include <quenfold/common/process.hpp>
#include <quenfold/common/result.hpp>
#include <quenfold/common/utf8.hpp>
#include <quenfold/version.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <variant>

namespace quenfold::codex {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t k_read_buffer = 8192;
// Requests longer than the write buffer reach the pipe while still being
// encoded; failures there count as encoding failures.
constexpr std::size_t k_write_buffer = 8192;
// Together with the length limit below this bounds the final error: eight texts of at most 321
// characters, ellipsis included, plus seven "; " separators make 2582 characters.
constexpr std::size_t k_max_recorded_failures = 8;
constexpr std::size_t k_failure_text_chars = 320;

// Unbounded FIFO from the reader thread to the owner.
struct Channel {
    // Guards items and closed; a waiter tests both under it, so neither a message nor the close
    // can slip in unnoticed between the test and the sleep.
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<AppServerMessage> items;
    bool closed = false;

    // Notifies after releasing the mutex, so the woken owner does not run straight into a lock
    // that is still held.
    void send(AppServerMessage message) {
        {
            std::lock_guard lock(mutex);
            items.push_back(std::move(message));
        }
        ready.notify_one();
    }

    // Messages already queued stay readable; request reports a disconnect only once the queue is
    // empty.
    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        ready.notify_all();
    }
};

// A wake-up pipe: it lets a thread blocked in poll on the child's output be stopped from another
// thread. Both ends are close-on-exec so children do not inherit them.
class Pipe {
  public:
    Pipe() {
        // Throwing here aborts the construction of Impl; start catches the system_error and
        // returns it as a launch failure.
        if (::pipe2(m_fds, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
    }
    ~Pipe() {
        for (int fd : m_fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int read_end() const { return m_fds[0]; }
    // The byte is never read back, so the read end stays readable and the stop cannot be missed,
    // even when it is sent before the reader reaches poll.
    void signal() const {
        char byte = 1;
        [[maybe_unused]] auto ignored = ::write(m_fds[1], &byte, 1);
    }

  private:
    int m_fds[2] = {-1, -1};
};

// Reads the child's output line by line until end of output, a read error,
// invalid UTF-8 or the owner's stop signal; then closes the channel.
void reader_thread_main(int fd, int stop_fd, Channel& channel) {
    AppServerLineReader lines;
    const AppServerLineReader::Deliver deliver = [&](AppServerMessage message) {
        channel.send(std::move(message));
    };
    char buffer[k_read_buffer];
    while (true) {
        // No time limit is needed: output, a hang-up or the stop pipe each end the wait. Time-outs
        // are kept by the requesting side.
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The error text travels as an ordinary message, so the owner sees it before it sees
            // the closed channel.
            channel.send(common::os_error_text(errno));
            break;
        }
        // Tested before reading, so a child that keeps producing output cannot hold up the
        // shutdown.
        if (fds[1].revents != 0) {
            break;
        }
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            channel.send(common::os_error_text(errno));
            break;
        }
        if (n == 0) {
            lines.finish(deliver);
            break;
        }
        if (!lines.feed(std::string_view(buffer, static_cast<std::size_t>(n)), deliver)) {
            break;
        }
    }
    // Each break above leads here. Without the close, a waiting request would sit out its time-out
    // instead of learning that no more output will come.
    channel.close();
}

// Keeps the first `limit` characters of UTF-8 text, marking a cut with an ellipsis.
std::string cut_chars(const std::string& text, std::size_t limit) {
    // Sizes are compared in bytes, which differ exactly when something was cut. A cut text is one
    // character longer than the limit: 400 characters with a limit of 320 give 320 plus the
    // ellipsis.
    const auto head = common::first_chars(text, limit);
    return head.size() == text.size() ? text : std::string(head) + "\u2026";
}

} // namespace

// Lives on the heap behind the client's pointer because the reader thread holds a reference to it;
// moving a client must not move the channel or the stop pipe.
struct CodexAppServerClient::Impl {
    common::ChildProcess child;
    AppServerOptions options;
    std::uint64_t next_id = 1;
    Channel channel;
    Pipe stop;
    std::thread reader;

    Impl(common::ChildProcess process, AppServerOptions opts)
        : child(std::move(process)), options(std::move(opts)) {}

    ~Impl() {
        // The reader owns a duplicate of the output pipe, so it can be stopped
        // before the child's group is killed and its pipes are closed.
        stop.signal();
        // Not joinable when start failed before the thread was created.
        if (reader.joinable()) {
            reader.join();
        }
        child.kill_group_and_reap();
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Sends one JSON value followed by a newline. It does not wait for an answer, so it also
    // serves notifications.
    CodexResult<void> write_line(const json& message) {
        std::string line;
        try {
            // dump throws on strings that are not valid UTF-8; nothing has been written by then.
            line = message.dump();
        } catch (const json::exception& error) {
            return tl::unexpected(CodexClientError::json(error.what()));
        }
        // Measured without the newline: a failed write of 8192 encoded bytes is reported as Io,
        // one of 8193 as Json.
        const bool encoding_reaches_pipe = line.size() > k_write_buffer;
        line += '\n';
        if (child.stdin_fd() < 0) {
            return tl::unexpected(CodexClientError::disconnected());
        }
        // A child that stops reading its input must not hold the caller forever.
        auto written =
            child.write_all(line, std::chrono::steady_clock::now() + options.overall_timeout);
        if (!written) {
            if (written.error().kind == common::ProcessError::Kind::Timeout) {
                return tl::unexpected(CodexClientError::timeout());
            }
            auto text = common::os_error_text(written.error().error_number);
            return tl::unexpected(encoding_reaches_pipe ? CodexClientError::json(text)
                                                        : CodexClientError::io(text));
        }
        return {};
    }

    // Sends a request and drains the channel until the answer to its id turns up. The write and
    // the wait each have their own overall_timeout, so a call can block for about twice that long.
    CodexResult<json> request(std::string_view method, const json& params) {
        // The id is used up even when the write fails, so a later request never shares it.
        const std::uint64_t id = next_id++;
        json message = {{"id", id}, {"method", std::string(method)}};
        // Null params leave the member out altogether rather than sending "params": null.
        if (!params.is_null()) {
            message["params"] = params;
        }
        QF_TRY(write_line(message));

        using clock = std::chrono::steady_clock;
        const auto overall = clock::now() + options.overall_timeout;
        std::unique_lock lock(channel.mutex);
        while (true) {
            // Every message received restarts the idle limit, but the overall limit stays put.
            // With 10 s idle and 30 s overall, a message at 25 s moves the deadline to 30 s, not
            // 35 s.
            const auto idle = clock::now() + options.idle_timeout;
            const auto deadline = std::min(idle, overall);
            if (!channel.ready.wait_until(
                    lock, deadline, [&] { return !channel.items.empty() || channel.closed; })) {
                return tl::unexpected(CodexClientError::timeout());
            }
            if (channel.items.empty()) {
                return tl::unexpected(CodexClientError::disconnected());
            }
            AppServerMessage item = std::move(channel.items.front());
            channel.items.pop_front();
            // Items that yield no response for this id are dropped, including those left in the
            // queue from before this request.
            if (auto response = read_app_server_response(std::move(item), id)) {
                return std::move(*response);
            }
        }
    }
};

CodexAppServerClient::CodexAppServerClient(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
CodexAppServerClient::CodexAppServerClient(CodexAppServerClient&&) noexcept = default;
// Assigning over a live client destroys its Impl, which stops that reader and kills that child. A
// moved-from client holds no Impl and must not be used for requests.
CodexAppServerClient& CodexAppServerClient::operator=(CodexAppServerClient&&) noexcept = default;
CodexAppServerClient::~CodexAppServerClient() = default;

CodexResult<CodexAppServerClient> CodexAppServerClient::start(const fs::path& program,
                                                              const AppServerOptions& options) {
    // Writing to a child that has exited then fails with an error instead of ending the whole
    // process by signal.
    common::ignore_sigpipe();
    common::ChildSpec spec;
    const auto& text = program.native();
    // A bare name would be looked up in PATH; the candidate means the file here.
    spec.argv = {text.find('/') == std::string::npos ? "./" + text : text, "app-server", "--listen",
                 "stdio://"};
    // A child_path callback takes precedence, then the caller's environment, then the process's
    // own.
    std::optional<std::string> path;
    if (options.child_path) {
        path = options.child_path(program);
    } else if (options.env) {
        path = child_process_path(program, *options.env, login_shell_path_cache());
    } else {
        path = child_process_path(program);
    }
    spec.env = options.env;
    if (path) {
        // Replacing PATH needs a full environment to put it in, so the current one is copied to
        // keep the other variables.
        if (!spec.env) {
            spec.env = common::Environment::current();
        }
        spec.env->set("PATH", *path);
    }
    spec.stderr_mode = common::StderrMode::Null;

    auto child = common::ChildProcess::spawn(spec);
    if (!child) {
        return tl::unexpected(
            CodexClientError::launch(common::os_error_text(child.error().error_number)));
    }
    if (child->stdin_fd() < 0 || child->stdout_fd() < 0) {
        return tl::unexpected(CodexClientError::disconnected());
    }

    std::unique_ptr<Impl> impl;
    try {
        impl = std::make_unique<Impl>(std::move(*child), options);
        Impl& state = *impl;
        // The thread gets a descriptor of its own and closes it itself, independent of when the
        // child's pipes are closed.
        int reader_fd = ::fcntl(state.child.stdout_fd(), F_DUPFD_CLOEXEC, 0);
        if (reader_fd < 0) {
            throw std::system_error(errno, std::generic_category(), "dup");
        }
        // Until the thread runs, nobody else would close reader_fd, so a failed thread start has
        // to do it here.
        try {
            state.reader = std::thread([&state, reader_fd] {
                // An exception leaving a thread function ends the process; closing the channel
                // turns it into a disconnect for the owner.
                try {
                    reader_thread_main(reader_fd, state.stop.read_end(), state.channel);
                } catch (...) {
                    state.channel.close();
                }
                ::close(reader_fd);
            });
        } catch (...) {
            ::close(reader_fd);
            throw;
        }
        // Linux keeps 15 characters of a thread name.
        ::pthread_setname_np(state.reader.native_handle(),
                             std::string("codex-app-server-reader").substr(0, 15).c_str());
    } catch (const std::system_error& error) {
        return tl::unexpected(
            CodexClientError::launch(common::os_error_text(error.code().value())));
    }

    // The client owns the child from here on, so an early return from the handshake also stops the
    // reader and kills the child.
    CodexAppServerClient client(std::move(impl));
    json init_params = {
        {"capabilities", {{"experimentalApi", true}}},
        {"clientInfo",
         {{"name", "quenfold-engine"}, {"title", "Quenfold"}, {"version", k_engine_version}}}};
    QF_TRY(client.request("initialize", init_params));
    // Carries no id and gets no wait; it is sent only after "initialize" has been answered.
    if (auto sent = client.m_impl->write_line(json{{"method", "initialized"}}); !sent) {
        // Any failure here is a write failure.
        auto error = sent.error();
        if (error.kind == CodexClientErrorKind::Json) {
            error.kind = CodexClientErrorKind::Io;
        }
        return tl::unexpected(error);
    }
    return client;
}

CodexResult<json> CodexAppServerClient::request(std::string_view method, const json& params) {
    return m_impl->request(method, params);
}

bool CodexAppServerClient::is_alive() {
    return !m_impl->child.try_wait().has_value();
}

// The id the next request will take: 2 right after start, since "initialize" used 1.
std::uint64_t CodexAppServerClient::next_id() const {
    return m_impl->next_id;
}

pid_t CodexAppServerClient::pid() const {
    return m_impl->child.pid();
}

CodexResult<CodexAppServerClient> start_app_server(const fs::path& program,
                                                   const AppServerOptions& options) {
    return CodexAppServerClient::start(program, options);
}

// Candidates are started strictly one after another, and a failed one is torn down before the next
// is tried. The login shell is asked only if the discovered candidates run out.
CodexResult<CodexAppServerClient> start_first_working_app_server(CodexCandidates candidates,
                                                                 const AppServerOptions& options) {
    std::vector<std::string> failures;
    bool any_candidate = false;
    while (auto candidate = candidates.next_candidate()) {
        any_candidate = true;
        auto client = start_app_server(*candidate, options);
        if (client) {
            return client;
        }
        // Later failures are not recorded, but their candidates are still tried.
        if (failures.size() < k_max_recorded_failures) {
            failures.push_back(
                cut_chars(common::lossy_utf8(candidate->native()) + ": " + client.error().display(),
                          k_failure_text_chars));
        }
    }
    // Separates having found no executable from having found some that would not start.
    if (!any_candidate) {
        return tl::unexpected(CodexClientError::not_found());
    }
    std::string joined;
    for (const auto& failure : failures) {
        if (!joined.empty()) {
            joined += "; ";
        }
        joined += failure;
    }
    return tl::unexpected(CodexClientError::launch(
        "none of the discovered Codex executables could start app-server (" + joined + ")"));
}

CodexResult<CodexAppServerClient> start_first_working_app_server() {
    return start_first_working_app_server(discover_codex_binaries(), {});
}

bool is_alive(CodexAppServerClient& client) {
    return client.is_alive();
}

CodexResult<json> app_server_request(CodexAppServerClient& client, std::string_view method,
                                     const json& params) {
    return client.request(method, params);
}

CodexResult<json> thread_read(CodexAppServerClient& client, const std::string& thread_id,
                              bool include_turns) {
    return client.request("thread/read",
                          {{"includeTurns", include_turns}, {"threadId", thread_id}});
}

CodexResult<json> account_read(CodexAppServerClient& client) {
    return client.request("account/read", {{"refreshToken", false}});
}

CodexResult<json> thread_list(CodexAppServerClient& client, std::uint32_t limit) {
    return client.request(
        "thread/list",
        {{"limit", limit},
         {"sortDirection", "desc"},
         {"sortKey", "updated_at"},
         {"sourceKinds", {"cli", "vscode", "exec", "appServer", "subAgent", "subAgentThreadSpawn"}},
         {"useStateDbOnly", true}});
}

// Asks the app-server for the login token and takes the account and user ids from the token's
// claims. A missing ChatGPT login or token gives a Request error, unusable claims InvalidResponse.
CodexResult<ChatGptAuth> read_chatgpt_auth(CodexAppServerClient& client, bool refresh_token) {
    QF_TRY_ASSIGN(
        const json status,
        client.request("getAuthStatus", {{"includeToken", true}, {"refreshToken", refresh_token}}));
    auto method = common::get_string(status, "authMethod");
    if (!method || (*method != "chatgpt" && *method != "chatgptAuthTokens")) {
        return tl::unexpected(CodexClientError::request(
            "Sign in with a ChatGPT account to read profile token usage"));
    }
    auto token = common::get_string(status, "authToken");
    if (!token || token->empty()) {
        return tl::unexpected(CodexClientError::request("ChatGPT authentication unavailable"));
    }
    auto claims = decode_jwt_claims(*token);
    if (!claims) {
        return tl::unexpected(CodexClientError::invalid_response());
    }
    // Static, so the reference below stays valid when the token lacks the namespace claim; the
    // account lookup then finds nothing and fails.
    static const json k_empty = json::object();
    const json* ns = common::get_member(*claims, k_auth_namespace_claim);
    const json& namespace_claims = ns != nullptr ? *ns : k_empty;
    auto first_text =
        [](const json& object,
           std::initializer_list<std::string_view> keys) -> std::optional<std::string> {
        // The first key with a non-empty text wins; an empty value counts as absent and the next
        // key is tried.
        for (auto key : keys) {
            auto value = common::get_string(object, key);
            if (value && !value->empty()) {
                return value;
            }
        }
        return std::nullopt;
    };
    auto account_id = first_text(namespace_claims, {"chatgpt_account_id", "account_id"});
    if (!account_id) {
        return tl::unexpected(CodexClientError::invalid_response());
    }
    auto user_id = first_text(namespace_claims, {"chatgpt_user_id", "user_id"});
    if (!user_id) {
        // Only the user id has this fallback to the top-level claims; without an account id the
        // call has already failed.
        user_id = first_text(*claims, {"sub"});
    }
    if (!user_id) {
        return tl::unexpected(CodexClientError::invalid_response());
    }
    return ChatGptAuth{std::move(*token), std::move(*account_id), std::move(*user_id)};
}

} // namespace quenfold::codex
