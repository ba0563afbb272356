// The transformat channel: consumers attached and detached (also from inside their own call and
// while a call runs on another thread), packets stamped with their frame's attributes and handed
// to every consumer, track answers without a transformat.
#include "CodecTools.h"
#include "LogCapture.h"
#include "StreamSvr/FrameState.h"
#include "StreamSvr/TransformatChannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace Orvex;
using namespace Orvex::StreamSvr;
using namespace StreamSvrTest;

namespace {

typedef CTransformatChannel::DataProc DataProc;

struct Channel {
  CTransformatChannel* c;
  explicit Channel(ITransformat* t = nullptr) : c(CTransformatChannel::create(t)) {}
  ~Channel() { c->destroy(); }
  CTransformatChannel* operator->() const { return c; }
};

struct Consumer {
  std::vector<std::pair<int, CMediaFrame>> got;
  void onFrame(int index, CMediaFrame& frame) { got.emplace_back(index, frame); }
  DataProc proc() { return DataProc(&Consumer::onFrame, this); }
};

// A transformat that hands out a fixed number of copies of each frame and counts its ends.
struct Copier : ITransformat {
  int copies;
  std::vector<CMediaFrame> pending;
  int* destroyed;
  Copier(int n, int* d) : copies(n), destroyed(d) {}
  int putFrame(int, CMediaFrame& frame) override {
    for (int i = 0; i < copies; ++i) {
      CMediaFrame f(static_cast<int>(frame.size()), 0);
      std::memcpy(f.getBuffer(), frame.getBuffer(), frame.size());
      pending.push_back(f);
    }
    return copies ? 1 : 0;
  }
  int getPacket(int, CMediaFrame& frame) override {
    if (pending.empty()) return -1;
    frame = pending.front();
    pending.erase(pending.begin());
    return 0;
  }
  void destroy() override {
    ++*destroyed;
    delete this;
  }
};

} // namespace

TEST(TransformatChannel, AttachAndDetach) {
  LogCapture log;
  Channel ch;
  std::vector<Consumer> consumers(257);
  EXPECT_EQ(1, ch->attach(consumers[0].proc()));
  EXPECT_EQ(-1, ch->attach(consumers[0].proc())) << "the same consumer twice";
  EXPECT_EQ(1, ch->getAttachCount());
  EXPECT_EQ(-1, ch->attach(DataProc()));
  for (int i = 1; i < 256; ++i) ASSERT_EQ(i + 1, ch->attach(consumers[static_cast<size_t>(i)].proc()));
  EXPECT_EQ(-1, ch->attach(consumers[256].proc())) << "the table holds 256";
  EXPECT_EQ(3, log.count("transformat channel attach failed!\n"));
  EXPECT_EQ(-1, ch->detach(consumers[256].proc())) << "never attached";
  EXPECT_EQ(1, log.count("transformat channel detach failed! ret=-1 \n"));
  EXPECT_EQ(255, ch->detach(consumers[0].proc()));
  EXPECT_EQ(255, ch->getAttachCount());
  EXPECT_EQ(256, ch->attach(consumers[256].proc())) << "a freed entry is taken again";
}

// Without transformat every consumer gets the source's own frame with its type and user mark.
TEST(TransformatChannel, PassesFramesWithoutTransformat) {
  Channel ch;
  Consumer a, b;
  ch->attach(a.proc());
  ch->attach(b.proc());
  CMediaFrame f = mediaFrame(Bytes(100, 7), 'I', 4000);
  f.setUserValue(5);
  EXPECT_EQ(0, ch->putFrame(3, f));
  for (Consumer* c : {&a, &b}) {
    ASSERT_EQ(1u, c->got.size());
    EXPECT_EQ(3, c->got[0].first);
    EXPECT_EQ(f.getBuffer(), c->got[0].second.getBuffer()) << "the packet is shared, not copied";
    EXPECT_EQ('I', c->got[0].second.getType());
    EXPECT_EQ(5, c->got[0].second.getUserValue());
  }
  // Track answers come from the channel's own random values.
  for (int track = 0; track < 8; ++track) {
    TrackInfo info = {};
    info.byteCount = 77;
    ASSERT_EQ(0, ch->getTrackInfo(&info, track));
    EXPECT_EQ(info.sequence, info.ssrc);
    EXPECT_EQ(info.sequence, info.rtpTimestamp & 0xFFFF);
    EXPECT_EQ(77u, info.byteCount) << "other fields stay";
  }
  TrackInfo info = {};
  EXPECT_EQ(-1, ch->getTrackInfo(&info, 8));
  EXPECT_EQ(0, ch->configure(0, 0));
  EXPECT_EQ(0, ch->resetTrack(0));
  EXPECT_EQ(0, ch->setParameter(nullptr));
}

