// The local recording reader and the "Local.MediaFileStream" component over it, on recordings
// written byte by byte and played in real time by the network framework's receivers.
#include "LogCapture.h"
#include "QzavFixture.h"
#include "Component/Factory.h"
#include "Infra/Error.h"
#include "StreamApp/LocalFileStream.h"
#include "StreamApp/QZAVReader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Orvex;
using namespace Orvex::StreamApp;
using namespace SourcesTest;

namespace {

// One delivered frame with its own copy of the bytes, so it can be checked after the delivered
// frame is gone. The arrival time comes from the steady clock, which lets a test measure pacing
// without being upset by changes of the wall clock.
struct Got {
  char type;
  uint64_t stamp;
  Bytes bytes;
  std::chrono::steady_clock::time_point at;
};

// Collects the frames a reader or a stream delivers; an empty frame ends the collection.
struct Collector {
  // Guards frames and ends, which are filled on the framework's thread while the test thread waits
  // on cv. A test that reads frames directly has to hold this lock or be sure that playback is
  // over.
  std::mutex lock;
  std::condition_variable cv;
  std::vector<Got> frames;
  int ends = 0;

  void take(char type, uint64_t stamp, const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> g(lock);
    frames.push_back(Got{type, stamp, Bytes(data, data + size), std::chrono::steady_clock::now()});
    cv.notify_all();
  }
  void ended() {
    std::lock_guard<std::mutex> g(lock);
    ++ends;
    cv.notify_all();
  }
  // An invalid frame counts as an end and is not stored, so the size of frames stays the number of
  // real frames.
  void onReaderFrame(StreamSvr::CMediaFrame& f) {
    if (!f.valid()) return ended();
    take(f.getType(), f.getStamp(0), f.getBuffer(), f.size());
  }
  void onPacket(Memory::CPacket& p) {
    if (!p.valid()) return ended();
    Stream::CMediaFrame f(p);
    take(f.getType(), f.getStamp(0), f.getBuffer(), f.size());
  }
  // The total of ends is compared, not new ends since the call: after a first play that ended, a
  // second one is awaited with n = 2. An end that came before the call satisfies the wait at once,
  // and false means the time ran out.
  bool waitEnds(int n, int ms = 5000) {
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return ends >= n; });
  }
  bool waitFrames(size_t n, int ms = 5000) {
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return frames.size() >= n; });
  }
  // Takes the lock itself, so it must not be called by code that already holds it: std::mutex is
  // not recursive.
  size_t count() {
    std::lock_guard<std::mutex> g(lock);
    return frames.size();
  }
};

// The frames of a recording, split as written.
std::vector<Bytes> splitFrames(const Bytes& file) {
  std::vector<Bytes> out;
  size_t at = 0;
  // Needs well-formed input: the length at byte 12 covers the 24 header bytes too, since the next
  // frame starts at + len. It has to be nonzero and stay within the file for the copy and the step
  // to work.
  while (at + 24 <= file.size()) {
    uint32_t len = 0;
    std::memcpy(&len, file.data() + at + 12, 4);
    out.emplace_back(file.begin() + at, file.begin() + at + len);
    at += len;
  }
  return out;
}

// Gives each test a directory of its own for the recordings it writes, and makes sure the thread
// pool is there before a reader is started.
class ReaderTest : public ::testing::Test {
protected:
  void SetUp() override {
    ensureThreadPool();
    dir = makeTempDir("qzreader");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
  std::string write(const std::string& name, const Bytes& data) {
    const std::string path = dir + "/" + name;
    // EXPECT rather than ASSERT, because the fatal macros return without a value and so cannot
    // stand in a function that returns a string.
    EXPECT_TRUE(writeFile(path, data));
    return path;
  }
  std::string dir;
};

// Ends the pool after the last test, so that its workers are not left behind.
class PoolEnvironment : public ::testing::Environment {
public:
  // The pool is destroyed only if some test made it; clearing the flag afterwards makes a repeated
  // teardown do nothing.
  void TearDown() override {
    if (threadPoolMade()) NetFramework::CNetThread::DestroyThreadPool();
    threadPoolMade() = false;
  }
};
::testing::Environment* const kPoolEnvironment = ::testing::AddGlobalTestEnvironment(new PoolEnvironment);

// Closes a reader the way its owner does (the framework deletes it).
void closeReader(CQZAVReader* r) {
  // The pointer must not be used after Close, so a test asks the reader for its state before it
  // calls this.
  r->stop();
  r->Close();
}

} // namespace

