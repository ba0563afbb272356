/*
 * Common base for stream sources: it reads codec details from frame headers and writes them into a
 * session description. A derived source enters the audio channels it expects in m_awaitedAudio and
 * feeds frames to initVideoInfo() and initAudioInfo() until the media are ready. After that the
 * init...Sdp() methods add one media section each to m_sdp, in the order in which they are called.
 * They rely on the encode types, parameter sets and audio slots stored before, so parsing must
 * come first. The file also keeps process-wide dump settings and a helper that creates
 * directories.
 */
#include "StreamApp/StreamSource.h"

#include "StreamApp/AudioCodecTables.h"
#include "StreamApp/RtspLog.h"
#include "Utils/Base64.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <sys/types.h>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

// Uses this as the log id, so static functions here log through STREAMAPP_LOG instead.
#define SRC_LOG(level, ...) STREAMAPP_LOG_ID(this, (level), __VA_ARGS__)

namespace {

const unsigned char kStartCode[4] = {0, 0, 0, 1};

// Read and written without a lock by design (console writes, frame threads read); the mutex only
// keeps a string from being read while it is replaced.
std::mutex g_dumpLock;
std::string g_dumpDirect;
std::string g_dumpContent;
std::atomic<unsigned char> g_dumpOption{0};

// The next start code at or after from (positions leaving four more bytes); -1 when none.
int nextStartCode(const std::string& s, int from) {
  const int n = static_cast<int>(s.size());
  for (int i = from; i + 4 < n; ++i) {
    if (std::memcmp(s.data() + i, kStartCode, 4) == 0) return i;
  }
  return -1;
}

// Base64 of up to 765 bytes (1023 characters and the terminator); false when longer.
bool base64Of(const char* data, int length, char (&out)[1024]) {
  // Base64 turns 3 bytes into 4 characters: 765 bytes make 255 groups and 1020 characters, which
  // fit with the terminator. One byte more would need 1024 characters and leave no room for it.
  if (length < 0 || length > 765) return false;
  Utils::base64Encode(out, reinterpret_cast<const unsigned char*>(data), length);
  return true;
}

} // namespace

// m_sdp must be null before resetSdp() runs, because that method deletes the old description
// first.
CStreamSource::CStreamSource()
    : m_initFlag(initCollecting), m_audioReady(false), m_audioCount(0), m_sdp(nullptr), m_dumpFile(nullptr) {
  resetSdp();
}

CStreamSource::~CStreamSource() {
  closeDumpFile();
  m_awaitedAudio.clear();
  delete m_sdp;
}

void CStreamSource::closeDumpFile() {
  if (m_dumpFile) {
    std::fclose(m_dumpFile);
    m_dumpFile = nullptr;
  }
}

// Replaces the description by a fresh one that holds only session attributes. Media sections added
// before are lost, and media numbering begins again.
void CStreamSource::resetSdp() {
  delete m_sdp;
  m_sdp = new StreamSvr::CSdpParser();
  m_sdp->setSessionName("Media Server");
  m_sdp->addSessionAttr("control", "*");
  m_sdp->addSessionAttr("packetization-supported", "QZ");
  m_sdp->addSessionAttr("rtppayload-supported", "QZ");
}

// 24 + the extension length when the frame holds that much, else -1 (logged).
int CStreamSource::headerLength(const StreamSvr::CMediaFrame& frame) {
  const unsigned char* data = frame.getBuffer();
  const int size = static_cast<int>(frame.size());
  // Byte 22 gives the extension length and is read only when the frame reaches that far. With 8
  // there, the header is 8 + 24 = 32 bytes long; a frame of 20 bytes counts as needing 24 and is
  // refused.
  const int length = (data && size > 22 ? data[22] : 0) + qzavHeaderSize;
  if (!data || size < length) {
    SRC_LOG(CModuleLog::levelError, "header_len:%d > media_frame.size:%d\n", length, size);
    return -1;
  }
  return length;
}

