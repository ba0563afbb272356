/*
 * Turns media frames into RTP, TS or PS packets and picks the decoder for the opposite direction.
 * A caller gets a converter from a Create function, which checks the source and destination types,
 * and configures it through SetParam. For the encoder, InputFrame unwraps one frame and gives it
 * to the packetiser chosen at construction; OutputFrame then drains that packetiser, one packet
 * per call or all at once, and an empty frame means there is nothing to send. The stored
 * parameters are shared state: they decide how each later frame is labelled, wrapped and framed.
 * Accepted frames also feed the rate statistics.
 */
#include "StreamSvr/StreamCodec.h"

#include "StreamSvr/Frame2Packet.h"
#include "StreamSvr/ModuleLog.h"
#include "StreamSvr/SdpHelper.h"
#include "StreamSvr/StreamDec.h"
#include "StreamPackage/Package.h"

#include <cstring>

namespace Orvex {
namespace StreamSvr {

namespace {

const uint8_t kQzMagic[4] = {'Q', 'Z', 'A', 'V'};

// The length test comes first so that memcmp does not read past a frame shorter than the magic.
bool isQzFrame(const uint8_t* d, size_t n) { return n >= 4 && std::memcmp(d, kQzMagic, 4) == 0; }

} // namespace

// The value is used directly as an index, so the table order must follow the codec type values and
// the upper bound must move with the table. Anything outside 1 to 7 gives "Unknown".
const char* getCodecPacketTypeName(int type) {
  static const char* const names[] = {"Unknown", "RTP", "TS", "PS", "Private", "Raw Frame", "Private Frame",
                                      "Frame Auto"};
  return type >= 1 && type <= 7 ? names[type] : names[0];
}

// Values without a case come back unchanged, so a negative type, which InputFrame treats as
// "stream not in the multiplex", stays negative here.
int encodeTypeToMuxCode(int encodeType) {
  switch (encodeType) {
  case encodeH264: return muxH264;
  case encodeMpeg4: return muxMpeg4;
  case encodeAudio: return muxFirstAudio;
  // MPEG audio goes out as an audio stream of stream_type 0x03; a video code would hide it.
  case encodeMpa: return muxMpegAudio;
  case 9: return muxMpegAudio;
  case encodeAac: return muxAacAdts;
  default: return encodeType;
  }
}

// ---- statistics ----

void StreamStatRecord::clear() {
  // Zero in windowStart and lastSequence means "nothing seen yet": the next update opens a new
  // window and skips the gap test.
  frameRate = 0;
  bitRate = 0;
  windowStart = 0;
  frames = 0;
  bytes = 0;
  lastSequence = 0;
  previousWholeRate = 0;
  carry = 0;
}

// Measures rates over windows of at least 1000 stamp units, and leaves the last published rates in
// place until a window closes. Frames are counted as intervals: with stamps 1000, 1040 and so on
// up to 2000, the first frame counts 0 and the last makes 25, so the rate is 25 * 1000 / 1000 =
// 25.
void StreamStatRecord::update(uint64_t stamp, uint32_t sequence, int size) {
  if (windowStart == 0) {
    windowStart = stamp;
    // The increment below brings this to 0, because the frame that opens a window ends no
    // interval.
    frames = -1;
  }
  frames += 1;
  bytes += size;
  // A jump or a repeat in the sequence restarts the window at this frame, so lost frames do not
  // show up as a lower rate. A lastSequence of 0 counts as no predecessor.
  if (lastSequence != 0 && sequence != lastSequence + 1) {
    frames = 0;
    bytes = 0;
    windowStart = stamp;
    lastSequence = sequence;
    return;
  }
  // Subtracting in 32 bits keeps the difference right when the low half of the stamp wraps: from
  // 0xFFFFFF00 to 0x00000100 gives 512.
  const uint32_t elapsed = static_cast<uint32_t>(stamp) - static_cast<uint32_t>(windowStart);
  if (elapsed >= 1000) {
    frameRate = static_cast<float>(frames * 1000.0 / elapsed);
    bitRate = static_cast<float>(bytes * 8000.0 / elapsed);
    frames = 0;
    bytes = 0;
    windowStart = stamp;
    // A rate below one frame per second is raised by 1, so 0.5 is published as 1.5 and a slow
    // stream does not read as 0 when truncated.
    if (static_cast<int>(frameRate) == 0) {
      frameRate += 1.0f;
    } else {
      // Carries the fraction lost by truncation into the next window. A steady 12.5 is published
      // first as 12.5 (whole 12, carry 0.5), then as 12.5 + 12.5 * 0.5 / 12, about 13.02, so
      // whole-number readings alternate around the true rate. The zero test avoids dividing before
      // a whole rate exists.
      if (previousWholeRate != 0) frameRate += frameRate * carry / static_cast<float>(previousWholeRate);
      previousWholeRate = static_cast<int>(frameRate);
      carry = frameRate - static_cast<float>(previousWholeRate);
    }
  }
  lastSequence = sequence;
}

void StreamStatRecord::update(const CMediaFrame& frame) {
  // The frame parameter serves as the sequence number, so it has to rise by one per frame for a
  // window to run its full length.
  update(frame.getStamp(0), static_cast<uint32_t>(frame.getFrameParam()), static_cast<int>(frame.size()));
}

// ---- base ----

CStreamParser* CStreamParser::Create(int srcType, int dstType) {
  // The chosen Create function checks the destination itself, so a null result can also come from
  // there.
  if (srcType == codecRtp || srcType == codecTs) return CStreamDec::Create(srcType, dstType);
  if (srcType == codecFrameAuto) return CStreamEnc::Create(srcType, dstType);
  STREAMSVR_LOG(CModuleLog::levelError, "CStreamParser::Create dst_type[%d] unsupported!\n", dstType);
  return nullptr;
}

void CStreamParser::ShowInfo(CStreamParser* codec) {
  if (codec) codec->PrintInfo();
}

namespace {

// What a codec does not provide: logged, and 1.
int unsupported(const char* line) {
  STREAMSVR_LOG(CModuleLog::levelError, "%s", line);
  return 1;
}

} // namespace

int CStreamParser::InputFrame(CMediaFrame&) { return unsupported("InputFrame Unsup!\n"); }

// The empty frame looks the same as an encoder with no packet ready; only the log tells them
// apart.
CMediaFrame CStreamParser::OutputFrame() {
  unsupported("OutputFrame Unsup!\n");
  return CMediaFrame();
}

int CStreamParser::SetParam(RtpDecodeParam*) { return unsupported("SetParam Unsup!\n"); }
int CStreamParser::SetParam(const PsPackParam*) { return unsupported("SetParam Unsup!\n"); }
int CStreamParser::SetParam(const TsPackParam*) { return unsupported("SetParam Unsup!\n"); }
int CStreamParser::SetParam(const RtpPackParam*) { return unsupported("SetParam Unsup!\n"); }
int CStreamParser::SetParam(const InterleaveParam*) { return unsupported("SetParam Unsup!\n"); }
int CStreamParser::GetParam(RtpPackParam*) { return unsupported("GetParam Unsup!\n"); }
int CStreamParser::GetStatis(StreamStatis*) { return unsupported("GetStatis Unsup!\n"); }
int CStreamParser::PrintInfo() { return unsupported("PrintInfo Unsup!\n"); }

// Repeats the source check because it can be called directly. The caller owns the returned object.
CStreamDec* CStreamDec::Create(int srcType, int dstType) {
  if (srcType != codecRtp && srcType != codecTs) {
    STREAMSVR_LOG(CModuleLog::levelError, "CStreamDec::Create src_type[%s] unsupported!\n",
                  getCodecPacketTypeName(srcType));
    return nullptr;
  }
  if (dstType != codecRtp && dstType != codecRawFrame && dstType != codecPrivateFrame) {
    STREAMSVR_LOG(CModuleLog::levelError, "CStreamDec::Create dst_type[%s] unsupported!\n",
                  getCodecPacketTypeName(dstType));
    return nullptr;
  }
  STREAMSVR_LOG(CModuleLog::levelInfo, "CStreamDec::Create [%s] -> [%s]\n", getCodecPacketTypeName(srcType),
                getCodecPacketTypeName(dstType));
  if (srcType == codecRtp) return new CStreamDecRtp(srcType, dstType);
  return new CStreamDecTs(srcType, dstType);
}

// ---- encoder ----

CStreamEnc* CStreamEnc::Create(int srcType, int dstType) {
  if (srcType != codecFrameAuto) {
    STREAMSVR_LOG(CModuleLog::levelError, "CStreamEnc::Create src_type[%s] unsupported!\n",
                  getCodecPacketTypeName(srcType));
    return nullptr;
  }
  // The range test relies on RTP, TS and PS having consecutive type values in that order.
  if (dstType < codecRtp || dstType > codecPs) {
    STREAMSVR_LOG(CModuleLog::levelError, "CStreamEnc::Create dst_type[%s] unsupported!\n",
                  getCodecPacketTypeName(dstType));
    return nullptr;
  }
  STREAMSVR_LOG(CModuleLog::levelInfo, "CStreamEnc::Create [%s] -> [%s]\n", getCodecPacketTypeName(srcType),
                getCodecPacketTypeName(dstType));
  return new CStreamEnc(srcType, dstType);
}

// The defaults set here stay in this object; the packetiser receives stream parameters only
// through SetParam. m_rtpPacketiser is a second pointer to the same object, set for RTP alone, and
// so must not be deleted separately.
CStreamEnc::CStreamEnc(int srcType, int dstType)
    : m_srcType(srcType), m_dstType(dstType), m_packetiser(nullptr), m_rtpPacketiser(nullptr) {
  std::memset(&m_interleave, 0, sizeof m_interleave);
  std::memset(&m_rtp, 0, sizeof m_rtp);
  m_ts = TsPackParam{0, 0, 7};
  m_ps = PsPackParam{0, 0, 8000, 0};
  switch (dstType) {
  case codecRtp:
    m_rtpPacketiser = new CFrame2Rtp;
    m_packetiser = m_rtpPacketiser;
    break;
  case codecTs: m_packetiser = new CFrame2Ts; break;
  case codecPs: m_packetiser = new CFrame2Ps; break;
  default: break;
  }
}

CStreamEnc::~CStreamEnc() { delete m_packetiser; }

// Queues one frame for output. The parameters in force at this call choose its encode type, so
// they have to be set beforehand.
int CStreamEnc::InputFrame(CMediaFrame& frame) {
  const uint8_t* buf = frame.getBuffer();
  const size_t size = frame.size();
  if (!buf || size == 0) return codecNoData;
  if (!m_packetiser) return codecNoWorker;

  const bool qz = isQzFrame(buf, size);
  const uint8_t* payload = buf;
  size_t length = size;
  if (qz) {
    if (size < CQZFrameWriter::headerSize) return codecRefused;
    // Byte 22 holds the length of a variable part after the fixed header, so headerSize must be
    // greater than 22 for the check above to cover this read. With a value of 8, the payload
    // starts at headerSize + 8.
    const size_t header = CQZFrameWriter::headerSize + buf[22];
    // Without this test the unsigned subtraction below would wrap to a huge length on a truncated
    // frame.
    if (header + CQZFrameWriter::trailerSize > size) return codecRefused;
    payload = buf + header;
    length = size - header - CQZFrameWriter::trailerSize;
  }

  int frameType = static_cast<unsigned char>(frame.getType());
  int encodeType = 0;
  switch (m_dstType) {
  case codecRtp:
    encodeType = m_rtp.encodeType;
    if (encodeType == encodeAssistFrame) {
      if (qz && buf[4] == 0xF1) {
        frameType = buf[5];
      } else {
        // Real types pass through unsigned char and are never negative, so -1 cannot be mistaken
        // for one. The frame is still handed on after the log entry.
        frameType = -1;
        if (qz)
          STREAMSVR_LOG(CModuleLog::levelError, "this is not assist frame!\n");
        else
          STREAMSVR_LOG(CModuleLog::levelError, "this is not QZAV frame! hdr: %c, %c, %c, %c\n", buf[0],
                        size > 1 ? buf[1] : ' ', size > 2 ? buf[2] : ' ', size > 3 ? buf[3] : ' ');
      }
    }
    // Tested after the assist-frame branch, so a type taken from byte 5 can select this too.
    if (frameType == 'M') encodeType = encodeApplication;
    break;
  case codecTs: encodeType = frameType == 'A' ? m_ts.audioEncodeType : m_ts.videoEncodeType; break;
  case codecPs: encodeType = frameType == 'A' ? m_ps.audioEncodeType : m_ps.videoEncodeType; break;
  default: break;
  }
  // The private flag overrides the choice above for every destination and puts the wrapper back by
  // sending the whole buffer. It also bypasses the refusal of negative types.
  if (m_rtp.flags & RtpPackParam::flagPrivate) {
    encodeType = encodeQzFrame;
    payload = buf;
    length = size;
  } else if (m_dstType != codecRtp && encodeType < 0) {
    // The stream is not in the multiplex: its bytes would land on the other stream's PID.
    return codecRefused;
  }
  // The frame is kept and counted only once the packetiser has taken it, so refused frames do not
  // enter the statistics.
  if (m_packetiser->PutFrame(payload, static_cast<int>(length), encodeType, frame.getStamp(0), frameType) != 0)
    return codecRefused;
  m_input = frame;
  m_stat.update(frame);
  return codecReady;
}

int CStreamEnc::extensionSize() const { return m_rtpPacketiser ? m_rtpPacketiser->GetExtensionSize() : 0; }

CMediaFrame CStreamEnc::OutputFrame() {
  if (!m_packetiser) return CMediaFrame();
  return m_interleave.wholeFrame ? outputWholeFrame() : outputPacket();
}

CMediaFrame CStreamEnc::outputPacket() {
  // The packet size leaves out the RTP extension, so room is added for it. The emptiness test uses
  // the bare packet size, since the sum could be positive with no packet waiting.
  const int n = m_packetiser->GetPacketSize() + extensionSize();
  if (m_packetiser->GetPacketSize() < 1) return CMediaFrame();
  const int head = m_interleave.enabled ? 4 : 0;
  CMediaFrame out(n + head, 0);
  if (!out.valid()) {
    STREAMSVR_LOG(CModuleLog::levelError, "CStreamEnc::Output frame alloc failed!\n");
    return CMediaFrame();
  }
  uint8_t* p = out.getBuffer();
  const int written = m_packetiser->GetPacket(p + head);
  // The prefix is magic, channel and a big-endian length that excludes these four bytes: a
  // 1400-byte packet gets 0x05 0x78 and a 1404-byte frame. The packet must fit a 16-bit length.
  if (head) {
    p[0] = m_interleave.magic;
    p[1] = m_interleave.channel;
    StreamPackage::writeBigEndian16(p + 2, static_cast<uint16_t>(written));
  }
  out.resize(static_cast<size_t>(head + written));
  // Advances only after the copy, because GetPacket reads the current packet.
  m_packetiser->NextPacket();
  return out;
}

CMediaFrame CStreamEnc::outputWholeFrame() {
  const int count = m_packetiser->GetPacketCount();
  const int total = m_packetiser->GetRemainSize();
  if (total < 1) return CMediaFrame();
  const int head = m_interleave.enabled ? 4 : 0;
  // Each packet needs its own prefix: 3 packets totalling 3000 bytes, interleaved and without an
  // extension, need 3012.
  const int64_t size = int64_t(total) + int64_t(head) * count + extensionSize();
  CMediaFrame out(static_cast<int>(size), 0);
  if (!out.valid()) {
    STREAMSVR_LOG(CModuleLog::levelError, "CStreamEnc::Output frame alloc failed!\n");
    return CMediaFrame();
  }
  uint8_t* p = out.getBuffer();
  int64_t at = 0;
  while (m_packetiser->GetPacketSize() > 0) {
    const int n = m_packetiser->GetPacketSize() + extensionSize();
    if (at + head + n > size) break; // never past the frame, whatever the packetiser says
    const int written = m_packetiser->GetPacket(p + at + head);
    if (head) {
      p[at] = m_interleave.magic;
      p[at + 1] = m_interleave.channel;
      StreamPackage::writeBigEndian16(p + at + 2, static_cast<uint16_t>(written));
    }
    at += head + written;
    if (m_packetiser->NextPacket() != 0) break;
  }
  // Trims the frame to what was really written, which may be less than the estimate.
  out.resize(static_cast<size_t>(at));
  return out;
}

// With the extension flag set, only the extension reaches the packetiser, yet the whole structure
// replaces m_rtp. Such a call must therefore also carry the encode type and other flags that
// should stay in force.
int CStreamEnc::SetParam(const RtpPackParam* param) {
  if (!param) return 0;
  // Kept for every destination: its private flag sends whole QZ frames into TS and PS too.
  if (m_rtpPacketiser) {
    if (param->flags & RtpPackParam::flagExtension)
      m_rtpPacketiser->SetExtension(param->flags, param->extension);
    else
      m_rtpPacketiser->SetStreamParam(param->ssrc, param->payloadType, param->sequence, param->timestamp,
                                      param->clockRate);
  }
  m_rtp = *param;
  return 0;
}

int CStreamEnc::SetParam(const TsPackParam* param) {
  // The destination test is what makes the downcast below valid; parameters for another
  // destination are ignored and still return 0.
  if (!param || m_dstType != codecTs) return 0;
  if (m_packetiser)
    static_cast<CFrame2Ts*>(m_packetiser)
        ->SetStreamParam(encodeTypeToMuxCode(param->videoEncodeType), encodeTypeToMuxCode(param->audioEncodeType),
                         param->packetsPerOutput);
  // Keeps the encode types, not the mux codes given to the packetiser, because InputFrame passes
  // encode types to PutFrame.
  m_ts = *param;
  return 0;
}

int CStreamEnc::SetParam(const PsPackParam* param) {
  if (!param || m_dstType != codecPs) return 0;
  if (m_packetiser)
    static_cast<CFrame2Ps*>(m_packetiser)
        ->SetStreamParam(encodeTypeToMuxCode(param->videoEncodeType), encodeTypeToMuxCode(param->audioEncodeType),
                         param->maxPesPayload, param->bitRate);
  m_ps = *param;
  return 0;
}

int CStreamEnc::SetParam(const InterleaveParam* param) {
  if (param) m_interleave = *param;
  return 0;
}

int CStreamEnc::GetParam(RtpPackParam* param) {
  if (!param || m_dstType != codecRtp) return 0;
  *param = m_rtp;
  // The stream fields are read back from the packetiser, replacing the stored copies, while flags
  // and encode type come from the last SetParam.
  if (m_rtpPacketiser)
    m_rtpPacketiser->GetStreamParam(&param->ssrc, &param->payloadType, &param->sequence, &param->timestamp,
                                    &param->clockRate);
  return 0;
}

// Returns the rates of the last closed window, not of the one still being filled.
int CStreamEnc::GetStatis(StreamStatis* statis) {
  if (!statis) return 0;
  statis->bitRate = m_stat.bitRate;
  statis->frameRate = m_stat.frameRate;
  return 0;
}

} // namespace StreamSvr
} // namespace Orvex
