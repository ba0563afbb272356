// The ALSA side against ALSA's file plugin: every byte handed to the device arrives, in order, at
// the process volume, and each block comes back once played.
#include "waveaudio/WaveAudio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

using namespace WaveAudio;

namespace {

struct Returned
{
    // Guards done. Because onNotice counts under this lock, a notice can't slip in between the
    // test's check of the count and its going to sleep.
    std::mutex lock;
    std::condition_variable cv;
    int done = 0;
};

void onNotice(int notice, BlockHeader*, void* context)
{
    auto* r = static_cast<Returned*>(context);
    if (notice != NOTICE_DONE)
        return;
    std::lock_guard<std::mutex> lk(r->lock);
    ++r->done;
    r->cv.notify_all();
}

// Mono 16-bit samples, low byte first, each 7 above the last: ramp(10, 40) is 40, 47 up to 103, in
// 20 bytes. The lengths and starts used below keep each sample within int16_t, the highest being
// 100 + 4499 * 7 = 31593.
std::vector<uint8_t> ramp(size_t samples, int start)
{
    std::vector<uint8_t> b;
    for (size_t i = 0; i < samples; ++i)
    {
        const int16_t s = int16_t(start + int(i) * 7);
        b.push_back(uint8_t(s & 0xFF));
        b.push_back(uint8_t((s >> 8) & 0xFF));
    }
    return b;
}

} // namespace

TEST(AlsaOutput, PlaysEveryBlockInOrderAtTheProcessVolume)
{
    // Bytes left by an earlier run must not be taken for this run's output.
    std::remove(ALSA_PLAYED_FILE);
    setenv("VIDREL_ALSA_PLAYBACK", "file:'" ALSA_PLAYED_FILE "',raw", 1);
    const PcmFormat f = pcmFormat(1, 16, 8000);
    ASSERT_EQ(outQuery(f), WA_OK);
    Returned r;
    Device* dev = nullptr;
    ASSERT_EQ(outOpen(&dev, f, &onNotice, &r), WA_OK);
    ASSERT_EQ(outSetVolume(dev, 0x80008000u), WA_OK);

    std::vector<std::vector<uint8_t>> data = {ramp(3000, -9000), ramp(10, 40), ramp(4500, 100)};
    // Sized once and never grown, so the header addresses handed to the device stay good until
    // outUnprepare.
    std::vector<BlockHeader> headers(data.size());
    for (size_t i = 0; i < data.size(); ++i)
    {
        headers[i] = BlockHeader{data[i].data(), uint32_t(data[i].size()), 0, i, 0, nullptr};
        ASSERT_EQ(outPrepare(dev, &headers[i]), WA_OK);
        ASSERT_EQ(outWrite(dev, &headers[i]), WA_OK);
    }
    {
        std::unique_lock<std::mutex> lk(r.lock);
        // The time limit turns a lost notice into a failure instead of a hang.
        ASSERT_TRUE(r.cv.wait_for(lk, std::chrono::seconds(20), [&] { return r.done == 3; }));
    }
    uint64_t position = 0;
    EXPECT_EQ(outGetPosition(dev, &position), WA_OK);
    // The blocks hold 3000 + 10 + 4500 = 7510 samples of two bytes, so the position can't pass
    // 15020.
    EXPECT_LE(position, 2u * 7510u);
    for (auto& h : headers)
        EXPECT_EQ(outUnprepare(dev, &h), WA_OK);
    ASSERT_EQ(outClose(dev), WA_OK);

    std::vector<uint8_t> expected;
    for (const auto& d : data)
        for (size_t i = 0; i < d.size(); i += 2)
        {
            const int s = int16_t(uint16_t(d[i] | (d[i + 1] << 8)));
            // The low half of the volume set above, 0x8000, over full scale, with division cutting
            // toward zero: -9000 becomes -4500, 47 becomes 23.
            const int o = s * 0x8000 / 65535;
            expected.push_back(uint8_t(o & 0xFF));
            expected.push_back(uint8_t((o >> 8) & 0xFF));
        }
    std::ifstream in(ALSA_PLAYED_FILE, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::vector<uint8_t> played((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(played, expected);
}
