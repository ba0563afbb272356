// The exchange every platform operation shares: a 5 s time-out, the "TokenID" query, a JSON body,
// the 200 test and the "Result"/"ResultInfo"/"ErrorCode" envelope; the connection to a platform
// is kept between operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <cpprest/http_msg.h>
#include <cpprest/json.h>

#include "http.h"

namespace quillet {

using web::json::value;

constexpr std::chrono::seconds kRequestTimeout{5};
// Every JSON answer of the platform and the object store is far smaller.
constexpr std::uint64_t kJsonReplyMax = 4u * 1024 * 1024;
extern const char* const kJsonType;  // "application/json; charset=utf-8"
extern const char* const kFormType;  // "application/x-www-form-urlencoded; charset=utf-8"

// A request whose body (empty or not) is text of `contentType`.
http::Request textRequest(const std::string& method, const std::string& pathQuery, std::string body,
                          const char* contentType);

// One exchange with the 5 s time-out and a body bound of `maxBody` bytes.
http::Reply exchange(const char16_t* baseUrl, const http::Request& request, http::Link link, std::uint64_t maxBody,
                     const http::BodySink& sink, bool bodyRenewsTimeout = false);

// Sends the request and parses a 200 answer's body (code page 936, at most kJsonReplyMax bytes);
// nothing for any other status. Throws on every other failure.
std::optional<value> exchangeJson(const char16_t* baseUrl, const http::Request& request, http::Link link);

// "/qel/rest/webService/" + operation + "?TokenID=" + the encoded token.
std::string operationPath(const char* operation, const char16_t* token);

// An ordered JSON object: members are written in the order they are set.
value orderedObject();

// Parses an answer's body (code page 936); throws on any failure.
value decodeReply(const std::string& bytes);

// Reads the platform's envelope: -1 when "Result" is false, else the number of "ErrorCode".
// Throws when a member is missing or mistyped.
int envelopeCode(const value& reply);

// One platform operation on the connection kept for the platform: body may be absent (empty
// body). `outputs` runs only for error code 0. Every failure, including an exception from
// `outputs`, gives -1.
int platformCall(const char16_t* baseUrl, const std::string& pathQuery, const std::string& method,
                 const std::optional<value>& body, const std::function<void(const value& resultInfo)>& outputs = {});

// Same exchange, handing the decoded code to `after` (run once "Result" was true and the code read).
int platformCallThen(const char16_t* baseUrl, const std::string& pathQuery, const std::string& method,
                     const std::optional<value>& body, const std::function<void(const value&)>& outputs,
                     const std::function<void(int code)>& after);

// A file descriptor closed with its owner.
struct OwnedFd {
    int fd = -1;
    explicit OwnedFd(int f) : fd(f) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
};

// Text of a fixed record field, read up to its terminator and never past the array.
template <std::size_t N>
std::u16string fieldText(const char16_t (&field)[N]) {
    std::size_t n = 0;
    while (n < N && field[n] != u'\0') ++n;
    return std::u16string(field, n);
}

// Text member from a UTF-16 text.
void setText(value& object, const char* name, const std::u16string& text);
template <std::size_t N>
void setText(value& object, const char* name, const char16_t (&field)[N]) {
    setText(object, name, fieldText(field));
}

// String member `name` of `object` as UTF-16 (throws when missing or not a string).
std::u16string textMember(const value& object, const char* name);

// Test hook: the sleep used by the object-store waits (never changed in production).
using Sleeper = void (*)(std::chrono::milliseconds);
void setSleeper(Sleeper sleeper);
void pause(std::chrono::milliseconds duration);

}  // namespace quillet
