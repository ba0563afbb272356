/*
 * Cuts one encoded frame at a time into the packets of an RTP, TS or PS stream. Each of the three
 * classes is driven the same way: set the stream parameters, put a frame, then repeat size, copy
 * and step until nothing is left; a new frame replaces whatever was still unread. The RTP class
 * keeps a list of payload nodes and builds each header when the packet is copied out, while TS and
 * PS pack the whole frame into a buffer of their own and hand out slices of it. Copying a packet
 * does not step on, so the caller must call NextPacket itself.
 */
#include "StreamSvr/Frame2Packet.h"

#include "Infra/Log.h"
#include "StreamSvr/ModuleLog.h"
#include "StreamSvr/SdpHelper.h"
#include "StreamPackage/Package.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace Orvex {
namespace StreamSvr {

namespace {

using StreamPackage::writeBigEndian16;
using StreamPackage::writeBigEndian32;

const uint8_t kJpegExtensionTail[4] = {0xFF, 0xD8, 0x00, 0x02};

} // namespace

// ---- RTP ----

CFrame2Rtp::CFrame2Rtp()
    : m_encodeType(0), m_ssrc(0), m_payloadType(0), m_sequence(0), m_timestampBase(0), m_clockRate(90000),
      m_haveFirstStamp(false), m_firstStamp(0), m_elapsed(0), m_packetCount(0), m_packetIndex(0), m_current(nullptr),
      m_extensionFlags(0), m_h265Warned(false) {
  // The node list must read as empty before the payload functions first fill it, and also for the
  // destructor, which frees it even if no frame was ever put.
  std::memset(&m_first, 0, sizeof m_first);
  std::memset(m_extension, 0, sizeof m_extension);
  std::memset(m_auxiliaryPrefix, 0, sizeof m_auxiliaryPrefix);
}

CFrame2Rtp::~CFrame2Rtp() { payloadTable().freeList(&m_first); }

// Returns 0 or -1, but 0 does not promise packets: H.265 is accepted with a packet count of 0 and
// logged once per object. An unknown type leaves n at -1 and fails like a payload error. A failed
// frame leaves the first stamp and the elapsed time as they were.
int CFrame2Rtp::PutFrame(const uint8_t* data, int length, int encodeType, uint64_t stamp, int frameType) {
  const PayloadTable& t = payloadTable();
  m_current = nullptr;
  m_packetCount = 0;
  m_packetIndex = 0;
  int n = -1;
  switch (encodeType) {
  case encodeH264: n = t.payH264(&m_first, data, length, 0); break;
  case encodeH264Svc: n = t.payH264(&m_first, data, length, 1); break;
  case encodeJpeg: n = t.payJpeg(&m_first, data, length); break;
  case encodeAssistFrame:
    std::memset(m_auxiliaryPrefix, 0, sizeof m_auxiliaryPrefix);
    m_auxiliaryPrefix[0] = static_cast<uint8_t>(frameType);
    n = t.payAuxiliary(&m_first, data, length, m_auxiliaryPrefix);
    break;
  case encodeMpa: n = t.payMpegAudio(&m_first, data, length, 8); break;
  case encodeAac: n = t.payAac(&m_first, data, length); break;
  case encodeL16: n = t.payL16(&m_first, data, length, frameType); break;
  case encodeMpeg4:
  case encodeApplication:
  case encodeAudio:
  case 13:
    n = t.payDefault(&m_first, data, length);
    break;
  case encodeH265:
    if (!m_h265Warned) {
      m_h265Warned = true;
      STREAMSVR_LOG_OBJ(CModuleLog::levelError, "CFrame2Rtp::PutFrame do not support H265 for standard rtp packet\n");
    }
    return 0;
  default:
    break;
  }
  if (n <= 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "CFrame2Rtp::PutFrame error for encType = %d\n", encodeType);
    return -1;
  }
  m_encodeType = encodeType;
  m_packetCount = n;
  m_current = &m_first;
  // A first stamp of 0 is a stamp like any other, hence the separate flag.
  if (!m_haveFirstStamp) {
    m_haveFirstStamp = true;
    m_firstStamp = stamp;
  }
  // Subtracted unsigned, then read as signed, so a stamp before the first one gives a negative
  // time: first 1000, now 960 gives -40.
  m_elapsed = static_cast<int64_t>(stamp - m_firstStamp);
  return 0;
}

int CFrame2Rtp::GetPacketCount() { return m_packetCount; }

