/*
 * Takes media packets of one source type and hands them to consumers, at most one per destination
 * packet type, converting wherever the two types differ. A consumer may attach before init, when
 * it waits in m_pending, or after it, when its transformat is built at once; packets are refused
 * until init has succeeded. putPacket runs a packet through the consumers and then, if init asked
 * for it, through the loss counters that getRecvInfo reads. m_lock guards consumers, queue and
 * counters, and the consumer callbacks run while it is held.
 */
#include "StreamSvr/DataSink.h"

#include "StreamSvr/ModuleLog.h"

namespace Orvex {
namespace StreamSvr {

namespace {

// Conversions that getTransformat builds through createInnerTransformat; any other pair of
// differing types needs the create proc given to init. The list is directional: packetQzInterleave
// to packetRtp is in it, the reverse is not.
bool innerPair(int src, int dst) {
  return (src == packetRtp && dst == packetQz) || (src == packetQz && dst == packetRtp) ||
         (src == packetQzInterleave && dst == packetRtp) || (src == packetQzInRtp && dst == packetQz);
}

// Network byte order, e.g. bytes 0x12 0x34 give 0x1234. Neither reader checks a length, so the
// caller must have made sure that the bytes exist.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) { return (static_cast<uint32_t>(be16(p)) << 16) | be16(p + 2); }

} // namespace

CDataSink::CDataSink() : m_src_packet_type(-1), m_rtcp(false), m_inited(false) {
  STREAMSVR_LOG(CModuleLog::levelInfo, "create data sink,m_src_packet_type=%d \n", m_src_packet_type);
}

CDataSink::~CDataSink() { STREAMSVR_LOG(CModuleLog::levelInfo, "destroy data sink \n"); }

CDataSink* CDataSink::create() { return new CDataSink; }

// The inner block releases m_lock before the object is deleted, because the lock is a member and
// its guard would otherwise unlock freed memory. The sink must have come from create(), and nobody
// may use it after this call.
void CDataSink::destroy() {
  {
    Infra::CMutexGuard g(m_lock);
    STREAMSVR_LOG(CModuleLog::levelInfo, "data sink proc map size: %d\n", static_cast<int>(m_consumers.size()));
    for (auto& entry : m_consumers) {
      if (entry.second.transformat) entry.second.transformat->destroy();
    }
    m_consumers.clear();
    STREAMSVR_LOG(CModuleLog::levelInfo, "data sink proc num: %d\n", static_cast<int>(m_consumers.size()));
  }
  delete this;
}

// Success with a null transformat means that source and destination types are equal; putPacket
// then passes the frame on as it is. A false result also leaves the pointer null, so the return
// value has to be tested, not the pointer.
bool CDataSink::getTransformat(int dstType, ITransformat*& transformat) {
  transformat = nullptr;
  const int srcType = m_src_packet_type;
  STREAMSVR_LOG(CModuleLog::levelInfo, "get transformat, srcpktType=%d, dstpktType=%d \n", srcType, dstType);
  if (srcType == dstType) return true;
  STREAMSVR_LOG(CModuleLog::levelInfo, "transformat create proc=%d\n", m_create_proc.empty() ? 1 : 0);
  if (innerPair(srcType, dstType)) {
    STREAMSVR_LOG(CModuleLog::levelInfo, "createTransformat %d:%d \n", srcType, dstType);
    transformat = createInnerTransformat(srcType, dstType);
    // Only the built-in transformats receive the stream description here, and one that refuses it
    // is destroyed on the spot so that no half-configured object reaches a consumer.
    if (!transformat || transformat->setParameter(&m_stream_desc) < 0) {
      STREAMSVR_LOG(CModuleLog::levelError, "data sink transformat  set param failed!\n");
      if (transformat) transformat->destroy();
      transformat = nullptr;
      return false;
    }
  } else if (!m_create_proc.empty()) {
    STREAMSVR_LOG(CModuleLog::levelInfo, "get transformat, srcpktType=%d, dstpktType=%d\n", srcType, dstType);
    transformat = m_create_proc(srcType, dstType);
  }
  if (!transformat) {
    STREAMSVR_LOG(CModuleLog::levelError, "data sink get transformat failed!m_src_packet_type=%d, dstPkttype=%d\n",
                  srcType, dstType);
    return false;
  }
  return true;
}

// A second call after success answers 0 and ignores its argument, so source type and create proc
// are fixed by the first one. They must be stored before the queue is worked through, since
// getTransformat reads them.
int CDataSink::init(const InitInfo& info) {
  Infra::CMutexGuard g(m_lock);
  if (m_inited) {
    STREAMSVR_LOG(CModuleLog::levelInfo, "data sink has been initializated already. \n");
    return 0;
  }
  m_src_packet_type = info.srcPacketType;
  m_stream_desc = info.streamDesc;
  m_create_proc = info.createProc;
  m_rtcp = info.rtcpStatistics;
  STREAMSVR_LOG(CModuleLog::levelInfo, "datasink init, src_type=%d, transformatCreateProc=%d\n", m_src_packet_type,
                m_create_proc.empty() ? 1 : 0);
  while (!m_pending.empty()) {
    // A copy, not a reference: the callback in it is still needed after pop_front has removed the
    // entry.
    const std::pair<int, DataProc> p = m_pending.front();
    STREAMSVR_LOG(CModuleLog::levelInfo, "attach with src_packet_type %d and dst_packet_type %d \n",
                  m_src_packet_type, p.first);
    ITransformat* transformat = nullptr;
    if (!getTransformat(p.first, transformat)) {
      STREAMSVR_LOG(CModuleLog::levelError, "get_transformat %d to %d for m_stream_sink failed. \n",
                    m_src_packet_type, p.first);
      return -1;
    }
    m_pending.pop_front();
    m_consumers[p.first] = Consumer{transformat, p.second};
  }
  m_inited = true;
  return 0;
}

int CDataSink::attach(int dstPacketType, const DataProc& proc) {
  Infra::CMutexGuard g(m_lock);
  if (m_inited) {
    if (m_consumers.count(dstPacketType)) {
      STREAMSVR_LOG(CModuleLog::levelError, "data sink has attached to this packettype:%d\n", dstPacketType);
      return -1;
    }
    STREAMSVR_LOG(CModuleLog::levelInfo, "attach with src_packet_type %d and dst_packet_type %d \n",
                  m_src_packet_type, dstPacketType);
    ITransformat* transformat = nullptr;
    if (!getTransformat(dstPacketType, transformat)) {
      STREAMSVR_LOG(CModuleLog::levelError, "get_transformat %d to %d for m_stream_sink failed. \n",
                    m_src_packet_type, dstPacketType);
      return -1;
    }
    m_consumers[dstPacketType] = Consumer{transformat, proc};
    return 0;
  }
  // Before init the queue takes the place of the consumer map in the check for duplicates, which
  // keeps the limit of one consumer per destination type.
  for (const auto& p : m_pending) {
    if (p.first == dstPacketType) {
      STREAMSVR_LOG(CModuleLog::levelError, "data sink has attached to this packettype:%d\n", dstPacketType);
      return -1;
    }
  }
  m_pending.emplace_back(dstPacketType, proc);
  STREAMSVR_LOG(CModuleLog::levelInfo, "data sink not initialized, store dst_packet_type %d \n", dstPacketType);
  return 0;
}

int CDataSink::detach(int dstPacketType) {
  Infra::CMutexGuard g(m_lock);
  STREAMSVR_LOG(CModuleLog::levelInfo, "detach packet_type %d \n", dstPacketType);
  auto it = m_consumers.find(dstPacketType);
  if (it == m_consumers.end()) {
    STREAMSVR_LOG(CModuleLog::levelInfo, "data sink has no this type %d transformat object!\n", dstPacketType);
    return -1;
  }
  if (it->second.transformat) it->second.transformat->destroy();
  m_consumers.erase(it);
  return 0;
}

// Holding m_lock for the whole delivery keeps a detach on another thread from destroying a
// transformat in use; once that detach returns, the removed consumer is no longer called.
int CDataSink::putPacket(int mediaIndex, CMediaFrame& frame) {
  Infra::CMutexGuard g(m_lock);
  if (!m_inited) {
    STREAMSVR_LOG(CModuleLog::levelError, "data sink has not been initilized!\n");
    return -1;
  }
  CMediaFrame out;
  for (auto& entry : m_consumers) {
    Consumer& c = entry.second;
    if (!c.transformat) {
      c.proc(mediaIndex, frame);
      continue;
    }
    // A result of 1 from putFrame means packets are ready. One input may yield several or none, so
    // getPacket is drained until it stops answering 0.
    if (c.transformat->putFrame(mediaIndex, frame) != 1) continue;
    while (c.transformat->getPacket(mediaIndex, out) == 0) c.proc(mediaIndex, out);
  }
  // Counts on the source frame outside the consumer loop, so a packet is counted once however many
  // consumers there are.
  if (m_rtcp) countLoss(mediaIndex, frame);
  return 0;
}

// Adds the gap between two sequence numbers to both loss counters. The difference is taken modulo
// 65536 and read as signed, so wrapping needs no special case: from 65534 to 1 is 3, meaning 2
// lost (65535 and 0). A difference of 1 or less adds nothing. A lastSequence of 0 stands for no
// packet seen yet.
void CDataSink::countSequence(RecvInfo& r, uint16_t sequence) {
  if (r.lastSequence != 0) {
    const int16_t diff = static_cast<int16_t>(static_cast<uint16_t>(sequence - r.lastSequence));
    if (diff > 1) {
      r.lostSinceLastReport += diff - 1;
      r.cumulativeLost += diff - 1;
    }
  }
  r.lastSequence = sequence;
}

void CDataSink::countLoss(int mediaIndex, const CMediaFrame& frame) {
  if (mediaIndex < 0 || mediaIndex >= mediaCount || !frame.valid()) return;
  RecvInfo& r = m_recv[mediaIndex];
  const uint8_t* p = frame.getBuffer();
  const size_t size = frame.size();
  // A leading '$' marks interleaved data: 4 bytes of '$', channel and 16-bit length before each
  // RTP packet, possibly several packets in a row. Plain RTP version 2 starts with 0x80 to 0xBF,
  // so the two cannot be confused.
  if (size > 0 && p[0] == '$') {
    size_t pos = 0;
    // More than 16 bytes must remain, the 4-byte prefix plus the 12-byte RTP header, so the reads
    // at offsets 6 and 12 stay inside the frame. With a length field of 100 the next packet starts
    // 104 bytes on.
    while (size - pos > 16) {
      r.ssrc = be32(p + pos + 12);
      countSequence(r, be16(p + pos + 6));
      pos += static_cast<size_t>(be16(p + pos + 2)) + 4;
      // Needed because size - pos is unsigned: with pos beyond the end it would wrap to a huge
      // value and the loop would read past the frame.
      if (pos >= size) break;
    }
    return;
  }
  // Too short to be an RTP packet: nothing to count.
  if (size >= 12) {
    r.ssrc = be32(p + 8);
    countSequence(r, be16(p + 2));
  }
}

int CDataSink::getRecvInfo(int mediaIndex, RecvInfo& info) {
  Infra::CMutexGuard g(m_lock);
  if (!m_rtcp || mediaIndex < 0 || mediaIndex >= mediaCount) {
    STREAMSVR_LOG(CModuleLog::levelError, "invalid use of data sink's get track info!\n");
    return -1;
  }
  info = m_recv[mediaIndex];
  // Only the interval count restarts; the cumulative one goes on. Losses of 2 and then 3 are
  // reported as 2 of 2, then as 3 of 5. Each call therefore ends an interval, and a second reader
  // would take losses away from the first.
  m_recv[mediaIndex].lostSinceLastReport = 0;
  return 0;
}

} // namespace StreamSvr
} // namespace Orvex