TEST_F(ReaderTest, PlaysEveryFrameOnceWithStampsAndEnds) {
  RecordingSpec spec;
  spec.videoFrames = 40;
  // At 100 frames a second the interval is 1000 / 100 = 10 ms, the figure expected below for
  // getFrameInterval and for the step between two video stamps.
  spec.fps = 100;
  spec.audioEvery = 3;
  Bytes file = makeRecording(spec);
  // An auxiliary frame and one of an unknown type in the middle are skipped.
  const Bytes aux = qzavFrame(0xF1, packTime(2026, 3, 14, 9, 0, 0), 0, 999, Bytes(), Bytes(12, 7));
  const Bytes odd = qzavFrame(0x77, packTime(2026, 3, 14, 9, 0, 0), 0, 998, Bytes(), Bytes(12, 7));
  // Split from the recording before the two extra frames go in, so this list is exactly what the
  // reader should deliver.
  const std::vector<Bytes> frames = splitFrames(file);
  Bytes withAux;
  for (size_t i = 0; i < frames.size(); ++i) {
    withAux.insert(withAux.end(), frames[i].begin(), frames[i].end());
    if (i == 10) withAux.insert(withAux.end(), aux.begin(), aux.end());
    if (i == 20) withAux.insert(withAux.end(), odd.begin(), odd.end());
  }
  StreamSvrTest::LogCapture log;
  CQZAVReader* reader = CQZAVReader::open(write("a.dav", withAux).c_str());
  ASSERT_NE(nullptr, reader);
  EXPECT_EQ(Infra::CTime(2026, 3, 14, 9, 0, 0), reader->getStartTime());
  EXPECT_EQ(Infra::CTime(2026, 3, 14, 9, 0, 0), reader->getEndTime()); // the last key frame
  EXPECT_EQ(10, reader->getFrameInterval());
  Collector got;
  reader->setPlayMode(CQZAVReader::playModeOnce);
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(reader->start(CQZAVReader::FrameProc(&Collector::onReaderFrame, &got)));
  ASSERT_TRUE(got.waitEnds(1));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_FALSE(reader->isRunning());
  // Time for a wrong second end or a replay to show up. At 10 ms a frame a replay would add about
  // ten frames, which the comparison of sizes below would catch.
  usleep(100000);
  EXPECT_EQ(1, got.ends);
  ASSERT_EQ(frames.size(), got.frames.size());
  // Stamp of the latest video frame. The first frame's stamp is taken as it comes, as the base;
  // later video frames must be 10 above the one before.
  uint64_t videoStamp = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i], got.frames[i].bytes) << i;
    // Byte 4 of a frame holds its type: 0xF0 is audio and 0xFD a key frame, delivered as 'I'. The
    // other video frames are expected as 'P'.
    if (frames[i][4] == 0xF0) {
      EXPECT_EQ('A', got.frames[i].type);
      EXPECT_EQ(videoStamp, got.frames[i].stamp) << i; // audio keeps the video stamp
    } else {
      EXPECT_EQ(frames[i][4] == 0xFD ? 'I' : 'P', got.frames[i].type);
      if (i > 0) {
        EXPECT_EQ(videoStamp + 10, got.frames[i].stamp) << i;
      }
      videoStamp = got.frames[i].stamp;
    }
  }
  // Paced: 40 frames 10 ms apart take about 0.4 s, not a burst.
  EXPECT_GT(seconds, 0.3);
  EXPECT_EQ(1, log.count("qzav reader read file over"));
  closeReader(reader);
}

