#include "Infra/ReentrantLock.h"
#include "Infra/ThreadSlot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using Orvex::Infra::CReentrantLock;
using Orvex::Infra::CThreadSpecific;

TEST(ThreadSpecific, EachThreadSeesItsOwnValueAndZeroUntilSet) {
  CThreadSpecific slot;
  ASSERT_TRUE(slot.isValid());
  uintptr_t value = 99;
  ASSERT_TRUE(slot.getValue(value));
  EXPECT_EQ(0u, value);

  ASSERT_TRUE(slot.setValue(5));
  uintptr_t other = 99;
  uintptr_t pointerSized = 99;
  std::thread t([&] {
    slot.getValue(other);
    slot.setValue(~uintptr_t(0) - 1); // a full word, e.g. a pointer
    slot.getValue(pointerSized);
  });
  t.join();
  EXPECT_EQ(0u, other);
  EXPECT_EQ(~uintptr_t(0) - 1, pointerSized);
  uint32_t mine = 0;
  ASSERT_TRUE(slot.getValue(mine));
  EXPECT_EQ(5u, mine);
}

TEST(ThreadSpecific, SlotWithoutSystemIndexRefusesEverything) {
  // Take slots until the system has none left; the last one made is then invalid.
  std::vector<std::unique_ptr<CThreadSpecific> > slots;
  for (int i = 0; i < 4096; ++i) {
    slots.emplace_back(new CThreadSpecific);
    if (!slots.back()->isValid()) {
      break;
    }
  }
  CThreadSpecific& spent = *slots.back();
  ASSERT_FALSE(spent.isValid());
  EXPECT_FALSE(spent.setValue(7));
  uintptr_t value = 1234;
  EXPECT_FALSE(spent.getValue(value));
  EXPECT_EQ(1234u, value);

  // Giving one back lets the next slot work again.
  slots.erase(slots.begin());
  CThreadSpecific again;
  EXPECT_TRUE(again.isValid());
}

TEST(ReentrantLock, OwnerLeavesAsOftenAsItEnteredBeforeOthersGetIn) {
  CReentrantLock lock;
  lock.enter();
  lock.enter();
  lock.enter();

  std::atomic<bool> otherIn{false};
  std::thread other([&] {
    lock.enter();
    otherIn = true;
    EXPECT_TRUE(lock.leave());
  });
  EXPECT_TRUE(lock.leave());
  EXPECT_TRUE(lock.leave());
  // Still held once: the other thread must not get in (a missed block would show here).
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(otherIn.load());
  EXPECT_TRUE(lock.leave());
  other.join();
  EXPECT_TRUE(otherIn.load());
}

TEST(ReentrantLock, NestedSectionsExcludeOtherThreads) {
  CReentrantLock lock;
  long counter = 0; // unguarded on purpose: the lock alone keeps it consistent
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        lock.enter();
        lock.enter();
        long v = counter;
        lock.leave();
        counter = v + 1;
        lock.leave();
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(6 * 2000, counter);
}
