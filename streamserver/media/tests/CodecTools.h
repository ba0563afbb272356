// Frames for the codec and transformat tests: media frames from bytes and back, QZ frames made by
// the stream packager's writer, and QZ frames read back by the stream parser's reader.
#ifndef STREAMSVR_TESTS_CODECTOOLS_H
#define STREAMSVR_TESTS_CODECTOOLS_H

#include "MediaTools.h"
#include "RtpTools.h"
#include "StreamPackage/DavPacket.h"
#include "StreamParser/StreamParser.h"
#include "StreamSvr/MediaFrame.h"
#include "StreamSvr/StreamCodec.h"

#include <cstring>

namespace StreamSvrTest {

inline Orvex::StreamSvr::CMediaFrame mediaFrame(const Bytes& b, char type = 'P', uint64_t stamp = 0, int sequence = 0) {
  Orvex::StreamSvr::CMediaFrame f(static_cast<int>(b.size()), 0);
  if (!b.empty()) std::memcpy(f.getBuffer(), b.data(), b.size());
  f.setType(type);
  f.setStamp(stamp, 0);
  f.setFrameParam(sequence);
  return f;
}

inline Bytes bytesOf(const Orvex::StreamSvr::CMediaFrame& f) {
  return f.valid() ? Bytes(f.getBuffer(), f.getBuffer() + f.size()) : Bytes();
}

// Everything a codec hands out after its last input.
inline std::vector<Orvex::StreamSvr::CMediaFrame> outputs(Orvex::StreamSvr::CStreamParser& codec) {
  std::vector<Orvex::StreamSvr::CMediaFrame> out;
  for (Orvex::StreamSvr::CMediaFrame f = codec.OutputFrame(); f.valid(); f = codec.OutputFrame()) out.push_back(f);
  return out;
}

// A QZ frame as the stream packager writes it. kind: 1 video, 2 audio, 3 data.
struct QzSource {
  Orvex::StreamPackage::CDavPacket writer;
  Bytes make(const Bytes& body, int kind, int subType, int encodeType, uint32_t stamp, int width = 320,
             int height = 240) {
    Orvex::StreamPackage::PackageFrameInfo f;
    std::memset(&f, 0, sizeof f);
    f.size = Orvex::StreamPackage::kFrameInfoTag;
    f.data = body.data();
    f.length = static_cast<int32_t>(body.size());
    f.frameKind = kind;
    f.subType = subType;
    f.encodeType = encodeType;
    f.timeStamp = stamp;
    f.absoluteTime = 1457008496;
    f.width = width;
    f.height = height;
    f.frameRate = 25;
    f.samplesPerSecond = 8000;
    f.bitsPerSample = 16;
    f.channels = 1;
    Orvex::Memory::CPacket packet(body.size() + 512, 0);
    if (writer.inputFrameToPacket(&f, packet) != 0) return Bytes();
    return Bytes(packet.getBuffer(), packet.getBuffer() + packet.size());
  }
};

// An x264 stream of test pictures at 25 a second (no B frames, a key frame every gop pictures)
// in the scratch folder as v.h264.
inline void makeH264(const ScratchDir& dir, const std::string& size, const std::string& seconds, int gop) {
  ffmpeg(dir, "-f lavfi -i testsrc2=size=" + size + ":rate=25 -t " + seconds + " -pix_fmt yuv420p -c:v libx264 -g " +
                  std::to_string(gop) + " -bf 0 -f h264 '" + dir.path("v.h264") + "'");
}

// MPEG-1 layer II audio of one second, 384-byte frames (128 kbit/s at 48 kHz), as a.mp2.
inline void makeMp2(const ScratchDir& dir) {
  ffmpeg(dir, "-f lavfi -i sine=sample_rate=48000 -t 1 -c:a mp2 -b:a 128k -f mp2 '" + dir.path("a.mp2") + "'");
}

// ffmpeg sends v.h264 over RTP to the catcher, its session description into v.sdp.
inline void sendH264(const ScratchDir& dir, RtpCatcher& rtp) {
  rtp.capture(dir, "-fflags +genpts -r 25 -i '" + dir.path("v.h264") + "' -c copy -f rtp", dir.path("v.sdp"));
}

inline Bytes qzBody(const Bytes& qz) {
  if (qz.size() < 32) return Bytes();
  return Bytes(qz.begin() + 24 + qz[22], qz.end() - 8);
}

// A QZ frame as the stream parser's reader saw it.
struct ReadQz {
  int status;
  int frameType;
  int subType;
  int sequence;
  int width;
  int height;
  Bytes body;
};

// Every frame of a run of QZ frames, read by the stream parser (type 8: QZAV).
inline std::vector<ReadQz> readQzFrames(const Bytes& stream) {
  std::vector<ReadQz> out;
  const int h = SP_CreateStreamParserOfType(8, 4 << 20);
  if (h <= 0) return out;
  SP_InputData(h, stream.data(), static_cast<int>(stream.size()));
  SP_FrameInfo f;
  while (SP_GetNextFrame(h, &f) == 0) {
    if (f.frameStatus == 7) continue; // the reader's marker of a gap in the sequence
    out.push_back(ReadQz{f.frameStatus, f.frameType, f.frameSubType, f.frameSeq, f.width, f.height,
                         Bytes(f.frameBody, f.frameBody + f.frameBodyLen)});
  }
  SP_Destroy(h);
  return out;
}

} // namespace StreamSvrTest

#endif
