/*
 * Makes a short-lived CA and server certificate with openssl, and serves HTTPS or plain HTTP on
 * loopback ports. The first use of test_certificates() pays for the key generation, and later uses
 * get the same files. Both server classes share one start path, which binds before the thread
 * starts so that the port is known when the constructor returns. They also share one stop path,
 * which waits for the accept loop, stops it and joins the thread.
 */
#include <quenfold/common/process.hpp>
#include <quenfold/testing/https_server.hpp>
#include <quenfold/testing/temp_dir.hpp>

#include <httplib.h>

#include <mutex>
#include <stdexcept>

namespace quenfold::testing {

namespace {

// Throws both when the process cannot be run and when openssl reports failure; in the second case
// the message carries its stderr.
void run_openssl(std::vector<std::string> args) {
    common::ProcessSpec spec;
    spec.argv = {"openssl"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.deadline = std::chrono::seconds(30);
    auto result = common::run_process(spec);
    if (!result || !result->status.success()) {
        throw std::runtime_error("openssl failed: " +
                                 (result ? result->stderr_data : result.error().message));
    }
}

TestCertificates make_certificates() {
    // Lives for the whole test process; removed by the OS temp cleaner, not by us,
    // since servers may outlive static destruction order.
    static TempDir dir;
    const auto d = dir.path();
    const auto ext =
        dir.write_file("server.ext", "basicConstraints=CA:FALSE\n"
                                     "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                     "extendedKeyUsage=serverAuth\n"
                                     "subjectAltName=IP:127.0.0.1,DNS:localhost,IP:::1\n");
    // Both keys use these options: a new P-256 key, left unencrypted by -nodes so that it loads
    // without a passphrase.
    const std::string ec[] = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes"};
    run_openssl({"req", "-x509", ec[0], ec[1], ec[2], ec[3], ec[4], "-keyout",
                 (d / "ca.key").string(), "-out", (d / "ca.pem").string(), "-days", "7", "-subj",
                 "/CN=Quenfold Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                 "keyUsage=critical,keyCertSign,cRLSign"});
    run_openssl({"req", ec[0], ec[1], ec[2], ec[3], ec[4], "-keyout", (d / "server.key").string(),
                 "-out", (d / "server.csr").string(), "-subj", "/CN=127.0.0.1"});
    // The names a client checks come from the extension file, since the request holds only a
    // subject. The CA key and certificate from the first step must exist by now.
    run_openssl({"x509", "-req", "-in", (d / "server.csr").string(), "-CA", (d / "ca.pem").string(),
                 "-CAkey", (d / "ca.key").string(), "-CAcreateserial", "-out",
                 (d / "server.pem").string(), "-days", "7", "-extfile", ext.string()});
    return TestCertificates{d / "ca.pem", d / "server.pem", d / "server.key"};
}

int bind_and_start(httplib::Server& server, std::thread& thread) {
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        throw std::runtime_error("cannot bind a loopback test server");
    }
    // The thread keeps a reference to the server, so the server must outlive it; the owners join
    // in stop() before their unique_ptr is destroyed.
    thread = std::thread([&server] { server.listen_after_bind(); });
    return port;
}

} // namespace

const TestCertificates& test_certificates() {
    static std::once_flag once;
    static TestCertificates certificates;
    // If generation throws, the flag stays unset and the next caller tries again.
    std::call_once(once, [] { certificates = make_certificates(); });
    return certificates;
}

HttpsServer::HttpsServer()
    : m_server(std::make_unique<httplib::SSLServer>(test_certificates().cert_file.c_str(),
                                                    test_certificates().key_file.c_str())) {
    if (!m_server->is_valid()) {
        throw std::runtime_error("cannot load the test server certificate");
    }
    m_port = bind_and_start(*m_server, m_thread);
}

HttpsServer::~HttpsServer() {
    stop();
}

std::string HttpsServer::base_url() const {
    return "https://127.0.0.1:" + std::to_string(m_port);
}

// stop() is a no-op until the accept loop runs, so wait for it first.
static void stop_server(httplib::Server& server, std::thread& thread) {
    // A second stop, such as the destructor after an explicit stop(), finds the thread already
    // joined and returns.
    if (!thread.joinable()) {
        return;
    }
    for (int i = 0; i < 5000 && !server.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server.stop();
    thread.join();
}

void HttpsServer::stop() {
    stop_server(*m_server, m_thread);
}

HttpServer::HttpServer() : m_server(std::make_unique<httplib::Server>()) {
    m_port = bind_and_start(*m_server, m_thread);
}

HttpServer::~HttpServer() {
    stop();
}

std::string HttpServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(m_port);
}

void HttpServer::stop() {
    stop_server(*m_server, m_thread);
}

} // namespace quenfold::testing
