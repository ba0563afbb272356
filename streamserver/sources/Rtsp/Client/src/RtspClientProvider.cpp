// The seam between the relays and the RTSP client.
#include "StreamApp/RtspClientProvider.h"

#include "StreamApp/RtspClient.h"
#include "StreamApp/RtspClientSeam.h"
#include "StreamApp/RtspUrl.h"

namespace Orvex {
namespace StreamApp {

namespace {

// Gives a relay the stream interface over one CRtspClient. The forwarding methods use m_client
// without a test, so ok must hold before they are called. The destructor is private: close is the
// way to end the object.
class CSeamClient : public IRtspStreamClient {
public:
  explicit CSeamClient(const DataProc& proc) : m_client(CRtspClient::create(proc)) {}

  bool ok() const { return m_client != nullptr; }

  bool start(const char* url, const char* transName, const char* userName, const char* password) override {
    // A std::string must not be built from a null pointer, so null becomes empty. A null transport
    // name therefore ends up as UDP.
    return m_client->start(url ? url : "", transName ? transName : "", userName ? userName : "",
                           password ? password : "");
  }
  void stop_session() override { m_client->stop_session(); }
  bool pause() override { return m_client->pause(); }
  bool play() override { return m_client->play(); }
  void setSpeed(float speed) override { m_client->setSpeed(speed); }
  bool seekByOffset(float seconds) override { return m_client->seekByOffset(seconds); }
  bool seekByTime(const Infra::CTime& time) override { return m_client->seekByTime(time); }
  bool seek(int64_t position) override { return m_client->seek(position); }
  int lastError() override { return m_client->lastError(); }
  float scale() override { return m_client->scale(); }
  void setRecvBufferSizes(unsigned udpSize, unsigned tcpSize) override { m_client->setRecvBufferSizes(udpSize, tcpSize); }
  void setDataProc(const DataProc& proc) override { m_client->setDataProc(proc); }
  void close() override {
    // The client's own close ends its session; the framework deletes the client afterwards.
    if (m_client) {
      // Without its callback the client cannot deliver frames or an error report to the relay
      // while Close stops the stream.
      m_client->setDataProc(DataProc());
      m_client->Close();
      m_client = nullptr;
    }
    delete this;
  }

private:
  ~CSeamClient() override {}
  CRtspClient* m_client;
};

// Holds no state of its own; the caller owns each client it gets and must end it with close.
class CRtspClientProvider : public IRtspClientProvider {
public:
  IRtspStreamClient* createClient(const IRtspStreamClient::DataProc& proc) override {
    CSeamClient* client = new CSeamClient(proc);
    if (!client->ok()) {
      // Skips the missing client and deletes the wrapper, so nothing leaks when the caller gets
      // null.
      client->close();
      return nullptr;
    }
    return client;
  }
  std::string makeRealUrl(const char* protocolType, const Component::ServerInfo& server, int channel,
                          int stream) override {
    return RtspUrl::makeRealUrl(protocolType, server, channel, stream);
  }
  std::string makeFileUrl(const char* name, const Component::ServerInfo& server, const char* protocolType) override {
    return RtspUrl::makeFileUrl(name, server, protocolType);
  }
  std::string makePlaybackUrl(const char* startTime, const char* protocolType, const Component::ServerInfo& server,
                              int channel, int stream, const char* endTime) override {
    return RtspUrl::makePlaybackUrl(startTime, protocolType, server, channel, stream, endTime);
  }
  int streamIndexOf(const char* streamName) override { return RtspUrl::streamIndexOf(streamName); }
};

// Registered by address, so it has static lifetime and outlasts the registration during normal
// running.
CRtspClientProvider g_provider;

} // namespace

// Leaves a provider that is already set in place, so a second call changes nothing.
void registerRtspClientProvider() {
  if (!getRtspClientProvider()) setRtspClientProvider(&g_provider);
}

void unregisterRtspClientProvider() {
  // The comparison keeps a provider set by someone else from being removed.
  if (getRtspClientProvider() == &g_provider) setRtspClientProvider(nullptr);
}

} // namespace StreamApp
} // namespace Orvex
