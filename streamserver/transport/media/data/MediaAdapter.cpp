/*
 * Turns playback frames into RTP packets whose header carries a 16-byte ONVIF replay extension
 * with the frame's time and state flags. setParameter reads the stream's SDP and prepares a stream
 * parser and an RTP parameter block for each track in it. adapt stamps the extension, feeds the
 * frame to that track's parser and leaves the result in m_output, from where getOutput takes it.
 * setRtpInfo sets the packet numbering before the first packed frame and reads it back afterwards.
 * setParameter has to succeed before adapt can pack frames, since it creates the parsers.
 */
#include "StreamSvr/MediaAdapter.h"

#include "Infra/Mutex.h"
#include "StreamSvr/ModuleLog.h"
#include "StreamSvr/SdpHelper.h"
#include "StreamSvr/SdpParser.h"
#include "StreamSvr/TimeZones.h"
#include "StreamSvr/TrackRandom.h"

#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

namespace Orvex {
namespace StreamSvr {

namespace {

// Seconds from 1900, where NTP time starts, to 1970: 25567 days of 86400 seconds.
const uint64_t kNtpEpochOffset = 2208988800ULL;

Infra::CMutex& traceLock() {
  static Infra::CMutex m;
  return m;
}

std::string& traceFile() {
  static std::string s;
  return s;
}

void putBigEndian16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void putBigEndian32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// "yyyy-MM-dd HH:mm:ss" of seconds since 1970, taken as they stand.
std::string formatTime(double seconds) {
  // floor and not a plain cast, which would round times before 1970 up: -0.5 becomes -1, not 0. If
  // gmtime_r fails, the zeroed buffer gives an empty string.
  const time_t t = static_cast<time_t>(std::floor(seconds));
  struct tm tmv;
  char buf[32] = {0};
  if (gmtime_r(&t, &tmv)) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
  return buf;
}

bool isVideoType(char type) { return type == 'I' || type == 'P' || type == 'B' || type == 'J'; }

} // namespace

// A URL is accepted when "token=" occurs anywhere in it. The caller ends the adapter's life with
// destroy, which deletes the object.
IMediaAdapter* CMediaAdapter::checkUrl(const char* url) {
  if (url && std::strstr(url, "token=")) return new COnvifFilePlaybackMediaAdapter;
  STREAMSVR_LOG(CModuleLog::levelInfo, "this url [%s] is not support. \n", url ? url : "");
  return nullptr;
}

void COnvifFilePlaybackMediaAdapter::setTraceFile(const char* text) {
  Infra::CMutexGuard g(traceLock());
  traceFile() = text ? text : "";
}

bool COnvifFilePlaybackMediaAdapter::tracing() const {
  Infra::CMutexGuard g(traceLock());
  // An empty trace text turns tracing off; otherwise a text found in this source file's path, such
  // as "MediaAdapter", turns it on.
  return !traceFile().empty() && std::string(__FILE__).find(traceFile()) != std::string::npos;
}

COnvifFilePlaybackMediaAdapter::COnvifFilePlaybackMediaAdapter()
    : m_preframe_video_utctime(0), m_preframe_audio_utctime(0), m_started(false), m_inited(false) {
  std::memset(m_rtp, 0, sizeof m_rtp);
  std::memset(m_RtpOnvifExtra, 0, sizeof m_RtpOnvifExtra);
  for (RtpPackParam& r : m_rtp) {
    r.sequence = static_cast<uint16_t>(trackRandom());
    r.timestamp = trackRandom();
    r.ssrc = trackRandom();
    r.clockRate = 90000;
  }
  std::memset(&m_packing, 0, sizeof m_packing);
  m_packing.enabled = 1;
  m_packing.magic = '$';
  m_packing.channel = 255;
  m_packing.wholeFrame = 1;
  m_packing.maxPacketSize = packetSize;
}

COnvifFilePlaybackMediaAdapter::~COnvifFilePlaybackMediaAdapter() {
  STREAMSVR_LOG(CModuleLog::levelInfo, "%s :%d ~COnvifFilePlaybackMediaAdapter\n", __FILE__, __LINE__);
}

int COnvifFilePlaybackMediaAdapter::setParameter(const IMediaAdapterParameter* parameter) {
  const COnvifFilePlaybackMediaAdapterParameter* p =
      dynamic_cast<const COnvifFilePlaybackMediaAdapterParameter*>(parameter);
  if (!p) {
    STREAMSVR_LOG(CModuleLog::levelError, "invalid parameter\n");
    return -1;
  }
  // Stored on each accepted call, even after initialisation, because adapt reads cseq, timeZone
  // and endFlag from it for every frame. A failed pass over the SDP leaves m_inited false, so the
  // next call starts over and reuses the parsers already made.
  m_param = *p;
  if (m_inited) return 0;

  CSdpParser sdp;
  if (sdp.attach(m_param.streamDesc.text) < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "attach sdp failed, sdp len=%u\n",
                  static_cast<unsigned>(std::strlen(m_param.streamDesc.text)));
    return -1;
  }
  CSdpHelper helper(&sdp);
  const int total = helper.getMediaTotal();
  if (total <= 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "get total medianum is 0. \n");
    return -1;
  }
  STREAMSVR_LOG(CModuleLog::levelInfo, "total medianum is %d. \n", total);
  m_packing.channel = 255;

