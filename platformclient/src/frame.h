// The exchange every platform operation shares: a 5 s time-out, the "TokenID" query, a JSON body,
// the 200 test and the "Result"/"ResultInfo"/"ErrorCode" envelope; the connection to a platform
// is kept between operations.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <cpprest/http_client.h>
#include <cpprest/json.h>

namespace quillet {

using web::json::value;

constexpr std::chrono::seconds kRequestTimeout{5};
extern const char* const kJsonType;  // "application/json; charset=utf-8"
extern const char* const kFormType;  // "application/x-www-form-urlencoded; charset=utf-8"

web::http::client::http_client makeClient(const char16_t* baseUrl);

// The client kept for a base address, shared by every thread: its connections stay open between calls.
std::shared_ptr<web::http::client::http_client> keptClient(const char16_t* baseUrl);

// Sends the request that `makeRequest` builds through the kept client and waits for the reply;
// when the platform had closed the kept connection, the request is made again on a new one.
web::http::http_response sendKept(const char16_t* baseUrl,
                                  const std::function<web::http::http_request()>& makeRequest);

// "/qel/rest/webService/" + operation + "?TokenID=" + the encoded token.
std::string operationPath(const char* operation, const char16_t* token);

// An ordered JSON object: members are written in the order they are set.
value orderedObject();

// Sends the request and waits for the reply.
web::http::http_response send(web::http::client::http_client& client, web::http::http_request& request);

// Reads a 200 reply's body (code page 936) and parses it; throws on any failure.
value parseReply(web::http::http_response& response);
value decodeReply(const std::vector<unsigned char>& bytes);

// Reads the platform's envelope: -1 when "Result" is false, else the number of "ErrorCode".
// Throws when a member is missing or mistyped.
int envelopeCode(const value& reply);

// One platform operation: body may be absent (empty body). `outputs` runs only for error code 0.
// Every failure, including an exception from `outputs`, gives -1.
int platformCall(const char16_t* baseUrl, const std::string& pathQuery, const web::http::method& method,
                 const std::optional<value>& body, const std::function<void(const value& resultInfo)>& outputs = {});

// Same exchange, handing the decoded code to `after` (run once "Result" was true and the code read).
int platformCallThen(const char16_t* baseUrl, const std::string& pathQuery, const web::http::method& method,
                     const std::optional<value>& body, const std::function<void(const value&)>& outputs,
                     const std::function<void(int code)>& after);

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