// The header is parsed first, because it supplies the encodeType that tells parseKeyInfo() what to
// search for. ready is set only when both steps succeed, so a ready video has the parameter sets
// its codec needs.
int CStreamSource::initVideoInfo(const StreamSvr::CMediaFrame& frame) {
  const int headerLength = this->headerLength(frame);
  if (headerLength < 0) return -1;
  const unsigned char* data = frame.getBuffer();
  if (parseVideoInfo(data, m_videoInfo, this, headerLength) < 0) {
    SRC_LOG(CModuleLog::levelError, "parseVideoInfo failed !\n");
    return -1;
  }
  if (parseKeyInfo(frame, m_videoInfo.encodeType) < 0) {
    SRC_LOG(CModuleLog::levelError, " parser key info failed!\n");
    return -1;
  }
  m_videoInfo.ready = true;
  return 0;
}

// Stores the parameter sets in the layout the fmtp builders expect: for H.264 a start code and
// SPS, then a start code and PPS. Old sets are cleared first, so a failed search does not leave
// stale ones behind.
int CStreamSource::parseKeyInfo(const StreamSvr::CMediaFrame& frame, int encodeType) {
  m_videoInfo.paramSets.clear();
  const unsigned char* data = frame.getBuffer();
  const int size = static_cast<int>(frame.size());
  const std::string code(reinterpret_cast<const char*>(kStartCode), 4);
  // Copies the bytes, so paramSets stays valid after the frame's buffer is gone.
  auto text = [](const ByteView& v) { return std::string(reinterpret_cast<const char*>(v.data), v.length); };
  switch (encodeType) {
  case videoEncodeH264: {
    H264ParamSets sets;
    if (findH264ParamSets(data, size, sets, m_videoInfo.scalable) < 0) {
      SRC_LOG(CModuleLog::levelError, "cann't find h264 sps and pps info!\n");
      return -1;
    }
    m_videoInfo.paramSets = code + text(sets.sps) + code + text(sets.pps);
    return 0;
  }
  case videoEncodeMpeg4: {
    int position = 0;
    int length = 0;
    if (findMpeg4Vos(position, data, size, length) < 0) {
      SRC_LOG(CModuleLog::levelError, "No VOS in I frame\n");
      return -1;
    }
    // MPEG-4 configuration is kept exactly as found, with no start code added, since
    // makeMpeg4Fmtp() prints its bytes as they are.
    m_videoInfo.paramSets.assign(reinterpret_cast<const char*>(data + position), length);
    return 0;
  }
  case videoEncodeH265: {
    H265ParamSets sets;
    if (findH265ParamSets(data, size, sets) < 0) {
      SRC_LOG(CModuleLog::levelError, "cann't find h265 sps, pps and vps info!\n");
      return -1;
    }
    // The VPS is put last, unlike its usual place in a stream. makeH265Fmtp() splits by position,
    // so both must keep the order SPS, PPS, VPS.
    m_videoInfo.paramSets = code + text(sets.sps) + code + text(sets.pps) + code + text(sets.vps);
    return 0;
  }
  default:
    // Other types, JPEG among them, need no parameter sets; paramSets stays empty and this counts
    // as success.
    return 0;
  }
}

