// The HTTP/1.1 exchange under every operation, over sockets (TLS for https): a 3xx is an answer
// like any other, never followed; a request goes out once, and a second time only on a new
// connection when a kept one turned out closed before any byte of an answer; a reply body is
// bounded while it arrives; one time-out holds for the whole exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quillet::http {

struct Request {
    std::string method;
    std::string target;  // path and query below the base address, encoded
    // With a content type the body goes out with its Content-Length; without one, no body.
    std::optional<std::string> contentType;
    std::string body;
    int bodyFile = -1;  // or the first bodyFileSize bytes of this file instead of `body`
    std::uint64_t bodyFileSize = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // further headers
};

// Takes the body of a 200 answer piece by piece as it arrives; false ends the exchange.
using BodySink = std::function<bool(const char* data, std::size_t size)>;

struct Reply {
    int status = 0;
};

enum class Link {
    Fresh,  // a connection of its own, closed after the exchange
    Kept,   // a connection kept for the platform's address, left open for the next call
};

struct Options {
    std::chrono::milliseconds timeout{5000};
    std::uint64_t maxBody = 0;  // a longer body fails the exchange before it is all read
    // The time-out counts from the last progress of the body instead of from the start (a file
    // download whose size the caller already bounds).
    bool bodyRenewsTimeout = false;
};

// A body longer than its limit.
struct TooLarge : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Sends the request to `baseUrl` (UTF-8, "http[s]://host[:port][/path]") and reads the answer's head.
// With status 200 the body goes to `sink`; with any other status the body is not read and the
// connection is closed. Throws on every failure of the exchange itself.
Reply exchange(const std::string& baseUrl, const Request& request, Link link, const Options& options,
               const BodySink& sink);

}  // namespace quillet::http
