// A QZAV frame from a recording or a device: its header and tags read as video and as audio, its
// body searched for parameter sets, and the source base's description and SDP built from it.
#include "Infra/Log.h"
#include "StreamApp/FrameInfoParser.h"
#include "StreamApp/StreamSource.h"
#include "StreamSvr/ModuleLog.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace Orvex;
using namespace Orvex::StreamApp;

namespace {

// Runs the base's description and SDP steps directly on one frame, without a real source behind
// them.
class FuzzSource : public CStreamSource {
public:
  void run(const StreamSvr::CMediaFrame& frame) {
    m_awaitedAudio[0] = true;
    m_awaitedAudio[1] = true;
    // The video and audio sections are built only after their info was read with result 0. The
    // assist and metadata steps run regardless, so an SDP text must exist even for a refused
    // frame.
    if (initVideoInfo(frame) == 0) initVideoSdp();
    if (initAudioInfo(frame) == 0) {
      for (int slot = 0; slot < audioSlotCount; ++slot) initAudioSdp(0, slot);
      initBackChannelSdp();
    }
    initAssistSdp();
    initMetadataSdp();
    if (!m_sdp->getSdp()) std::abort();
  }
};

// A null view means the set was not found and passes; any other must lie wholly within the input.
void inside(const ByteView& v, const uint8_t* data, size_t size) {
  if (!v.data) return;
  if (v.data < data || v.length < 0 || v.data + v.length > data + size) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    StreamSvr::CModuleLog::instance()->setConsoleOutput(false);
    Infra::setLogLevel(0);
    return true;
  }();
  (void)quiet;
  const int length = static_cast<int>(size);
  // The header is 24 bytes plus the tag length in byte 22, which is read only when the input has
  // it. With 16 there and 30 bytes of input, headerLength is 40 and given is cut to 30.
  const int headerLength = size > 22 ? 24 + data[22] : length;
  const int given = headerLength < length ? headerLength : length;
  VideoDescription video;
  parseVideoInfo(data, video, nullptr, given);
  AudioDescription audio;
  parseAudioInfo(nullptr, data, given, audio);
  if (audio.count < 0) std::abort();

  bool scalable = size > 0 && (data[0] & 1);
  H264ParamSets h264;
  if (findH264ParamSets(data, length, h264, scalable) == 0) {
    inside(h264.sps, data, size);
    inside(h264.pps, data, size);
  }
  H265ParamSets h265;
  if (findH265ParamSets(data, length, h265) == 0) {
    inside(h265.sps, data, size);
    inside(h265.pps, data, size);
    inside(h265.vps, data, size);
  }
  int position = 0;
  int vosLength = 0;
  if (findMpeg4Vos(position, data, length, vosLength) == 0) {
    // This search reports an offset and a length instead of a view, so inside() cannot check it.
    if (position < 0 || vosLength < 0 || position + vosLength > length) std::abort();
  }

  StreamSvr::CMediaFrame frame(length, 0);
  // An empty input may come with a null pointer, which memcpy must not get.
  if (size > 0) std::memcpy(frame.getBuffer(), data, size);
  FuzzSource source;
  source.run(frame);
  return 0;
}