// Does not count the header extension; the buffer for a frame's first packet needs
// GetExtensionSize() bytes on top.
int CFrame2Rtp::GetPacketSize() { return m_current ? rtpHeaderSize + payloadTable().nodeSize(m_current) : 0; }

int CFrame2Rtp::GetRemainSize() {
  int64_t total = 0;
  int i = m_packetIndex;
  // Bounded by the packet count as well as by the list's end, so a node past this frame's count is
  // not added.
  for (const PayloadNode* n = m_current; n && i < m_packetCount; n = n->next, ++i)
    total += rtpHeaderSize + payloadTable().nodeSize(n);
  return total > INT_MAX ? INT_MAX : static_cast<int>(total);
}

// Only the first packet of a frame carries the extension, and only once flag bit 0 is set; JPEG
// adds the 4-byte tail.
int CFrame2Rtp::GetExtensionSize() const {
  if (!m_current || m_packetIndex != 0 || !(m_extensionFlags & 1)) return 0;
  return m_encodeType == encodeJpeg ? extensionSize + 4 : extensionSize;
}

// Always worked out from the first stamp, so the rounding never adds up: 40 ms at 90000 Hz is 3600
// ticks, 23 ms at 44100 Hz is 1014. The sum wraps at 32 bits, as RTP time stamps do.
uint32_t CFrame2Rtp::currentTimestamp() const {
  // Whole clock ticks of the elapsed milliseconds, so that 44.1 kHz audio does not drift.
  const int64_t ticks = m_elapsed * static_cast<int64_t>(m_clockRate) / 1000;
  return static_cast<uint32_t>(m_timestampBase + static_cast<uint64_t>(ticks));
}

// Call it once per packet: each successful copy uses up a sequence number, even if the same packet
// is copied again. The copy is given no real capacity limit, so the caller must size the buffer
// beforehand. Returns the bytes written, or 0.
int CFrame2Rtp::GetPacket(uint8_t* buffer) {
  if (!buffer || !m_current || m_packetIndex >= m_packetCount) return 0;
  const int extension = GetExtensionSize();
  uint8_t* p = buffer;
  p[0] = 0x80;
  // The marker bit goes on the frame's last packet: payload type 96 gives 0xE0 there and 0x60
  // before it.
  p[1] = static_cast<uint8_t>((m_packetIndex == m_packetCount - 1 ? 0x80 : 0) | (m_payloadType & 0x7F));
  writeBigEndian16(p + 2, m_sequence);
  writeBigEndian32(p + 4, currentTimestamp());
  writeBigEndian32(p + 8, m_ssrc);
  if (extension) {
    p[0] |= 0x10;
    std::memcpy(p + rtpHeaderSize, m_extension, extensionSize);
    if (m_encodeType == encodeJpeg) {
      // RTP counts the extension length in 32-bit words after its 4-byte header. The length is
      // patched in the output only; m_extension keeps the caller's bytes.
      writeBigEndian16(p + rtpHeaderSize + 2, 4);
      std::memcpy(p + rtpHeaderSize + extensionSize, kJpegExtensionTail, sizeof kJpegExtensionTail);
    }
  }
  int prefixWritten = 0;
  const int size = payloadTable().copyNode(m_current, p + rtpHeaderSize + extension, INT_MAX, &prefixWritten);
  if (size < 0) return 0;
  // Known only after the copy: a node that wrote its own prefix needs the extension bit too.
  if (prefixWritten) p[0] |= 0x10;
  ++m_sequence;
  return rtpHeaderSize + extension + size;
}

// Returns -1 already when stepping off the last packet: with three packets, two calls return 0 and
// the third -1.
int CFrame2Rtp::NextPacket() {
  if (!m_current) return -1;
  ++m_packetIndex;
  if (m_packetIndex >= m_packetCount || !m_current->next) {
    m_current = nullptr;
    return -1;
  }
  m_current = m_current->next;
  return 0;
}

void CFrame2Rtp::SetStreamParam(uint32_t ssrc, uint8_t payloadType, uint16_t sequence, uint32_t timestampBase,
                                uint32_t clockRate) {
  m_ssrc = ssrc;
  m_payloadType = payloadType;
  m_sequence = sequence;
  m_timestampBase = timestampBase;
  m_clockRate = clockRate;
  // The next frame becomes the new zero point and is sent with exactly timestampBase.
  m_haveFirstStamp = false;
  m_firstStamp = 0;
  m_elapsed = 0;
}

