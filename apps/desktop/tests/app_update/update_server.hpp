/*
 * Serves scripted answers over loopback HTTPS, so update tests can produce redirects, missing
 * lengths, oversized packages and error codes at will. A test stores a Reply per path with set(),
 * and one catch-all handler looks it up for each GET request. A path without a reply gets 404. The
 * replies are shared between the test and the server's threads and are guarded by a mutex, while
 * the request count is atomic.
 */
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <httplib.h>

#include <quenfold/testing/https_server.hpp>

namespace quenfold::app_update::test {

// What the loopback server answers for one path.
struct Reply {
    int status = 200;
    std::string body;
    bool chunked = false; // no Content-Length
    // Announces this length and sends zeros until the client hangs up.
    std::optional<std::size_t> announced;
    // Answers with a redirect (status 302 unless set) to this URL instead of a body.
    std::string location;
};

// A loopback HTTPS server whose answers the test sets and whose requests it counts.
class UpdateServer {
  public:
    UpdateServer() {
        m_server.server().Get(R"(/.*)", [this](const httplib::Request& req,
                                               httplib::Response& res) {
            // Counted before the lookup, so requests that end in 404 are included.
            ++m_requests;
            Reply reply;
            {
                std::lock_guard lock(m_mutex);
                auto it = m_replies.find(req.path);
                if (it == m_replies.end()) {
                    res.status = 404;
                    return;
                }
                // Copied under the lock, so the answer is built without holding it and a later
                // set() cannot change a response under way.
                reply = it->second;
            }
            res.status = reply.status;
            // The first match decides: location comes before announced, and announced before
            // chunked. The body is not used for a redirect or an announced length.
            if (!reply.location.empty()) {
                // A status of 200 counts as unset and becomes 302; another value, such as 307, is
                // kept.
                res.set_redirect(reply.location, reply.status == 200 ? 302 : reply.status);
            } else if (reply.announced) {
                res.set_content_provider(
                    *reply.announced, "application/octet-stream",
                    [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                        // Sends at most 64 KiB per call, so announcing over 1 GiB does not need
                        // that much memory. A failed write returns false and ends the response
                        // once the client has gone.
                        const std::string zeros(std::min<std::size_t>(length, 65'536), '\0');
                        return sink.write(zeros.data(), zeros.size());
                    });
            } else if (reply.chunked) {
                // The provider runs after this handler has returned and its local reply is gone,
                // so the body is kept alive by shared ownership.
                auto body = std::make_shared<std::string>(reply.body);
                res.set_chunked_content_provider(
                    "application/octet-stream",
                    [body, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                        // The lambda keeps its own position between calls. A body of 300,000 bytes
                        // goes out as six pieces of 50,000, and the seventh call ends the stream.
                        if (sent < body->size()) {
                            const std::size_t n =
                                std::min<std::size_t>(50'000, body->size() - sent);
                            sink.write(body->data() + sent, n);
                            sent += n;
                        } else {
                            sink.done();
                        }
                        return true;
                    });
            } else {
                res.set_content(reply.body, "application/octet-stream");
            }
        });
    }

    void set(const std::string& path, Reply reply) {
        std::lock_guard lock(m_mutex);
        m_replies[path] = std::move(reply);
    }
    int requests() const { return m_requests.load(); }
    std::string url(const std::string& path) const { return m_server.base_url() + path; }
    std::filesystem::path ca_file() const { return m_server.ca_file(); }

  private:
    std::mutex m_mutex;
    std::map<std::string, Reply> m_replies;
    std::atomic<int> m_requests{0};
    // Declared last so that it is destroyed first, while the mutex, map and counter used by its
    // handler still exist.
    testing::HttpsServer m_server;
};

} // namespace quenfold::app_update::test
