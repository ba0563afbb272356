// What the relaying stream components need of the RTSP client, which the client installs here at
// start-up: one client object per relayed stream, and the URL forms of a remote device. Until they
// are installed no remote stream can be relayed, and the components say so when they are asked.
#ifndef ORVEX_STREAMAPP_RTSPCLIENTSEAM_H
#define ORVEX_STREAMAPP_RTSPCLIENTSEAM_H

#include <cstdint>
#include <string>

#include "Component/ServerInfo.h"
#include "Infra/Function.h"
#include "Infra/Time.h"
#include "StreamSvr/MediaFrame.h"

namespace Orvex {
namespace StreamApp {

// One remote stream played through one RTSP session. Commands go through the client's queue and
// take effect when the device answers; frames, and one empty frame when the stream fails or ends,
// reach the data procedure on network threads.
class IRtspStreamClient {
public:
  typedef Infra::TFunction2<void, int, StreamSvr::CMediaFrame&> DataProc;

  // transName "RtpOverRtsp" (interleaved), "MultiCast", anything else RTP over UDP.
  virtual bool start(const char* url, const char* transName, const char* userName, const char* password) = 0;
  virtual void stop_session() = 0;
  virtual bool pause() = 0;
  // Resume.
  virtual bool play() = 0;
  virtual void setSpeed(float speed) = 0;
  virtual bool seekByOffset(float seconds) = 0;
  virtual bool seekByTime(const Infra::CTime& time) = 0;
  virtual bool seek(int64_t position) = 0;
  // -1 none reported, 0 finished, else the session's failure code.
  virtual int lastError() = 0;
  virtual float scale() = 0;
  // 0: the session's default.
  virtual void setRecvBufferSizes(unsigned udpSize, unsigned tcpSize) = 0;
  // An empty procedure stops the hand-on.
  virtual void setDataProc(const DataProc& proc) = 0;
  // Stops when needed and ends the client; it deletes itself. The object is not used afterwards.
  virtual void close() = 0;

protected:
  virtual ~IRtspStreamClient() {}
};

// The RTSP client side, as installed.
class IRtspClientProvider {
public:
  virtual ~IRtspClientProvider() {}
  virtual IRtspStreamClient* createClient(const IRtspStreamClient::DataProc& proc) = 0;
  // The device's URLs by its protocol type; empty when the type is not served.
  virtual std::string makeRealUrl(const char* protocolType, const Component::ServerInfo& server, int channel,
                                  int stream) = 0;
  virtual std::string makeFileUrl(const char* name, const Component::ServerInfo& server, const char* protocolType) = 0;
  virtual std::string makePlaybackUrl(const char* startTime, const char* protocolType,
                                      const Component::ServerInfo& server, int channel, int stream,
                                      const char* endTime) = 0;
  // "Main" 0, "Extra1" 1 and so on.
  virtual int streamIndexOf(const char* streamName) = 0;
};

// Not owned; null removes it. Install before the server takes requests.
void setRtspClientProvider(IRtspClientProvider* provider);
IRtspClientProvider* getRtspClientProvider();

} // namespace StreamApp
} // namespace Orvex

#endif
