// Transport channels: the media output (and input) of one session. The interleaved channel carries
// media and RTSP messages together on the session's TCP connection; the independent channel sends
// each channel number over its own UDP transport, stripping the 4-byte interleave headers the
// transformats put in front of every packet. Channel 2n carries track n's media, 2n + 1 its RTCP;
// the media index of a channel is channel / 2.
#ifndef ORVEX_STREAMSVR_TRANSPORTCHANNEL_H
#define ORVEX_STREAMSVR_TRANSPORTCHANNEL_H

#include <cstdint>
#include <map>

#include "DuzUzorOvazovu/Defs.h"
#include "DuzUzorOvazovu/IMediaFrame.h"
#include "Infra/Function.h"
#include "Infra/Mutex.h"
#include "Memory/SharedPtr.h"
#include "NetFramework/Sock.h"
#include "StreamSvr/MediaAdapter.h"
#include "StreamSvr/MediaFrame.h"
#include "StreamSvr/StreamSeparator.h"
#include "StreamSvr/Transport.h"
#include "StreamSvr/TransportStrategy.h"

namespace Orvex {
namespace StreamSvr {

class CFrameState;

// A media frame as the adaptive sender sees it: an optional header packet and the body, one byte
// sequence, header first.
class CNAAMediaFrameImpl : public DuzUzorOvazovu::IMediaFrame {
public:
  explicit CNAAMediaFrameImpl(const CMediaFrame& frame);
  ~CNAAMediaFrameImpl() override;

  const uint8_t* getBuffer() override;
  int getSize() override;
  void setLevel(int level) override;
  void setFrameParam(int param) override;
  void setInfo(int info) override;
  void setSequence(int sequence) override;
  void setFrameTime(int64_t time) override;
  void setPushTime(int64_t time) override;
  int getLevel() override;
  int getFrameParam() override;
  int getInfo() override;
  int getSequence() override;
  int64_t getFrameTime() override;
  int64_t getPushTime() override;
  int consume(int n) override;
  bool isValid() override;
  const CMediaFrame* getMediaFrame() override { return &m_frame; }

  void setFrameType(char type);
  CMediaFrame& mediaFrame() { return m_frame; }
  // Bytes left in the current part: the rest of the header while the offset is in it, else all.
  int currentPartLeft();
  int offset() const { return m_offset; }

private:
  int headerSize() const;
  CMediaFrame m_frame;
  Stream::CMediaFrame m_header;
  int m_sequence;
  int m_offset;
  int64_t m_push_time;
};

class CTransportChannel {
public:
  enum Kind { kindInterleave = 1, kindIndependent = 2 };
  typedef Infra::TFunction2<int, int, CMediaFrame&> MediaProc;       // channel, frame
  typedef Infra::TFunction1<int, CMediaFrame&> CommandProc;          // one RTSP message
  typedef Infra::TFunction1<int, int> ExceptionProc;                 // failure code

  virtual ~CTransportChannel();
  virtual int setTransStrategyProcessor(CTransportStrategy* strategy) = 0;
  virtual int setMediaAdapter(IMediaAdapter* adapter) = 0;
  virtual int setMediaCallback(const MediaProc& proc) = 0;
  virtual int sendMedia(CMediaFrame& frame, int channel) = 0;
  virtual int stop() = 0;
  virtual int setStrategy(int kind, const void* value) = 0;
  virtual int setFrameState(CFrameState* state);

  int kind() const { return m_kind; }

  CTransportChannel(const CTransportChannel&) = delete;
  CTransportChannel& operator=(const CTransportChannel&) = delete;

protected:
  explicit CTransportChannel(int kind) : m_kind(kind) {}
  int m_kind;
};

struct CTransportChannelIntImpl;

class CTransportChannelInterleave : public CTransportChannel {
public:
  static CTransportChannelInterleave* create();
  // The only way to end a channel.
  static void destroy(CTransportChannelInterleave* channel);

  int setInterleaveChannelSock(int fd, bool ownSock);
  int setInterleaveChannelSock(const Memory::TSharedPtr<NetFramework::CSock>& sock, bool ownSock);
  int setStreamSeparator(IStreamSeparator* separator, bool own);
  int setCommandCallback(const CommandProc& proc);
  int setExceptionCallback(const ExceptionProc& proc);
  int addInterleaveChannel(int channel);
  int setOption(const char* name, const void* value, int length);
  int sendCommand(CMediaFrame& frame);

  int setTransStrategyProcessor(CTransportStrategy* strategy) override;
  int setMediaAdapter(IMediaAdapter* adapter) override;
  int setMediaCallback(const MediaProc& proc) override;
  int sendMedia(CMediaFrame& frame, int channel) override;
  int stop() override;
  int setStrategy(int kind, const void* value) override;
  int setFrameState(CFrameState* state) override;
  // Stops receiving and ends the connection for the peer at once, for a session that has ended
  // while the channel waits for its deletion; the descriptor is closed when the channel is destroyed.
  int shutdownConnection();

private:
  CTransportChannelInterleave();
  ~CTransportChannelInterleave() override;
  int setSock(CTransport* transport);
  int sendOne(CMediaFrame& frame, int channel);
  int sendDirect(CMediaFrame& frame, int channel);
  void onData(int channel, CMediaFrame& frame);
  int onSend(DuzUzorOvazovu::MediaFramePtr& frame, int count, bool last, const DuzUzorOvazovu::UsrInfo* info);

  CTransportChannelIntImpl* m_impl;
};

struct CTransportChannelIndImpl;

class CTransportChannelIndepent : public CTransportChannel {
public:
  enum WorkMode { workModeSendRecv = 0, workModeSendOnly = 1 };
  enum ChannelOption { optRecvBuffer = 1, optTTL = 4, optSSRC = 6 };
  enum { defaultMtu = 1460, defaultPacketSize = 1460, portFirst = 10000, portLast = 59999 };

  static CTransportChannelIndepent* create(int workMode);
  static void destroy(CTransportChannelIndepent* channel);

  // fd: the socket (UDP); remote host and port, when given, receive every datagram of the channel.
  int addDataChannel(int fd, int channel, const char* remoteHost, int remotePort, bool ownSock);
  int removeDataChannel(int channel);
  int setChannelOption(int channel, int option, int value);
  // "MTU", "PKTSIZE", "PKTHDR": an int value.
  int setOption(const char* name, const void* value);
  int sendSize() const;

  int setTransStrategyProcessor(CTransportStrategy* strategy) override;
  int setMediaAdapter(IMediaAdapter* adapter) override;
  int setMediaCallback(const MediaProc& proc) override;
  int sendMedia(CMediaFrame& frame, int channel) override;
  int stop() override;
  int setStrategy(int kind, const void* value) override;

  // A pair of consecutive free UDP ports for a client RTP/RTCP pair, between 10000 and 59999.
  static int getContinuousPair(int& rtpPort, int& rtcpPort);

private:
  explicit CTransportChannelIndepent(int workMode);
  ~CTransportChannelIndepent() override;
  int sendOne(CMediaFrame& frame, int channel);
  int sendBytes(CTransport* transport, int channel, const uint8_t* data, int length, int limit, bool last);
  void onData(int channel, CMediaFrame& frame);
  int onSend(DuzUzorOvazovu::MediaFramePtr& frame, int count, bool last, const DuzUzorOvazovu::UsrInfo* info);

  CTransportChannelIndImpl* m_impl;
};

} // namespace StreamSvr
} // namespace Orvex

#endif
