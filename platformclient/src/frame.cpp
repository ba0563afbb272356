#include "frame.h"

#include <cerrno>
#include <condition_variable>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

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

namespace {
// A handful of platforms at most; the least recently used is dropped first.
constexpr std::size_t kKeptClientsMax = 4;

struct KeptClients {
    std::mutex lock;  // guards clients
    std::list<std::pair<std::string, std::shared_ptr<client::http_client>>> clients;  // newest first
};

// The SDK's own timer, should it fire on a kept connection, closes it and may then send the
// request again on a new one: a second exchange with a fresh time-out. So the kept client's timer
// is only a back-stop, and the exchange's time-out cancels the request, which ends a resend too.
constexpr std::chrono::seconds kKeptBackstop = kRequestTimeout + std::chrono::seconds(2);

http_response sendWithin(client::http_client& client, http_request& request) {
    struct Done {
        std::mutex lock;  // guards answered
        std::condition_variable cv;
        bool answered = false;
    };
    const auto done = std::make_shared<Done>();
    pplx::cancellation_token_source cancel;
    pplx::task<http_response> pending = client.request(request, cancel.get_token());
    pending.then([done](const pplx::task<http_response>&) {
        std::lock_guard<std::mutex> g(done->lock);
        done->answered = true;
        done->cv.notify_all();
    });
    bool answered;
    {
        std::unique_lock<std::mutex> g(done->lock);
        answered = done->cv.wait_for(g, kRequestTimeout, [&] { return done->answered; });
    }
    if (answered) return pending.get();
    cancel.cancel();
    try {
        pending.wait();  // the cancelled exchange ends
    } catch (...) {
    }
    throw http_exception(std::make_error_code(std::errc::timed_out), "no answer in time");
}

// Never destroyed: at exit the SDK's thread pool, which the clients' sockets live on, may be gone first.
KeptClients& keptClients() {
    static KeptClients* kept = new KeptClients;
    return *kept;
}

// The kept client of `url`; a new one when there is none, or when `stale` is the kept one.
std::shared_ptr<client::http_client> keptClientFor(const char16_t* baseUrl,
                                                   const std::shared_ptr<client::http_client>& stale) {
    KeptClients& kept = keptClients();
    const std::string url = utf8(baseUrl);
    std::lock_guard<std::mutex> g(kept.lock);
    for (auto it = kept.clients.begin(); it != kept.clients.end(); ++it) {
        if (it->first != url) continue;
        if (it->second != stale) {
            kept.clients.splice(kept.clients.begin(), kept.clients, it);
            return it->second;
        }
        kept.clients.erase(it);
        break;
    }
    client::http_client_config config;
    config.set_timeout(kKeptBackstop);
    auto fresh = std::make_shared<client::http_client>(web::uri(url), config);
    kept.clients.emplace_front(url, fresh);
    if (kept.clients.size() > kKeptClientsMax) kept.clients.pop_back();
    return fresh;
}

// The platform closed the connection under the request as it went out.
bool closedUnderneath(const http_exception& e) {
    const int code = e.error_code().value();
    return code == EPIPE || code == ECONNRESET || code == ECONNABORTED;
}
}  // namespace

std::shared_ptr<client::http_client> keptClient(const char16_t* baseUrl) { return keptClientFor(baseUrl, nullptr); }

http_response sendKept(const char16_t* baseUrl, const std::function<http_request()>& makeRequest) {
    auto client = keptClient(baseUrl);
    try {
        http_request request = makeRequest();
        return sendWithin(*client, request);
    } catch (const http_exception& e) {
        if (!closedUnderneath(e)) throw;
    }
    // A kept connection that the platform closed meanwhile (as platforms do with idle ones): the
    // request goes once more, with a client whose connections are all new, as the caller of a
    // failed call would make it again.
    client = keptClientFor(baseUrl, client);
    http_request request = makeRequest();
    return sendWithin(*client, request);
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
        const std::string text = body ? body->serialize() : std::string();
        http_response response = sendKept(baseUrl, [&] {
            http_request request(m);
            request.set_request_uri(web::uri(pathQuery));
            request.set_body(text, kJsonType);
            return request;
        });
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