// Strikes the channels found in this frame off m_awaitedAudio and sets m_audioReady when the last
// one goes. If 0 and 1 are awaited and a frame brings only 0, audio becomes ready with a later
// frame that holds 1. The result is 0 even if nothing matched, so callers must check m_audioReady.
int CStreamSource::initAudioInfo(const StreamSvr::CMediaFrame& frame) {
  const int headerLength = this->headerLength(frame);
  if (headerLength < 0) return -1;
  const unsigned char* data = frame.getBuffer();
  AudioDescription parsed;
  if (parseAudioInfo(this, data, headerLength, parsed) < 0) {
    SRC_LOG(CModuleLog::levelError, "parser audio info failed!\n");
    return -1;
  }
  for (int i = 0; i < parsed.count && i < audioSlotCount; ++i) {
    const AudioSlot& entry = parsed.entries[i];
    if (entry.channel < 0) continue;
    auto it = m_awaitedAudio.find(entry.channel);
    if (it == m_awaitedAudio.end()) {
      SRC_LOG(CModuleLog::levelInfo, "can`t find this channel or have been erase:[%d]\n", entry.channel);
      continue;
    }
    m_audioCount = parsed.count;
    // The slot is the entry's position in the frame, not its channel number, and initAudioSdp()
    // has to be given that position.
    m_audioSlots[i] = entry;
    m_awaitedAudio.erase(it);
    SRC_LOG(CModuleLog::levelInfo, "channel init finish erase:[%d]\n", entry.channel);
    if (m_awaitedAudio.empty()) {
      m_audioReady = true;
      break;
    }
  }
  return 0;
}

// Joins the pieces of a split frame in m_videoInfo.assembled. For three pieces the results are 0,
// 0 and 1, where 1 says that the frame is complete; a frame in a single piece gives 1 at once. -1
// means that no memory was available or that a piece came with no frame begun.
int CStreamSource::assembleFrame(const unsigned char* attributes, const Stream::CMediaFrame& packet) {
  const bool begin = attributes && attributes[Stream::CMediaFrame::offFirstPiece] == 1;
  const bool end = attributes && attributes[Stream::CMediaFrame::offLastPiece] == 1;
  if (begin && end) {
    m_videoInfo.assembled = StreamSvr::CMediaFrame(packet);
    return 1;
  }
  if (begin) {
    uint32_t total = 0;
    // Copied byte by byte, because the size field may not be aligned for a direct 32-bit read.
    std::memcpy(&total, attributes + Stream::CMediaFrame::offTotalFrameSize, sizeof total);
    const int extSize = static_cast<int>(packet.getExtSize());
    Stream::CMediaFrame whole(static_cast<int>(total), extSize);
    if (!whole.valid()) {
      SRC_LOG(CModuleLog::levelError, "Create packet failed!\n");
      m_videoInfo.assembled = StreamSvr::CMediaFrame();
      return -1;
    }
    // The buffer was created for the total size. Its length is set back to 0 so that the pieces
    // are appended from the start.
    whole.resize(0);
    whole.append(packet.getBuffer(), packet.size());
    if (extSize > 0) std::memcpy(whole.getExtBuffer(), packet.getExtBuffer(), static_cast<size_t>(extSize));
    if (uint8_t* ext = whole.getExtBuffer()) {
      // The extension was copied from the first piece, which is not marked as the last. The mark
      // is set because the joined frame will hold the last piece too, and the size test keeps the
      // write inside the extension.
      if (whole.getExtSize() > Stream::CMediaFrame::offLastPiece) ext[Stream::CMediaFrame::offLastPiece] = 1;
    }
    m_videoInfo.assembled = StreamSvr::CMediaFrame(whole);
    return 0;
  }
  if (!m_videoInfo.assembled.valid()) {
    SRC_LOG(CModuleLog::levelError, "invalid packet failed!\n");
    return -1;
  }
  // Pieces carry no position that is checked here, so they must arrive in order.
  m_videoInfo.assembled.putBuffer(packet.getBuffer(), static_cast<int>(packet.size()));
  return attributes ? attributes[Stream::CMediaFrame::offLastPiece] : 0;
}

