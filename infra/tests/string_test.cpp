/*
 * Checks flex_string in its two forms, up to 31 characters inside the object and longer texts in a
 * heap block, and the decodeUtf8Char function. Strings built on CountingAllocator report to the
 * static counters in Blocks, which the FlexStringBlocks fixture resets before a test and checks
 * after it. Further tests pass sources that lie inside the edited string, and a long random run
 * compares the results with std::string.
 */
#include "Infra/String.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using Orvex::Infra::decodeUtf8Char;

namespace {

// Counts the heap blocks the strings take and give back.
struct Blocks {
  // Goes up with each block taken and is not lowered, so it shows how often a string went to the
  // heap; live is the balance of blocks still out.
  static long allocations;
  static long live;
};
long Blocks::allocations = 0;
long Blocks::live = 0;

template <class T>
struct CountingAllocator {
  typedef T value_type;
  CountingAllocator() = default;
  template <class U>
  CountingAllocator(const CountingAllocator<U>&) {}
  T* allocate(std::size_t n) {
    ++Blocks::allocations;
    ++Blocks::live;
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    --Blocks::live;
    std::allocator<T>().deallocate(p, n);
  }
  // The allocator has no state, so a block taken through one instance may be given back through
  // another.
  bool operator==(const CountingAllocator&) const { return true; }
  bool operator!=(const CountingAllocator&) const { return false; }
};

typedef Orvex::Infra::flex_string<char> FString;
// Same layout as a small string of 31 characters overlaid with a pointer, but its heap blocks are
// counted.
typedef Orvex::Infra::flex_string<
    char, std::char_traits<char>, CountingAllocator<char>,
    Orvex::Infra::SmallStringOpt<Orvex::Infra::AllocatorStringStorage<char, CountingAllocator<char> >, 31, char*> >
    CountedString;

class FlexStringBlocks : public ::testing::Test {
protected:
  void SetUp() override {
    Blocks::allocations = 0;
    Blocks::live = 0;
  }
  // The strings local to the test body are gone by now. A positive balance is a block kept, a
  // negative one a block given back twice.
  void TearDown() override { EXPECT_EQ(0, Blocks::live) << "a block was leaked or freed twice"; }
};

std::string text(std::size_t n, char first = 'a') {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    // text(31) is a to z followed by a to e. With a later first letter the run passes 'z', up to
    // 'z' + 25 = 147, so the random edits also meet bytes outside ASCII. No byte is zero, so
    // comparing through c_str() sees the whole text.
    s += static_cast<char>(first + i % 26);
  }
  return s;
}

} // namespace

TEST(FlexString, ObjectIsThirtyTwoCharactersAndAFullSmallStringEndsInItsLastByte) {
  static_assert(sizeof(FString) == 32, "32 characters overlaid with a pointer");
  const std::string t = text(31);
  FString s(t.data(), t.size());
  EXPECT_TRUE(s.isSmall());
  EXPECT_EQ(31u, s.capacity());
  const char* raw = reinterpret_cast<const char*>(&s);
  EXPECT_EQ(raw, s.c_str());
  // The last byte holds 31 minus the length. At full length that is 0, which doubles as the
  // terminator.
  EXPECT_EQ(0, raw[31]);
  EXPECT_EQ(t, s.c_str());

  FString shorter("abc");
  EXPECT_EQ(28, reinterpret_cast<const char*>(&shorter)[31]); // 31 - length
}

