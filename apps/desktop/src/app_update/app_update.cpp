/*
 * Finds out whether a newer release exists and keeps the status record that the windows show. A
 * check fetches the manifest over HTTPS, compares its version with the running one, and stores the
 * matching package as pending under the manager's lock. Events go out as JSON copies after that
 * lock is released, so the shell may read the status again while handling one. The lock is also
 * free during the network transfer. A background thread repeats the check, and its destructor
 * waits only a limited time for a check under way.
 */
#include "app_update.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include <quenfold/common/http.hpp>
#include <quenfold/common/record.hpp>
#include <quenfold/common/result.hpp>
#include <quenfold/common/url.hpp>
#include <quenfold/common/utf8.hpp>

#include "update_files.hpp"
#include "update_manifest.hpp"

namespace quenfold::app_update {
namespace {

constexpr const char* k_poisoned = "app update status lock was poisoned";

// In these states run_update_check answers with the stored status and starts no request, even when
// forced.
bool is_busy(const std::string& state) {
    return state == "checking" || state == "downloading" || state == "installing";
}

// "2026-12-17T18:51:29.123+00:00": a fraction only when there is one, in 3, 6 or 9 digits.
std::string format_checked_at(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto since = duration_cast<nanoseconds>(time.time_since_epoch());
    // Rounding down rather than toward zero keeps nanos within 0 to 999,999,999 for times before
    // 1970 too: -0.25 s becomes -1 s plus 750,000,000 ns.
    auto secs = floor<seconds>(since);
    auto nanos = (since - secs).count();
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    // gmtime_r fills the caller's tm instead of a shared static one, and its result is UTC, which
    // is what makes the fixed "+00:00" suffix right.
    gmtime_r(&t, &tm);
    char base[32];
    std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = base;
    if (nanos != 0) {
        char fraction[32];
        // The shortest form that loses nothing is taken, zero-padded on the left: 5,000,000 ns
        // gives ".005", 123,456,000 gives ".123456", and 1 gives ".000000001".
        if (nanos % 1'000'000 == 0) {
            std::snprintf(fraction, sizeof fraction, ".%03lld",
                          static_cast<long long>(nanos / 1'000'000));
        } else if (nanos % 1'000 == 0) {
            std::snprintf(fraction, sizeof fraction, ".%06lld",
                          static_cast<long long>(nanos / 1'000));
        } else {
            std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
        }
        out += fraction;
    }
    return out + "+00:00";
}

// Trimming serves only the test; text that is not blank is returned with its white space intact.
std::optional<std::string> non_blank(const std::string& text) {
    if (common::trim_white_space(text).empty()) {
        return std::nullopt;
    }
    return text;
}

// Changes the record under the lock, then emits the copy after the lock is released.
template <class F>
AppUpdateStatus publish(AppUpdateManager& manager, const UpdateShell& shell, F&& change) {
    auto copy = manager.record().with([&](UpdateRecord& record) {
        change(record);
        return record.status;
    });
    // An empty copy means the lock is poisoned and the change was not made, so no event is sent.
    // On the update thread run_update_check_loop catches this exception.
    if (!copy) {
        throw std::runtime_error(k_poisoned);
    }
    shell.emit_status(app_update_status_json(*copy));
    return *copy;
}

struct CheckedManifest {
    UpdateManifest manifest;
    UpdateArtifact artifact;
};

// Leaves the status alone: failures come back as finished sentences, which run_update_check then
// stores and emits.
Result<CheckedManifest> fetch_manifest(const UpdaterOptions& options) {
    auto url = common::parse_url(options.manifest_url);
    if (!url) {
        return tl::unexpected("The update URL is invalid: " + url.error());
    }
    if (url->scheme != "https") {
        return tl::unexpected(std::string("The update manifest must use HTTPS."));
    }
    const common::HttpClient client(options.env);
    const common::HttpRequest request = detail::updater_get(
        options.manifest_url, options.ca_file, std::chrono::seconds(10), std::chrono::seconds(20));

    // Set by a handler just before it returns false, so that its own sentence survives the end of
    // the transfer.
    std::optional<std::string> failure;
    // Separates a server that never answered ("Could not check for updates") from an answer that
    // broke off ("Could not read the update manifest").
    bool head_seen = false;
    std::string body;
    common::HttpStreamHandlers handlers;
    handlers.on_head = [&](const common::HttpResponse& head) {
        head_seen = true;
        if (head.status < 200 || head.status > 299) {
            failure = "The update server returned HTTP " + std::to_string(head.status) + " " +
                      std::string(common::http_reason_phrase(head.status)) + ".";
            return false;
        }
        // An oversized manifest is refused here before its body is read. The header may be absent,
        // or smaller than what arrives, so on_chunk measures the body as well.
        if (auto length = detail::content_length(head); length && *length > k_max_manifest_bytes) {
            failure = "The update manifest is unexpectedly large.";
            return false;
        }
        return true;
    };
    handlers.on_chunk = [&](std::string_view chunk) {
        body.append(chunk);
        // Exactly 1,048,576 bytes still pass. The chunk is appended before the test, so body can
        // exceed the limit by at most one chunk.
        if (body.size() > k_max_manifest_bytes) {
            failure = "The update manifest is unexpectedly large.";
            return false;
        }
        return true;
    };
    auto response = client.send_streaming(request, handlers);
    // Tested before the response, because a refusal by a handler explains more than the client's
    // account of a transfer that was cut short.
    if (failure) {
        return tl::unexpected(*failure);
    }
    if (!response) {
        return tl::unexpected(
            (head_seen ? "Could not read the update manifest: " : "Could not check for updates: ") +
            response.error().message);
    }

    auto manifest = read_update_manifest(body);
    if (!manifest) {
        return tl::unexpected("The update manifest is invalid: " + manifest.error());
    }
    if (manifest->schema_version != 1) {
        return tl::unexpected("Unsupported update manifest schema: " +
                              std::to_string(manifest->schema_version) + ".");
    }
    // The parsed value is not kept: this refuses a malformed version before a package is chosen,
    // and run_update_check parses it again to compare.
    QF_TRY(parse_version_tag(manifest->version));
    QF_TRY_ASSIGN(auto artifact, select_update_artifact(manifest->artifacts, options.system_root));
    // A result here is the reason for refusal. Since it ends the check, a package that fails
    // validation does not become pending.
    if (auto invalid = validate_update_artifact(options.public_key, artifact)) {
        return tl::unexpected(*invalid);
    }
    return CheckedManifest{std::move(*manifest), std::move(artifact)};
}

} // namespace

// The strings are the JSON keys and their order is the order of the output. The type_identity
// argument carries only the type, so the overload is chosen without a status object.
inline auto record_schema(std::type_identity<AppUpdateStatus>) {
    using R = AppUpdateStatus;
    using common::field;
    return common::record_schema<R>(
        "AppUpdateStatus", field("state", &R::state), field("currentVersion", &R::current_version),
        field("latestVersion", &R::latest_version),
        field("latestBuildNumber", &R::latest_build_number), field("publishedAt", &R::published_at),
        field("notes", &R::notes), field("notesZhCn", &R::notes_zh_cn),
        field("lastCheckedAt", &R::last_checked_at), field("downloadedBytes", &R::downloaded_bytes),
        field("totalBytes", &R::total_bytes), field("error", &R::error));
}

nlohmann::ordered_json app_update_status_json(const AppUpdateStatus& status) {
    return common::write_record<nlohmann::ordered_json>(status);
}

// The arguments ask for no indentation and for invalid UTF-8 to be replaced; nlohmann's default
// handler would throw on such bytes, which manifest notes or error texts could contain.
std::string write_app_update_status(const AppUpdateStatus& status) {
    return app_update_status_json(status).dump(-1, ' ', false,
                                               nlohmann::ordered_json::error_handler_t::replace);
}

std::string manifest_url_for(std::string_view build_origin, const common::Environment& env) {
    std::string origin(build_origin);
    // Only a local test server may stand in for the download host.
    if (auto override_origin = env.get_non_empty("QUENFOLD_UPDATE_ORIGIN")) {
        auto url = common::parse_url(*override_origin);
        // The override must be a bare origin, because the manifest path is appended to it. One
        // that fails a condition is ignored without an error, and the build's origin stays in use.
        if (url && url->scheme == "https" && common::is_loopback_host(url->host) &&
            url->user.empty() && url->password.empty() && !url->query && !url->fragment &&
            url->path == "/") {
            origin = *override_origin;
        }
    }
    while (!origin.empty() && origin.back() == '/') {
        origin.pop_back();
    }
    return origin + std::string(k_manifest_path);
}

AppUpdateManager::AppUpdateManager(UpdaterOptions options) : m_options(std::move(options)) {
    if (!m_options.clock) {
        // The deleter does nothing because the pointer refers to the clock behind system_clock(),
        // which this manager does not own.
        m_options.clock = std::shared_ptr<const common::Clock>(&common::system_clock(),
                                                               [](const common::Clock*) {});
    }
    if (!m_options.runner) {
        m_options.runner = make_system_privileged_runner();
    }
    // pending and last_check start empty, so the first check without force is not held back by the
    // interval.
    UpdateRecord initial;
    initial.status.current_version = m_options.current_version;
    m_record.with([&](UpdateRecord& record) { record = std::move(initial); });
}

std::optional<AppUpdateStatus> current_app_update_status(const AppUpdateManager& manager) {
    return manager.record().with([](UpdateRecord& record) { return record.status; });
}

// Leaves the pending package and the latest_* fields as they were, so a package found by an
// earlier check stays pending after a later one fails. Returning the message lets callers record
// and return it in one expression.
std::string mark_update_failed(AppUpdateManager& manager, const UpdateShell& shell,
                               std::string message) {
    publish(manager, shell, [&](UpdateRecord& record) {
        record.status.state = "error";
        record.status.error = message;
        record.status.downloaded_bytes.reset();
        record.status.total_bytes.reset();
    });
    return message;
}

void set_update_progress(AppUpdateManager& manager, const UpdateShell& shell,
                         std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    publish(manager, shell, [&](UpdateRecord& record) {
        record.status.downloaded_bytes = downloaded;
        record.status.total_bytes = total;
    });
}

// Takes the lock in separate short turns: to decide whether to run, to show "checking", and to
// store the outcome.
Result<AppUpdateStatus> run_update_check(AppUpdateManager& manager, const UpdateShell& shell,
                                         bool force) {
    const UpdaterOptions& options = manager.options();
    const common::Clock& clock = *options.clock;
    // Two levels of optional: the outer one is empty when the lock is poisoned, the inner one when
    // the check should go ahead. A filled inner one is the status to return unchanged, without an
    // event.
    auto held_back = manager.record().with([&](UpdateRecord& record) {
        std::optional<AppUpdateStatus> answer;
        if (is_busy(record.status.state)) {
            answer = record.status;
        } else if (!force && record.last_check) {
            const auto now = clock.monotonic_now();
            // With the interval of 21,600 s, a check 21,599 s after the last one is held back and
            // one at 21,600 s runs.
            if (now < *record.last_check || now - *record.last_check < k_check_interval) {
                answer = record.status;
            }
        }
        return answer;
    });
    if (!held_back) {
        return tl::unexpected(std::string(k_status_unavailable));
    }
    if (*held_back) {
        return **held_back;
    }

    publish(manager, shell, [](UpdateRecord& record) {
        record.status.state = "checking";
        record.status.error.reset();
    });

    auto checked = fetch_manifest(options);
    const std::string checked_at = format_checked_at(clock.wall_now());
    if (!checked) {
        // A failed fetch starts the interval too, so an unreachable server is not asked again at
        // once unless forced. No event is needed here: the one from mark_update_failed carries
        // last_checked_at as well.
        auto stored = manager.record().with([&](UpdateRecord& record) {
            record.last_check = clock.monotonic_now();
            record.status.last_checked_at = checked_at;
        });
        if (!stored) {
            throw std::runtime_error(k_poisoned);
        }
        return tl::unexpected(mark_update_failed(manager, shell, checked.error()));
    }

    auto current = current_app_update_status(manager);
    if (!current) {
        throw std::runtime_error(k_poisoned);
    }
    auto offered = parse_version_tag(checked->manifest.version);
    if (!offered) {
        return tl::unexpected(mark_update_failed(manager, shell, offered.error()));
    }
    auto running = parse_version_tag(current->current_version);
    if (!running) {
        return tl::unexpected(mark_update_failed(manager, shell, running.error()));
    }
    // Only a strictly higher version counts, so a manifest with an equal or older one is never
    // offered as an update.
    const bool newer = compare_versions(*offered, *running) > 0;

    const UpdateManifest& manifest = checked->manifest;
    // The state and the pending package change in one turn of the lock, so no reader sees
    // "update_available" before its package is stored. When nothing newer is offered, a package
    // from an earlier check is dropped.
    auto stored = manager.record().with([&](UpdateRecord& record) {
        record.last_check = clock.monotonic_now();
        if (newer) {
            record.pending = checked->artifact;
        } else {
            record.pending.reset();
        }
        AppUpdateStatus& s = record.status;
        s.state = newer ? "update_available" : "up_to_date";
        s.latest_version = manifest.version;
        s.latest_build_number = manifest.build_number;
        s.published_at = manifest.published_at;
        s.notes = non_blank(manifest.notes);
        s.notes_zh_cn = non_blank(manifest.notes_zh_cn);
        s.last_checked_at = checked_at;
        s.downloaded_bytes.reset();
        s.total_bytes.reset();
        s.error.reset();
        return s;
    });
    // Unlike publish, which would throw, this answers a poisoned lock with a sentence.
    if (!stored) {
        return tl::unexpected(std::string(k_status_unavailable));
    }
    shell.emit_status(app_update_status_json(*stored));
    return *stored;
}

bool sleep_monotonic(const std::stop_token& stop, std::chrono::seconds duration) {
    // The steady clock is CLOCK_MONOTONIC; a requested stop wakes the wait.
    std::mutex mutex;
    // The _any variant is needed because only it has waits that take a stop token.
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // Nothing notifies this variable and the predicate stays false, so spurious wakeups are slept
    // through and only the timeout or a stop ends the wait.
    woken.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

void run_update_check_loop(const std::stop_token& stop,
                           const std::shared_ptr<AppUpdateManager>& manager,
                           const std::shared_ptr<const UpdateShell>& shell, const Sleeper& sleep) {
    if (!sleep(stop, k_first_check_delay)) {
        return;
    }
    // Rounds run without force, so a recent manual check can hold one back. If the user checked an
    // hour before, this round returns the stored status and the next attempt comes 21,600 s later.
    do {
        try {
            // Success and failure have both reached the status already.
            (void)run_update_check(*manager, *shell, false);
        } catch (const std::exception&) {
            // A poisoned lock: the next round tries again.
        }
    } while (sleep(stop, k_check_interval));
}

// The thread captures its own shared pointers and not this, so it can outlive the object once
// detached. m_thread is declared last, so m_ended already exists when the thread starts.
UpdateCheckThread::UpdateCheckThread(std::shared_ptr<AppUpdateManager> manager,
                                     std::shared_ptr<const UpdateShell> shell, Sleeper sleep,
                                     std::chrono::milliseconds stop_grace)
    : m_stop_grace(stop_grace),
      m_thread([manager = std::move(manager), shell = std::move(shell), sleep = std::move(sleep),
                ended = m_ended](const std::stop_token& stop) {
          // An exception leaving a thread's function would call std::terminate and end the whole
          // program.
          try {
              run_update_check_loop(stop, manager, shell, sleep);
          } catch (const std::exception& e) {
              std::fprintf(stderr, "quenfold: the update thread failed: %s\n", e.what());
          } catch (...) {
              std::fprintf(stderr, "quenfold: the update thread failed\n");
          }
          {
              // Setting the flag under the mutex keeps the destructor from missing the wakeup
              // between testing the flag and going to sleep.
              std::lock_guard lock(ended->mutex);
              ended->ended = true;
          }
          ended->cv.notify_all();
      }) {}

UpdateCheckThread::~UpdateCheckThread() {
    m_thread.request_stop();
    // A thread cannot join itself, so destruction on the update thread goes straight to detach.
    if (m_thread.get_id() != std::this_thread::get_id()) {
        std::unique_lock lock(m_ended->mutex);
        // join has no time limit, so the flag is awaited instead. Once it is set the thread has
        // almost nothing left to do and the join is short.
        if (m_ended->cv.wait_for(lock, m_stop_grace, [&] { return m_ended->ended; })) {
            lock.unlock();
            m_thread.join();
            return;
        }
    }
    // Without this, the jthread's own destructor would join and wait for the check without a
    // limit.
    m_thread.detach();
}

} // namespace quenfold::app_update