  for (int i = 0; i < total; ++i) {
    const char* control = sdp.getMediaByIndex(i);
    // i is the position in the SDP, while track is the id found through the control string, and
    // the two can differ. The helper is asked by i; the member arrays are indexed by track.
    const int track = sdp.getMediaIndex(control);
    if (track < 0 || track >= mediaCount) {
      STREAMSVR_LOG(CModuleLog::levelError, "track id error! trackid=%d \n", track);
      return -1;
    }
    if (!m_parsers[track]) {
      m_parsers[track].reset(CStreamParser::Create(codecFrameAuto, codecRtp));
      if (!m_parsers[track]) {
        STREAMSVR_LOG(CModuleLog::levelError, "transformat QZ create streamparser failed!\n");
        return -1;
      }
    }
    // Tracks 0, 1 and 2 get channels 0, 2 and 4. The odd number after each stays free, where RTSP
    // interleaving customarily puts RTCP.
    m_packing.channel = static_cast<uint8_t>(2 * track);
    m_parsers[track]->SetParam(&m_packing);

    RtpPackParam& r = m_rtp[track];
    r.encodeType = helper.getTrackInfo(i, nullptr, nullptr);
    r.payloadType = static_cast<uint8_t>(helper.getPayloadType(i));
    r.sequence = static_cast<uint16_t>(trackRandom());
    r.timestamp = trackRandom();
    r.ssrc = trackRandom();
    r.clockRate = static_cast<uint32_t>(helper.getSampleRate(i));
    m_parsers[track]->SetParam(&r);

    uint8_t* ext = m_RtpOnvifExtra[track];
    putBigEndian16(ext, extensionProfile);
    // The length counts the 32-bit words after the 4-byte extension header: 3 words are bytes 4 to
    // 15, holding the 8-byte time, the flags, the cseq byte and two zero bytes.
    putBigEndian16(ext + 2, 3);
    putBigEndian32(ext + 8, 0);
    ext[12] &= static_cast<uint8_t>(~0x1F);
    ext[14] = 0;
    ext[15] = 0;
  }
  m_inited = true;
  return 0;
}

int COnvifFilePlaybackMediaAdapter::adapt(int mediaIndex, CMediaFrame& frame) {
  if (mediaIndex < 0 || mediaIndex >= mediaCount) {
    STREAMSVR_LOG(CModuleLog::levelError, "media index[%d] out of range[%d]\n", mediaIndex, int(mediaCount));
    return -1;
  }
  if (!frame.valid()) {
    STREAMSVR_LOG(CModuleLog::levelError, "inData frame is not valid. \n");
    return -1;
  }
  uint8_t* ext = m_RtpOnvifExtra[mediaIndex];
  // One byte is all the field has, so a cseq of 258 is sent as 2.
  ext[13] = static_cast<uint8_t>(m_param.cseq & 0xFF);

  int zone = m_param.timeZone;
  if (zone < 0 || zone >= StreamApp::timeZoneCount) {
    // Past the table there is no offset to read: the same fallback as an unset zone.
    STREAMSVR_LOG(CModuleLog::levelWarn, "m_time_zone frame config is [%d] .\n", zone);
    zone = defaultZone;
  }
  const double frameTime = frame.getFrameTime();
  const int64_t whole = static_cast<int64_t>(std::floor(frameTime));
  // The zone offset is taken off before the move to the 1900 epoch. With an offset of 3600, a
  // frame time of 1000.7 becomes 1000, then -2600, then 2208986200: the negative step wraps in 64
  // bits and the addition wraps it back.
  const uint32_t ntpSeconds =
      static_cast<uint32_t>(static_cast<uint64_t>(whole - StreamApp::TimeZoneTable[zone].offset) + kNtpEpochOffset);

  const char type = frame.getType();
  uint8_t flags = ext[12] & static_cast<uint8_t>(~(flagClean | flagDiscontinuity));
  if (type == 'I' || type == 'J') flags |= flagClean;

  if (type == 'A' || isVideoType(type)) {
    double& previous = type == 'A' ? m_preframe_audio_utctime : m_preframe_video_utctime;
    // A jump of more than one second either way marks a break: 101.0 after 100.0 does not, 98.5
    // after 100.0 does. The previous time starts at 0, so a first frame with a present-day time is
    // marked. Audio and video are compared only with their own kind.
    if (std::fabs(frameTime - previous) > 1.0) flags |= flagDiscontinuity;
    if (tracing())
      STREAMSVR_LOG(CModuleLog::levelInfo,
                    type == 'A' ? "indata.getUtc():[%s] - m_preframe_audio_utctime is [%s] \n"
                                : "indata.getUtc():[%s] - m_preframe_video_utctime is [%s] \n",
                    formatTime(frameTime).c_str(), formatTime(previous).c_str());
    previous = frameTime;
  } else {
    const uint8_t* data = frame.getBuffer();
    // The size is tested first so the compare cannot read past a short buffer. Data without this
    // tag goes to getOutput unpacked; tagged data falls through to the packing with no
    // discontinuity check.
    if (frame.size() < 4 || std::memcmp(data, "QZAV", 4) != 0) {
      STREAMSVR_LOG(CModuleLog::levelInfo, "not audio or video frame, may be rtcp data. \n");
      m_output = frame;
      return 1;
    }
    if (frame.size() > 5 && data[4] == 0xF1 && data[5] == 0x0D)
      STREAMSVR_LOG(CModuleLog::levelInfo, "frame type is [0x%x] .\n", static_cast<unsigned char>(type));
  }
  // Other endFlag values leave the end bit as the track's previous frame had it, since flags
  // starts from ext[12].
  if (m_param.endFlag == 0) flags &= static_cast<uint8_t>(~flagEnd);
  if (m_param.endFlag == 1) flags |= flagEnd;
  ext[12] = flags;
  const int d = (flags & flagDiscontinuity) ? 1 : 0;
  const int e = (flags & flagEnd) ? 1 : 0;
  if (d || e)
    STREAMSVR_LOG(CModuleLog::levelInfo,
                  " \nframeType:[%c]\n \t\t\t\t\t\t\tmediaIndex :[%d]\n \t\t\t\t\t\t\tm_RtpOnvifExtra[%d].d :[%d]\n "
                  "\t\t\t\t\t\t\tm_RtpOnvifExtra[%d].e :[%d] \n",
                  type, mediaIndex, mediaIndex, d, mediaIndex, e);

  putBigEndian32(ext + 4, ntpSeconds);
  RtpPackParam& r = m_rtp[mediaIndex];
  r.flags |= RtpPackParam::flagExtension;
  r.extension = ext;

  CStreamParser* codec = m_parsers[mediaIndex].get();
  if (!codec) {
    STREAMSVR_LOG(CModuleLog::levelError, "this mediaIndex:[%d] stream parser is not create \n", mediaIndex);
    return -1;
  }
  codec->SetParam(&r);
  const int ret = codec->InputFrame(frame);
  if (ret == codecReady) {
    m_output = codec->OutputFrame();
    if (m_output.valid()) {
      m_output.setType(type);
      m_output.setUserValue(frame.getUserValue());
      m_started = true;
      return 1;
    }
    codec->Reset();
    return -1;
  }
  codec->Reset();
  STREAMSVR_LOG(CModuleLog::levelError, "MediaFrame Input fail, ret:%d, frame_type() = %c \n", ret, type);
  return -1;
}