// Splits paramSets at the second start code. With a 10-byte SPS and a 4-byte PPS that code is
// found at 14, so the SPS length is 14 - 4 = 10, the PPS begins at 18 and its length is 22 - 18 =
// 4.
int CStreamSource::makeH264Fmtp(char* out, int size) const {
  const std::string& s = m_videoInfo.paramSets;
  if (s.size() < 4 || std::memcmp(s.data(), kStartCode, 4) != 0) return -1;
  const int next = nextStartCode(s, 4);
  const int spsLength = (next < 0 ? static_cast<int>(s.size()) : next) - 4;
  const int ppsStart = next < 0 ? static_cast<int>(s.size()) : next + 4;
  const int ppsLength = static_cast<int>(s.size()) - ppsStart;
  // At least 4 SPS bytes are required, because bytes 1 to 3 are read below as the profile and
  // level. Bytes 64 00 1F give "64001F".
  if (spsLength < 4 || ppsLength < 0) return -1;
  const unsigned char* sps = reinterpret_cast<const unsigned char*>(s.data() + 4);
  char profile[8];
  std::snprintf(profile, sizeof profile, "%02X%02X%02X", sps[1], sps[2], sps[3]);
  char spsText[1024];
  char ppsText[1024];
  if (!base64Of(s.data() + 4, spsLength, spsText) || !base64Of(s.data() + ppsStart, ppsLength, ppsText)) return -1;
  const int n = std::snprintf(out, static_cast<size_t>(size),
                              "96 packetization-mode=1;profile-level-id=%s;sprop-parameter-sets=%s,%s", profile,
                              spsText, ppsText);
  // snprintf returns the length it wanted to write, so a value of size or more means the text was
  // cut and must not be used.
  return n > 0 && n < size ? 0 : -1;
}

// Works like the H.264 version with three parts. For SPS, PPS and VPS of 12, 5 and 9 bytes the
// further start codes lie at 16 and 25, and the VPS fills 29 to 37. A missing part gets length 0
// and an empty text.
int CStreamSource::makeH265Fmtp(char* out, int size) const {
  const std::string& s = m_videoInfo.paramSets;
  if (s.size() < 4 || std::memcmp(s.data(), kStartCode, 4) != 0) return -1;
  const int total = static_cast<int>(s.size());
  const int second = nextStartCode(s, 4);
  const int third = second < 0 ? -1 : nextStartCode(s, second + 4);
  const int spsLength = (second < 0 ? total : second) - 4;
  const int ppsStart = second < 0 ? total : second + 4;
  const int ppsLength = (third < 0 ? total : third) - ppsStart;
  const int vpsStart = third < 0 ? total : third + 4;
  const int vpsLength = total - vpsStart;
  if (spsLength < 4 || ppsLength < 0 || vpsLength < 0) {
    SRC_LOG(CModuleLog::levelError, "sps_len = %d, pps_len = %d, vps_len = %d\n", spsLength, ppsLength, vpsLength);
    return -1;
  }
  char spsText[1024];
  char ppsText[1024];
  char vpsText[1024];
  if (!base64Of(s.data() + 4, spsLength, spsText) || !base64Of(s.data() + ppsStart, ppsLength, ppsText) ||
      !base64Of(s.data() + vpsStart, vpsLength, vpsText)) {
    return -1;
  }
  const int n = std::snprintf(out, static_cast<size_t>(size), "98 profile-id=1;sprop-sps=%s;sprop-pps=%s;sprop-vps=%s",
                              spsText, ppsText, vpsText);
  // Three texts of up to 1020 characters each can exceed the caller's 2048 bytes even though each
  // one passed base64Of(), so the total is checked again here.
  return n > 0 && n < size ? 0 : -1;
}

int CStreamSource::makeMpeg4Fmtp(char* out, int size) const {
  const std::string& s = m_videoInfo.paramSets;
  if (s.size() > 1024) return -1;
  int n = std::snprintf(out, static_cast<size_t>(size), "96 config=");
  for (unsigned char c : s) {
    // Each byte needs two digits and room for the terminator. With the 2048-byte buffer and the 10
    // characters already written, 1018 bytes fit and the next one fails.
    if (n + 3 > size) return -1;
    n += std::snprintf(out + n, static_cast<size_t>(size - n), "%02X", c);
  }
  return 0;
}

