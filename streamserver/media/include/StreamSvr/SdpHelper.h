// Media questions about a parsed session description: the streaming library's encode type and
// codec code of each track, clock rate, channels and the codec configuration in "fmtp".
#ifndef ORVEX_STREAMSVR_SDPHELPER_H
#define ORVEX_STREAMSVR_SDPHELPER_H

#include <cstdint>

namespace Orvex {
namespace StreamSvr {

class CSdpParser;

// Stream encode types shared by SDP, transformats, packetisers and depacketisers.
enum StreamEncodeType {
  encodeH264 = 1,
  encodeMpeg4 = 2,
  encodeJpeg = 3,
  encodeMp2t = 4,
  encodeAssistFrame = 5,
  encodeApplication = 6,
  encodeAudio = 7,
  encodeMpa = 8,
  encodeAac = 10,
  encodeH265 = 11,
  encodeH264Svc = 12,
  encodeL16 = 14
};

// Media kinds written by getTrackInfo.
enum TrackKind { trackAudio = 0, trackVideo = 1, trackApplication = 3 };

// The NAL units point into the caller's buffer, behind their start codes.
struct H264ParameterSets {
  const uint8_t* sps;
  int spsLength;
  const uint8_t* pps;
  int ppsLength;
};

struct Mpeg4Config {
  const uint8_t* config;
  int length;
};

// Static RTP payload types (used when a media has no rtpmap): name, or null when not in the table.
const char* getStaticPayloadName(int payloadType);
// Clock rate in Hz, -1 when not in the table.
int getStaticPayloadClockRate(int payloadType);
// Codec code of an audio encoding name (10 when no row matches).
int getAudioCodecCode(const char* encodingName);

class CSdpHelper {
public:
  CSdpHelper() : m_parser(nullptr) {}
  explicit CSdpHelper(CSdpParser* parser) : m_parser(parser) {}

  // Not owned.
  void set(CSdpParser* parser) { m_parser = parser; }

  int getMediaTotal() const;
  int countMediaOfType(int mediaType) const;
  int getPayloadType(int index) const;
  int getMediaDirection(int index) const;
  // Encode type (-1 on failure, 0 for unsupported video); kind and codec code written when given.
  int getTrackInfo(int index, int* kind, int* codecCode) const;
  int getClockRate(int index) const;
  int getSampleRate(int index) const;
  int getChannels(int index) const;
  // Start code + NAL unit for every sprop-parameter-sets entry of the video media; bytes written,
  // 0 on failure.
  int getH264ParameterSets(uint8_t* buffer, int size, H264ParameterSets* sets) const;
  // The MPEG-4 "config" bytes; count written, 0 on failure.
  int getMpeg4Config(uint8_t* buffer, int size, Mpeg4Config* config) const;
  // From the first MPEG4-GENERIC media's "config": 0 or -1.
  int getAacConfig(int* sampleRate, int* channels) const;

private:
  CSdpParser* m_parser;
};

} // namespace StreamSvr
} // namespace Orvex

#endif
