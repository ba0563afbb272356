// Starts the fake management platform on an ephemeral loopback port and talks to its control side.
#pragma once

#include <string>
#include <sys/types.h>

#include <cpprest/json.h>

namespace testkit {

class FakePlatform {
public:
    // `account` is "USER:PASSWORD" of the station account the platform accepts; with `tls`
    // ("CERT:KEY", PEM files) it speaks https.
    explicit FakePlatform(const std::string& account = "system:123456", const std::string& tls = "");
    ~FakePlatform();
    FakePlatform(const FakePlatform&) = delete;
    FakePlatform& operator=(const FakePlatform&) = delete;

    int port() const { return port_; }
    std::string url() const;        // "http://127.0.0.1:<port>" (https with TLS)
    std::u16string url16() const;
    const std::string& dir() const { return dir_; }  // scratch folder of this platform

    // Every request the platform received, oldest first (objects keep their member order).
    web::json::value log() const;
    // Requests whose path ends with `suffix`.
    std::vector<web::json::value> requests(const std::string& pathSuffix) const;

    // Writes the station account this platform accepts into a platform-client settings file in
    // its folder (mode 0600) and points QUILLET_CONFIG at it; returns the file's path.
    std::string useStationAccount() const;

    void reset();
    void set(const web::json::value& data);
    // Queues answers for a route, consumed one per request.
    void script(const std::string& route, const web::json::value& responses);
    void release();

private:
    web::json::value control(const std::string& what, const web::json::value& body) const;

    std::string account_;
    bool tls_ = false;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string dir_;
};

// A socket listening on an ephemeral loopback port, for a peer of a test's own; -1 on failure.
int listenLoopback(int& port);

// Writes a self-signed certificate for `san` (such as "IP:127.0.0.1") and its key into `dir`;
// returns "CERT:KEY" for FakePlatform. Throws when the openssl tool fails.
std::string makeCertificate(const std::string& dir, const std::string& san);

// Body bytes of a logged request (as sent).
std::string bodyBytes(const web::json::value& request);

}  // namespace testkit
