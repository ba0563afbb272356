// The request bytes every kind of exchange puts on the wire, byte for byte, from a loopback peer
// that records what arrives and answers each request at once on the same connection.
#include "support.h"

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

using namespace qt;

namespace {

// A small HTTP server with one accepting thread and one thread for each connection. m_lock guards
// m_requests, which the connection threads append to and the test thread reads and clears.
class RecordingPeer {
public:
    // The thread starts in the body, not in the initializer list: m_lock and m_requests are
    // declared after m_thread and would not exist yet when serve() ran.
    RecordingPeer() : m_fd(testkit::listenLoopback(m_port)) { m_thread = std::thread([this] { serve(); }); }
    // Shutting the socket down wakes the accept that serve() is blocked in; without it the join
    // would wait forever.
    ~RecordingPeer() {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }
    int port() const { return m_port; }
    std::u16string url() const { return u16("http://127.0.0.1:" + std::to_string(m_port)); }

    // The requests received so far, each as its bytes.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_requests;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_lock);
        m_requests.clear();
    }

private:
    static std::string replyFor(const std::string& head) {
        // The platform's success envelope is the default, and the object store, version file and
        // package paths replace it below. Each answer has to satisfy its call well enough that the
        // next request follows, for example the id before the chunk.
        std::string body = R"({"Result":true,"ResultInfo":{"ErrorCode":"1"}})";
        if (head.find("getid.do") != std::string::npos) body = R"({"id":"up1"})";
        if (head.find("upload.do") != std::string::npos) body = R"({"code":"2000"})";
        if (head.find("Merge.do") != std::string::npos) body = R"({"code":"1107","path":"/s/clip.mp4"})";
        if (head.find("VkVersion.xml") != std::string::npos) body = "<v/>";
        if (head.find("/qel/V2.bin") != std::string::npos) body = "pkg!";
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }
    // Collects bytes until a whole request is there, however recv splits it, then records and
    // answers it and goes on with the same connection.
    void connection(int c) {
        std::string in;
        char buf[65536];
        for (;;) {
            const size_t end = in.find("\r\n\r\n");
            if (end != std::string::npos) {
                // Stays 0 for a request without a Content-Length line, such as the package GET,
                // which ends at its blank line.
                size_t body = 0;
                const char* cl = "\r\nContent-Length:";
                const size_t at = in.find(cl);
                // The match must lie in front of the blank line, so the same text inside a body is
                // not taken for the header. strtoul stops at the line's end: "Content-Length:68"
                // gives 68.
                if (at != std::string::npos && at < end) body = std::strtoul(in.c_str() + at + std::strlen(cl), nullptr, 10);
                // The 4 is the blank line's "\r\n\r\n". A request is complete at end + 4 + body
                // bytes; with less, the loop reads on.
                if (in.size() >= end + 4 + body) {
                    const std::string request = in.substr(0, end + 4 + body);
                    // Removes only this request; bytes behind it are the start of the next one.
                    in.erase(0, request.size());
                    {
                        // Recorded before the answer is sent, so when a client call returns, its
                        // requests are already in the list and the test needs no waiting.
                        std::lock_guard<std::mutex> g(m_lock);
                        m_requests.push_back(request);
                    }
                    const std::string reply = replyFor(request.substr(0, end));
                    // MSG_NOSIGNAL turns a connection the client has closed into an error result;
                    // a SIGPIPE would end the whole test program.
                    if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) != ssize_t(reply.size())) break;
                    // Looks at the buffer again before reading, as a further complete request may
                    // already be in it and recv would block.
                    continue;
                }
            }
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, size_t(n));
        }
        ::close(c);
    }
    void serve() {
        std::vector<std::thread> connections;
        for (;;) {
            const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) break;
            connections.emplace_back([this, c] { connection(c); });
        }
        for (auto& t : connections) t.detach();
    }

    int m_port = 0;  // before m_fd: its initializer sets the port
    int m_fd = -1;
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<std::string> m_requests;
};

