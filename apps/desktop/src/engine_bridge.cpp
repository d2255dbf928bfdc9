/*
 * Runs page requests against the engine one at a time and keeps results that later readers can
 * have without another engine call. engine_request dispatches under the engine mutex, then logs a
 * failure or hands the result to store_result, which picks by method name what to cache or log.
 * read_usage_cache reads the usage entry back with an age worked out at that moment, and
 * cached_usage shapes it for the page. The caches have locks of their own, so reading them does
 * not wait for a running request.
 */
#include "engine_bridge.hpp"

#include <exception>
#include <limits>

#include <quenfold/common/json.hpp>
#include <quenfold/common/result.hpp>
#include <quenfold/engine/methods.hpp>

#include "diagnostic_log.hpp"

namespace quenfold::desktop {
namespace {

// Log fields go through here, so a missing key or a value that is not an object becomes null and
// the entry is still written.
nlohmann::json member_or_null(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    return it == object.end() ? nlohmann::json(nullptr) : *it;
}

nlohmann::json pointer_or_null(const nlohmann::json& root, std::string_view pointer) {
    const nlohmann::json* found = common::find_pointer(root, pointer);
    return found == nullptr ? nlohmann::json(nullptr) : *found;
}

void store_result(DesktopEngine& state, const std::string& method, const nlohmann::json& result,
                  DiagnosticLogger& logger) {
    if (method == engine::methods::k_usage_refresh) {
        // The revision is used up even when the store is abandoned.
        const std::uint64_t revision = state.next_usage_revision.fetch_add(1);
        const auto now = state.monotonic_now();
        state.usage_cache.write([&](std::optional<CachedUsage>& cache) {
            cache = CachedUsage{result, revision, now};
        });
    } else if (method == engine::methods::k_snapshots_refresh ||
               method == engine::methods::k_snapshots_read) {
        // Logged before the write, so the warnings and errors reach the log even when the cache
        // lock turns out to be poisoned.
        log_snapshot_diagnostics(logger, result);
        state.snapshot_diagnostics.write(
            [&](std::optional<nlohmann::json>& stored) { stored = result; });
    } else if (method == engine::methods::k_providers_list) {
        log_codex_discovery(state, logger);
    }
}

} // namespace

DesktopEngine::DesktopEngine(engine::UsageEngine usage_engine)
    : DesktopEngine(std::move(usage_engine), Options{}) {}

DesktopEngine::DesktopEngine(engine::UsageEngine usage_engine, Options options)
    : engine(std::make_shared<PoisonMutex<engine::UsageEngine>>(std::move(usage_engine))),
      m_options(std::move(options)) {}

nlohmann::json DesktopEngine::discovery_report() const {
    return m_options.discovery_report ? m_options.discovery_report() : nlohmann::json(nullptr);
}

// Both the stamp on a cached result and the age computed from it use this clock, so a substituted
// one governs the two together.
std::chrono::steady_clock::time_point DesktopEngine::monotonic_now() const {
    return m_options.monotonic_now ? m_options.monotonic_now() : std::chrono::steady_clock::now();
}

tl::expected<std::optional<UsageCacheRead>, std::string>
read_usage_cache(const DesktopEngine& state) {
    const auto now = state.monotonic_now();
    auto read = state.usage_cache.read([&](const std::optional<CachedUsage>& cache) {
        std::optional<UsageCacheRead> out;
        if (cache) {
            std::uint64_t age = 0;
            // `now` was read before the lock, so a refresh may have stored a later stamp in
            // between. The age then stays 0, where a negative count cast to unsigned would be
            // huge. A stamp at 10.000 s read at 12.345 s gives 2345.
            if (now > cache->updated_at) {
                const auto ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - cache->updated_at)
                        .count();
                age = static_cast<std::uint64_t>(ms);
            }
            out = UsageCacheRead{cache->payload, age, cache->revision};
        }
        return out;
    });
    // Only a poisoned lock is an error here; an empty cache is a success that holds no value,
    // which cached_usage answers with null.
    if (!read) {
        return tl::unexpected(std::string(k_usage_cache_lock_poisoned));
    }
    return std::move(*read);
}

