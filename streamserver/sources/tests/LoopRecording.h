// A recording the loop encoders replay, in a folder of its own, while a test runs.
#ifndef STREAMSVR_SOURCES_TESTS_LOOPRECORDING_H
#define STREAMSVR_SOURCES_TESTS_LOOPRECORDING_H

#include "QzavFixture.h"
#include "Standin/LoopEncoder.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace SourcesTest {

struct LoopRecording {
  std::string dir;
  Bytes bytes;

  // Writes the recording and registers the encoders (a frame every 2 ms); false when it cannot.
  bool start(const RecordingSpec& spec) {
    dir = makeTempDir("loop-rec-");
    bytes = makeRecording(spec);
    if (dir.empty() || !writeFile(dir + "/loop.dav", bytes)) return false;
    Orvex::Standin::LoopEncoderSettings s;
    s.recording = dir + "/loop.dav";
    s.intervalMs = 2;
    Orvex::Standin::registerLoopEncoders(s);
    return true;
  }
  void stop() {
    Orvex::Standin::unregisterLoopEncoders();
    std::remove((dir + "/loop.dav").c_str());
    rmdir(dir.c_str());
  }
};

} // namespace SourcesTest

#endif