// The request bytes as they go out, with "{port}" for the peer's port.
std::string wire(const std::string& text, int port) {
    std::string out = text;
    const std::string mark = "{port}";
    for (size_t at; (at = out.find(mark)) != std::string::npos;) out.replace(at, mark.size(), std::to_string(port));
    return out;
}

TEST(Wire, EveryKindOfRequestKeepsItsBytes) {
    RecordingPeer peer;
    const std::u16string base = peer.url();
    const char16_t* u = base.c_str();
    const char16_t* t = u"tk01";
    testkit::FakePlatform scratch;  // a folder for the files the transfers read and write
    const std::string folder = scratch.dir();
    // The lengths matter: these 8 bytes appear as Content-Length:8 in the thumbnail request, and
    // the 10 bytes of the clip as length=10 and as a single chunk.
    writeFile(folder + "/thumb.jpg", "JPEGDATA");
    writeFile(folder + "/clip.mp4", "0123456789");

    VkloginInfo login{};
    put(login.URL, base);
    put(login.ClientID, u"8080");
    // This test does not use the PlatformTest fixture and so writes its own account file. The
    // login case must find exactly this name and password, which its body repeats.
    writeFile(folder + "/Quillet.conf", "[StationAccount]\nUserName=system\nPassword=123456\n");
    chmod((folder + "/Quillet.conf").c_str(), 0600);
    setenv("QUILLET_CONFIG", (folder + "/Quillet.conf").c_str(), 1);

    VkFileInfo picture{};
    // The quotes show two kinds of escaping: \" in the JSON of the withdrawal, %22 in the
    // Content-Disposition header of the thumbnail.
    put(picture.FileName, u"pic \"1\".jpg");
    put(picture.MediaType, u"Image");
    put(picture.ThumbnailPath, u16(folder + "/thumb.jpg"));
    // Comes out twice, as "TempField1":4 in the withdrawal and as ChnID=4 in the thumbnail's
    // address.
    picture.TempField1 = 4;
    char16_t token[16], out[32], stored[256];
    unsigned char version[64] = {};
    const std::atomic<bool> running{true};

    // The missing space after the colon is part of the expected bytes; only Host and Connection
    // have one. These pieces are joined in the order the headers are sent, so a changed order
    // fails as well.
    const std::string json = "Content-Type:application/json; charset=utf-8\r\n";
    const std::string agent = "User-Agent:cpprestsdk/2.10.18\r\n";
    const std::string host = "Host: 127.0.0.1:{port}\r\n";
    const std::string end = "Connection: Keep-Alive\r\n\r\n";
    struct Case {
        const char* name;
        std::function<void()> call;
        // The expected requests in sending order. An empty string still counts as a request but is
        // not compared, as with the picture report that goes out before its thumbnail.
        std::vector<std::string> requests;
    } cases[] = {
        {"login: a POST with a JSON body",
         [&] { VkMgrlogin(login, token, 16); },
         {"POST /qel/rest/webService/Login HTTP/1.1\r\n" + host + "Content-Length:68\r\n" + json + agent + end +
          R"({"Info":{"ClientID":"8080","UserName":"system","Password":"123456"}})"}},
        {"keep-alive: a POST with an empty body",
         [&] { VkMgrKeepAlive(u, t); },
         {"POST /qel/rest/webService/KeepAlive?TokenID=tk01 HTTP/1.1\r\n" + host + "Content-Length:0\r\n" + json +
          agent + end}},
        {"time: a GET with an empty body",
         [&] { VkMgrGetTime(u, t, out); },
         {"GET /qel/rest/webService/Time?TokenID=tk01 HTTP/1.1\r\n" + host + "Content-Length:0\r\n" + json + agent +
          end}},
        {"police ID: a GET with a body",
         [&] { VkMgrGetPoliceID(u, t, u"DEV1", out); },
         {"GET /qel/rest/webService/Binding?TokenID=tk01 HTTP/1.1\r\n" + host + "Content-Length:19\r\n" + json +
          agent + end + R"({"DeviceID":"DEV1"})"}},
        {"withdrawal: a DELETE with a body",
         [&] { VkMgrDelFileinfo(u, t, picture); },
         {"DELETE /qel/rest/webService/MediaFiles?TokenID=tk01 HTTP/1.1\r\n" + host + "Content-Length:106\r\n" +
          json + agent + end +
          R"([{"FileName":"pic \"1\".jpg","FilePath":"","MediaType":"Image","PoliceID":"","TempField1":4,"OldPath":""}])"}},
        {"version file",
         [&] { VkMgrGetVersionInfo(u, t, version, sizeof version); },
         {"GET /qel/VkVersion.xml HTTP/1.1\r\n" + host + "Content-Length:0\r\n" + json + agent + end}},
        {"package",
         [&] { VkMgrDownloadFile(u, t, u"V2.bin", u16(folder).c_str(), 4); },
         {"GET /qel/V2.bin HTTP/1.1\r\n" + host + agent + end}},
        {"object store: id, chunk and merge",
         [&] { VkMgrUploadFile(u, u"clip.mp4", u16(folder + "/clip.mp4").c_str(), 10, stored, running); },
         {"POST /orvexFS/file/getid.do HTTP/1.1\r\n" + host + "Content-Length:36\r\n" +
              "Content-Type:application/x-www-form-urlencoded; charset=utf-8\r\n" + agent + end +
              "filename=clip.mp4&md5=test&length=10",
          "POST /orvexFS/file/upload.do HTTP/1.1\r\n" + host + "Content-Length:508\r\n" +
              "Content-Type:multipart/form-data;boundary=----------QZMSG33a816d302b6\r\n" + agent + end +
              "------------QZMSG33a816d302b6\r\nContent-Disposition:form-data;name=\"filename\"\r\n\r\nclip.mp4\r\n"
              "------------QZMSG33a816d302b6\r\nContent-Disposition:form-data;name=\"chunk\"\r\n\r\n0\r\n"
              "------------QZMSG33a816d302b6\r\nContent-Disposition:form-data;name=\"chunks\"\r\n\r\n1\r\n"
              "------------QZMSG33a816d302b6\r\nContent-Disposition:form-data;name=\"id\"\r\n\r\nup1\r\n"
              "------------QZMSG33a816d302b6\r\nContent-Disposition:form-data;name=\"file\";filename=\"clip.mp4\"\r\n"
              "Content-Type:application/octet-stream\r\n\r\n0123456789\r\n------------QZMSG33a816d302b6--",
          "POST /orvexFS/file/getFilePathAndMerge.do HTTP/1.1\r\n" + host + "Content-Length:6\r\n" +
              "Content-Type:application/x-www-form-urlencoded; charset=utf-8\r\n" + agent + end + "id=up1"}},
        {"picture report and its thumbnail",
         [&] { VkMgrUploadFileinfo(u, t, picture); },
         {"", "POST /qel/rest/webService/UploadImage?TokenID=tk01&ChnID=4 HTTP/1.1\r\n" + host +
                  "Content-Disposition:form-data;name=\"file\";filename=\"pic %221%22.jpg\"\r\n" +
                  "Content-Length:8\r\nContent-Type:application/octet-stream\r\n" + agent + end + "JPEGDATA"}},
    };
    for (auto& c : cases) {
        peer.clear();
        // The call's result is not looked at; the test is about what was sent.
        c.call();
        const auto got = peer.requests();
        // ASSERT, because the loop indexes c.requests by the number of requests received and would
        // run past its end if more had come.
        ASSERT_EQ(got.size(), c.requests.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            if (c.requests[i].empty()) continue;  // shown by its own case
            EXPECT_EQ(got[i], wire(c.requests[i], peer.port())) << c.name << ", request " << i;
        }
    }
}

}  // namespace
