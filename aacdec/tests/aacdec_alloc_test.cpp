// Allocation failures: Init gives 4 and leaves nothing allocated; a decoder
// that cannot build its state reports 1 and keeps the bytes for a later call.
// The allocator below replaces the C library's for this program only.
#include "aac_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
// Allocation number (counted from arming) that fails, or every one from it on.
long g_armed = 0;
long g_count = 0;
long g_failAt = -1;
bool g_failRest = false;
long g_live = 0;  // allocations minus frees while armed

bool failNow() {
    if (!g_armed) return false;
    const long n = g_count++;
    return n == g_failAt || (g_failRest && n >= g_failAt);
}
void arm(long failAt, bool rest) {
    g_count = 0;
    g_failAt = failAt;
    g_failRest = rest;
    g_live = 0;
    g_armed = 1;
}
void disarm() { g_armed = 0; }
void counted(void* p) {
    if (p && g_armed) ++g_live;
}
}  // namespace

extern "C" {
void* malloc(size_t n) {
    if (failNow()) return nullptr;
    void* p = __libc_malloc(n);
    counted(p);
    return p;
}
void* calloc(size_t a, size_t b) {
    if (failNow()) return nullptr;
    void* p = __libc_calloc(a, b);
    counted(p);
    return p;
}
void* realloc(void* old, size_t n) {
    if (failNow()) return nullptr;
    void* p = __libc_realloc(old, n);
    if (!old) counted(p);
    return p;
}
void free(void* p) {
    if (p && g_armed) --g_live;
    __libc_free(p);
}
int posix_memalign(void** out, size_t align, size_t n) {
    if (failNow()) return ENOMEM;
    void* p = __libc_memalign(align, n);
    if (!p) return ENOMEM;
    counted(p);
    *out = p;
    return 0;
}
void* aligned_alloc(size_t align, size_t n) {
    if (failNow()) return nullptr;
    void* p = __libc_memalign(align, n);
    counted(p);
    return p;
}
void* memalign(size_t align, size_t n) { return aligned_alloc(align, n); }
}

using namespace aactest;

TEST(AacDecAlloc, InitFailsCleanlyAtEveryAllocation) {
    void* warm = nullptr;
    ASSERT_EQ(AAC_DEC_Init(&warm), 0);  // one-time set-up of the codec library
    ASSERT_EQ(AAC_DEC_Cleanup(&warm), 0);

    int failures = 0;
    for (long at = 0; at < 10000; ++at) {
        void* h = reinterpret_cast<void*>(0x1234);
        arm(at, false);
        const int32_t r = AAC_DEC_Init(&h);
        const bool hit = g_count > at;
        if (r == 0) {
            AAC_DEC_Cleanup(&h);
            disarm();
            EXPECT_EQ(g_live, 0);
            if (!hit) break;  // every allocation of Init has been failed once
            continue;
        }
        disarm();
        SCOPED_TRACE(at);
        EXPECT_EQ(r, 4);
        EXPECT_EQ(h, reinterpret_cast<void*>(0x1234));  // written only on success
        EXPECT_EQ(g_live, 0) << "Init left memory allocated";
        ++failures;
    }
    EXPECT_GE(failures, 3);  // state, working storage, input buffer at least
    RecordProperty("failed_allocations", failures);
}

TEST(AacDecAlloc, DecoderWithoutStateKeepsTheBytes) {
    const auto fr = splitAdts(readFile(makeAdts(16000, 1, 32000)));
    const Bytes two = joinFrames({fr[0], fr[1]});
    const Bytes third = frameBytes(fr[2]);
    Decoder three;
    three.feed(joinFrames({fr[0], fr[1], fr[2]}));

    void* h = nullptr;
    ASSERT_EQ(AAC_DEC_Init(&h), 0);
    std::vector<uint8_t> pcm(4 * 2048);
    AAC_DEC_OUTPUT out{pcm.data(), 0, 0, 0, 0, 0};
    arm(0, true);  // the decoder can't set itself up for the stream
    const int32_t r = AAC_DEC_Decode(h, two.data(), static_cast<int32_t>(two.size()), &out);
    disarm();
    EXPECT_EQ(r, 1);
    EXPECT_EQ(out.outputLength, 0);
    EXPECT_EQ(AAC_DEC_Decode(h, third.data(), static_cast<int32_t>(third.size()), &out), 0);
    ASSERT_EQ(out.outputLength, 3 * 2048);
    std::vector<int16_t> got(3 * 1024);
    std::memcpy(got.data(), pcm.data(), 3 * 2048);
    EXPECT_EQ(got, three.pcm());
    EXPECT_EQ(AAC_DEC_Cleanup(&h), 0);
}

TEST(AacDecAlloc, FullBufferThatCannotBeDecodedEndsTheCall) {
    const Bytes s = readFile(makeAdts(48000, 2, 192000, 2.0));
    ASSERT_GT(s.size(), 2u * AAC_DEC_INPUT_BUFFER_SIZE);
    void* h = nullptr;
    ASSERT_EQ(AAC_DEC_Init(&h), 0);
    std::vector<uint8_t> pcm(8 * 4096);
    AAC_DEC_OUTPUT out{pcm.data(), 0, 0, 0, 0, 0};
    arm(0, true);
    // Nothing can be taken from the full buffer: the call must still return.
    const int32_t r = AAC_DEC_Decode(h, s.data(), static_cast<int32_t>(s.size()), &out);
    disarm();
    EXPECT_EQ(r, 1);
    EXPECT_EQ(out.outputLength, 0);
    EXPECT_EQ(AAC_DEC_Cleanup(&h), 0);
}
