// Packets from a peer through the stream decoders (RTP with every encode type and destination,
// TS), and frames from a source through the encoders. Input: a mode byte, a type byte, then
// chunks each behind a 16-bit big-endian length; each chunk is one input frame.
#include "StreamSvr/StreamCodec.h"
#include "StreamSvr/StreamDec.h"

#include "FuzzChunks.h"
#include "QuietStdout.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

using namespace Orvex::StreamSvr;

namespace {

// The low two bits of the mode byte pick one parser: 0 decodes RTP, 1 decodes TS, 2 and 3 encode.
// The other bits of both bytes fill in its parameters, and some bits serve two of them. The chunks
// then go in one by one through frameOf, and drain empties the parser whenever it reports
// codecReady. This table maps the low four bits of the type byte to an encode type, with 0 and -1
// as its last two entries.
const int kEncodeTypes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 9, 0, -1};

CMediaFrame frameOf(const std::vector<uint8_t>& b, char type) {
  CMediaFrame f(static_cast<int>(b.size()), 0);
  // An empty chunk is skipped because its data() may be null, which memcpy must not be given even
  // for zero bytes.
  if (!b.empty()) std::memcpy(f.getBuffer(), b.data(), b.size());
  f.setType(type);
  return f;
}

void drain(CStreamParser& c) {
  // The bound ends the loop even if a parser keeps handing out valid frames.
  for (int i = 0; i < 4096; ++i) {
    CMediaFrame f = c.OutputFrame();
    if (!f.valid()) return;
    // Reading the last byte lets a memory checker notice a size that exceeds the buffer; volatile
    // keeps the read from being optimised away.
    volatile uint8_t sink = f.size() ? f.getBuffer()[f.size() - 1] : 0;
    (void)sink;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietStdout();
  if (size < 2) return 0;
  const int mode = data[0];
  const int type = data[1];
  const std::vector<std::vector<uint8_t>> chunks = lengthPrefixedChunks(data, size, 2, 2048);
  const int encodeType = kEncodeTypes[type & 0x0F];
  std::unique_ptr<CStreamParser> codec;
  size_t first = 0;
  switch (mode & 3) {
  case 0: {
    static const int destinations[3] = {codecRtp, codecRawFrame, codecPrivateFrame};
    codec.reset(CStreamParser::Create(codecRtp, destinations[((type >> 4) & 0x0F) % 3]));
    RtpDecodeParam p;
    std::memset(&p, 0, sizeof p);
    p.encodeType = encodeType;
    p.payloadType = static_cast<uint8_t>(mode >> 1 & 0x7F);
    p.audioRateIndex = static_cast<uint8_t>(mode >> 4);
    p.audioChannels = 2;
    p.dropDamaged = (mode & 0x04) ? 1 : 0;
    // Parameter sets or a decoder configuration from a session description.
    if ((mode & 0x08) && chunks.size() >= 2) {
      // The parameters point into chunks, which outlives the codec because it is declared first.
      // Both chunks are then left out of the input, so the first frame is chunk 2, with type 'A'.
      p.config = chunks[0].data();
      p.configLength = static_cast<int32_t>(chunks[0].size());
      p.config2 = chunks[1].data();
      p.config2Length = static_cast<int32_t>(chunks[1].size());
      first = 2;
    }
    codec->SetParam(&p);
    break;
  }
  case 1:
    codec.reset(CStreamParser::Create(codecTs, (type & 1) ? codecPrivateFrame : codecRawFrame));
    break;
  default: {
    const int dst = codecRtp + (type >> 4) % 3;
    codec.reset(CStreamParser::Create(codecFrameAuto, dst));
    RtpPackParam rp;
    std::memset(&rp, 0, sizeof rp);
    rp.encodeType = encodeType;
    rp.clockRate = 90000;
    rp.flags = (mode & 0x04) ? RtpPackParam::flagPrivate : 0;
    codec->SetParam(&rp);
    const TsPackParam tp = {encodeType, mode & 0x08 ? -1 : 10, 7};
    const PsPackParam pp = {encodeType, 8, 8000, 0};
    codec->SetParam(&tp);
    codec->SetParam(&pp);
    const InterleaveParam il = {mode & 0x10 ? 1 : 0, '$', 2, static_cast<uint8_t>(mode & 0x20 ? 1 : 0), 0, 0};
    codec->SetParam(&il);
    break;
  }
  }
  if (!codec) return 0;
  static const char types[4] = {'I', 'P', 'A', 'W'};
  for (size_t i = first; i < chunks.size(); ++i) {
    CMediaFrame f = frameOf(chunks[i], types[i % 4]);
    if (codec->InputFrame(f) == codecReady) drain(*codec);
  }
  StreamStatis s;
  codec->GetStatis(&s);
  return 0;
}
