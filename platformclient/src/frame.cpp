/*
 * Builds platform requests, runs them over the HTTP layer and reduces the JSON answer to one error
 * code. An operation passes from platformCall through platformCallThen and exchangeJson to
 * exchange, which adds the time-out and the body bound. The JSON and text helpers serve the
 * callers that build bodies and read results. The replaceable sleep function is the only
 * changeable state kept here.
 */
#include "frame.h"

#include <thread>
#include <utility>

#include "text.h"

namespace quillet {

const char* const kJsonType = "application/json; charset=utf-8";
const char* const kFormType = "application/x-www-form-urlencoded; charset=utf-8";

http::Request textRequest(const std::string& method, const std::string& pathQuery, std::string body,
                          const char* contentType) {
    http::Request r;
    r.method = method;
    r.target = pathQuery;
    // A set content type also makes the head carry Content-Length, so an empty body is announced
    // as length 0.
    r.contentType = contentType;
    r.body = std::move(body);
    return r;
}

http::Reply exchange(const char16_t* baseUrl, const http::Request& request, http::Link link, std::uint64_t maxBody,
                     const http::BodySink& sink, bool bodyRenewsTimeout) {
    http::Options options;
    options.timeout = kRequestTimeout;
    options.maxBody = maxBody;
    options.bodyRenewsTimeout = bodyRenewsTimeout;
    return http::exchange(utf8(baseUrl), request, link, options, sink);
}

std::optional<value> exchangeJson(const char16_t* baseUrl, const http::Request& request, http::Link link) {
    std::string body;
    const http::Reply reply = exchange(baseUrl, request, link, kJsonReplyMax, [&](const char* data, std::size_t n) {
        // The body can arrive in several pieces that may split a two-byte character, so it is
        // collected whole before decoding.
        body.append(data, n);
        return true;
    });
    if (reply.status != 200) return std::nullopt;
    return decodeReply(body);
}

std::string operationPath(const char* operation, const char16_t* token) {
    return std::string("/qel/rest/webService/") + operation + "?TokenID=" + encodeValue(utf8(token));
}

value orderedObject() { return value::object(true); }

// The bytes are widened first and then converted to UTF-8, the form the JSON parser takes.
value decodeReply(const std::string& bytes) { return value::parse(utf8(WideFromNarrow(bytes))); }

int envelopeCode(const value& reply) {
    if (!reply.at("Result").as_bool()) return -1;
    return leadingInt(reply.at("ResultInfo").at("ErrorCode").as_string());
}

int platformCallThen(const char16_t* baseUrl, const std::string& pathQuery, const std::string& m,
                     const std::optional<value>& body, const std::function<void(const value&)>& outputs,
                     const std::function<void(int)>& after) {
    try {
        // An absent body is sent as empty text, not as JSON null.
        std::optional<value> reply = exchangeJson(
            baseUrl, textRequest(m, pathQuery, body ? body->serialize() : std::string(), kJsonType), http::Link::Kept);
        if (!reply) return -1;
        if (!reply->at("Result").as_bool()) return -1;
        const value& info = reply->at("ResultInfo");
        int code = leadingInt(info.at("ErrorCode").as_string());
        // `outputs` runs before `after`; if it throws, `after` is skipped and the result is -1.
        if (code == 0 && outputs) outputs(info);
        // Runs for non-zero codes too. An exception from it would replace the code with -1.
        if (after) after(code);
        return code;
    } catch (...) {
        return -1;
    }
}

int platformCall(const char16_t* baseUrl, const std::string& pathQuery, const std::string& m,
                 const std::optional<value>& body, const std::function<void(const value&)>& outputs) {
    return platformCallThen(baseUrl, pathQuery, m, body, outputs, {});
}

void setText(value& object, const char* name, const std::u16string& text) {
    // Indexing adds a missing member at the end and overwrites an existing one in place.
    object[name] = value::string(utf8(text));
}

std::u16string textMember(const value& object, const char* name) { return utf16(object.at(name).as_string()); }

namespace {
void realSleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }
Sleeper g_sleeper = realSleep;
}  // namespace

// Null restores the real sleep, so g_sleeper is never null and pause can call it unchecked.
void setSleeper(Sleeper sleeper) { g_sleeper = sleeper ? sleeper : realSleep; }
void pause(std::chrono::milliseconds duration) { g_sleeper(duration); }

}  // namespace quillet
