// qf-page-server: answers every GET on 127.0.0.1 from the compiled-in asset table through the
// same function the window shell's scheme handler calls. Prints the chosen port on its first
// line of output and serves until it is killed or its standard input closes.
#include "quenfold/context/application_context.hpp"

#include <httplib.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

namespace {

void usage() {
    std::fprintf(stderr, "usage: qf-page-server [--port N]\n");
}

} // namespace

int main(int argc, char** argv) {
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            port = std::stoi(argv[++i]);
        } else {
            usage();
            return 2;
        }
    }

    const auto context =
        quenfold::context::build_application_context(quenfold::context::WebAssetTable::embedded());

    httplib::Server server;
    server.Get(".*", [&context](const httplib::Request& request, httplib::Response& response) {
        const auto answer = context.serve(request.path);
        response.status = answer.status;
        for (const auto& [name, value] : answer.headers) {
            response.set_header(name, value);
        }
        // Pages must not be cached between runs: a test sees the files of this build.
        response.set_header("Cache-Control", "no-store");
        response.set_content(reinterpret_cast<const char*>(answer.body.data()), answer.body.size(),
                             answer.content_type);
    });

    const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                                : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) {
        std::fprintf(stderr, "qf-page-server: cannot listen on 127.0.0.1\n");
        return 1;
    }
    std::cout << bound << std::endl;

    // The parent holds our standard input; when it goes away, so do we.
    std::thread watcher([&server] {
        char c;
        while (std::cin.get(c)) {
        }
        server.stop();
    });
    server.listen_after_bind();
    watcher.detach();
    return 0;
}