// The fmtp text is built before the media is added, so unsuitable parameter sets leave the
// description unchanged. The payload number that opens rtpmap and fmtp must equal format, or a
// player could not connect them.
int CStreamSource::initVideoSdp() {
  char framerate[64];
  std::snprintf(framerate, sizeof framerate, "%f", static_cast<double>(m_videoInfo.frameRate));
  char fmtp[2048];
  const char* format = nullptr;
  const char* rtpmap = nullptr;
  bool withFmtp = true;
  switch (m_videoInfo.encodeType) {
  case videoEncodeMpeg4:
    format = "96";
    rtpmap = "96 MP4V-ES/90000";
    if (makeMpeg4Fmtp(fmtp, sizeof fmtp) < 0) return -1;
    break;
  case videoEncodeH264:
    format = "96";
    rtpmap = m_videoInfo.scalable ? "96 H264-SVC/90000" : "96 H264/90000";
    if (makeH264Fmtp(fmtp, sizeof fmtp) < 0) return -1;
    break;
  case videoEncodeJpeg:
    format = "26";
    rtpmap = "26 JPEG/90000";
    // JPEG has the fixed payload type 26 and no parameter sets, so fmtp stays unfilled and must
    // not be added.
    withFmtp = false;
    break;
  case videoEncodeH265:
    format = "98";
    rtpmap = "98 H265/90000";
    if (makeH265Fmtp(fmtp, sizeof fmtp) < 0) return -1;
    break;
  default:
    SRC_LOG(CModuleLog::levelError, "encode_type:%d not support by rtsp \n", m_videoInfo.encodeType);
    return -1;
  }
  if (m_sdp->addMedia("video", 0, 1, "RTP/AVP", format, trackVideo) < 0) return -1;
  // A new media section goes to the end, so the last index is the one just added.
  const int index = m_sdp->getMediaTotal() - 1;
  m_sdp->addMediaAttr(index, "framerate", framerate);
  m_sdp->addMediaAttr(index, "rtpmap", rtpmap);
  if (withFmtp) m_sdp->addMediaAttr(index, "fmtp", fmtp);
  m_sdp->addMediaAttr(index, "recvonly", "");
  return 0;
}

// One audio media of the given slot: format, control, rtpmap at the stream's own rate, for a played
// track the AAC fmtp and "recvonly", for the back channel "sendonly". -1, nothing added, when the
// encode type has no payload (or a played track has no rate).
int CStreamSource::addAudioMedia(int slot, int track, bool backChannel) {
  const AudioSlot& audio = m_audioSlots[slot];
  int payload = 0;
  const char* name = getAudioPayloadInfo(audio.encodeType, audio.sampleRate, payload);
  // Checked before anything is added, because a played track's clock rate goes into the rtpmap and
  // cannot be 0.
  if (!name || (!backChannel && audio.sampleRate == 0)) {
    if (backChannel) SRC_LOG(CModuleLog::levelError, "get_audio_playload fail\n");
    else SRC_LOG(CModuleLog::levelError, "get_audio_playload faile\n");
    return -1;
  }
  char format[16];
  std::snprintf(format, sizeof format, "%d", payload);
  if (m_sdp->addMedia("audio", 0, 1, "RTP/AVP", format, track) < 0) return -1;
  const int index = m_sdp->getMediaTotal() - 1;
  char rtpmap[128];
  std::snprintf(rtpmap, sizeof rtpmap, "%s %s/%d", format, name, audio.sampleRate);
  m_sdp->addMediaAttr(index, "rtpmap", rtpmap);
  if (!backChannel && audio.encodeType == 26) {
    char config[16];
    makeAacConfigHex(audio.sampleRate, config, audio.channels);
    char fmtp[256];
    // 13 bits of size and 3 bits of index make a 16-bit header for each AAC unit, so a unit may
    // have at most 8191 bytes. Whatever packs the audio has to use the same widths.
    std::snprintf(fmtp, sizeof fmtp,
                  "%s streamtype=%d;profile-level-id=%d;mode=%s;sizelength=%d;indexlength=%d;indexdeltalength=%d;"
                  "config=%s",
                  format, 5, 1, "AAC-hbr", 13, 3, 3, config);
    m_sdp->addMediaAttr(index, "fmtp", fmtp);
  }
  m_sdp->addMediaAttr(index, backChannel ? "sendonly" : "recvonly", "");
  return 0;
}

