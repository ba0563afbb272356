/*
 * Answers questions about the media of a parsed description: codec, clock rate, channels and
 * decoder configuration. Each query reads the session held by m_parser and changes nothing in it;
 * without a parser it returns a fallback value. A codec name comes from the rtpmap attribute first
 * and from the static payload table when that gives none. Parameter sets and configuration bytes
 * are cut out of fmtp attributes and decoded into the caller's buffer. getSampleRate and
 * getChannels build on getTrackInfo and getAacConfig, so a change in those two reaches them as
 * well.
 */
#include "StreamSvr/SdpHelper.h"

#include "StreamSvr/ModuleLog.h"
#include "StreamSvr/SdpParser.h"
#include "Utils/Base64.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

namespace Orvex {
namespace StreamSvr {

namespace {

struct StaticPayload {
  int type;
  const char* name;
  int clockRate;
};

// Stands in for a missing rtpmap: getTrackInfo takes the name from here and getClockRate the rate.
const StaticPayload kStaticPayloads[] = {
    {0, "PCMU", 8000},   {1, "1016", 8000},   {2, "G721", 8000},   {3, "GSM", 8000},    {5, "DVI4", 8000},
    {6, "DVI4", 16000},  {7, "LPC", 8000},    {8, "PCMA", 8000},   {9, "G722", 8000},   {10, "L16", 44100},
    {11, "L16", 44100},  {14, "MPA", 90000},  {15, "G728", 8000},  {25, "CelB", 90000}, {26, "JPEG", 90000},
    {28, "nv", 90000},   {31, "H261", 90000}, {32, "MPV", 90000},  {33, "MP2T", 90000}, {98, "H265", 90000},
};

const StaticPayload* findStatic(int type) {
  for (const StaticPayload& p : kStaticPayloads) {
    if (p.type == type) return &p;
  }
  return nullptr;
}

// Searched in order; the first name that begins the encoding name (any case) gives the code.
struct AudioCode {
  int code;
  const char* name;
};

// The order matters where one name begins another: PCMU, PCM8_VWIS and PCMA come before PCM. With
// PCM first, "PCMU" would give 16 instead of 10.
const AudioCode kAudioCodes[] = {
    {7, "G711"},     {8, "G729"},      {9, "ADPCM"},      {10, "G.711U"},   {10, "G.711Mu"},
    {10, "PCMU"},    {11, "G721"},     {12, "PCM8_VWIS"}, {13, "MS_ADPCM"}, {14, "G.711A"},
    {14, "PCMA"},    {16, "PCM16"},    {16, "PCM"},       {16, "L16"},      {25, "G723.1"},
    {26, "MPEG4-GENERIC"}, {27, "G726-40"}, {28, "G726-32"}, {29, "G726-24"}, {30, "G726-16"},
    {31, "MPA"},     {34, "G7221"},
};

// getTrackInfo returns encodeType and hands codecCode out through its pointer argument.
struct VideoEncoding {
  const char* name;
  int encodeType;
  int codecCode;
};

// Compared exactly, case included.
const VideoEncoding kVideoEncodings[] = {
    {"H264", encodeH264, 2},  {"H264-SVC", encodeH264Svc, 2}, {"MPEG4", encodeMpeg4, 1}, {"MP4V-ES", encodeMpeg4, 1},
    {"JPEG", encodeJpeg, 5},  {"MP2T", encodeMp2t, 9},        {"H265", encodeH265, 12},
};

// A string shorter than the prefix fails, because its terminator differs from the prefix character
// at that place.
bool beginsNoCase(const char* s, const char* prefix) { return strncasecmp(s, prefix, std::strlen(prefix)) == 0; }

// The value of the first "fmtp" attribute of the media that holds tag, or null.
const std::string* fmtpWith(const SdpMedia& m, const char* tag) {
  for (const SdpAttribute& a : m.attributes) {
    // The tag may stand anywhere in the value, but its case must match. The returned pointer
    // refers into the parser's session, so it must not be kept across a change to that session.
    if (std::strcmp(a.name, "fmtp") == 0 && a.value.find(tag) != std::string::npos) return &a.value;
  }
  return nullptr;
}

// The "config=" value: up to a quote, comma, semicolon, space or line end, else the raw rest.
std::string configValue(const std::string& fmtp, size_t maxChars) {
  const size_t at = fmtp.find("config=");
  if (at == std::string::npos) return std::string();
  const std::string rest = fmtp.substr(at + 7);
  std::string v = rest.substr(0, rest.find_first_of("\",; \r\n"));
  if (v.empty()) v = rest;
  return v.substr(0, maxChars);
}

// Digits and A-F; any other character counts as a lower-case letter.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return c - 'a' + 10;
}

// nibble has no error result, so getAacConfig tests the digits with this before it converts any of
// them.
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Sampling frequency index of an MPEG-4 audio specific configuration.
int aacSampleRate(int index) {
  // Index 3 gives 48000 and 4 gives 44100; an index outside 0 to 12 falls back to 8000.
  static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  return (index >= 0 && index < 13) ? kRates[index] : 8000;
}

} // namespace

const char* getStaticPayloadName(int payloadType) {
  const StaticPayload* p = findStatic(payloadType);
  return p ? p->name : nullptr;
}

int getStaticPayloadClockRate(int payloadType) {
  const StaticPayload* p = findStatic(payloadType);
  return p ? p->clockRate : -1;
}

// A null or unknown name gives 10, the same code as PCMU. "pcma" passes the entries before it and
// stops at PCMA with 14.
int getAudioCodecCode(const char* encodingName) {
  if (!encodingName) return 10;
  for (const AudioCode& a : kAudioCodes) {
    if (beginsNoCase(encodingName, a.name)) return a.code;
  }
  return 10;
}

// Zero without a parser keeps the loop in countMediaOfType from running, which is why that loop
// can use m_parser without a test of its own.
int CSdpHelper::getMediaTotal() const { return m_parser ? m_parser->getMediaTotal() : 0; }

int CSdpHelper::countMediaOfType(int mediaType) const {
  int n = 0;
  for (int i = 0; i < getMediaTotal(); ++i) n += m_parser->getMediaType(i) == mediaType;
  return n;
}

int CSdpHelper::getPayloadType(int index) const { return m_parser ? m_parser->getPayloadType(index) : -1; }

// 3 is also what the parser returns for an index without a media.
int CSdpHelper::getMediaDirection(int index) const { return m_parser ? m_parser->getMediaDirection(index) : 3; }

// Resolves the encoding name first and then maps it by media type, so a media whose name cannot be
// found gives -1 whatever its type. Both output pointers may be null. They are left unwritten when
// -1 is returned.
int CSdpHelper::getTrackInfo(int index, int* kind, int* codecCode) const {
  if (!m_parser) return -1;
  // Names are cut to 15 characters here, which leaves room for "MPEG4-GENERIC" with its 13.
  char name[16];
  // Covers both -1, when there is no rtpmap, and 0, when the rtpmap holds an empty name.
  if (m_parser->getEncodeName(index, name, sizeof name) <= 0) {
    const int pt = m_parser->getPayloadType(index);
    if (pt < 0) {
      STREAMSVR_LOG(CModuleLog::levelError, "get payload type  failed, index=%d\n", index);
      return -1;
    }
    const char* staticName = getStaticPayloadName(pt);
    if (!staticName) {
      STREAMSVR_LOG(CModuleLog::levelError, "get payload name  failed, index=%d\n", index);
      return -1;
    }
    std::snprintf(name, sizeof name, "%s", staticName);
  }

  int encodeType = -1;
  int code = 0;
  switch (m_parser->getMediaType(index)) {
  case sdpVideo:
    if (kind) *kind = trackVideo;
    encodeType = 0;
    for (const VideoEncoding& v : kVideoEncodings) {
      if (std::strcmp(name, v.name) == 0) {
        encodeType = v.encodeType;
        code = v.codecCode;
        break;
      }
    }
    // An unlisted name is logged but does not fail the call: the caller gets 0, not -1, and a
    // codec code of 0.
    if (encodeType == 0) STREAMSVR_LOG(CModuleLog::levelError, "%s:%d :Not Support Video ForMat:%s\n", __FILE__, __LINE__, name);
    break;
  case sdpAudio:
    if (kind) *kind = trackAudio;
    // These comparisons take the whole name, whereas getAudioCodecCode below matches by prefix.
    if (strcasecmp(name, "MPA") == 0) {
      encodeType = encodeMpa;
    } else if (strcasecmp(name, "MPEG4-GENERIC") == 0) {
      encodeType = encodeAac;
    } else if (strcasecmp(name, "L16") == 0) {
      encodeType = encodeL16;
    } else {
      encodeType = encodeAudio;
    }
    code = getAudioCodecCode(name);
    break;
  case sdpApplication: {
    if (kind) *kind = trackApplication;
    // "stream-assist-frame" has 19 characters and would be cut in the 16-byte name, so the
    // encoding name is read again into a larger buffer.
    char appName[64];
    const bool assist = m_parser->getEncodeName(index, appName, sizeof appName) > 0 &&
                        beginsNoCase(appName, "stream-assist-frame");
    encodeType = assist ? encodeAssistFrame : encodeApplication;
    break;
  }
  default:
    return -1;
  }
  if (codecCode) *codecCode = code;
  return encodeType;
}

// The rtpmap rate wins; the static table fills in when the rtpmap or its rate is missing. Payload
// type 8 without an rtpmap gives 8000.
int CSdpHelper::getClockRate(int index) const {
  if (!m_parser) return -1;
  const int rate = m_parser->getClockRate(index);
  if (rate >= 0) return rate;
  const int pt = m_parser->getPayloadType(index);
  if (pt < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "get payload type  failed, index=%d\n", index);
    return -1;
  }
  return getStaticPayloadClockRate(pt);
}

