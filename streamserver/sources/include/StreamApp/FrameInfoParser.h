// Reading what a stream source needs from the first frames of a QZAV stream: the picture and
// codec description in the header's extension tags, the audio description, and the codec
// parameter sets in the body of a key frame. Free functions over the caller's buffer.
#ifndef ORVEX_STREAMAPP_FRAMEINFOPARSER_H
#define ORVEX_STREAMAPP_FRAMEINFOPARSER_H

#include <cstdint>

namespace Orvex {
namespace StreamApp {

enum { qzavHeaderSize = 24, audioSlotCount = 5 };

// Video encode types after normalisation.
enum { videoEncodeMpeg4 = 1, videoEncodeH264 = 2, videoEncodeJpeg = 5, videoEncodeH265 = 12 };

// What the video parser writes.
struct VideoDescription {
  int width = 0;
  int height = 0;
  int keptByte = 0; // second byte of tag 0x81
  int encodeType = 0;
  unsigned int frameRate = 0;
  bool scalable = false;
};

struct AudioSlot {
  int channel = -1;
  bool valid = false;
  int encodeType = 0;
  int sampleRate = 0;
  int channels = 0;
};

struct AudioDescription {
  int count = 0;
  AudioSlot entries[audioSlotCount];
};

// A view into the caller's buffer.
struct ByteView {
  const unsigned char* data = nullptr;
  int length = 0;
};

struct H264ParamSets {
  ByteView sps;
  ByteView pps;
};

struct H265ParamSets {
  ByteView sps;
  ByteView pps;
  ByteView vps;
};

// 0 when the frame is a QZAV frame whose extension fits length bytes, else -1.
int checkFrameHeader(const unsigned char* frame, int length);
// length is the header length 24 + E; logContext is printed as the object of the log lines.
int parseVideoInfo(const unsigned char* frame, VideoDescription& info, const void* logContext, int length);
int parseAudioInfo(const void* logContext, const unsigned char* frame, int length, AudioDescription& info);

// scalable is in-out: set on a stream marked SVC, cleared by a plain SPS.
int findH264ParamSets(const unsigned char* data, int length, H264ParamSets& out, bool& scalable);
int findH265ParamSets(const unsigned char* data, int length, H265ParamSets& out);
// The configuration from the VOS start code to the first VOP start code (or the end).
int findMpeg4Vos(int& position, const unsigned char* data, int length, int& vosLength);

} // namespace StreamApp
} // namespace Orvex

#endif