// position selects the track, 0 giving track 1 and 1 giving track 2, while slot selects the stored
// audio entry; the two need not be equal.
int CStreamSource::initAudioSdp(int position, int slot) {
  if (slot < 0 || slot >= audioSlotCount || position < 0 || position > 1) return -1;
  return addAudioMedia(slot, position + 1, false);
}

// Describes the back channel with the codec of slot 0, so initAudioInfo() must have filled that
// slot before.
int CStreamSource::initBackChannelSdp() {
  return addAudioMedia(0, trackBackChannel, true);
}

// The rtpmap text has to begin with the same payload number as format, because the two are passed
// separately and not compared.
int CStreamSource::addApplicationMedia(const char* format, int track, const char* rtpmap) {
  if (m_sdp->addMedia("application", 0, 1, "RTP/AVP", format, track) < 0) return -1;
  const int index = m_sdp->getMediaTotal() - 1;
  m_sdp->addMediaAttr(index, "rtpmap", rtpmap);
  m_sdp->addMediaAttr(index, "recvonly", "");
  return 0;
}

int CStreamSource::initAssistSdp() { return addApplicationMedia("100", trackAssist, "100 stream-assist-frame/90000"); }

int CStreamSource::initMetadataSdp() {
  return addApplicationMedia("107", trackMetadata, "107 vnd.onvif.metadata/90000");
}

// Both texts must be present and at most 255 characters long. Otherwise both stored values are
// cleared, so an old directory is not left paired with refused content.
bool CStreamSource::SetWriteConfig(const char* direct, const char* content) {
  std::lock_guard<std::mutex> g(g_dumpLock);
  if (!direct || !content || std::strlen(direct) >= 256 || std::strlen(content) >= 256) {
    g_dumpDirect.clear();
    g_dumpContent.clear();
    return false;
  }
  g_dumpDirect = direct;
  g_dumpContent = content;
  STREAMAPP_LOG(CModuleLog::levelInfo, "SetWriteConfig sm_content=[%s], sm_direct=[%s] \n",
                redactSecrets(content).c_str(), direct);
  return true;
}

void CStreamSource::SetWriteOption(unsigned char option) {
  g_dumpOption = option;
  STREAMAPP_LOG(CModuleLog::levelInfo, "SetWriteOption sm_option=%d \n", option);
}

// Returns a copy made under the lock, so the caller can go on using it while the setting is
// replaced.
std::string CStreamSource::getWriteDirect() {
  std::lock_guard<std::mutex> g(g_dumpLock);
  return g_dumpDirect;
}

std::string CStreamSource::getWriteContent() {
  std::lock_guard<std::mutex> g(g_dumpLock);
  return g_dumpContent;
}

unsigned char CStreamSource::getWriteOption() { return g_dumpOption; }

// Creates the directories leading to a path but not its last part: "/a/b/c.dat" makes "/a" and
// "/a/b". A path ending in a separator has its last directory made too.
bool makeDirectories(const char* path) {
  if (!path || !*path) return false;
  std::string p(path, strnlen(path, 4095));
  // Starts at 1, so a leading slash does not produce an empty prefix.
  for (size_t i = 1; i < p.size(); ++i) {
    if (p[i] != '/' && p[i] != '\\') continue;
    const std::string prefix = p.substr(0, i);
    struct stat st;
    if (::stat(prefix.c_str(), &st) == 0) continue;
    // Another thread or process may create the directory between the stat and this call, so EEXIST
    // counts as success.
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

} // namespace StreamApp
} // namespace Orvex