TEST_F(FlexStringBlocks, SmallStringsNeverAllocateAndGrowthIsExact) {
  {
    CountedString s(text(31).c_str());
    CountedString copy(s);
    // Appending nothing to a full small string must not push it to the heap.
    copy += "";
    EXPECT_EQ(0, Blocks::allocations);

    // The 32nd character no longer fits the object. Capacity then follows the length without
    // slack, 32, 33 and 35, at the cost of one allocation per append, hence 3 in all.
    s.push_back('!');
    EXPECT_FALSE(s.isSmall());
    EXPECT_EQ(32u, s.capacity());
    EXPECT_EQ(1, Blocks::allocations);
    s += 'x';
    EXPECT_EQ(33u, s.capacity());
    s += "yz";
    EXPECT_EQ(35u, s.capacity());
    EXPECT_EQ(3, Blocks::allocations);
    EXPECT_EQ(text(31) + "!xyz", s.c_str());

    // A copy of a heap string gets a block of exactly its size.
    s.reserve(100);
    CountedString heapCopy(s);
    EXPECT_EQ(35u, heapCopy.capacity());
    EXPECT_EQ(s, heapCopy);
  }
}

TEST_F(FlexStringBlocks, ReserveAndResizeMoveBetweenTheForms) {
  CountedString s("0123456789");
  // 20 still fits the object, so the request changes nothing.
  s.reserve(20);
  EXPECT_TRUE(s.isSmall());
  EXPECT_EQ(0, Blocks::allocations);

  s.reserve(40);
  EXPECT_FALSE(s.isSmall());
  EXPECT_EQ(40u, s.capacity());
  EXPECT_EQ(10u, s.size());
  // A request below the present capacity does not shrink the block.
  s.reserve(12);
  EXPECT_EQ(40u, s.capacity());
  EXPECT_EQ(1, Blocks::allocations);

  // 45 exceeds the reserved 40, so a new block of exactly 45 is taken.
  s.resize(45, '-');
  EXPECT_EQ(45u, s.capacity());
  EXPECT_EQ("0123456789" + std::string(35, '-'), s.c_str());

  // At 31 characters or fewer resize() brings the text back into the object; the heap block has to
  // be returned, which TearDown checks.
  s.resize(5);
  EXPECT_TRUE(s.isSmall());
  EXPECT_EQ("01234", std::string(s.c_str()));

  s.resize(33, '+');
  EXPECT_FALSE(s.isSmall());
  EXPECT_EQ(33u, s.capacity());
  s.resize(0);
  EXPECT_TRUE(s.isSmall());
  EXPECT_TRUE(s.empty());
  EXPECT_STREQ("", s.c_str());
}

TEST_F(FlexStringBlocks, EmptyFormsUseNoBlock) {
  CountedString fromNothing("xyz", 0);
  EXPECT_TRUE(fromNothing.isSmall());
  EXPECT_STREQ("", fromNothing.c_str());

  // The shared empty block of the heap storage is never written or freed.
  typedef Orvex::Infra::AllocatorStringStorage<char, CountingAllocator<char> > Storage;
  {
    Storage a;
    Storage b(a);
    EXPECT_TRUE(a.sharesEmptyBlock());
    EXPECT_TRUE(b.sharesEmptyBlock());
    EXPECT_EQ(0u, a.capacity());
    EXPECT_STREQ("", a.c_str());
    // Neither an empty resize nor an empty null range may write to the shared block or move away
    // from it.
    a.resize(0, 'x');
    a.append(nullptr, nullptr);
    EXPECT_TRUE(a.sharesEmptyBlock());
    a.reserve(8); // moves away from the shared block
    EXPECT_FALSE(a.sharesEmptyBlock());
    EXPECT_STREQ("", b.c_str());
  }
  // The one allocation comes from a.reserve(8); b still uses the shared block and reads as empty.
  EXPECT_EQ(1, Blocks::allocations);
}

TEST(FlexString, AppendingItsOwnMiddleWhileGrowingReadsTheRightCharacters) {
  const std::string t = text(30);
  FString small(t.c_str());
  // 30 + 10 characters exceed 31, so the text moves to the heap while the source still points into
  // the object. It must be read before the object's bytes are reused for the pointer.
  small.append(small.data() + 10, 10); // small to heap
  EXPECT_EQ(t + t.substr(10, 10), small.c_str());

  std::string big = text(50);
  FString heap(big.c_str());
  // The source lies in the block being replaced; freeing that block before the copy would read
  // released memory.
  heap.append(heap.data() + 5, 40); // heap string must grow
  EXPECT_EQ(big + big.substr(5, 40), heap.c_str());

  FString self("abc");
  self += self;
  self.append(self);
  EXPECT_EQ("abcabcabcabc", self);
}