TEST_F(ReaderTest, OversizedOrShortLengthIsTheEndOfTheFile) {
  RecordingSpec spec;
  spec.videoFrames = 12;
  const Bytes good = makeRecording(spec);
  // 20 is less than the 24 bytes of a header, and 524313 is one more than 524312, so the too long
  // case sits right at the edge.
  for (uint32_t bad : {20u, 524312u + 1u}) {
    Bytes file = good;
    Bytes tail = qzavFrame(0xFC, packTime(2026, 3, 14, 9, 0, 0), 0, 50, videoExt(352, 288, 2, 100), Bytes(16, 1));
    // Only the length field of an otherwise good frame is overwritten, so nothing else about the
    // frame can be the reason it is refused.
    put32(tail, 12, bad);
    file.insert(file.end(), tail.begin(), tail.end());
    file.insert(file.end(), good.begin(), good.begin() + 100); // never reached
    CQZAVReader* reader = CQZAVReader::open(write("b.dav", file).c_str());
    ASSERT_NE(nullptr, reader);
    Collector got;
    reader->setPlayMode(CQZAVReader::playModeOnce);
    reader->start(CQZAVReader::FrameProc(&Collector::onReaderFrame, &got));
    ASSERT_TRUE(got.waitEnds(1)) << bad;
    // Just the 12 good frames arrive: neither the frame with the bad length nor the good bytes
    // behind it are delivered, and the end is reported as for a normal file.
    EXPECT_EQ(12u, got.count()) << bad;
    closeReader(reader);
  }
}

// Frames of every size around a header's length, then a last frame cut short (in its header or in
// its body): every whole frame comes out as written, the cut one is the end, and a second play
// starts again from the first frame.
TEST_F(ReaderTest, FramesOfAnySizeAndACutLastFramePlayWholeTwice) {
  const uint32_t at = packTime(2026, 3, 14, 9, 0, 0);
  std::vector<Bytes> frames;
  uint32_t seq = 0;
  // The closing 3 puts a very small frame right behind the largest one. With a video and an audio
  // frame for each of the 14 sizes the list has 28 frames, the audio bodies being a third as long,
  // such as 333 bytes for 1000.
  for (size_t size : {0u, 1u, 7u, 8u, 9u, 23u, 24u, 25u, 31u, 32u, 33u, 40u, 1000u, 3u}) {
    // The body is filled with the low byte of the sequence number, so bytes taken from a
    // neighbouring frame would show in the comparison.
    frames.push_back(qzavFrame(0xFC, at, 0, seq, videoExt(352, 288, 2, 100), Bytes(size, static_cast<uint8_t>(seq))));
    ++seq;
    frames.push_back(qzavFrame(0xF0, at, 0, seq, audioExt(1, 14, 2), Bytes(size / 3, static_cast<uint8_t>(seq))));
    ++seq;
  }
  Bytes whole;
  for (const Bytes& f : frames) whole.insert(whole.end(), f.begin(), f.end());
  const Bytes last = qzavFrame(0xFC, at, 0, seq, videoExt(352, 288, 2, 100), Bytes(500, 9));
  // 10 bytes end inside the 24 byte header; the other cut leaves the header whole and ends inside
  // the body, so the length is known but the bytes are missing.
  for (size_t cut : {size_t(10), last.size() - 100}) {
    SCOPED_TRACE(cut);
    Bytes file = whole;
    file.insert(file.end(), last.begin(), last.begin() + static_cast<long>(cut));
    CQZAVReader* reader = CQZAVReader::open(write("c.dav", file).c_str());
    ASSERT_NE(nullptr, reader);
    Collector got;
    reader->setPlayMode(CQZAVReader::playModeOnce);
    ASSERT_TRUE(reader->start(CQZAVReader::FrameProc(&Collector::onReaderFrame, &got)));
    ASSERT_TRUE(got.waitEnds(1));
    // Resuming after the end plays the file from its start again. The collector is not reset,
    // hence the wait for a second end and the doubled count.
    ASSERT_TRUE(reader->resume());
    ASSERT_TRUE(got.waitEnds(2));
    // Closed before got.frames is read without the lock.
    closeReader(reader);
    ASSERT_EQ(2 * frames.size(), got.count());
    // The index wraps at 28, so frame 28, the first of the second play, is compared with frame 0.
    for (size_t i = 0; i < got.frames.size(); ++i) EXPECT_EQ(frames[i % frames.size()], got.frames[i].bytes) << i;
  }
}