int CSdpHelper::getSampleRate(int index) const {
  int rate = getClockRate(index);
  int kind = -1;
  // The left operand fills kind before the right one reads it. The configuration is consulted only
  // when neither the rtpmap nor the static table gave a rate.
  if (rate < 0 && getTrackInfo(index, &kind, nullptr) == encodeAac && kind == trackAudio) {
    int channels;
    if (getAacConfig(&rate, &channels) != 0) rate = -1;
  }
  // A negative rate never reaches the caller; 8000 replaces it.
  if (rate < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "getSample error \n");
    rate = 8000;
  }
  return rate;
}

// For AAC the count comes from the fmtp configuration, not from the rtpmap. Failure on either
// path, including a media that is not audio, ends in 1 channel.
int CSdpHelper::getChannels(int index) const {
  int channels = -1;
  int kind = -1;
  if (getTrackInfo(index, &kind, nullptr) == encodeAac && kind == trackAudio) {
    int rate;
    if (getAacConfig(&rate, &channels) != 0) channels = -1;
  } else if (m_parser) {
    channels = m_parser->getChannelCount(index);
  }
  if (channels < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "getAudioToneNum error \n");
    channels = 1;
  }
  return channels;
}

// Writes the sets of the video media one after another, each behind a 00 00 00 01 start code, and
// returns the total byte count. The pointers in sets refer into buffer and skip the start code, so
// they live as long as buffer does. If several sets of one type occur, the last one stays in sets.
int CSdpHelper::getH264ParameterSets(uint8_t* buffer, int size, H264ParameterSets* sets) const {
  if (sets) std::memset(sets, 0, sizeof *sets);
  if (!m_parser || !buffer || size <= 0) return 0;
  static const char kTag[] = "sprop-parameter-sets=";
  int written = 0;
  for (const SdpMedia& m : m_parser->session().media) {
    if (std::strcmp(m.media, "video") != 0) continue;
    const std::string* fmtp = fmtpWith(m, kTag);
    if (!fmtp) continue;
    const size_t from = fmtp->find(kTag) + sizeof kTag - 1;
    // Without a semicolon the count becomes very large, and substr then stops at the end of the
    // string.
    const std::string value = fmtp->substr(from, fmtp->find(';', from) - from);
    size_t pos = 0;
    // Position value.size() is still a valid, empty entry; the step past the last comma position
    // ends the loop.
    while (pos <= value.size()) {
      size_t comma = value.find(',', pos);
      if (comma == std::string::npos) comma = value.size();
      const std::string part = value.substr(pos, comma - pos);
      pos = comma + 1;
      uint8_t work[2048];
      // base64Decode is given no buffer size, so the length has to be checked before the call.
      if (Utils::base64DecodedLength(part.c_str()) > static_cast<int>(sizeof work)) return 0;
      const int n = Utils::base64Decode(work, part.c_str());
      if (n <= 0) continue; // an empty entry carries no NAL unit
      // Four extra bytes are for the start code. One set that does not fit makes the whole call
      // return 0, so sets counts only if the result is positive.
      if (size - written < n + 4) return 0;
      uint8_t* out = buffer + written;
      out[0] = out[1] = out[2] = 0;
      out[3] = 1;
      std::memcpy(out + 4, work, static_cast<size_t>(n));
      if (sets) {
        // The low five bits of the first byte are the NAL unit type: 0x67 gives 7, a sequence
        // parameter set, and 0x68 gives 8, a picture parameter set.
        const int type = work[0] & 0x1F;
        if (type == 7) {
          sets->sps = out + 4;
          sets->spsLength = n;
        } else if (type == 8) {
          sets->pps = out + 4;
          sets->ppsLength = n;
        }
      }
      written += n + 4;
    }
  }
  return written;
}

