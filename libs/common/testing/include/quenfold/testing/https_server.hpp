#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace quenfold::testing {

// A throw-away CA and a server certificate for 127.0.0.1 / localhost / ::1, made
// with the `openssl` command once per test process.
struct TestCertificates {
    std::filesystem::path ca_file;   // PEM of the CA to trust
    std::filesystem::path cert_file; // server certificate chain
    std::filesystem::path key_file;  // server private key
};
const TestCertificates& test_certificates();

// An HTTPS server on 127.0.0.1 and a random port, serving from its own thread.
// Register handlers on server() before the first request; stops on destruction.
class HttpsServer {
  public:
    HttpsServer();
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    httplib::Server& server() { return *m_server; }
    int port() const { return m_port; }
    std::string base_url() const; // "https://127.0.0.1:PORT"
    std::filesystem::path ca_file() const { return test_certificates().ca_file; }
    void stop();

  private:
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
};

// Plain HTTP on 127.0.0.1 and a random port.
class HttpServer {
  public:
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    httplib::Server& server() { return *m_server; }
    int port() const { return m_port; }
    std::string base_url() const; // "http://127.0.0.1:PORT"
    void stop();

  private:
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
};

} // namespace quenfold::testing