TEST_F(ReaderTest, SpeedChangeWhileRunning) {
  RecordingSpec spec;
  spec.videoFrames = 60;
  // 40 ms between frames makes 60 frames last about 2.4 s, long enough for the speed to change in
  // the middle of the play.
  spec.fps = 25;
  spec.keyEvery = 25;
  CQZAVReader* reader = CQZAVReader::open(write("c.dav", makeRecording(spec)).c_str());
  ASSERT_NE(nullptr, reader);
  Collector got;
  reader->setPlayMode(CQZAVReader::playModeOnce);
  reader->start(CQZAVReader::FrameProc(&Collector::onReaderFrame, &got));
  ASSERT_TRUE(got.waitFrames(10));
  ASSERT_TRUE(reader->SetFrameRate(2.0f));
  EXPECT_FLOAT_EQ(2.0f, reader->getSpeed());
  ASSERT_TRUE(got.waitEnds(1));
  std::lock_guard<std::mutex> g(got.lock);
  ASSERT_EQ(60u, got.frames.size());
  // 40 frames 40 ms apart: 1.6 s at normal speed, 0.8 s at double.
  const double seconds = std::chrono::duration<double>(got.frames[55].at - got.frames[15].at).count();
  // Frames 15 to 55 are measured because the change came after about ten, which gives it a few
  // frames to take effect. 1.25 s stays below the 1.6 s of an unchanged speed, and 0.5 s rules out
  // a burst.
  EXPECT_LT(seconds, 1.25);
  EXPECT_GT(seconds, 0.5);
  closeReader(reader);
}