// Converts the hex digits of the first video media that has a "config=" into bytes and returns
// their number, or 0 on failure. config, if given, points at the caller's buffer rather than at a
// copy.
int CSdpHelper::getMpeg4Config(uint8_t* buffer, int size, Mpeg4Config* config) const {
  if (!m_parser || !buffer || size <= 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "invlaid param! size: %d buf is %s sdpParser is %s\n", size,
                  buffer ? "Valid Param" : "NULL", m_parser ? "Valid Param" : "NULL");
    return 0;
  }
  std::string hex;
  for (const SdpMedia& m : m_parser->session().media) {
    if (std::strcmp(m.media, "video") != 0) continue;
    if (const std::string* fmtp = fmtpWith(m, "config=")) {
      hex = configValue(*fmtp, 1023);
      break;
    }
  }
  if (hex.size() < 2) {
    STREAMSVR_LOG(CModuleLog::levelError, "mpeg4 config size is zero!\n");
    return 0;
  }
  // An odd last digit is dropped: 7 digits give 3 bytes.
  const int n = static_cast<int>(hex.size() / 2);
  if (n > size) {
    STREAMSVR_LOG(CModuleLog::levelError, "mpeg4 config attr size is short, need size:%d, actual: %d\n", n, size);
    return 0;
  }
  for (int i = 0; i < n; ++i) {
    buffer[i] = static_cast<uint8_t>(nibble(hex[2 * static_cast<size_t>(i)]) * 16 +
                                     nibble(hex[2 * static_cast<size_t>(i) + 1]));
  }
  if (config) {
    config->config = buffer;
    config->length = n;
  }
  return n;
}