TEST(FlexString, AssignInsertAndReplaceWithSourcesInsideTheString) {
  FString s(text(40).c_str());
  s.assign(s.data() + 3, 30);
  EXPECT_EQ(text(40).substr(3, 30), s.c_str());
  // The string now starts at offset 3 of the original text, so data() + 1 is offset 4 there.
  s.assign(s.data() + 1, 5);
  EXPECT_EQ(text(40).substr(4, 5), s.c_str());

  FString r("hello world");
  r.replace(0, 5, r.data() + 6, 5);
  EXPECT_EQ("world world", r);
  // The source "world" sits just before the insertion point, giving "world" + "world" + " world".
  r.insert(5, r.data(), 5);
  EXPECT_EQ("worldworld world", r);
}

TEST(FlexString, SwapExchangesEveryPairOfForms) {
  const std::string longText = text(45);
  // The pairs are small with small, heap with small in both orders, heap with heap, and empty with
  // heap.
  struct Case {
    std::string a, b;
  } cases[] = {{"abc", "defg"}, {longText, "x"}, {"x", longText}, {longText, text(60, 'b')}, {"", longText}};
  for (const Case& c : cases) {
    FString a(c.a.c_str()), b(c.b.c_str());
    a.swap(b);
    EXPECT_EQ(c.b, a.c_str());
    EXPECT_EQ(c.a, b.c_str());
    EXPECT_EQ(c.b.size() > 31, !a.isSmall());
  }
}

TEST(FlexString, CompareIsBytewiseThenByLength) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {{"abc", "abd", -1}, {"ab", "abc", -1}, {"abc", "abc", 0}, {"\xff", "a", 1}, {"", "", 0}, {"b", "abc", 1}};
  for (const Case& c : cases) {
    FString a(c.a);
    const int r = a.compare(c.b);
    // Reduced to its sign, since the size of a nonzero result is not part of the contract tested
    // here.
    EXPECT_EQ(c.sign, (r > 0) - (r < 0)) << c.a << " vs " << c.b;
    EXPECT_EQ(c.sign < 0, a < FString(c.b));
    EXPECT_EQ(c.sign == 0, a == c.b);
  }
}