int COnvifFilePlaybackMediaAdapter::getOutput(int mediaIndex, CMediaFrame& frame) {
  if (mediaIndex < 0 || mediaIndex >= mediaCount) {
    STREAMSVR_LOG(CModuleLog::levelError, "media index[%d] out of range[%d]\n", mediaIndex, int(mediaCount));
    return -1;
  }
  if (!m_output.valid()) return -1;
  frame = m_output;
  // The slot holds a single frame. Emptying it makes a second call return -1 instead of handing
  // out the same packet again.
  m_output = CMediaFrame();
  return 1;
}

void COnvifFilePlaybackMediaAdapter::setRtpInfo(int mediaIndex, uint16_t* sequence, uint32_t* timestamp,
                                                uint32_t ssrc) {
  if (mediaIndex < 0 || mediaIndex >= mediaCount) {
    STREAMSVR_LOG(CModuleLog::levelError, "index[%d] is valid.\n", mediaIndex);
    return;
  }
  RtpPackParam& r = m_rtp[mediaIndex];
  CStreamParser* codec = m_parsers[mediaIndex].get();
  if (m_started) {
    if (!codec) return;
    // Once packing has begun, the running numbers live in the parser, so they are read from it and
    // returned through the pointers, and the ssrc argument is not used. The extension flag dropped
    // below is set again by the next adapt.
    RtpPackParam now;
    std::memset(&now, 0, sizeof now);
    codec->GetParam(&now);
    if (sequence) *sequence = now.sequence;
    if (timestamp) *timestamp = now.timestamp;
    r.sequence = now.sequence;
    r.timestamp = now.timestamp;
    r.flags = rtpImposed;
    codec->SetParam(&r);
    return;
  }
  // Before the first packed frame the pointers are inputs, and a null one keeps the random start
  // value.
  if (sequence) r.sequence = *sequence;
  if (timestamp) r.timestamp = *timestamp;
  r.ssrc = ssrc;
  r.flags = rtpImposed;
  if (codec)
    codec->SetParam(&r);
  else
    STREAMSVR_LOG(CModuleLog::levelError, "stream parser [%d] is not create.\n", mediaIndex);
}

void COnvifFilePlaybackMediaAdapter::destroy() {
  STREAMSVR_LOG(CModuleLog::levelInfo, "destroy onvifFilePlaybackMediaAdapter..\n");
  m_preframe_video_utctime = 0;
  m_preframe_audio_utctime = 0;
  m_started = false;
  m_inited = false;
  // The object must have come from new, as checkUrl makes it, and must not be touched after this
  // call.
  delete this;
}

} // namespace StreamSvr
} // namespace Orvex