TEST_F(ReaderTest, FileStreamComponent) {
  RecordingSpec spec;
  spec.videoFrames = 30;
  spec.startMinute = 5;
  spec.fps = 10; // three seconds of recording
  const std::string path = write("d.dav", makeRecording(spec));
  Media::CLocalFileStream* stream = new Media::CLocalFileStream(path.c_str());
  Infra::CTime t;
  // Whence 2 is the end. The 30 frames run from 0 to 2.9 s after 9:05:00, so the last one lies in
  // second 2 and the time reads 9:05:02.
  ASSERT_TRUE(stream->seek(0, 2));
  ASSERT_TRUE(stream->getCurrentTime(t));
  EXPECT_EQ(Infra::CTime(2026, 3, 14, 9, 5, 2), t);
  ASSERT_TRUE(stream->seek(0, 0));
  ASSERT_TRUE(stream->getCurrentTime(t));
  EXPECT_EQ(Infra::CTime(2026, 3, 14, 9, 5, 0), t);
  // Just the two jumps to the very start and the very end are accepted here; a seek from the
  // current position and a nonzero offset both fail.
  EXPECT_FALSE(stream->seek(0, 1));
  EXPECT_FALSE(stream->seek(5, 0));
  // Preset to a value other than the expected 0, so the check proves that the call wrote it.
  int type = 9;
  EXPECT_TRUE(stream->getPacketType(type));
  EXPECT_EQ(0, type);
  // Cleared first, so that the error read below can only come from restart.
  Infra::setLastError(0);
  EXPECT_FALSE(stream->restart());
  EXPECT_EQ(static_cast<int>(Component::errorNotImplemented), Infra::getLastError());
  EXPECT_FALSE(stream->seekByTime(t));
  EXPECT_TRUE(stream->stepFrame(1, 0));
  EXPECT_STREQ("Local.MediaFileStream", stream->getVersion().name);

  // Two delegates get every frame; a stop with one of them ends the frames of both.
  Collector a, b;
  const Stream::IStreamSource::FrameProc pa(&Collector::onPacket, &a);
  const Stream::IStreamSource::FrameProc pb(&Collector::onPacket, &b);
  ASSERT_TRUE(stream->start(pa));
  ASSERT_TRUE(stream->start(pb));
  EXPECT_FALSE(stream->start(pb)); // already attached
  ASSERT_TRUE(a.waitFrames(4));
  ASSERT_TRUE(stream->stop(pa));
  const size_t seenA = a.count();
  const size_t seenB = b.count();
  // At 10 frames a second, 300 ms would bring about three more frames to a and b if the reader
  // were still running.
  usleep(300000);
  EXPECT_EQ(seenA, a.count());
  EXPECT_EQ(seenB, b.count());
  EXPECT_FALSE(stream->pause()); // no reader after a stop

  // A new start opens the file again and plays from its beginning.
  const std::vector<Bytes> frames = splitFrames(makeRecording(spec));
  Collector c;
  const Stream::IStreamSource::FrameProc pc(&Collector::onPacket, &c);
  // Detaches the second delegate, so the new start feeds only c.
  stream->stop(pb);
  ASSERT_TRUE(stream->start(pc));
  // Two frames are enough to know that playback runs, and leave most of the recording for the
  // pause and the change of speed.
  ASSERT_TRUE(c.waitFrames(2));
  {
    std::lock_guard<std::mutex> g(c.lock); // frames keep coming on the receive thread
    EXPECT_EQ(frames[0], c.frames[0].bytes);
  }
  EXPECT_TRUE(stream->pause());
  EXPECT_TRUE(stream->play());
  // At eight times the speed the rest of the three seconds passes in well under half a second, far
  // inside the five seconds waitEnds allows.
  EXPECT_TRUE(stream->setSpeed(8.0f));
  float speed = 0;
  EXPECT_TRUE(stream->getSpeed(speed));
  EXPECT_FLOAT_EQ(8.0f, speed);
  ASSERT_TRUE(c.waitEnds(1));
  // The count is the full recording, so pausing, resuming and the change of speed neither lost nor
  // repeated a frame.
  EXPECT_EQ(frames.size(), c.count());
  stream->release();
}

TEST_F(ReaderTest, FileStreamWithoutFileAndTheFactory) {
  // Construction succeeds without the file; its absence shows in what start, the playback calls
  // and getCurrentTime return.
  Media::CLocalFileStream* missing = new Media::CLocalFileStream((dir + "/none.dav").c_str());
  Collector got;
  EXPECT_FALSE(missing->start(Stream::IStreamSource::FrameProc(&Collector::onPacket, &got)));
  EXPECT_FALSE(missing->pause());
  EXPECT_FALSE(missing->play());
  EXPECT_FALSE(missing->seek(0, 0));
  Infra::CTime t;
  EXPECT_FALSE(missing->getCurrentTime(t));
  missing->release();

  Media::registerLocalFileStreamFactory();
  const Component::ClassID cid(Media::CLocalFileStream::className());
  Json::Value request;
  // A request names a channel and no file, so the stream gets the fixed sample name; a plain
  // string is taken as the file name itself.
  request["Channel"] = 3;
  Component::TComPtr<Stream::IStreamSource> byRequest = Component::createComponentObject<Stream::IStreamSource>(
      static_cast<const Json::Value&>(request), "Orvex", cid, Component::localServerInfo);
  ASSERT_TRUE(byRequest.valid());
  EXPECT_EQ("./Samples/h264_b.dav", dynamic_cast<Media::CLocalFileStream*>(byRequest.get())->fileName());
  Component::TComPtr<Stream::IStreamSource> byName = Component::createComponentObject<Stream::IStreamSource>(
      Infra::flex_string<char>("/some/file.dav"), "Orvex", cid, Component::localServerInfo);
  ASSERT_TRUE(byName.valid());
  EXPECT_EQ("/some/file.dav", dynamic_cast<Media::CLocalFileStream*>(byName.get())->fileName());
}
