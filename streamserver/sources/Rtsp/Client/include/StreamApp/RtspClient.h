// Plays one stream of a remote device through an RTSP client session: the owner's commands (play
// with a range and speed, pause, teardown) go out one at a time, the session's messages move the
// queue on, and every received frame (or one empty frame when the stream failed or ended) goes to
// one data procedure.
#ifndef ORVEX_STREAMAPP_RTSPCLIENT_H
#define ORVEX_STREAMAPP_RTSPCLIENT_H

#include "Infra/Mutex.h"
#include "Infra/Time.h"
#include "NetFramework/NetHandler.h"
#include "StreamApp/RtspClientSession.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <string>

namespace Orvex {
namespace StreamApp {

// One queued command of the client.
struct PlayRequest {
  enum Kind { kindClock = 0, kindNpt = 1, kindByte = 2, kindPause = 3, kindTeardown = 4 };
  int32_t kind = kindNpt;
  int32_t range[14] = {0}; // npt: two floats; clock: y, m, d, h, min, s and eight zeros; byte: two int64
  float scale = 1.0f;
  uint8_t scaleFlag = 0; // non-zero: "Scale:", zero: "Speed:"

  void setNpt(float start, float end);
  void getNpt(float& start, float& end) const;
  void setBytes(int64_t start, int64_t end);
  void getBytes(int64_t& start, int64_t& end) const;
  static PlayRequest initial();
};

// Holder of one session implementation.
class CRtspClientSession {
public:
  // Null for a kind above 2.
  static CRtspClientSession* create(int transKind);
  void attachDataProc(const CRtspClientSessionImpl::FrameProc& proc);
  void setPlayRange(const RtspRangeInfo& range, double scale, uint8_t scaleFlag);
  // sizes[0] UDP, sizes[1] TCP receive buffer; 0 leaves the default.
  int setRecvBufferSizes(const unsigned* sizes);
  // Tears the session down, closes it and deletes the holder.
  void close();
  CRtspClientSessionImpl* impl() const { return m_impl; }

private:
  explicit CRtspClientSession(CRtspClientSessionImpl* impl) : m_impl(impl) {}
  ~CRtspClientSession() = default;
  CRtspClientSessionImpl* m_impl;
};

class CRtspClient : public NetFramework::CNetHandler {
public:
  typedef CRtspClientSessionImpl::FrameProc DataProc;
  enum { stateCreated = 0, stateStarted = 1, stateStopped = 2 };
  enum { phaseIssuing = 0, phaseIssued = 1, phaseAnswered = 2 };

  static CRtspClient* create(const DataProc& proc);

  bool start(const std::string& url, const std::string& transport, const std::string& user, const std::string& password);
  void stop_session();
  void stop();
  bool pause();
  bool play();
  void setSpeed(float speed);
  bool seekByOffset(float seconds);
  bool seekByTime(const Infra::CTime& time);
  bool seek(int64_t position);
  // The owner empties it before Close.
  void setDataProc(const DataProc& proc);
  void setRecvBufferSizes(unsigned udp, unsigned tcp);

  // Stops when not stopped, then ends the handler; the framework deletes the client.
  void Close() override;
  int handle_close(NetFramework::CNetHandler* self) override;
  int handle_message(long from, int msg, long attach) override;

  int lastError() const { return m_lastError; }
  float scale() const { return m_current.scale; }
  int state() const { return m_state; }
  bool playing() const { return m_playing; }
  int transportKind() const { return m_transKind; }
  // The session of the running start (tests and diagnostics).
  CRtspClientSessionImpl* sessionImpl();

  // How long a teardown waits between looks at a command being issued (tests shorten it).
  static void setWaitStep(unsigned milliseconds);

private:
  explicit CRtspClient(const DataProc& proc);
  ~CRtspClient() override;

  int startSession();
  void pushCommand(const PlayRequest& command);
  // Changes the current play request; while playing, queues a pause and the new request.
  void replay(const std::function<void(PlayRequest&)>& change);
  int handle_event();
  int execute(const PlayRequest& command, CRtspClientSession* session);
  void report_error(int code);
  void onFrame(int mediaIndex, StreamSvr::CMediaFrame& frame);

  Infra::CMutex m_procLock;
  DataProc m_proc;
  CRtspClientSession* m_session = nullptr;
  std::atomic<long> m_sessionId{0};
  std::string m_url;
  std::string m_user;
  std::string m_password;
  int m_transKind = rtspClientUdp;
  Infra::CMutex m_lock;
  std::list<PlayRequest> m_queue;
  PlayRequest m_current;
  std::atomic<int> m_state{stateCreated};
  std::atomic<bool> m_playing{false};
  std::atomic<int> m_phase{phaseIssuing};
  std::atomic<int> m_lastError{-1};
  int m_errorMediaIndex = -1;
  unsigned m_bufferSizes[2] = {0, 0};
};

} // namespace StreamApp
} // namespace Orvex

#endif
