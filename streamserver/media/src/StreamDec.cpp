/*
 * Turns RTP packets or MPEG transport stream packets into whole media frames and hands them out
 * raw, packet by packet, or wrapped as QZ frames. InputFrame of a decoder passes packets to
 * CRtp2Frame or CTs2Frame, whose PutPacket returns 0 for more needed, 1 for a frame ended by this
 * packet and 2 for a frame ended before it. After 2 the same packet must be put again once the
 * frame is taken. RTP nodes only point into the input, so m_stored holds the input frames until
 * OutputFrame has run.
 */
#include "StreamSvr/StreamDec.h"

#include "StreamSvr/ModuleLog.h"
#include "StreamSvr/SdpHelper.h"
#include "StreamSvr/SdpParser.h"
#include "StreamPackage/Package.h"
#include "StreamParser/Utils.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/time.h>
#include <vector>

namespace Orvex {
namespace StreamSvr {

using StreamParser::readBE16;
using StreamParser::readBE32;
using StreamParser::readLE16;
using StreamParser::readLE32;

namespace {

// Seconds from 1900, where NTP time starts, to 1970, where Unix time starts: 70 years with 17 leap
// days make 25567 days of 86400 seconds.
const uint64_t kNtpToUnix = 2208988800ull;

double wallClockNow() {
  timeval tv;
  ::gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

// QZ encode-type byte of a TS demux type.
uint8_t qzEncodeOfDemux(int demuxType) {
  switch (demuxType) {
  case demuxMpeg4: return 1;
  case demuxH264: return 2;
  case demuxMpeg2Video: return 9;
  default:
    // An unknown type is logged but not refused: its low byte goes into the QZ header unchanged.
    STREAMSVR_LOG(CModuleLog::levelError, "%s:%d unsported encode_type:%d\n", __FILE__, __LINE__, demuxType);
    return static_cast<uint8_t>(demuxType);
  }
}

uint8_t clampByte(float v) {
  // The negated comparison sends NaN to 0 as well, since casting NaN or a value too large for
  // uint8_t would be undefined. Fractions are cut, so 29.97 gives 29.
  if (!(v > 0)) return 0;
  return v >= 255 ? 255 : static_cast<uint8_t>(v);
}

} // namespace

// ---- TS to frame ----

CTs2Frame::CTs2Frame()
    : m_stamp(0), m_demuxType(0), m_frameType(0), m_width(0), m_height(0), m_progressive(1) {
  // Zeroing leaves the collector with a null buffer, which PutPacket takes as the sign to allocate
  // and which the destructor can pass to free.
  std::memset(&m_demux, 0, sizeof m_demux);
  std::memset(&m_collector, 0, sizeof m_collector);
}

CTs2Frame::~CTs2Frame() { std::free(m_collector.buffer); }

// Empties the collection but keeps the buffer, m_demux and the last picture type and size, so what
// the demuxer learnt from earlier packets carries over to the next frame.
void CTs2Frame::Reset() {
  m_collector.size = 0;
  m_collector.packets = 0;
  m_collector.skip = 0;
}

int CTs2Frame::collect(const uint8_t* packet) {
  const int r = payloadTable().pesCollect(&m_collector, packet, tsPacketSize);
  if (r < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "%s:%d _ts_stream.dec ret:%d \n", __FILE__, __LINE__, r);
    return -1;
  }
  return 0;
}

// Reads the picture type and size out of the collected bytes once a frame is complete. An
// unhandled stream type fails here, not while its packets are being collected.
int CTs2Frame::probe() {
  const uint8_t* d = m_collector.buffer;
  const int n = m_collector.size;
  switch (m_demuxType) {
  case demuxMpeg4:
    m_frameType = mpeg4FrameType(d, n);
    if (m_frameType == 'I') {
      int w = 0, h = 0;
      if (payloadTable().mpeg4Size(d, n, &w, &h) == 0) {
        m_width = w;
        m_height = h;
      }
    }
    return 0;
  case demuxH264:
    m_frameType = h264FrameType(d, n);
    if (m_frameType == 'I') {
      int w = 0, h = 0, progressive = 1;
      if (payloadTable().h264Size(d, n, &w, &h, &progressive) >= 0) {
        m_width = w;
        m_height = h;
        m_progressive = progressive;
      }
    }
    return 0;
  case demuxMpeg2Video: {
    int w = 0, h = 0;
    m_frameType = mpeg2Probe(d, n, &w, &h);
    if (w > 0 && h > 0) {
      m_width = w;
      m_height = h;
    }
    return 0;
  }
  default:
    STREAMSVR_LOG(CModuleLog::levelError, "%s:%d, unsupported encode type, %d.\n", __FILE__, __LINE__, m_demuxType);
    return -1;
  }
}

// Result 1 comes only when the caller sets last. Result 2 leaves the packet out of the collection
// although the demuxer has already seen it, so the caller must Reset and put it again.
int CTs2Frame::PutPacket(const uint8_t* packet, int length, bool last) {
  // The buffer is allocated on the first packet and then reused for every frame. After a failed
  // allocation it stays null, so the next call tries again.
  if (!m_collector.buffer) {
    m_collector.buffer = static_cast<uint8_t*>(std::malloc(collectorSize));
    if (!m_collector.buffer) {
      STREAMSVR_LOG(CModuleLog::levelError, "%s:%d new failed \n", __FILE__, __LINE__);
      return -1;
    }
    m_collector.capacity = collectorSize;
    Reset();
  }
  if (!packet || length != tsPacketSize) return -1;
  const int r = payloadTable().tsDemux(&m_demux, packet);
  if (r == -1) {
    STREAMSVR_LOG(CModuleLog::levelWarn, "%s:%d _ts_stream.demux ret:%d \n", __FILE__, __LINE__, r);
    return -1;
  }
  // Collects the first stream of the first program only. A demux result other than 0 and -1 counts
  // as a packet that carries nothing for this stream.
  const bool ours = r == 0 && m_demux.payload && m_demux.currentProgram == 0 && m_demux.currentStream == 0;
  if (!ours) {
    // The caller's last packet still ends what was collected, whatever stream it belongs to.
    if (last && m_collector.size > 0) return probe() < 0 ? -1 : 1;
    return 0;
  }
  m_demuxType = m_demux.programs[0].streams[0].type;
  // Only H.264 marks its access units; for the other video kinds every PES holds one picture.
  const bool unitStart = (packet[1] & 0x40) != 0;
  const bool complete = m_demux.frameComplete || (m_demuxType != demuxH264 && unitStart);
  if (last) {
    m_stamp = static_cast<uint64_t>(m_demux.lastPcrMs);
    if (collect(packet) < 0 || probe() < 0) return -1;
    return 1;
  }
  // Returns before m_stamp is touched, so the finished picture keeps the clock value of its own
  // last packet and not that of the packet which starts the next one.
  if (complete && m_collector.size > 0) return probe() < 0 ? -1 : 2;
  m_stamp = static_cast<uint64_t>(m_demux.lastPcrMs);
  return collect(packet) < 0 ? -1 : 0;
}

// ---- RTP to frame ----

CRtp2Frame::CRtp2Frame(IRtpNotify* notify)
    : m_notify(notify), m_encodeType(0), m_payloadType(0), m_clockRate(8000), m_channels(1), m_last(nullptr),
      m_nodeCount(0), m_frameStamp(0), m_ntpTime(0), m_timestamp(0), m_ssrc(0), m_sequence(0), m_packets(0),
      m_dropDamaged(false), m_damaged(false), m_otherSeen(false), m_otherDecided(false), m_otherShares(false),
      m_otherSequence(0), m_lostSinceQuery(0), m_lostTotal(0), m_subType(0xFF), m_replay(false), m_ts(nullptr) {
  std::memset(&m_first, 0, sizeof m_first);
  std::memset(&m_codec, 0, sizeof m_codec);
  m_codec.progressive = 1;
}

// m_first is a member and heads the chain; the nodes behind it were added by grow in nextNode.
CRtp2Frame::~CRtp2Frame() {
  payloadTable().freeList(&m_first);
  delete m_ts;
}

void CRtp2Frame::SetParam(int encodeType, int payloadType, int clockRate, int channels) {
  m_encodeType = encodeType;
  m_payloadType = payloadType;
  m_clockRate = clockRate;
  m_channels = channels;
  // Created once and kept when the encode type changes later; makeFrame fails for transport
  // streams without it.
  if (encodeType == encodeMp2t && !m_ts) m_ts = new CTs2Frame;
}

void CRtp2Frame::SetConfig(const uint8_t* config, int length) {
  // A missing, empty or too long configuration leaves the earlier one in place. The length must
  // stay below codecConfigSize, not just reach it.
  if (!config || length <= 0 || length >= codecConfigSize) return;
  std::memcpy(m_codec.config, config, static_cast<size_t>(length));
  m_codec.configLength = length;
}

// Either pointer may be null. Clearing affects the count since the last query; the total keeps
// running.
void CRtp2Frame::lostPackets(int* sinceQuery, int* total, bool clear) {
  if (sinceQuery) *sinceQuery = m_lostSinceQuery;
  if (total) *total = m_lostTotal;
  if (clear) m_lostSinceQuery = 0;
}

// Returns the next free node of a chain that is reused from frame to frame. A null m_last means no
// node is in use, so m_first is next; the chain grows only when its end is reached. If growing
// fails, m_last and m_nodeCount stay as they were.
PayloadNode* CRtp2Frame::nextNode() {
  PayloadNode* n = m_last ? m_last->next : &m_first;
  if (!n) {
    if (payloadTable().grow(m_last) != 0) return nullptr;
    n = m_last->next;
  }
  payloadTable().resetNode(n);
  n->received = nullptr;
  n->receivedLength = 0;
  m_last = n;
  ++m_nodeCount;
  return n;
}

// Resets the nodes in use but keeps them allocated for the next frame. The received pointers are
// cleared because the input they point into may be released after this.
void CRtp2Frame::dropNodes() {
  int i = 0;
  for (PayloadNode* n = &m_first; n && i < m_nodeCount; n = n->next, ++i) {
    payloadTable().resetNode(n);
    n->received = nullptr;
    n->receivedLength = 0;
  }
  m_last = nullptr;
  m_nodeCount = 0;
  if (m_ts) m_ts->Reset();
}

void CRtp2Frame::Reset() { dropNodes(); }

// Runs the depayloader of the encode type over the nodes in use, without releasing them. It can
// therefore run again on the same nodes plus later ones, as happens when parameter sets are joined
// to the next picture.
int CRtp2Frame::makeFrame() {
  const PayloadTable& t = payloadTable();
  int r = -1;
  switch (m_encodeType) {
  case encodeH264: r = t.depayH264(&m_first, m_nodeCount, &m_codec, 0); break;
  case encodeH264Svc: r = t.depayH264(&m_first, m_nodeCount, &m_codec, 1); break;
  case encodeMpeg4: r = t.depayMpeg4(&m_first, m_nodeCount, &m_codec); break;
  case encodeJpeg: r = t.depayJpeg(&m_first, m_nodeCount, &m_codec); break;
  case encodeAssistFrame: r = t.depayAuxiliary(&m_first, m_nodeCount, &m_subType); break;
  case encodeApplication:
    r = t.depayRaw(&m_first, m_nodeCount);
    m_subType = 13;
    break;
  case encodeAudio:
  case encodeQzFrame: r = t.depayRaw(&m_first, m_nodeCount); break;
  case encodeMpa: r = t.depayMpegAudio(&m_first, m_nodeCount); break;
  case encodeAac: r = t.depayAac(&m_first, m_nodeCount, m_clockRate, m_channels); break;
  case encodeMp2t: {
    if (!m_ts) return -1;
    // The nodes hold the whole frame, so a frame made again starts from an empty collection.
    m_ts->Reset();
    r = 0;
    int i = 0;
    for (const PayloadNode* n = &m_first; n && i < m_nodeCount && r == 0; n = n->next, ++i) {
      // Whole transport packets only; a shorter rest is ignored. A 1316-byte payload gives 7
      // packets of 188 bytes.
      const int packets = n->receivedLength / tsPacketSize;
      for (int k = 0; k < packets && r == 0; ++k) {
        // Only the final packet of the final node ends the frame, which makes CTs2Frame return 1.
        // Any nonzero result before that stops both loops.
        const bool last = i == m_nodeCount - 1 && k == packets - 1;
        r = m_ts->PutPacket(n->received + k * tsPacketSize, tsPacketSize, last);
      }
    }
    break;
  }
  default:
    STREAMSVR_LOG(CModuleLog::levelError, "CRtp2Frame enc_type[%d] not right!\n", m_encodeType);
    return -1;
  }
  if (r < 0)
    STREAMSVR_LOG(CModuleLog::levelError, "CRtp2Frame::PutPacket make_frame[enc_type=%d] fail, ret = %d.\n",
                  m_encodeType, r);
  return r;
}

// Takes one RTP packet: checks source and sequence, closes the old frame if the time stamp has
// moved on, then stores the payload and updates the stream state. The caller must keep data alive
// until the nodes are dropped, because they point into it.
int CRtp2Frame::PutPacket(const uint8_t* data, int length) {
  // Skips the 4-byte prefix of RTP interleaved in RTSP. An RTP version 2 packet starts with a byte
  // from 0x80 to 0xBF, so it cannot be mistaken for '$'.
  if (data && length >= 4 && data[0] == '$') {
    data += 4;
    length -= 4;
  }
  if (!data || length <= 12) {
    STREAMSVR_LOG(CModuleLog::levelError, "CRtp2Frame::PutPacket input invalid. buf[%p] len[%d]\n",
                  static_cast<const void*>(data), length);
    return -1;
  }
  const uint32_t ssrc = readBE32(data + 8);
  const uint16_t seq = readBE16(data + 2);
  const uint32_t ts = readBE32(data + 4);
  const int pt = data[1] & 0x7F;
  const bool marker = (data[1] & 0x80) != 0;
  const bool first = m_packets == 0;
  // Set when the previous call returned 2, which means this is the same packet again. The flag is
  // used up here and holds for one call.
  const bool replay = m_replay;
  m_replay = false;

  if (pt != m_payloadType) {
    // A packet of another payload type is not decoded. Until it is known whether both types share
    // one sequence space, its number is just noted; if they do share, it advances m_sequence so
    // that the next packet of our type shows no false gap.
    if (!m_otherDecided) {
      m_otherSeen = true;
      m_otherSequence = seq;
    } else if (m_otherShares) {
      if (seq != static_cast<uint16_t>(m_sequence + 1)) m_damaged = true;
      m_sequence = seq;
    }
    return 0;
  }
  // Decided once, by the first own packet that follows a foreign one. With own 10, foreign 11, own
  // 12, the 12 follows 11, so the space is shared and m_sequence becomes 11.
  if (m_otherSeen && !m_otherDecided) {
    m_otherDecided = true;
    m_otherShares = seq == static_cast<uint16_t>(m_otherSequence + 1);
    // The other type's packet was the last of the shared space, not a gap.
    if (m_otherShares && !first) m_sequence = m_otherSequence;
  }

  // Where the payload lies: behind the CSRC list and the header extension, before the padding.
  int header = 12 + 4 * (data[0] & 0x0F);
  const uint8_t* extension = nullptr;
  int extensionLength = 0;
  if ((data[0] & 0x10) && header + 4 <= length) {
    // The extension has a 4-byte head whose second half counts 32-bit words, so 2 words make 12
    // bytes in all.
    const int words = readBE16(data + header + 2);
    if (header + 4 + 4 * words <= length) {
      extension = data + header;
      extensionLength = 4 + 4 * words;
    }
    // Advances even if the claimed extension overruns the packet. The payload length then turns
    // negative, is raised to 0 below, and no node is made.
    header += 4 + 4 * words;
  }
  int payloadLength = length - header;
  // With the padding bit set, the last byte tells how many bytes at the end are padding, itself
  // included.
  if (payloadLength > 0 && (data[0] & 0x20)) payloadLength -= data[length - 1];
  if (payloadLength < 0) payloadLength = 0;

  // Damage belongs to one time stamp. It is cleared before the gap check, which may set it again
  // for the new frame.
  if (!first && ts != m_timestamp) m_damaged = false;
  if (!first) {
    // A new source numbers its packets from its own start, so the gap check is skipped. After
    // result 2 m_ssrc still holds the old source when the packet returns, and replay keeps the
    // change from being reported twice.
    if (ssrc != m_ssrc) {
      if (!replay) {
        STREAMSVR_LOG(CModuleLog::levelInfo, ">>> RTP SSRC CHANGES from [%08x] to [%08x]\n", m_ssrc, ssrc);
        if (m_notify) m_notify->onSsrcChanged(m_ssrc, ssrc);
      }
    } else if (seq != static_cast<uint16_t>(m_sequence + 1)) {
      // A repeat of the previous packet is dropped before it can add a second node.
      if (seq == m_sequence) return 0;
      bool counted = true;
      if (ts != m_timestamp) {
        // With a gap and a new time stamp, the collected frame may lack its end, so it is
        // discarded instead of being handed out.
        if (m_nodeCount > 0) {
          if (m_notify) m_notify->onPacketLost(m_sequence, seq);
          dropNodes();
        }
        if (m_encodeType == encodeH264 || m_encodeType == encodeH264Svc) {
          // If the low four bits of the first payload byte are 1, 5 or 7, the new frame is taken
          // to start intact and the gap is not counted. 0x65 gives 5 and is not counted; 0x7C
          // gives 12 and is.
          const int nal = payloadLength > 0 ? (data[header] & 0x0F) : 0;
          counted = nal != 1 && nal != 5 && nal != 7;
        }
      }
      if (counted) {
        if (m_notify) m_notify->onPacketLost(m_sequence, seq);
        m_damaged = true;
        // The 16-bit cast handles the wrap: from 65534 to 1 it gives 2, for the missing 65535 and
        // 0.
        const int lost = static_cast<uint16_t>(seq - m_sequence - 1);
        m_lostSinceQuery += lost;
        m_lostTotal += lost;
      }
    }
  }

  // A new time stamp ends the frame even if no marker bit was seen.
  if (m_nodeCount > 0 && ts != m_timestamp) {
    const int r = makeFrame();
    if (r < 0) {
      STREAMSVR_LOG(CModuleLog::levelError, "make frame failed, ret = %d\n", r);
      return -1;
    }
    // Parameter sets (or a lone SEI) sent with their own time stamp belong to the next picture.
    const bool join = r == depayParameterSetsOnly || (r == depaySeiOnly && m_nodeCount == 1);
    if (!join) {
      // The stream state has not yet been advanced to this packet. Once the caller has taken the
      // frame and called Reset, putting the packet again finds no nodes and gets past this branch.
      m_replay = true;
      return 2;
    }
  }

  if (payloadLength > 0) {
    PayloadNode* n = nextNode();
    if (!n) return -1;
    // The payload is borrowed, not copied.
    n->received = data + header;
    n->receivedLength = payloadLength;
    if (m_encodeType == encodeJpeg && extension && extensionLength <= payloadPrefixSize) {
      std::memcpy(n->prefix, extension, static_cast<size_t>(extensionLength));
      n->prefixLength = extensionLength;
    }
  }
  // The last time received this way stays in force until another such extension arrives;
  // wholeFrame turns it into the frame's date.
  if (extension && extensionLength >= 8 && readBE16(extension) == 0xABAC) m_ntpTime = readBE32(extension + 4);

  if (!first) {
    // The signed 32-bit difference survives the wrap of the RTP clock: from 0xFFFFFF00 to 0x100 it
    // is 512. A step of 3600 at 90 kHz adds 40 ms, and 160 at an 8000 Hz sample clock adds 20 ms.
    const int64_t delta = static_cast<int32_t>(ts - m_timestamp);
    // Audio whose RTP clock is its sample rate; the rest runs at 90 kHz.
    const bool sampleClock = m_encodeType == encodeAudio || m_encodeType == encodeAac || m_encodeType == encodeL16;
    if (sampleClock && m_clockRate > 0)
      m_frameStamp += static_cast<uint64_t>(delta * 1000 / m_clockRate);
    else
      m_frameStamp += static_cast<uint64_t>(delta / 90);
  }
  m_timestamp = ts;
  m_ssrc = ssrc;
  m_sequence = seq;
  ++m_packets;

  // Drops each packet of a damaged frame until the time stamp changes. This comes after the state
  // update, so the next packet is still checked against the right sequence number.
  if (m_damaged && m_dropDamaged) {
    dropNodes();
    return 0;
  }
  if (!marker || m_nodeCount == 0) return 0;
  const int r = makeFrame();
  if (r < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "make frame err for ret(%d)\n", r);
    return -1;
  }
  // Any other result, such as parameter sets alone, keeps the nodes and waits for more packets.
  return r == 1 ? 1 : 0;
}

int CRtp2Frame::FrameSize() const {
  if (m_encodeType == encodeMp2t) return m_ts ? m_ts->size() : 0;
  int64_t total = 0;
  int i = 0;
  for (const PayloadNode* n = &m_first; n && i < m_nodeCount; n = n->next, ++i) total += payloadTable().nodeSize(n);
  // A sum that does not fit an int is reported as -1, which wholeFrame treats as no frame.
  return total > 0x7FFFFFFF ? -1 : static_cast<int>(total);
}

int CRtp2Frame::CopyFrame(uint8_t* out, int capacity) const {
  if (!out) return -1;
  if (m_encodeType == encodeMp2t) {
    if (!m_ts || m_ts->size() > capacity) return -1;
    if (m_ts->size() > 0) std::memcpy(out, m_ts->data(), static_cast<size_t>(m_ts->size()));
    return m_ts->size();
  }
  int at = 0;
  int i = 0;
  for (const PayloadNode* n = &m_first; n && i < m_nodeCount; n = n->next, ++i) {
    const int w = payloadTable().copyNode(n, out + at, capacity - at, nullptr);
    if (w < 0) return -1;
    at += w;
  }
  return at;
}

// Copies up to count bytes from the start of the frame. Each node goes through a scratch buffer of
// its full size because out may be smaller than the node; an unreadable node ends the copy with
// what was gathered so far.
int CRtp2Frame::CopyHead(uint8_t* out, int count) const {
  if (!out || count <= 0) return 0;
  if (m_encodeType == encodeMp2t) {
    const int n = m_ts ? (m_ts->size() < count ? m_ts->size() : count) : 0;
    if (n > 0) std::memcpy(out, m_ts->data(), static_cast<size_t>(n));
    return n;
  }
  int at = 0;
  int i = 0;
  std::vector<uint8_t> node;
  for (const PayloadNode* n = &m_first; n && i < m_nodeCount && at < count; n = n->next, ++i) {
    const int size = payloadTable().nodeSize(n);
    if (size <= 0) continue;
    node.resize(static_cast<size_t>(size));
    const int w = payloadTable().copyNode(n, node.data(), static_cast<int>(node.size()), nullptr);
    if (w < 0) return at;
    const int take = w < count - at ? w : count - at;
    std::memcpy(out + at, node.data(), static_cast<size_t>(take));
    at += take;
  }
  return at;
}

// ---- QZ frame writer ----

uint8_t CQZFrameWriter::typeCode(char type) {
  switch (type) {
  case 'A': return 0xF0;
  case 'B': return 0xFE;
  case 'I': return 0xFD;
  case 'J': return 0xFB;
  case 'P': return 0xFC;
  case 'W': return 0xF1;
  default: return 0;
  }
}

char CQZFrameWriter::typeOfCode(uint8_t code, uint8_t subType) {
  switch (code) {
  case 0xF0: return 'A';
  case 0xFC: return 'P';
  case 0xFD: return 'I';
  case 0xFB: return 'J';
  case 0xFE: return 'B';
  // One code serves two types, told apart by the sub type. A 'W' frame written with sub type 0
  // therefore reads back as 'M'.
  case 0xF1: return subType == 0 ? 'M' : 'W';
  default: return 0;
  }
}

// Packs local time into 32 bits: 6 for the year since 2000, 4 month, 5 day, 5 hour, 6 minute, 6
// second. 2024-05-06 07:08:09 gives 0x614C7209. Years outside 2000 to 2063 do not fit and give 0.
uint32_t CQZFrameWriter::packDate(int64_t wallClock) {
  const time_t t = static_cast<time_t>(wallClock);
  struct tm tm;
  if (!::localtime_r(&t, &tm)) return 0;
  const int year = tm.tm_year + 1900 - 2000;
  if (year < 0 || year > 63) return 0;
  return (uint32_t(year) << 26) | (uint32_t(tm.tm_mon + 1) << 22) | (uint32_t(tm.tm_mday) << 17) |
         (uint32_t(tm.tm_hour) << 12) | (uint32_t(tm.tm_min) << 6) | uint32_t(tm.tm_sec);
}

int64_t CQZFrameWriter::unpackDate(uint32_t packed) {
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  // tm_year counts from 1900, so the stored year 24 becomes 124.
  tm.tm_year = static_cast<int>(packed >> 26) + 100;
  tm.tm_mon = static_cast<int>((packed >> 22) & 0xF) - 1;
  tm.tm_mday = static_cast<int>((packed >> 17) & 0x1F);
  tm.tm_hour = static_cast<int>((packed >> 12) & 0x1F);
  tm.tm_min = static_cast<int>((packed >> 6) & 0x3F);
  tm.tm_sec = static_cast<int>(packed & 0x3F);
  // Lets mktime work out whether daylight saving applies, since the packed form does not record
  // it.
  tm.tm_isdst = -1;
  const time_t t = ::mktime(&tm);
  return t == static_cast<time_t>(-1) ? 0 : static_cast<int64_t>(t);
}

// Lays out header, extension items, body and trailer in one buffer. The body callback writes
// straight into its final place, and its checksum is computed from there before the extension is
// copied in front of it.
CMediaFrame CQZFrameWriter::write(const QZFrameDesc& d, int bodySize, BodyWriter body, const void* source) {
  if (bodySize < 0 || !body) return CMediaFrame();
  uint8_t ext[maxExtension];
  int n = 0;
  if (d.type == 'I' || d.type == 'J') {
    const uint8_t item81[4] = {0x81, 0, d.encodeType, d.frameRate};
    std::memcpy(ext + n, item81, 4);
    n += 4;
    const uint8_t interlaced = d.interlaced ? 1 : 0;
    // The short item holds each dimension divided by 8 in one byte, which is why they must be
    // multiples of 8 below 2048: 1920x1080 becomes 240 and 135. 1366x768 fails, as 1366 leaves 6,
    // and takes the longer item with 16-bit fields.
    if (d.width >= 0 && d.height >= 0 && d.width < 2048 && d.height < 2048 && d.width % 8 == 0 && d.height % 8 == 0) {
      const uint8_t item80[4] = {0x80, interlaced, static_cast<uint8_t>(d.width / 8), static_cast<uint8_t>(d.height / 8)};
      std::memcpy(ext + n, item80, 4);
      n += 4;
    } else {
      uint8_t item82[8] = {0x82, interlaced, 0, 0, 0, 0, 0, 0};
      StreamPackage::writeLittleEndian16(item82 + 4, static_cast<uint16_t>(d.width));
      StreamPackage::writeLittleEndian16(item82 + 6, static_cast<uint16_t>(d.height));
      std::memcpy(ext + n, item82, 8);
      n += 8;
    }
  } else if (d.type == 'A') {
    const uint8_t items[8] = {0x83, d.audioChannels, d.encodeType, d.audioRateIndex, 0x96, d.audioFrameRate,
                              d.audioEntry, 0};
    std::memcpy(ext + n, items, 8);
    n += 8;
  }
  // Remembers where the checksum item starts, because its value is known only after the body has
  // been written.
  const int checkAt = n;
  const uint8_t item88[8] = {0x88, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(ext + n, item88, 8);
  n += 8;

  const int64_t total = int64_t(headerSize) + n + bodySize + trailerSize;
  if (total > 0x7FFFFFFF) return CMediaFrame();
  CMediaFrame out(static_cast<int>(total), 0);
  if (!out.valid()) return out;
  uint8_t* p = out.getBuffer();
  uint8_t* bodyAt = p + headerSize + n;
  // A callback that delivers any other number of bytes voids the whole frame.
  if (body(bodyAt, bodySize, source) != bodySize) return CMediaFrame();
  StreamPackage::writeLittleEndian32(ext + checkAt + 1, checksumTable().wordSum(bodyAt, static_cast<size_t>(bodySize)));

  std::memcpy(p, "QZAV", 4);
  p[4] = typeCode(d.type);
  p[5] = d.subType;
  p[6] = d.channel;
  p[7] = 0;
  StreamPackage::writeLittleEndian32(p + 8, d.sequence);
  StreamPackage::writeLittleEndian32(p + 12, static_cast<uint32_t>(total));
  StreamPackage::writeLittleEndian32(p + 16, packDate(d.wallClock));
  // Only the low 16 bits of the stamp fit; frameAttributes rebuilds the rest from the date.
  StreamPackage::writeLittleEndian16(p + 20, static_cast<uint16_t>(d.stamp));
  p[22] = static_cast<uint8_t>(n);
  // Must come after all other header fields, because it sums the 23 bytes before it.
  p[23] = checksumTable().byteSum(p, 23);
  std::memcpy(p + headerSize, ext, static_cast<size_t>(n));
  uint8_t* tail = bodyAt + bodySize;
  std::memcpy(tail, "qzav", 4);
  StreamPackage::writeLittleEndian32(tail + 4, static_cast<uint32_t>(total));
  return out;
}

// ---- RTP decoder ----

void CStreamDecRtpNotify::onPacketLost(uint16_t, uint16_t) { ++m_owner->m_frameCounter; }

CStreamDecRtp::CStreamDecRtp(int srcType, int dstType)
    : m_srcType(srcType), m_dstType(dstType), m_notify(this), m_rtp(new CRtp2Frame(&m_notify)), m_result(0),
      m_outputIndex(0), m_attributes(), m_inputOffset(0), m_frameCounter(0) {
  std::memset(&m_param, 0, sizeof m_param);
  m_stored.reserve(CRtp2Frame::maxPackets);
}

CStreamDecRtp::~CStreamDecRtp() { delete m_rtp; }

int CStreamDecRtp::SetParam(RtpDecodeParam* p) {
  if (!m_rtp) return codecNoWorker;
  if (!p) return 0;
  // Corrects the caller's structure too, not just the copy kept in m_param.
  if (p->audioRateIndex < 1 || p->audioRateIndex > 9) p->audioRateIndex = 2;
  m_rtp->SetParam(p->encodeType, p->payloadType, getSampleRateByIndex(p->audioRateIndex), p->audioChannels);
  if (p->encodeType == encodeMpeg4 && p->config) m_rtp->SetConfig(p->config, p->configLength);
  // Joins the two H.264 configuration parts, each behind a 4-byte start code, hence the 8 extra
  // bytes: parts of 20 and 4 bytes make 32. If either is missing or the sum is too long, no
  // configuration is set.
  if ((p->encodeType == encodeH264 || p->encodeType == encodeH264Svc) && p->config && p->config2 &&
      p->configLength > 0 && p->config2Length > 0 && p->configLength + p->config2Length + 8 < codecConfigSize) {
    uint8_t c[codecConfigSize];
    const uint8_t start[4] = {0, 0, 0, 1};
    std::memcpy(c, start, 4);
    std::memcpy(c + 4, p->config, static_cast<size_t>(p->configLength));
    std::memcpy(c + 4 + p->configLength, start, 4);
    std::memcpy(c + 8 + p->configLength, p->config2, static_cast<size_t>(p->config2Length));
    m_rtp->SetConfig(c, p->configLength + p->config2Length + 8);
  }
  m_rtp->SetDropDamaged(p->dropDamaged != 0);
  m_param = *p;
  return 0;
}

// Clears the finished frame but leaves m_input and m_inputOffset alone, so finishFrame can go on
// with the rest of the same input. Reset drops that rest as well.
void CStreamDecRtp::resetFrame() {
  if (m_rtp) m_rtp->Reset();
  m_stored.clear();
  m_result = 0;
  m_outputIndex = 0;
}

void CStreamDecRtp::Reset() {
  resetFrame();
  m_input = CMediaFrame();
  m_inputOffset = 0;
}

// Accepts one packet or several interleaved ones in a single frame. Call OutputFrame until it
// returns an invalid frame before the next input; otherwise the pending frame and the unread rest
// of the input are discarded.
int CStreamDecRtp::InputFrame(CMediaFrame& frame) {
  if (!m_rtp) return codecNoWorker;
  if (m_result > 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "frame not taken yet, take it first.  %s:%d \n", __FILE__, __LINE__);
    Reset();
  }
  m_input = frame;
  m_inputOffset = 0;
  return feed();
}

// Works through m_input from m_inputOffset until a frame is ready or the input is used up. A ready
// frame stops it midway, and finishFrame calls it again for the remainder.
int CStreamDecRtp::feed() {
  const uint8_t* buf = m_input.getBuffer();
  const int size = static_cast<int>(m_input.size());
  while (buf && m_inputOffset < size) {
    int start = m_inputOffset;
    int length = size - start;
    int next = size;
    if (buf[start] == '$') {
      // Interleaved: each packet behind magic, channel and its big-endian length.
      if (length < 4 || 4 + readBE16(buf + start + 2) > length) {
        Reset();
        return codecRefused;
      }
      length = readBE16(buf + start + 2);
      start += 4;
      next = start + length;
    }
    if (static_cast<int>(m_stored.size()) >= CRtp2Frame::maxPackets) {
      STREAMSVR_LOG(CModuleLog::levelError, "frame packet count exceed %d! clean to go ahead.\n", CRtp2Frame::maxPackets);
      // Gives up the oversized frame but keeps the input position, so the current packet starts a
      // new collection.
      resetFrame();
    }
    const int r = m_rtp->PutPacket(buf + start, length);
    if (r < 0) {
      Reset();
      return codecRefused;
    }
    // The packet is neither stored nor skipped, so the next feed puts it again as the start of the
    // following frame.
    if (r == 2) {
      m_result = 2;
      return codecReady;
    }
    // Keeps the input frame together with the packet's place in it, both for output packet by
    // packet and because the RTP nodes refer to that data.
    m_stored.push_back(Stored{m_input, start, length});
    m_inputOffset = next;
    if (r == 1) {
      m_result = 1;
      return codecReady;
    }
  }
  m_input = CMediaFrame();
  m_inputOffset = 0;
  return codecNeedMore;
}

// May leave m_result set again if the remaining input completes another frame. The counter also
// rises with every loss reported through onPacketLost, so gaps show up in the frame numbers.
void CStreamDecRtp::finishFrame() {
  resetFrame();
  ++m_frameCounter;
  if (m_input.valid()) feed();
}

CStreamDecRtp::Attributes CStreamDecRtp::frameAttributes() const {
  const int encodeType = m_rtp->encodeType();
  Attributes a = {0, m_rtp->frameStamp(), wallClockNow(), m_frameCounter};
  if (encodeType == encodeQzFrame) {
    // A whole QZ frame: its own header says what it is.
    uint8_t h[CQZFrameWriter::headerSize];
    // Too short for a QZ header: the type stays 0 and apply then leaves the frame's type unset.
    if (m_rtp->CopyHead(h, sizeof h) != static_cast<int>(sizeof h)) return a;
    a.type = CQZFrameWriter::typeOfCode(h[4], h[5]);
    const int64_t seconds = CQZFrameWriter::unpackDate(readLE32(h + 16));
    a.frameTime = static_cast<double>(seconds);
    // The header has whole seconds and the low 16 bits of a millisecond stamp. The upper bits come
    // from the last millisecond of that second, less 65536 if the result lies beyond it. For
    // second 65 and low bits 65400: 65536 + 65400 exceeds 65999, so the stamp is 65400.
    const uint64_t latest = static_cast<uint64_t>(seconds) * 1000 + 999;
    a.stamp = (latest & ~uint64_t(0xFFFF)) | readLE16(h + 20);
    if (a.stamp > latest) a.stamp -= 0x10000;
    a.sequence = readLE32(h + 8);
    return a;
  }
  switch (encodeType) {
  case encodeMp2t: a.type = m_rtp->tsFrame() ? m_rtp->tsFrame()->frameType() : 'P'; break;
  case encodeAssistFrame:
  case encodeApplication: a.type = 'W'; break;
  case encodeAudio:
  case encodeMpa:
  case encodeAac: a.type = 'A'; break;
  default: a.type = m_rtp->codec().keyFrame ? (encodeType == encodeJpeg ? 'J' : 'I') : 'P'; break;
  }
  return a;
}

void CStreamDecRtp::apply(const Attributes& a, CMediaFrame& frame) const {
  if (a.type) frame.setType(a.type);
  frame.setStamp(a.stamp, 0);
  frame.setFrameTime(a.frameTime);
  frame.setFrameParam(static_cast<int>(a.sequence));
  frame.setInfo(m_param.mediaIndex);
}

CMediaFrame CStreamDecRtp::storedPacket(const Stored& s) {
  // A packet that fills its input frame is returned as that frame; one from an interleaved input
  // is copied out without its 4-byte prefix.
  if (s.offset == 0 && s.length == static_cast<int>(s.frame.size())) return s.frame;
  CMediaFrame out(s.length, 0);
  if (out.valid()) std::memcpy(out.getBuffer(), s.frame.getBuffer() + s.offset, static_cast<size_t>(s.length));
  return out;
}

namespace {

int copyRtpFrame(uint8_t* out, int capacity, const void* source) {
  return static_cast<const CRtp2Frame*>(source)->CopyFrame(out, capacity);
}

} // namespace

CMediaFrame CStreamDecRtp::wholeFrame(const Attributes& a) {
  const int size = m_rtp->FrameSize();
  const int encodeType = m_rtp->encodeType();
  if (size < 0) return CMediaFrame();
  CMediaFrame out;
  // A QZ payload already carries its own header and trailer, so it is copied as it is even when
  // wrapped output is asked for.
  if (m_dstType == codecRawFrame || encodeType == encodeQzFrame) {
    out = CMediaFrame(size, 0);
    if (out.valid() && m_rtp->CopyFrame(out.getBuffer(), size) != size) out = CMediaFrame();
  } else {
    QZFrameDesc d;
    std::memset(&d, 0, sizeof d);
    d.type = a.type;
    if (encodeType == encodeAssistFrame || encodeType == encodeApplication)
      d.subType = static_cast<uint8_t>(m_rtp->subType());
    d.channel = m_param.mediaIndex;
    d.sequence = a.sequence;
    // Prefers the sender's time from the RTP extension, moved to the Unix epoch: 3900000000
    // becomes 1691011200. Without one, the local clock is used.
    d.wallClock = m_rtp->ntpTime() ? static_cast<int64_t>(m_rtp->ntpTime() - kNtpToUnix)
                                   : static_cast<int64_t>(std::time(nullptr));
    d.stamp = a.stamp;
    const CTs2Frame* ts = m_rtp->tsFrame();
    if (encodeType == encodeMp2t && ts) {
      d.encodeType = qzEncodeOfDemux(ts->demuxType());
      d.width = ts->width();
      d.height = ts->height();
    } else {
      d.encodeType = m_param.qzEncodeType;
      d.width = m_rtp->codec().width;
      d.height = m_rtp->codec().height;
      d.interlaced = m_rtp->codec().progressive ? 0 : 1;
    }
    // The measured rate wins once there is one; until then the configured rate is written.
    d.frameRate = m_stat.frameRate > 0 ? clampByte(m_stat.frameRate) : m_param.frameRate;
    d.audioChannels = m_param.audioChannels;
    d.audioRateIndex = m_param.audioRateIndex;
    d.audioFrameRate = m_param.frameRate;
    d.audioEntry = m_param.audioEntry;
    out = CQZFrameWriter::write(d, size, &copyRtpFrame, m_rtp);
  }
  if (out.valid())
    apply(a, out);
  else
    STREAMSVR_LOG(CModuleLog::levelError, "CStreamDecRtp::Output frame alloc failed!\n");
  return out;
}

// In RTP mode each call returns one stored packet; in the other modes a call returns the whole
// frame. An input may hold several frames, so the next call can already deliver another one.
CMediaFrame CStreamDecRtp::OutputFrame() {
  if (m_result <= 0 || !m_rtp) return CMediaFrame();
  if (m_dstType == codecRtp) {
    const int count = static_cast<int>(m_stored.size());
    if (m_outputIndex >= count) {
      finishFrame();
      return CMediaFrame();
    }
    // Taken once per frame, so all its packets carry the same stamp, time and number.
    if (m_outputIndex == 0) m_attributes = frameAttributes();
    CMediaFrame out = storedPacket(m_stored[static_cast<size_t>(m_outputIndex)]);
    if (out.valid()) {
      apply(m_attributes, out);
      if (m_outputIndex == 0) m_stat.update(out);
    } else {
      STREAMSVR_LOG(CModuleLog::levelError, "CStreamDecRtp::Output frame alloc failed!\n");
    }
    // Runs after the packet was taken, since it clears m_stored and may already begin the next
    // frame.
    if (++m_outputIndex >= count) finishFrame();
    return out;
  }
  CMediaFrame out = wholeFrame(frameAttributes());
  if (out.valid()) m_stat.update(out);
  // Must follow wholeFrame, which still reads the nodes and the input data behind them.
  finishFrame();
  return out;
}

int CStreamDecRtp::GetStatis(StreamStatis* statis) {
  if (!statis || !m_rtp) return 0;
  statis->bitRate = m_stat.bitRate;
  statis->frameRate = m_stat.frameRate;
  statis->ssrc = m_rtp->ssrc();
  // Asking for statistics restarts the count of losses since the last query.
  m_rtp->lostPackets(&statis->lostSinceQuery, &statis->lostTotal, true);
  statis->lastSequence = m_rtp->lastSequence();
  return 0;
}

// ---- TS decoder ----

CStreamDecTs::CStreamDecTs(int srcType, int dstType)
    : m_srcType(srcType), m_dstType(dstType), m_ts(new CTs2Frame), m_result(0), m_frameCounter(0) {}

CStreamDecTs::~CStreamDecTs() { delete m_ts; }

void CStreamDecTs::Reset() {
  if (m_ts) m_ts->Reset();
  m_kept = CMediaFrame();
  m_result = 0;
}

// Expects exactly one transport packet per frame. Unlike the RTP decoder, it refuses new input
// while a frame is waiting and leaves that frame untouched.
int CStreamDecTs::InputFrame(CMediaFrame& frame) {
  if (!m_ts) return codecNoWorker;
  if (m_result > 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "%s:%d \n", __FILE__, __LINE__);
    return codecNotTaken;
  }
  const int r = m_ts->PutPacket(frame.getBuffer(), static_cast<int>(frame.size()), false);
  if (r < 0) {
    Reset();
    return codecRefused;
  }
  if (r == 0) return codecNeedMore;
  // The packet that revealed the end belongs to the next picture, so it is kept until the finished
  // one has been taken.
  m_kept = frame;
  m_result = r;
  return codecReady;
}