void CFrame2Rtp::SetExtension(uint32_t flags, const uint8_t* extension) {
  // Flags only accumulate, so bit 0 cannot be cleared here; a null extension keeps the earlier
  // bytes.
  m_extensionFlags |= flags;
  if ((m_extensionFlags & 1) && extension) std::memcpy(m_extension, extension, extensionSize);
}

// The sequence is that of the next packet to be written, the time stamp that of the last accepted
// frame, or the base before one.
void CFrame2Rtp::GetStreamParam(uint32_t* ssrc, uint8_t* payloadType, uint16_t* sequence, uint32_t* timestamp,
                                uint32_t* clockRate) const {
  if (ssrc) *ssrc = m_ssrc;
  if (payloadType) *payloadType = m_payloadType;
  if (sequence) *sequence = m_sequence;
  if (timestamp) *timestamp = currentTimestamp();
  if (clockRate) *clockRate = m_clockRate;
}

// ---- TS ----

CFrame2Ts::CFrame2Ts()
    : m_buffer(static_cast<uint8_t*>(std::malloc(bufferSize))), m_capacity(bufferSize), m_packetsPerOutput(7),
      m_frameCounter(0), m_produced(0), m_readPosition(0) {
  std::memset(&m_desc, 0, sizeof m_desc);
  m_desc.programCount = 1;
  // -1 means not chosen yet; the first frame put decides.
  m_desc.programs[0].pcrStream = -1;
  m_desc.programs[0].streams[0].muxCode = muxMpeg4;
  m_desc.programs[0].streams[1].muxCode = muxFirstAudio;
  if (!m_buffer) {
    m_capacity = 0;
    Infra::logError("CFrame2Ts::alloc_ts_buffer fail!!!\n");
  }
}

CFrame2Ts::~CFrame2Ts() { std::free(m_buffer); }

void CFrame2Ts::SetStreamParam(int videoMuxCode, int audioMuxCode, int packetsPerOutput) {
  TsProgramDesc& prog = m_desc.programs[0];
  // Streams are packed without gaps, so audio alone takes index 0.
  prog.streamCount = 0;
  if (videoMuxCode != -1) prog.streams[prog.streamCount++].muxCode = videoMuxCode;
  if (audioMuxCode != -1) prog.streams[prog.streamCount++].muxCode = audioMuxCode;
  STREAMSVR_LOG(CModuleLog::levelInfo, "v_enc_type:%d, a_enc_type:%d\n", videoMuxCode, audioMuxCode);
  // At least 1, since the packet count divides by the group size.
  m_packetsPerOutput = packetsPerOutput > 0 ? packetsPerOutput : 1;
}

int CFrame2Ts::PutFrame(const uint8_t* data, int length, int encodeType, uint64_t stamp, int frameType) {
  (void)frameType;
  m_produced = 0;
  m_readPosition = 0;
  if (!data || length <= 0 || !m_buffer) return -1;
  if (encodeType == encodeAac && !(length >= 2 && data[0] == 0xFF && data[1] == 0xF1)) {
    STREAMSVR_LOG(CModuleLog::levelError, "no adts header found,when AAC, require adts header\n");
    return -1;
  }
  TsProgramDesc& prog = m_desc.programs[0];
  // Types above 6 go to the second stream, but only when there are two.
  const int stream = prog.streamCount == 2 && encodeType > 6 ? 1 : 0;
  // Frames 0, 10, 20 and so on ask for the tables, which a receiver joining late needs before it
  // can decode.
  const bool tables = m_frameCounter % 10 == 0;
  ++m_frameCounter;
  if (prog.pcrStream == -1) prog.pcrStream = stream;
  // Milliseconds to the 90 kHz clock: 40 becomes 3600.
  MuxFrame f = {0, stream, data, length, tables ? 1 : 0, stamp * 90, 0, nullptr, nullptr};
  const int r = payloadTable().tsPack(&f, m_buffer, m_capacity, &m_desc);
  if (r <= 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "CFrame2Ts::PutFrame TsStream fail\n");
    return -1;
  }
  m_produced = r;
  return 0;
}

// Counts the whole frame, not what is left, rounding up: 3008 bytes in groups of 7 * 188 = 1316
// make 3 packets, the last of 376 bytes.
int CFrame2Ts::GetPacketCount() {
  const int group = m_packetsPerOutput * tsPacketSize;
  return (m_produced + group - 1) / group;
}

int CFrame2Ts::GetPacketSize() {
  const int group = m_packetsPerOutput * tsPacketSize;
  const int left = m_produced - m_readPosition;
  return left < group ? left : group;
}

