// Snapshots of what the library's own decoders decoded, and the process-wide decryption hooks,
// through libvidrel.so as callers load it.
#include "ApiKit.h"
#include "ApiMedia.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace ApiKit;

namespace {

std::string probe(const std::string& path) { return probeImage(path, "codec_name,width,height"); }

int hookInit() { return 0; }
int hookDeinit() { return 0; }
void* hookOpen() { return nullptr; }
int hookDecrypt(void*, const unsigned char*, int, unsigned char*, int*) { return 0; }
int hookClose(void*) { return 0; }

} // namespace

TEST(LibrarySnapshot, TheLastDecodedPictureAsImages)
{
    const int port = 190;
    Calls calls;
    ASSERT_EQ(PLAY_SetFileEndCallBack(port, &fileEnd, &calls), 1);
    ASSERT_EQ(PLAY_OpenFile(port, dav4().path.c_str()), 1);
    ASSERT_EQ(PLAY_Play(port, nullptr), 1);
    ASSERT_TRUE(eventually([&] { return calls.count("end") > 0; }));
    int w = 0, h = 0;
    ASSERT_EQ(PLAY_GetPictureSize(port, &w, &h), 1);
    EXPECT_EQ(w, 176);
    EXPECT_EQ(h, 144);
    const std::string jpeg = mediaDir() + "/lib/last.jpg", bmp = mediaDir() + "/lib/last.bmp";
    ASSERT_EQ(PLAY_CatchPicEx(port, jpeg.c_str(), 3), 1);
    EXPECT_EQ(probe(jpeg), "mjpeg 176 144");
    ASSERT_EQ(PLAY_CatchPicEx(port, bmp.c_str(), 6), 1);
    EXPECT_EQ(probe(bmp), "bmp 176 144");
    // The decoded picture, not an empty buffer: its pixels differ.
    std::vector<unsigned char> buffer(1 << 18);
    unsigned int size = 0;
    ASSERT_EQ(PLAY_GetPicBMPEx(port, buffer.data(), unsigned(buffer.size()), &size, 0, 0, 1), 1);
    ASSERT_EQ(size, 54u + 176 * 144 * 3);
    size_t differing = 0;
    for (size_t i = 54 + 3; i < size; i += 3)
        differing += buffer[i] != buffer[54] ? 1 : 0;
    EXPECT_GT(differing, size_t(176 * 144 / 10));
    EXPECT_EQ(PLAY_CloseFile(port), 1);
}

TEST(LibraryDecryptHooks, OneHookPerTypeAndNoNullRecord)
{
    EXPECT_EQ(PLAY_Register3rdDecryptHook(nullptr), 0);
    Play3rdDecryptHookRecord hook = {9, &hookInit, &hookDeinit, &hookOpen, &hookDecrypt, &hookClose};
    EXPECT_EQ(PLAY_Register3rdDecryptHook(&hook), 1);
    EXPECT_EQ(PLAY_Register3rdDecryptHook(&hook), 0) << "the type has its hook";
}
