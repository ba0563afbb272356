// A local recording as the server's recording reader opens and plays it: the start and end-time
// scan when it opens, then every frame head, length and time read until the end of the file
// (which rewinds it), twice over.
#include "FuzzQuiet.h"
#include "ProgramTempDir.h"
#include "NetFramework/NetHandler.h"
#include "StreamApp/QZAVReader.h"
#include "StreamSvr/MediaFrame.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace Orvex;
using namespace Orvex::StreamApp;

namespace {

struct Recording {
  Recording() : dir("ferrinqzavfuzz") {
    // Closing a reader hands it to the framework's threads, which delete it.
    if (NetFramework::CNetThread::CreateThreadPool() != 0 || dir.path().empty()) std::abort();
    path = dir.path() + "/recording.dav";
  }
  ~Recording() { NetFramework::CNetThread::DestroyThreadPool(); }
  testkit::ProgramTempDir dir;
  std::string path;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogs();
  static Recording recording;
  std::FILE* f = std::fopen(recording.path.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);

  CQZAVReader* reader = CQZAVReader::open(recording.path.c_str());
  if (!reader) std::abort();
  (void)reader->getStartTime();
  (void)reader->getEndTime();
  if (reader->getFrameInterval() <= 0) std::abort();
  // Each frame takes at least its 24-byte head, so a pass ends within size / 24 + 1 reads.
  for (int pass = 0; pass < 2; ++pass) {
    int64_t last = 0;
    for (size_t reads = 0; reads <= size / 24 + 1 && last != -1; ++reads) {
      StreamSvr::CMediaFrame frame;
      last = reader->readFrame(frame);
      if (last >= 0 && (!frame.valid() || frame.size() < 24)) std::abort();
    }
    if (last != -1) std::abort();  // the end of the file was not seen
  }
  reader->Close();
  return 0;
}
