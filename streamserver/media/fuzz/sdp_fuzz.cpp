// A session description from a peer: parsed, printed, parsed again, and every media query asked.
#include "Infra/Log.h"
#include "StreamSvr/ModuleLog.h"
#include "StreamSvr/SdpHelper.h"
#include "StreamSvr/SdpParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace Orvex::StreamSvr;

namespace {

// Puts one description through the parser's own queries and those of CSdpHelper, first for the
// parsed input and then for the text printed from it. Most answers are dropped, as the calls
// themselves are the test. The H.264 parameter sets are checked, and a bad result aborts so that
// the fuzzer records a crash.
void ask(const CSdpParser& sdp) {
  CSdpParser& p = const_cast<CSdpParser&>(sdp);
  CSdpHelper h(&p);
  char name[16];
  std::vector<SdpConnection> conns;
  // Goes from one below the first index to one past the last: with two media, -1, 0, 1 and 2.
  for (int i = -1; i <= sdp.getMediaTotal(); ++i) {
    sdp.getEncodeName(i, name, sizeof name);
    sdp.getClockRate(i);
    sdp.getChannelCount(i);
    sdp.getMediaDirection(i);
    sdp.getMediaConnections(i, conns);
    sdp.getMediaAttr(i, "fmtp");
    if (const char* control = sdp.getMediaByIndex(i)) sdp.getMediaIndex(control);
    int kind, code;
    h.getTrackInfo(i, &kind, &code);
    h.getSampleRate(i);
    h.getChannels(i);
  }
  int pos;
  sdp.getVideoEncodeType(&pos);
  sdp.getAudioEncodeType(&pos);
  sdp.getPacketizationSupported();
  sdp.getRtpPayloadSupported();
  char key[64];
  int keySize = sizeof key;
  sdp.getKeyMgmt(key, &keySize);
  uint8_t out[4096];
  H264ParameterSets sets;
  const int n = h.getH264ParameterSets(out, sizeof out, &sets);
  // The count is checked first because the next two checks take out + n as the end of the written
  // bytes.
  if (n < 0 || n > static_cast<int>(sizeof out)) std::abort();
  if (sets.sps && (sets.sps < out || sets.sps + sets.spsLength > out + n)) std::abort();
  if (sets.pps && (sets.pps < out || sets.pps + sets.ppsLength > out + n)) std::abort();
  Mpeg4Config cfg;
  h.getMpeg4Config(out, sizeof out, &cfg);
  int rate, channels;
  h.getAacConfig(&rate, &channels);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    CModuleLog::instance()->setConsoleOutput(false);
    Orvex::Infra::setLogLevel(0);
    return true;
  }();
  (void)quiet;
  // The copy adds the terminating zero that the raw input lacks; a zero byte inside the input ends
  // the description early.
  const std::string text(reinterpret_cast<const char*>(data), size);
  CSdpParser sdp;
  sdp.attach(text.c_str());
  ask(sdp);
  // A relay prints what it parsed and its peer parses that again.
  const std::string printed = sdp.getSdp();
  CSdpParser again;
  again.attach(printed.c_str());
  ask(again);
  return 0;
}