// Every edit applied to a flex_string and a std::string in step must leave equal texts.
TEST(FlexString, RandomEditsMatchTheStandardString) {
  // The fixed seed repeats the same edits at each run of a build, so the step number in a failure
  // can be reached again.
  std::mt19937 rng(12345);
  FString f;
  std::string s;
  // Yields 0 to n inclusive, so a position may equal the length, the last one the edits accept.
  auto pick = [&](std::size_t n) { return n ? static_cast<std::size_t>(rng() % (n + 1)) : 0; };
  for (int step = 0; step < 20000; ++step) {
    // Up to 39 characters, enough for a single edit to cross the limit of 31 between the forms.
    const std::string piece = text(rng() % 40, static_cast<char>('a' + rng() % 26));
    switch (rng() % 10) {
    case 0:
      f.append(piece.data(), piece.size());
      s.append(piece);
      break;
    case 1: {
      const std::size_t n = pick(60);
      f.resize(n, '#');
      s.resize(n, '#');
      break;
    }
    case 2: {
      const std::size_t pos = pick(s.size());
      f.insert(pos, piece.c_str());
      s.insert(pos, piece);
      break;
    }
    case 3: {
      const std::size_t pos = pick(s.size());
      const std::size_t n = pick(10);
      f.erase(pos, n);
      s.erase(pos, n);
      break;
    }
    case 4:
      f.assign(piece.c_str());
      s.assign(piece);
      break;
    case 5: {
      const std::size_t pos = pick(s.size());
      // The source is the string itself, and the append may make it grow or change form.
      f.append(f, pos, 20);
      s.append(s, pos, 20);
      break;
    }
    case 6: {
      FString copy(f);
      f = copy + "+";
      s = s + "+";
      break;
    }
    case 7: {
      const std::size_t pos = pick(s.size());
      ASSERT_EQ(s.find(piece.substr(0, 2), pos), f.find(piece.substr(0, 2).c_str(), pos));
      ASSERT_EQ(s.rfind('c'), f.rfind('c'));
      ASSERT_EQ(s.find_first_of("xyz"), f.find_first_of("xyz"));
      ASSERT_EQ(s.find_last_not_of("abc"), f.find_last_not_of("abc"));
      break;
    }
    case 8: {
      const std::size_t pos = pick(s.size());
      f = f.substr(pos, 35);
      s = s.substr(pos, 35);
      break;
    }
    default:
      // Has no std::string counterpart, because reserving must leave the text alone.
      f.reserve(pick(80));
      break;
    }
    ASSERT_EQ(s.size(), f.size()) << "step " << step;
    ASSERT_EQ(s, std::string(f.c_str())) << "step " << step;
    // Only long texts have a prescribed form: after a reserve a short text may rightly stay on the
    // heap.
    if (s.size() > 31) {
      ASSERT_FALSE(f.isSmall()) << "step " << step;
    }
  }
}

TEST(FlexString, AccessBeyondTheTextThrows) {
  FString s("abc");
  // Index 3 equals the length and is already refused by at(), while substr() is tested here from
  // one past it.
  EXPECT_THROW(s.at(3), std::out_of_range);
  EXPECT_THROW(s.substr(4), std::out_of_range);
  EXPECT_EQ('c', s.at(2));
}

TEST(DecodeUtf8Char, DecodesOneCharacterOrRefuses) {
  // Zero bytes means the lead byte was refused. A positive count with value 0 means the lead was
  // accepted but the sequence gave no character. For e4 b8 ad the parts are 4 << 12, 0x38 << 6 and
  // 0x2d, together 0x4e2d; if 'A' replaces the last byte, decoding stops at (4 << 6) | 0x38 =
  // 0x138 and still reports 3.
  struct Case {
    const char* text;
    uint16_t value;
    int bytes;
  } cases[] = {
      {"A", 0x41, 1},
      {"\xc3\xa9x", 0xe9, 2},              // é
      {"\xe4\xb8\xad", 0x4e2d, 3},         // 中
      {"\xef\xbf\xbf", 0xffff, 3},
      {"", 0, 0},
      {"\x80" "abc", 0, 0},                // continuation byte first
      {"\xf0\x9f\x98\x80", 0, 0},          // four-byte lead
      {"\xff", 0, 0},
      {"\xe4\xb8", 0, 3},                  // ends inside the sequence
      {"\xc0\x80", 0, 2},                  // value 0
      {"\xe4" "A" "B", 0x04, 3},           // non-continuation byte ends the character early
      {"\xe4" "A", 0, 3},                  // ...but the text must still hold the whole sequence
      {"\xc3", 0, 2},
      {"\xe4\xb8" "A", (0x4 << 6) | 0x38, 3}, // two of three bytes decoded before 'A'
  };
  for (const Case& c : cases) {
    // A value no case expects, so a call that leaves the count unset fails.
    int bytes = -1;
    EXPECT_EQ(c.value, decodeUtf8Char(c.text, bytes)) << c.text;
    EXPECT_EQ(c.bytes, bytes) << c.text;
  }
  int bytes = -1;
  // Only the returned value is checked for null, not the byte count.
  EXPECT_EQ(0, decodeUtf8Char(nullptr, bytes));
}