// Takes no index: the first MPEG4-GENERIC media with a "config=" decides, and if its value is
// malformed the result is -1 without a look at later ones.
int CSdpHelper::getAacConfig(int* sampleRate, int* channels) const {
  if (!m_parser) return -1;
  for (int i = 0; i < m_parser->getMediaTotal(); ++i) {
    char name[64];
    if (m_parser->getEncodeName(i, name, sizeof name) <= 0 || !beginsNoCase(name, "MPEG4-GENERIC")) continue;
    const std::string* fmtp = fmtpWith(m_parser->session().media[static_cast<size_t>(i)], "config=");
    if (!fmtp) continue;
    const std::string hex = configValue(*fmtp, 127);
    // The fields sit in the first two bytes; longer configurations (SBR signalling) are fine.
    bool ok = hex.size() >= 4 && hex.size() % 2 == 0;
    for (char c : hex) ok = ok && isHexDigit(c);
    if (!ok) {
      STREAMSVR_LOG(CModuleLog::levelError, "parseAACSdp error,config=%s \n", hex.c_str());
      return -1;
    }
    // Five bits of object type come first, then four of frequency index, then four of channel
    // configuration. The index thus spans both bytes: "1210" gives b0 = 18 and b1 = 16, so the
    // index is (36 & 15) | 0 = 4, which means 44100, and the channels are 16 >> 3 = 2.
    const int b0 = nibble(hex[0]) * 16 + nibble(hex[1]);
    const int b1 = nibble(hex[2]) * 16 + nibble(hex[3]);
    if (channels) *channels = (b1 >> 3) & 0xF;
    if (sampleRate) *sampleRate = aacSampleRate(((b0 << 1) & 0xF) | (b1 >> 7));
    return 0;
  }
  return -1;
}

} // namespace StreamSvr
} // namespace Orvex
