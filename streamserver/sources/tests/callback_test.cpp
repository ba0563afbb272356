// The frame delegate table of the stream components.
#include "StreamApp/CallbackTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace Orvex;
using namespace Orvex::StreamApp;

namespace {

// A delegate target whose flags choose what it does inside a call: note its id, detach itself,
// restart itself or block.
struct Consumer {
  CCallbackTable* table = nullptr;
  std::vector<int> calls;
  int id = 0;
  std::vector<int>* order = nullptr;
  bool detachSelf = false;
  bool reattachSelf = false; // a restart from inside the call: detach, then attach again
  // 99 is none of the results these tests expect of detach(), so it shows that no detach ran.
  int detachResult = 99;
  std::atomic<bool> inCall{false};
  // True lets calls return at once. A test sets it to false to hold an emit inside the call;
  // inCall then tells when it got there.
  std::atomic<bool> release{true};

  // Builds a new delegate each time. The table must therefore match by function and object, or
  // detach(proc()) would not find what attach(proc()) added.
  CCallbackTable::Proc proc() { return CCallbackTable::Proc(&Consumer::onFrame, this); }
  void onFrame(Memory::CPacket&) {
    if (order) order->push_back(id);
    if (detachSelf) detachResult = table->detach(proc());
    if (reattachSelf) {
      // Cleared first so that the next frame does not restart it again.
      reattachSelf = false;
      table->detach(proc());
      table->attach(proc());
    }
    inCall = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    inCall = false;
  }
};

void plainFrame(Memory::CPacket&) {}

} // namespace

// A successful attach gives the slot number counted from 1. The refusals are -2 for a duplicate,
// -3 for a full table, -4 for an empty delegate and -5 for one made with 0xFFFFFFFF; detach gives
// -1 for a delegate it does not hold.
TEST(CallbackTable, AttachAndDetachResults) {
  CCallbackTable table;
  Consumer a;
  EXPECT_EQ(1, table.attach(a.proc()));
  EXPECT_EQ(-2, table.attach(a.proc()));
  EXPECT_TRUE(table.isAttached(a.proc()));
  EXPECT_EQ(-4, table.attach(CCallbackTable::Proc()));
  EXPECT_EQ(-4, table.detach(CCallbackTable::Proc()));
  CCallbackTable::Proc any(&Consumer::onFrame, &a, 0xFFFFFFFFu);
  EXPECT_EQ(-5, table.attach(any));
  // Slot 2 shows that the three refused attaches before it used up no slot.
  EXPECT_EQ(2, table.attach(CCallbackTable::Proc(&plainFrame)));
  Consumer never;
  EXPECT_EQ(-1, table.detach(never.proc()));
  EXPECT_EQ(1, table.detach(a.proc()));
  EXPECT_FALSE(table.isAttached(a.proc()));

  // Slots fill up at 128.
  CCallbackTable full;
  std::vector<Consumer> many(129);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(i + 1, full.attach(many[i].proc()));
  EXPECT_EQ(-3, full.attach(many[128].proc()));
}

TEST(CallbackTable, SelfDetachDuringEmitKeepsLaterSlots) {
  CCallbackTable table;
  std::vector<int> order;
  Consumer c[3];
  for (int i = 0; i < 3; ++i) {
    c[i].table = &table;
    c[i].id = i;
    c[i].order = &order;
    table.attach(c[i].proc());
  }
  c[1].detachSelf = true;
  Memory::CPacket frame(4, 0);
  table.emit(frame);
  EXPECT_EQ(2, c[1].detachResult); // returned at once from inside its own call
  // Consumer 2 still gets the frame during which consumer 1 left; the next emit skips consumer 1.
  EXPECT_EQ((std::vector<int>{0, 1, 2}), order);
  order.clear();
  table.emit(frame);
  EXPECT_EQ((std::vector<int>{0, 2}), order);
}

// A delegate attached during an emit gets the next frame, not the one being handed out.
TEST(CallbackTable, AttachDuringEmitStartsWithTheNextFrame) {
  CCallbackTable table;
  std::vector<int> order;
  Consumer c;
  c.table = &table;
  c.order = &order;
  c.reattachSelf = true;
  table.attach(c.proc());
  Memory::CPacket frame(4, 0);
  table.emit(frame);
  // One entry, not two: the call that detached and attached again is not repeated for the same
  // frame.
  EXPECT_EQ((std::vector<int>{0}), order);
  EXPECT_TRUE(table.isAttached(c.proc()));
  order.clear();
  table.emit(frame);
  EXPECT_EQ((std::vector<int>{0}), order);
}

// The producer is held inside the call while a second thread detaches. Detach has to block until
// the call returns, because a caller may destroy the consumer right after it.
TEST(CallbackTable, DetachOnAnotherThreadWaitsForTheCall) {
  CCallbackTable table;
  Consumer c;
  c.release = false;
  table.attach(c.proc());
  std::thread producer([&] {
    Memory::CPacket frame(4, 0);
    table.emit(frame);
  });
  while (!c.inCall) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> detached{false};
  std::thread consumer([&] {
    table.detach(c.proc());
    detached = true;
  });
  // Gives the other thread time to reach detach(); one that did not wait would have set the flag
  // by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(detached); // the call is still running
  // Must come before the joins, since both threads wait on this flag, the consumer through the
  // table.
  c.release = true;
  consumer.join();
  producer.join();
  EXPECT_TRUE(detached);
  EXPECT_FALSE(c.inCall);
}