BodyResult cached_usage(const DesktopEngine& state) {
    QF_TRY_ASSIGN(const auto read, read_usage_cache(state));
    if (!read) {
        return nlohmann::ordered_json(nullptr);
    }
    nlohmann::ordered_json out;
    out["payload"] = nlohmann::ordered_json(read->payload);
    out["ageMs"] = read->age_ms;
    out["revision"] = read->revision;
    return out;
}

void log_snapshot_diagnostics(DiagnosticLogger& logger, const nlohmann::json& result) {
    if (!result.is_object()) {
        return;
    }
    auto snapshots = result.find("snapshots");
    if (snapshots != result.end() && snapshots->is_array()) {
        for (const auto& snapshot : *snapshots) {
            if (!snapshot.is_object()) {
                continue;
            }
            auto warnings = snapshot.find("warnings");
            if (warnings == snapshot.end() || !warnings->is_array()) {
                continue;
            }
            for (const auto& warning : *warnings) {
                if (!warning.is_string()) {
                    continue;
                }
                logger.write_entry(
                    "WARN", "usage", "Agent data request failed",
                    {{"provider_id", member_or_null(snapshot, "providerId")},
                     {"error", warning},
                     {"quota_source", pointer_or_null(snapshot, "/quotas/provenance/source")}});
            }
        }
    }
    // The elements are not checked for being objects: a bare string in the array still gives one
    // entry, with both fields null.
    auto errors = result.find("errors");
    if (errors != result.end() && errors->is_array()) {
        for (const auto& error : *errors) {
            logger.write_entry("ERROR", "usage", "Agent snapshot failed",
                               {{"provider_id", member_or_null(error, "providerId")},
                                {"error", member_or_null(error, "message")}});
        }
    }
}

void log_codex_discovery(DesktopEngine& state, DiagnosticLogger& logger) {
    const nlohmann::json report = state.discovery_report();
    // The entry is written while the mutex is held, so two racing requests log a change once.
    state.logged_discovery_report.with([&](std::optional<nlohmann::json>& logged) {
        // An empty `logged` differs from a stored null report. With no report function set, the
        // first call writes a WARN entry with null and later calls stay silent.
        if (logged && *logged == report) {
            return;
        }
        const auto found = report.is_object() ? report.find("status") : report.end();
        const bool is_found =
            report.is_object() && found != report.end() && found->is_string() && *found == "found";
        logger.write_entry(is_found ? "INFO" : "WARN", "discovery", "Codex installation detection",
                           report);
        logged = report;
    });
}

BodyResult engine_request(DesktopEngine& state, DiagnosticLogger& logger, std::uint64_t id,
                          const std::string& method, nlohmann::json params) {
    // Failures come in two layers: no response at all means the mutex was poisoned, while an error
    // raised by the engine arrives inside the response.
    auto response = state.engine->with([&](engine::UsageEngine& usage_engine) {
        return engine::dispatch_engine_request(
            usage_engine, engine::EngineRequest{id, method, std::move(params)});
    });
    // Both failure paths log the very text that the page receives, so an entry can be matched to
    // what the user saw.
    const auto fail = [&](const char* message, const std::string& text) {
        logger.write_entry("ERROR", "engine", message, {{"method", method}, {"error", text}});
        return tl::unexpected(text);
    };
    if (!response) {
        return fail("Engine request failed", k_engine_lock_poisoned);
    }
    if (response->error) {
        return fail("Engine returned an error", response->error->message);
    }
    // A response with neither error nor result counts as a success with null, and store_result
    // treats that null like any other result.
    nlohmann::json result = response->result ? std::move(*response->result) : nullptr;
    // A cache writer that failed has poisoned its lock; the page still gets its result.
    try {
        store_result(state, method, result, logger);
    } catch (const std::exception& e) {
        logger.write_entry("ERROR", "engine", "Engine result could not be kept",
                           {{"method", method}, {"error", e.what()}});
    } catch (...) {
        logger.write_entry("ERROR", "engine", "Engine result could not be kept",
                           {{"method", method}, {"error", "unknown exception"}});
    }
    return nlohmann::ordered_json(result);
}

void log_engine_task_failure(DiagnosticLogger& logger, const std::string& method,
                             const std::string& rejection) {
    logger.write_entry("ERROR", "engine", "Engine worker task failed",
                       {{"method", method}, {"error", rejection}});
}

} // namespace quenfold::desktop
