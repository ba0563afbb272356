/*
 * Checks that delegate values call the function they were bound to, compare by target, and refuse
 * kinds they do not know. Small structs serve as targets that record their arguments, so a test
 * binds one, calls the delegate and then looks at the struct. A kind number steers the call: 1 for
 * members, 2 for plain functions, and a larger tag such as 77 is also stored per thread, where the
 * target can read it.
 */
#include "Infra/Function.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace Orvex::Infra;

namespace {

struct Counter {
  int calls = 0;
  int last = 0;
  void add(int v) {
    ++calls;
    last = v;
  }
  int twice(int v) const { return 2 * v; }
  virtual ~Counter() = default;
  virtual std::string name() const { return "Counter"; }
};

struct Named : Counter {
  std::string name() const override { return "Named"; }
};

// A second base moves the object's address inside the derived one.
struct Other {
  // The sum includes the first element, so a call with a wrongly adjusted object address would
  // give a wrong total.
  long pad[3] = {1, 2, 3};
  long sum(long a, long b, long c, long d, long e) { return pad[0] + a + b + c + d + e; }
};
struct Both : Counter, Other {};

int triple(int v) { return 3 * v; }
int quadruple(int v) { return 4 * v; }
int zero() { return 42; }

struct Tagged {
  uint32_t seenKind = 0;
  // Reads the kind while the call is running, which shows that it is stored before the target is
  // entered.
  void onCall(int) { seenKind = getCurrentDelegateKind(); }
};

} // namespace

TEST(Delegate, CallsMembersPlainFunctionsAndAdjustsForBases) {
  Counter c;
  TFunction1<void, int> add(&Counter::add, &c);
  add(7);
  EXPECT_EQ(1, c.calls);
  EXPECT_EQ(7, c.last);
  EXPECT_EQ(1u, add.kind());
  EXPECT_STREQ(typeid(Counter*).name(), add.typeName());

  TFunction1<int, int> twice(&Counter::twice, static_cast<const Counter*>(&c));
  EXPECT_EQ(10, twice(5));
  EXPECT_STREQ(typeid(const Counter*).name(), twice.typeName());

  TFunction1<int, int> plain(&triple);
  EXPECT_EQ(2u, plain.kind());
  EXPECT_EQ(9, plain(3));
  EXPECT_EQ(42, TFunction0<int>(&zero)());

  Named n;
  // Bound through the base class, yet the call still goes through virtual dispatch and reaches the
  // override.
  TFunction0<std::string> virt(&Counter::name, static_cast<const Counter*>(&n));
  EXPECT_EQ("Named", virt());

  Both b;
  // The object is passed as a Both pointer while the member belongs to Other, so the address must
  // be shifted. The type name stays that of the pointer passed in.
  TFunction5<long, long, long, long, long, long> five(&Other::sum, &b);
  EXPECT_EQ(1 + 1 + 2 + 3 + 4 + 5, five(1, 2, 3, 4, 5));
  EXPECT_STREQ(typeid(Both*).name(), five.typeName());

  // Copies are independent values calling the same target.
  TFunction1<void, int> copy = add;
  copy(9);
  EXPECT_EQ(2, c.calls);
  EXPECT_EQ(9, c.last);
}

TEST(Delegate, EmptyAndInvalidKindsPrintAndCallNothing) {
  TFunction1<int, int> empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(nullptr, empty.typeName());
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, empty(5));
  EXPECT_EQ("FUNCTION_FUNCTION::operator() invalid function type : 0, typeid : (null)\n",
            testing::internal::GetCapturedStdout());

  Counter c;
  struct Case {
    uint32_t kind;
  } cases[] = {{3}, {15}, {0xFFFFFFFFu}};
  // A delegate with an unknown kind counts as bound, but its call only prints the message and
  // leaves the counter at 0.
  for (const Case& k : cases) {
    TFunction1<void, int> odd(&Counter::add, &c, k.kind);
    EXPECT_FALSE(odd.empty());
    testing::internal::CaptureStdout();
    odd(1);
    EXPECT_EQ("FUNCTION_FUNCTION::operator() invalid function type : " + std::to_string(k.kind) + ", typeid : " +
                  typeid(Counter*).name() + "\n",
              testing::internal::GetCapturedStdout());
  }
  EXPECT_EQ(0, c.calls);
}

TEST(Delegate, TaggedCallStoresItsKindForTheCallingThread) {
  Tagged t;
  TFunction1<void, int> tagged(&Tagged::onCall, &t, 77u);
  tagged(0);
  EXPECT_EQ(77u, t.seenKind);
  EXPECT_EQ(77u, getCurrentDelegateKind());

  // Starts at 1 so that the expected 0 proves the other thread really read its own, untouched
  // value.
  uint32_t otherThreadKind = 1;
  std::thread other([&] { otherThreadKind = getCurrentDelegateKind(); });
  other.join();
  EXPECT_EQ(0u, otherThreadKind);

  TFunction1<void, int> member(&Tagged::onCall, &t);
  setCurrentDelegateKind(5);
  member(0); // a plain member binding leaves the kind alone
  EXPECT_EQ(5u, t.seenKind);
}

TEST(Delegate, EqualityFollowsKindTargetAndObject) {
  Counter a, b;
  Tagged t1, t2;
  typedef TFunction1<void, int> D;
  typedef TFunction1<int, int> P;
  // Equality needs the same kind, function and object, with two exceptions in the table: the tag
  // 0xFFFFFFFF matches another tag on the same object, and two delegates of the invalid kind 3 are
  // equal even for different objects.
  struct Case {
    const char* what;
    bool equal;
    bool actual;
  } cases[] = {
      {"same member, same object", true, D(&Counter::add, &a) == D(&Counter::add, &a)},
      {"same member, other object", false, D(&Counter::add, &a) == D(&Counter::add, &b)},
      {"same plain function", true, P(&triple) == P(&triple)},
      {"other plain function", false, P(&triple) == P(&quadruple)},
      {"two empty", true, D() == D()},
      {"empty and bound", false, D() == D(&Counter::add, &a)},
      {"member and same tag target", false, D(&Tagged::onCall, &t1) == D(&Tagged::onCall, &t1, 16u)},
      {"same tag", true, D(&Tagged::onCall, &t1, 20u) == D(&Tagged::onCall, &t1, 20u)},
      {"other tag", false, D(&Tagged::onCall, &t1, 20u) == D(&Tagged::onCall, &t1, 21u)},
      {"any tag matches a tag", true, D(&Tagged::onCall, &t1, 0xFFFFFFFFu) == D(&Tagged::onCall, &t1, 30u)},
      {"any tag, other object", false, D(&Tagged::onCall, &t1, 0xFFFFFFFFu) == D(&Tagged::onCall, &t2, 30u)},
      {"invalid kinds alike", true, D(&Counter::add, &a, 3u) == D(&Counter::add, &b, 3u)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.equal, c.actual) << c.what;
  }
}