// Every packet of a frame goes to every consumer, stamped with the frame's type, mark and stamp,
// and with its stage times when the switch is on; the channel ends its transformat.
TEST(TransformatChannel, PacketsCarryTheirFramesAttributes) {
  int destroyed = 0;
  {
    Channel ch(new Copier(3, &destroyed));
    Consumer a, b;
    ch->attach(a.proc());
    ch->attach(b.proc());
    for (bool stages : {false, true}) {
      SCOPED_TRACE(stages);
      setGlobalFrameFlag(stages);
      a.got.clear();
      b.got.clear();
      CMediaFrame f = mediaFrame(Bytes(50, 1), 'P', 1234, 77);
      f.setUserValue(9);
      for (int i = 1; i <= 5; ++i) f.setStamp(1000u * i, i);
      EXPECT_EQ(1, ch->putFrame(1, f));
      ASSERT_EQ(3u, a.got.size());
      for (size_t i = 0; i < 3; ++i) {
        const CMediaFrame& p = a.got[i].second;
        EXPECT_EQ(p.getBuffer(), b.got[i].second.getBuffer()) << "one packet for all consumers";
        EXPECT_NE(f.getBuffer(), p.getBuffer());
        EXPECT_EQ('P', p.getType());
        EXPECT_EQ(9, p.getUserValue());
        EXPECT_EQ(1234u, p.getStamp(0));
        EXPECT_EQ(stages ? 77 : 0, p.getFrameParam());
        EXPECT_EQ(stages ? 5000u : 0u, p.getStamp(5));
      }
    }
    setGlobalFrameFlag(false);
    EXPECT_EQ(0, destroyed);
  }
  EXPECT_EQ(1, destroyed);
}