int CFrame2Ts::GetPacket(uint8_t* buffer) {
  const int n = GetPacketSize();
  if (!buffer || n <= 0) return 0;
  std::memcpy(buffer, m_buffer + m_readPosition, static_cast<size_t>(n));
  return n;
}

// Stepping past the last group still returns 0, unlike the RTP class; -1 comes only when nothing
// was left.
int CFrame2Ts::NextPacket() {
  const int n = GetPacketSize();
  if (n <= 0) return -1;
  m_readPosition += n;
  return 0;
}

int CFrame2Ts::GetRemainSize() { return m_produced - m_readPosition; }

// ---- PS ----

CFrame2Ps::CFrame2Ps()
    : m_buffer(static_cast<uint8_t*>(std::malloc(bufferSize))), m_capacity(bufferSize), m_maxPesPayload(8000),
      m_pieceCount(0), m_pieceOverflow(false), m_readIndex(0), m_readOffset(0) {
  m_desc.required = 1;
  m_desc.streamCount = 2;
  m_desc.muxRate = 0;
  m_desc.muxCodes[0] = muxMpeg4;
  m_desc.muxCodes[1] = muxFirstAudio;
  if (!m_buffer) {
    m_capacity = 0;
    Infra::logError("CFrame2Ps::alloc_ps_buffer fail!!!\n");
  }
}

CFrame2Ps::~CFrame2Ps() { std::free(m_buffer); }

void CFrame2Ps::SetStreamParam(int videoMuxCode, int audioMuxCode, int maxPesPayload, int bitRate) {
  m_desc.muxCodes[0] = videoMuxCode;
  m_desc.muxCodes[1] = audioMuxCode;
  // The mux rate is in units of 50 bytes (400 bits) per second; the added 1 rounds up and keeps a
  // bit rate of 0 from giving 0. 4000000 gives 10001.
  m_desc.muxRate = bitRate / 400 + 1;
  m_maxPesPayload = maxPesPayload;
}

// Called back during psPack. Only sizes are kept, because the pieces are read back from m_buffer
// one after another; they must therefore lie there in the order reported, without gaps.
void CFrame2Ps::onPiece(const uint8_t* piece, int size, void* user) {
  (void)piece;
  CFrame2Ps* self = static_cast<CFrame2Ps*>(user);
  if (self->m_pieceCount < maxPieces) self->m_pieces[self->m_pieceCount++] = size;
  else self->m_pieceOverflow = true;
}

int CFrame2Ps::PutFrame(const uint8_t* data, int length, int encodeType, uint64_t stamp, int frameType) {
  (void)frameType;
  m_pieceCount = 0;
  m_pieceOverflow = false;
  m_readIndex = 0;
  m_readOffset = 0;
  if (!data || length <= 0 || !m_buffer) return -1;
  // Both mux codes have fixed places here, so the index does not depend on which streams exist.
  const int stream = encodeType > 6 ? 1 : 0;
  MuxFrame f = {0, stream, data, length, 0, stamp * 90, m_maxPesPayload, &CFrame2Ps::onPiece, this};
  const int r = payloadTable().psPack(&f, m_buffer, m_capacity, &m_desc);
  if (r <= 0 || m_pieceOverflow) {
    // Pieces may have been recorded before the failure; without this a partial frame would be
    // handed out.
    m_pieceCount = 0;
    STREAMSVR_LOG(CModuleLog::levelError, "CFrame2Ps::PutFrame PsStream fail\n");
    return -1;
  }
  return 0;
}

int CFrame2Ps::GetPacketCount() { return m_pieceCount; }

int CFrame2Ps::GetPacketSize() { return m_readIndex < m_pieceCount ? m_pieces[m_readIndex] : 0; }

int CFrame2Ps::GetPacket(uint8_t* buffer) {
  const int n = GetPacketSize();
  if (!buffer || n <= 0) return 0;
  std::memcpy(buffer, m_buffer + m_readOffset, static_cast<size_t>(n));
  return n;
}

int CFrame2Ps::NextPacket() {
  if (m_readIndex >= m_pieceCount) return -1;
  // Offset and index move together: pieces of 8000 and 500 are read at 0 and 8000.
  m_readOffset += m_pieces[m_readIndex++];
  return 0;
}

int CFrame2Ps::GetRemainSize() {
  int total = 0;
  for (int i = m_readIndex; i < m_pieceCount; ++i) total += m_pieces[i];
  return total;
}

} // namespace StreamSvr
} // namespace Orvex
