// RTCP of one track (RFC 3550, version 2, no padding): the SR or RR with an SDES carrying the host
// name as CNAME that a media session sends every five seconds, the SR or RR with a BYE at the end of
// the stream, and the splitting of received compound packets. At most one reception report block,
// only in RR; jitter and the last-SR fields are always 0. And the session timer: every session timer
// of the process runs on one shared one-second network timer.
#ifndef ORVEX_STREAMSVR_RTCPPARSER_H
#define ORVEX_STREAMSVR_RTCPPARSER_H

#include <cstdint>
#include <vector>

#include "Infra/Function.h"
#include "Infra/Mutex.h"
#include "NetFramework/NTimer.h"

namespace Orvex {
namespace StreamSvr {

class CRtcpParser {
public:
  enum PacketType { rtcpSR = 200, rtcpRR = 201, rtcpSDES = 202, rtcpBYE = 203 };
  enum { sdesCname = 1, srSize = 28, rrSize = 32 };

  struct SenderInfo {
    uint32_t packetCount;
    uint32_t octetCount;
    uint32_t rtpTimestamp;
  };
  struct ReceiverInfo {
    uint32_t ssrc; // the reported source
    int lostSinceLastReport; // only its low 8 bits are sent
    int cumulativeLost; // 24 bits sent
    uint32_t highestSequence;
  };
  // A packet found by parseData.
  struct ReceivedPacket {
    uint8_t header[4];
    int length; // bytes, header included
    int bodyOffset; // into the parsed buffer
  };
  // Seconds since 1970 and nanoseconds of the wall clock behind the NTP time stamps.
  typedef void (*WallClock)(int64_t& seconds, int64_t& nanoseconds);

  explicit CRtcpParser(uint32_t ssrc);
  ~CRtcpParser();
  CRtcpParser(const CRtcpParser&) = delete;
  CRtcpParser& operator=(const CRtcpParser&) = delete;

  // Receiver and sender information back to 0 and the SDES back to the current host name.
  void reset();
  void setSenderInfo(const SenderInfo* info);
  void setReceiverInfo(const ReceiverInfo* info);
  // 0, or -1 for a null text or a length whose low 8 bits are 0.
  int addSdesItem(uint8_t type, int length, const char* text);

  // Compounds written into buffer; length is the room on entry and the total on success. Null
  // when the room is too small.
  uint8_t* buildSrSdes(uint8_t* buffer, int& length);
  uint8_t* buildRrSdes(uint8_t* buffer, int& length);
  // SR (packets sent) or RR, then a BYE with the reason.
  uint8_t* buildBye(uint8_t* buffer, int& length, const char* reason, int reasonLength);

  // Splits a compound: the number of good packets before the first bad one; bye tells whether a BYE
  // was among them (parsing stops at it). check: the first packet must be an SR or RR.
  int parseData(const uint8_t* buffer, int length, bool& bye, bool check);
  const std::vector<ReceivedPacket>& receivedPackets() const { return m_packets; }

  uint32_t ssrc() const { return m_ssrc; }

  // Single packets; the bytes written or -1 when the room is too small.
  int writeSr(uint8_t* buffer, int room) const;
  int writeRr(uint8_t* buffer, int room) const;
  int writeSdes(uint8_t* buffer, int room) const;
  int writeBye(uint8_t* buffer, int room, const char* reason, int reasonLength) const;

  // The 64-bit NTP time of now: seconds since 1900 in the upper word, the fraction in the lower.
  static uint64_t ntpTime();
  // Tests freeze the clock; null restores the real-time clock.
  static void setWallClock(WallClock clock);

private:
  struct SdesItem {
    uint8_t type;
    std::vector<uint8_t> text;
  };
  void addHostName();

  const uint32_t m_ssrc;
  ReceiverInfo m_receiver;
  SenderInfo m_sender;
  bool m_haveSdes;
  uint32_t m_sdesSsrc;
  std::vector<SdesItem> m_items;
  std::vector<ReceivedPacket> m_packets;
};

class CSessionTimer : public NetFramework::CNTimerEvent {
public:
  typedef Infra::TFunction0<void> Proc;
  enum { tickPeriodUs = 1000000 };

  // A new idle timer attached to the shared one-second tick (made on first use).
  static CSessionTimer* create();
  // The shared tick, null before the first create; tests drive it by hand.
  static NetFramework::CNTimer* sharedTick();

  // The procedure runs every period ticks, first one period after the start. 0.
  int start(int periodSeconds, Proc proc);
  // Waits for a report in progress. 0.
  int stop();
  // Releases the timer; its close notice deletes it. The owner must not use it afterwards.
  void close() { Close(); }

  int OnTimer() override;
  int handle_close(NetFramework::CNetHandler* self) override;

private:
  CSessionTimer() = default;
  ~CSessionTimer() override = default;

  Infra::CMutex m_procLock;
  int m_tickCount = 0;
  int m_period = 1;
  Proc m_proc;
};

} // namespace StreamSvr
} // namespace Orvex

#endif
