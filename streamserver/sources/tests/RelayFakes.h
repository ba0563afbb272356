// An RTSP client the relay tests drive by hand: it records what the relays ask of it and lets the
// test hand frames (or the empty frame of a failure) to its data procedure; and the provider that
// makes such clients and writes recognisable URLs.
#ifndef STREAMSVR_SOURCES_TESTS_RELAYFAKES_H
#define STREAMSVR_SOURCES_TESTS_RELAYFAKES_H

#include "QzavFixture.h"
#include "StreamApp/RtspClientSeam.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace SourcesTest {

using namespace Orvex;

// The relay's calls do no work: each one bumps a counter or stores its arguments in the public
// fields below, which the test reads afterwards.
struct FakeRtspClient : StreamApp::IRtspStreamClient {
  // The four pointers go straight into std::string, so none may be null. The arguments are
  // recorded even when startResult is false, which is how a test plays a refused start.
  bool start(const char* url, const char* trans, const char* user, const char* pass) override {
    ++starts;
    lastUrl = url;
    lastTransport = trans;
    lastUser = user;
    lastPassword = pass;
    return startResult;
  }
  void stop_session() override { ++stops; }
  bool pause() override { ++pauses; return true; }
  bool play() override { ++plays; return true; }
  void setSpeed(float s) override { speed = s; }
  // The three seeks write to different fields, so a test can tell which kind the relay chose.
  bool seekByOffset(float s) override { offset = s; return true; }
  bool seekByTime(const Infra::CTime& t) override { seekTime = t; return true; }
  bool seek(int64_t p) override { position = p; return true; }
  int lastError() override { return error; }
  float scale() override { return speed; }
  void setRecvBufferSizes(unsigned udp, unsigned tcp) override {
    udpSize = udp;
    tcpSize = tcp;
  }
  void setDataProc(const DataProc& p) override { proc = p; }
  void close() override;

  // A QZAV frame of the given type letter, or the empty frame when bytes is empty.
  void deliver(const Bytes& bytes, char type, double frameTime = 0) {
    // A default-constructed frame stands for the failure. As with real frames below, nothing
    // happens while no data procedure is set.
    if (bytes.empty()) {
      StreamSvr::CMediaFrame none;
      if (!proc.empty()) proc(0, none);
      return;
    }
    Stream::CMediaFrame f(static_cast<int>(bytes.size()));
    std::memcpy(f.getBuffer(), bytes.data(), bytes.size());
    f.setType(type);
    StreamSvr::CMediaFrame frame(f);
    // With the default of 0 the frame keeps whatever time it already has.
    if (frameTime > 0) frame.setFrameTime(frameTime);
    if (!proc.empty()) proc(0, frame);
  }

  // Given by the provider's createClient() and replaced by setDataProc(); deliver() calls
  // whichever came last.
  DataProc proc;
  int starts = 0, stops = 0, pauses = 0, plays = 0, error = -1;
  bool startResult = true;
  // speed serves twice: setSpeed() stores it and scale() answers with it, so the relay reads back
  // what it set.
  float speed = 1.0f, offset = 0;
  // Starts at -1 so that a seek to position 0 can be told from no seek.
  int64_t position = -1;
  Infra::CTime seekTime;
  unsigned udpSize = 0, tcpSize = 0;
  std::string lastUrl, lastTransport, lastUser, lastPassword;
  bool closed = false;
};

// Registers itself as the provider for as long as it lives and owns the clients it makes. The
// destructor unregisters before it deletes them, so no new client is asked of it meanwhile; relays
// must be done with their clients by then.
struct FakeRtspProvider : StreamApp::IRtspClientProvider {
  FakeRtspProvider() {
    current() = this;
    StreamApp::setRtspClientProvider(this);
  }
  ~FakeRtspProvider() override {
    StreamApp::setRtspClientProvider(nullptr);
    current() = nullptr;
    for (FakeRtspClient* c : clients) delete c;
  }
  // Returns a reference to the static pointer so that the constructor and destructor can assign
  // it; null while no provider exists.
  static FakeRtspProvider*& current() {
    static FakeRtspProvider* p = nullptr;
    return p;
  }
  StreamApp::IRtspStreamClient* createClient(const StreamApp::IRtspStreamClient::DataProc& proc) override {
    // The same lock is taken by last() and closedCount(), so a test may poll them while a relay
    // creates clients on another thread.
    std::lock_guard<std::mutex> g(lock);
    FakeRtspClient* c = new FakeRtspClient;
    c->proc = proc;
    clients.push_back(c);
    return c;
  }
  std::string makeRealUrl(const char* protocol, const Component::ServerInfo& si, int channel, int stream) override {
    lastProtocol = protocol ? protocol : "";
    // The channel is written as given here, while makePlaybackUrl() adds one: channel 0 and stream
    // 1 give "channel=0&subtype=1" here and "channel=1&subtype=1" there.
    return "rtsp://" + std::string(si.ip ? si.ip : "") + ":" + std::to_string(si.port) +
           "/cam/realmonitor?channel=" + std::to_string(channel) + "&subtype=" + std::to_string(stream);
  }
  std::string makeFileUrl(const char* name, const Component::ServerInfo& si, const char*) override {
    return "rtsp://" + std::string(si.ip ? si.ip : "") + "/" + name;
  }
  std::string makePlaybackUrl(const char* start, const char*, const Component::ServerInfo& si, int channel,
                              int stream, const char* end) override {
    // Unlike the address, start and end are not checked for null, so callers must pass strings.
    return "rtsp://" + std::string(si.ip ? si.ip : "") + "/cam/playback?channel=" + std::to_string(channel + 1) +
           "&subtype=" + std::to_string(stream) + "&starttime=" + start + "&endtime=" + end;
  }
  int streamIndexOf(const char* name) override {
    const std::string n = name ? name : "";
    // Other names, and null, fall back to index 0.
    return n == "Extra1" ? 1 : n == "Extra2" ? 2 : 0;
  }
  FakeRtspClient* last() {
    std::lock_guard<std::mutex> g(lock);
    return clients.empty() ? nullptr : clients.back();
  }
  size_t closedCount() {
    std::lock_guard<std::mutex> g(lock);
    size_t n = 0;
    // Adds each flag as 0 or 1: three clients with one closed give 1.
    for (FakeRtspClient* c : clients) n += c->closed;
    return n;
  }

  std::mutex lock;
  std::vector<FakeRtspClient*> clients; // kept (closed ones marked) so the test can read them
  std::string lastProtocol;
};

// The provider keeps closed clients for inspection.
inline void FakeRtspClient::close() { closed = true; }

} // namespace SourcesTest

#endif
