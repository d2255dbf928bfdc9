// Serves engine requests as JSON lines on stdin/stdout, with the real provider registry. A
// developer tool: it lets the engine and its providers be tried without the desktop shell.

#include <quenfold/common/json.hpp>
#include <quenfold/engine/engine.hpp>
#include <quenfold/providers/registry.hpp>

#include <cstdint>
#include <exception>
#include <iostream>
#include <string>

namespace {

using quenfold::common::Json;
namespace qe = quenfold::engine;

Json error_line(std::uint64_t id, std::string code, std::string message) {
    return Json{{"id", id},
                {"error", {{"code", std::move(code)}, {"message", std::move(message)}}}};
}

// Failures before dispatch return early as invalid_request under the number the caller passed in;
// an "id" inside the request is never read. The stop flag is only ever raised here, so the caller
// must start it as false.
Json answer(qe::UsageEngine& engine, std::uint64_t id, const std::string& line, bool& stop) {
    auto parsed = quenfold::common::parse_json(line);
    if (!parsed) {
        return error_line(id, "invalid_request", "request is not JSON: " + parsed.error());
    }
    if (!parsed->is_object()) {
        return error_line(id, "invalid_request", "request must be a JSON object");
    }
    auto method = quenfold::common::get_string(*parsed, "method");
    if (!method) {
        return error_line(id, "invalid_request", "request needs a string \"method\"");
    }
    const Json* params = quenfold::common::get_member(*parsed, "params");
    // A request without "params" reaches the engine as JSON null, the same as one that spells out
    // "params":null.
    auto response =
        qe::dispatch_engine_request(engine, {id, *method, params ? *params : Json(nullptr)});

    Json out = {{"id", response.id}};
    if (response.error) {
        out["error"] = {{"code", response.error->code}, {"message", response.error->message}};
    } else {
        // A success that carries no value still gets "result":null, so a reply has exactly one of
        // "error" and "result".
        out["result"] = response.result ? std::move(*response.result) : Json(nullptr);
    }
    if (response.shutdown_requested) {
        out["shutdown"] = true;
        stop = true;
    }
    return out;
}

// getline has already removed the newline; counting "\r" as blank also covers empty lines that end
// in CRLF.
bool blank(const std::string& line) {
    return line.find_first_not_of(" \t\r") == std::string::npos;
}

} // namespace

int main() {
    try {
        auto engine = quenfold::providers::build_provider_registry();
        std::uint64_t next_id = 1;
        std::string line;
        bool stop = false;
        // Testing stop first means that nothing more is read from stdin after a shutdown reply.
        // End of input leaves the loop the same way, with exit code 0.
        while (!stop && std::getline(std::cin, line)) {
            if (blank(line)) {
                continue;
            }
            // Blank lines use up no number but malformed ones do: a health request, an empty line
            // and "not json" are answered as ids 1 and 2. The flush lets a peer on a pipe read
            // each reply before it sends the next request.
            std::cout << quenfold::common::dump_compact(answer(engine, next_id++, line, stop))
                      << '\n'
                      << std::flush;
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "quenfold-engine-cli: " << e.what() << '\n';
        return 1;
    }
}
