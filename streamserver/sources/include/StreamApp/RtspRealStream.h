// Remote device streams relayed through the RTSP client, as "StreamSource" components: the live
// stream ("Rtsp.MediaRealStream"), one object shared by every user of the same URL and credentials,
// and a recording ("Rtsp.MediaFileStream"), one object per request with playback control. The
// server description of the device comes with the component client of class "Rtsp" through which
// the lookup was made.
#ifndef ORVEX_STREAMAPP_RTSPREALSTREAM_H
#define ORVEX_STREAMAPP_RTSPREALSTREAM_H

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "Component/Client.h"
#include "Infra/Mutex.h"
#include "Stream/StreamSourceComponent.h"
#include "StreamApp/CallbackTable.h"
#include "StreamApp/RtspClientSeam.h"

namespace Orvex {
namespace StreamApp {

struct RtspRealStreamKey {
  std::string url;
  std::string userName;
  std::string password;
  bool operator==(const RtspRealStreamKey& o) const {
    return url == o.url && userName == o.userName && password == o.password;
  }
};

// What both relays share: the attached procedures, the client and the hand-on of its frames.
class CRtspStreamBase : public Stream::IStreamSource {
protected:
  CRtspStreamBase();
  ~CRtspStreamBase() override;
  void handle_frame(int mediaIndex, StreamSvr::CMediaFrame& frame);
  // Ends the client and waits for a hand-on running on another thread; the destructors of the
  // relays call it first, while their own part still stands.
  void closeClient();
  // The status change of one frame, under the caller's view of the lock.
  virtual void onFrameStatus(bool valid, double frameTime) = 0;
  bool currentTimeOf(double seconds, Infra::CTime& time) const;

  CCallbackTable m_table;
  IRtspStreamClient* m_client; // null when no RTSP client is installed
  Infra::CMutex m_lock;
  std::atomic<int> m_inCallback;
  std::atomic<std::thread::id> m_callbackThread;
};

class CRtspRealStream : public CRtspStreamBase {
public:
  enum Status { statusRunning = 0, statusFailed = 1, statusStopped = 3 };

  // The shared stream of the key, with one reference for the caller; null when none can be made.
  static CRtspRealStream* getInstance(const RtspRealStreamKey& key);

  void destroy() override { delete this; }
  Infra::CBuildVersion getVersion() override;
  bool start(const FrameProc& proc) override;
  bool stop(const FrameProc& proc) override;
  bool pause() override { return false; }
  bool play() override { return false; }
  bool setSpeed(float) override { return false; }
  bool seek(int64_t, int) override { return false; }
  bool seekByTime(const Infra::CTime&) override { return false; }
  bool stepFrame(int, int) override { return false; }
  bool getCurrentTime(Infra::CTime& time) override;
  bool getSpeed(float& speed) override {
    speed = 1.0f;
    return true;
  }
  bool getLastError(int& code) override;
  bool setConfig(const Json::Value& config) override;

  const RtspRealStreamKey& getKey() const { return m_key; }
  int status();
  const std::string& transport() const { return m_transport; }

private:
  explicit CRtspRealStream(const RtspRealStreamKey& key);
  ~CRtspRealStream() override;
  void onFrameStatus(bool valid, double frameTime) override;

  RtspRealStreamKey m_key;
  std::atomic<double> m_lastFrameTime;
  std::string m_transport;
  unsigned m_udpBufferSize;
  unsigned m_tcpBufferSize;
  int m_status;
  bool m_multicast;
};

class CRtspFileStream : public CRtspStreamBase {
public:
  static CRtspFileStream* create(const std::string& url, const std::string& userName, const std::string& password);

  void destroy() override { delete this; }
  Infra::CBuildVersion getVersion() override;
  bool start(const FrameProc& proc) override;
  bool stop(const FrameProc& proc) override;
  bool pause() override;
  bool play() override;
  bool setSpeed(float speed) override;
  // whence 0 only: a byte position.
  bool seek(int64_t offset, int whence) override;
  bool seekByTime(const Infra::CTime& time) override;
  bool stepFrame(int, int) override;
  bool getCurrentTime(Infra::CTime& time) override;
  bool getSpeed(float& speed) override;
  bool getLastError(int& code) override;
  bool setConfig(const Json::Value& config) override;
  bool seekByOffset(int64_t seconds) override;

  const std::string& url() const { return m_url; }
  int status();

private:
  CRtspFileStream(const std::string& url, const std::string& userName, const std::string& password);
  ~CRtspFileStream() override;
  void onFrameStatus(bool valid, double frameTime) override;

  std::string m_url;
  std::string m_userName;
  std::string m_password;
  double m_lastFrameTime;
  int m_status;
  unsigned m_tcpBufferSize;
};

class CRtspRealStreamFactory : public Stream::IStreamSource::IFactory {
public:
  ~CRtspRealStreamFactory() override;
  const char* getClassID() override { return "Rtsp.MediaRealStream"; }
  Stream::IStreamSource* create(const Json::Value&, const char*) override { return nullptr; }
  Stream::IStreamSource* create(const Infra::flex_string<char>&, const char*) override { return nullptr; }
  Stream::IStreamSource* getInstance(int channel, int stream, const char* protocol) override;
};

class CRtspFileStreamFactory : public Stream::IStreamSource::IFactory {
public:
  ~CRtspFileStreamFactory() override;
  const char* getClassID() override { return "Rtsp.MediaFileStream"; }
  // "Channel" (from 0), "VideoStream", "StartTime", "EndTime"; maker: the protocol type.
  Stream::IStreamSource* create(const Json::Value& request, const char* protocol) override;
  Stream::IStreamSource* create(const Infra::flex_string<char>& name, const char* protocol) override;
};

// The component client that carries a remote device's server description; no network work.
class CRtspComponentClient : public Component::IClient {
public:
  CRtspComponentClient();
  void destroy() override { delete this; }
  Infra::CBuildVersion getVersion() override;
  bool checkBroken() override { return false; }
  bool login() override { return true; }
  bool disconnect() override { return true; }
  bool getClientId(int& id) override {
    id = m_identity;
    return true;
  }
  int getIdentity() const { return m_identity; }

private:
  int m_identity;
};

class CRtspComponentClientFactory : public Component::IClient::IFactory {
public:
  ~CRtspComponentClientFactory() override;
  const char* getClassID() override { return "Rtsp"; }
  Component::IClient* create(const Component::ServerInfo& server) override;
};

// Server start-up: the component client, the live and the file stream factories, once each.
void initStreamAppRtspStreamSourceComponent();

} // namespace StreamApp
} // namespace Orvex

#endif
