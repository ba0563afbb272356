// The data sink: the receiving end of a media session. Received packets are converted once per
// packet type a consumer asked for and handed to that consumer; with RTCP wanted, lost RTP packets
// are counted per media index for the receiver reports.
#ifndef ORVEX_STREAMSVR_DATASINK_H
#define ORVEX_STREAMSVR_DATASINK_H

#include <cstdint>
#include <list>
#include <map>
#include <utility>

#include "Infra/Mutex.h"
#include "StreamSvr/DataSource.h"

namespace Orvex {
namespace StreamSvr {

class CDataSink {
public:
  typedef DataSourceProc DataProc;
  enum { mediaCount = 8 };

  struct InitInfo {
    int srcPacketType = packetRtp;
    StreamEventData streamDesc; // the received stream's SDP
    TransformatCreateProc createProc; // may be empty
    bool rtcpStatistics = false;
  };
  struct RecvInfo {
    uint32_t ssrc = 0; // of the last RTP packet counted: the source the receiver reports name
    int lostSinceLastReport = 0;
    int cumulativeLost = 0;
    uint16_t lastSequence = 0; // 0: none seen yet
  };

  static CDataSink* create();
  int init(const InitInfo& info);
  int attach(int dstPacketType, const DataProc& proc);
  int detach(int dstPacketType);
  int putPacket(int mediaIndex, CMediaFrame& frame);
  // Hands out the index's record and starts a new report interval.
  int getRecvInfo(int mediaIndex, RecvInfo& info);
  void destroy();

  CDataSink(const CDataSink&) = delete;
  CDataSink& operator=(const CDataSink&) = delete;

private:
  CDataSink();
  ~CDataSink();
  struct Consumer {
    ITransformat* transformat; // null: pass-through
    DataProc proc;
  };
  // false on failure; transformat stays null for equal types.
  bool getTransformat(int dstType, ITransformat*& transformat);
  void countLoss(int mediaIndex, const CMediaFrame& frame);
  void countSequence(RecvInfo& r, uint16_t sequence);

  int m_src_packet_type;
  StreamEventData m_stream_desc;
  Infra::CMutex m_lock;
  TransformatCreateProc m_create_proc;
  bool m_rtcp;
  bool m_inited;
  std::list<std::pair<int, DataProc>> m_pending;
  std::map<int, Consumer> m_consumers;
  RecvInfo m_recv[mediaCount];
};

} // namespace StreamSvr
} // namespace Orvex

#endif