// A consumer may detach itself from inside its call; another thread detaching a consumer whose
// call runs waits until the call has returned.
TEST(TransformatChannel, DetachDuringACall) {
  Channel ch;
  struct SelfDetaching {
    CTransformatChannel* channel;
    int calls = 0;
    int result = 0;
    void onFrame(int, CMediaFrame&) {
      ++calls;
      result = channel->detach(DataProc(&SelfDetaching::onFrame, this));
    }
  } self{ch.c};
  Consumer after;
  ch->attach(DataProc(&SelfDetaching::onFrame, &self));
  ch->attach(after.proc());
  CMediaFrame f = mediaFrame(Bytes(10, 1));
  ch->putFrame(0, f);
  ch->putFrame(0, f);
  EXPECT_EQ(1, self.calls);
  EXPECT_EQ(1, self.result);
  EXPECT_EQ(2u, after.got.size()) << "later consumers still get the frame";

  struct Blocking {
    std::mutex m;
    std::condition_variable cv;
    bool inside = false;
    bool release = false;
    std::atomic<bool> returned{false};
    void onFrame(int, CMediaFrame&) {
      std::unique_lock<std::mutex> lock(m);
      inside = true;
      cv.notify_all();
      cv.wait(lock, [this] { return release; });
      returned = true;
    }
  } blocking;
  const DataProc proc(&Blocking::onFrame, &blocking);
  ASSERT_EQ(2, ch->attach(proc));
  std::thread source([&] { ch->putFrame(0, f); });
  {
    std::unique_lock<std::mutex> lock(blocking.m);
    blocking.cv.wait(lock, [&] { return blocking.inside; });
  }
  std::atomic<bool> detached{false};
  std::thread session([&] {
    ch->detach(proc);
    detached = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(detached) << "detach waits for the running call";
  {
    std::lock_guard<std::mutex> lock(blocking.m);
    blocking.release = true;
  }
  blocking.cv.notify_all();
  session.join();
  source.join();
  EXPECT_TRUE(blocking.returned);
  EXPECT_TRUE(detached);
  EXPECT_EQ(1, ch->getAttachCount());
}

// A consumer that detaches itself returns at once also when another thread has run the consumers
// since its own call began: only calls on other threads are waited for, and this one is the
// caller's own (a live session ended by its source's event on another session's thread waited for
// itself for ever).
TEST(TransformatChannel, ASelfDetachReturnsAfterAnotherThreadPutAFrame) {
  struct Leaving {
    CTransformatChannel* channel = CTransformatChannel::create(nullptr);
    CMediaFrame frame = mediaFrame(Bytes(10, 1));
    std::atomic<int> calls{0};
    std::atomic<bool> otherDone{false};
    std::atomic<int> result{99};
    std::atomic<bool> returned{false};
    DataProc proc() { return DataProc(&Leaving::onFrame, this); }
    void onFrame(int, CMediaFrame&) {
      if (++calls > 1) return; // the other thread's call
      while (!otherDone) std::this_thread::yield();
      result = channel->detach(proc());
      returned = true;
    }
  };
  // Both are left behind when the detach never returns: its thread still uses them.
  Leaving* leaving = new Leaving;
  ASSERT_EQ(1, leaving->channel->attach(leaving->proc()));
  std::thread first([leaving] { leaving->channel->putFrame(0, leaving->frame); });
  while (leaving->calls.load() < 1) std::this_thread::yield();
  std::thread([leaving] { leaving->channel->putFrame(0, leaving->frame); }).join();
  EXPECT_EQ(2, leaving->calls.load());
  leaving->otherDone = true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!leaving->returned && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!leaving->returned) {
    first.detach();
    FAIL() << "the detach waits for its own call";
  }
  first.join();
  EXPECT_EQ(0, leaving->result.load());
  leaving->channel->putFrame(0, leaving->frame);
  EXPECT_EQ(2, leaving->calls.load());
  leaving->channel->destroy();
  delete leaving;
}

// A session's RTCP report asks for the track's counts and time stamp on the timer's thread while
// the source's thread packs frames: the transformat is never entered from both at once (the report
// read the packetiser's fields as it wrote them).
TEST(TransformatChannel, TrackAnswersWaitForTheFrameBeingPacked) {
  struct Watched : ITransformat {
    std::mutex m;
    std::condition_variable cv;
    bool packing = false;
    bool overlap = false;
    int putFrame(int, CMediaFrame&) override {
      std::unique_lock<std::mutex> lock(m);
      packing = true;
      cv.notify_all();
      // The report's chance to come in while the frame is packed.
      cv.wait_for(lock, std::chrono::milliseconds(500), [this] { return overlap; });
      packing = false;
      return 1;
    }
    int getPacket(int, CMediaFrame&) override { return -1; }
    int getTrackInfo(int, TrackInfo*) override {
      std::lock_guard<std::mutex> lock(m);
      if (packing) {
        overlap = true;
        cv.notify_all();
      }
      return 0;
    }
    void destroy() override { delete this; }
  };
  Watched* watched = new Watched;
  Channel ch(watched);
  CMediaFrame f = mediaFrame(Bytes(10, 1));
  std::thread source([&] { ch->putFrame(0, f); });
  {
    std::unique_lock<std::mutex> lock(watched->m);
    watched->cv.wait(lock, [&] { return watched->packing; });
  }
  TrackInfo info = {};
  EXPECT_EQ(0, ch->getTrackInfo(&info, 0));
  source.join();
  std::lock_guard<std::mutex> lock(watched->m);
  EXPECT_FALSE(watched->overlap);
}
