#include "frame.h"

#include <thread>

#include "text.h"

namespace quillet {

using namespace web::http;

const char* const kJsonType = "application/json; charset=utf-8";
const char* const kFormType = "application/x-www-form-urlencoded; charset=utf-8";

client::http_client makeClient(const char16_t* baseUrl) {
    client::http_client_config config;
    config.set_timeout(kRequestTimeout);
    return client::http_client(web::uri(utf8(baseUrl)), config);
}

std::string operationPath(const char* operation, const char16_t* token) {
    return std::string("/qel/rest/webService/") + operation + "?TokenID=" + encodeValue(utf8(token));
}

value orderedObject() { return value::object(true); }

http_response send(client::http_client& client, http_request& request) { return client.request(request).get(); }

value decodeReply(const std::vector<unsigned char>& bytes) {
    std::u16string wide = WideFromNarrow(std::string(bytes.begin(), bytes.end()));
    return value::parse(utf8(wide));
}

value parseReply(http_response& response) { return decodeReply(response.extract_vector().get()); }

int envelopeCode(const value& reply) {
    if (!reply.at("Result").as_bool()) return -1;
    return leadingInt(reply.at("ResultInfo").at("ErrorCode").as_string());
}

int platformCallThen(const char16_t* baseUrl, const std::string& pathQuery, const method& m,
                     const std::optional<value>& body, const std::function<void(const value&)>& outputs,
                     const std::function<void(int)>& after) {
    try {
        auto client = makeClient(baseUrl);
        http_request request(m);
        request.set_request_uri(web::uri(pathQuery));
        request.set_body(body ? body->serialize() : std::string(), kJsonType);
        http_response response = send(client, request);
        if (response.status_code() != status_codes::OK) return -1;
        value reply = parseReply(response);
        if (!reply.at("Result").as_bool()) return -1;
        const value& info = reply.at("ResultInfo");
        int code = leadingInt(info.at("ErrorCode").as_string());
        if (code == 0 && outputs) outputs(info);
        if (after) after(code);
        return code;
    } catch (...) {
        return -1;
    }
}

int platformCall(const char16_t* baseUrl, const std::string& pathQuery, const method& m,
                 const std::optional<value>& body, const std::function<void(const value&)>& outputs) {
    return platformCallThen(baseUrl, pathQuery, m, body, outputs, {});
}

void setText(value& object, const char* name, const std::u16string& text) {
    object[name] = value::string(utf8(text));
}

std::u16string textMember(const value& object, const char* name) { return utf16(object.at(name).as_string()); }

namespace {
void realSleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }
Sleeper g_sleeper = realSleep;
}  // namespace

void setSleeper(Sleeper sleeper) { g_sleeper = sleeper ? sleeper : realSleep; }
void pause(std::chrono::milliseconds duration) { g_sleeper(duration); }

}  // namespace quillet