namespace {

int copyTsFrame(uint8_t* out, int capacity, const void* source) {
  const CTs2Frame* ts = static_cast<const CTs2Frame*>(source);
  if (ts->size() > capacity) return -1;
  if (ts->size() > 0) std::memcpy(out, ts->data(), static_cast<size_t>(ts->size()));
  return ts->size();
}

} // namespace

CMediaFrame CStreamDecTs::OutputFrame() {
  if (m_result <= 0 || !m_ts) {
    STREAMSVR_LOG(CModuleLog::levelError, "frame not complete.\n");
    return CMediaFrame();
  }
  const double now = wallClockNow();
  CMediaFrame out;
  if (m_dstType == codecPrivateFrame) {
    QZFrameDesc d;
    std::memset(&d, 0, sizeof d);
    d.type = m_ts->frameType();
    d.sequence = m_frameCounter;
    d.wallClock = static_cast<int64_t>(now);
    d.stamp = m_ts->stamp();
    d.encodeType = qzEncodeOfDemux(m_ts->demuxType());
    // 25 is written until m_stat has a measured rate.
    d.frameRate = m_stat.frameRate > 0 ? clampByte(m_stat.frameRate) : 25;
    d.width = m_ts->width();
    d.height = m_ts->height();
    out = CQZFrameWriter::write(d, m_ts->size(), &copyTsFrame, m_ts);
  } else {
    out = CMediaFrame(m_ts->size(), 0);
    if (out.valid() && m_ts->size() > 0) std::memcpy(out.getBuffer(), m_ts->data(), static_cast<size_t>(m_ts->size()));
  }
  if (out.valid()) {
    out.setType(m_ts->frameType());
    out.setStamp(m_ts->stamp(), 0);
    out.setFrameTime(now);
    out.setFrameParam(static_cast<int>(m_frameCounter));
    m_stat.update(out);
  } else {
    STREAMSVR_LOG(CModuleLog::levelError, "CStreamDecTs::Output frame alloc failed!\n");
  }
  ++m_frameCounter;
  const int result = m_result;
  // Copied first, because Reset clears m_kept. Reset must also come before InputFrame, which would
  // refuse the packet while m_result is set and report the same picture again while the collection
  // is full.
  CMediaFrame kept = m_kept;
  Reset();
  if (result == 2) InputFrame(kept);
  return out;
}

} // namespace StreamSvr
} // namespace Orvex
