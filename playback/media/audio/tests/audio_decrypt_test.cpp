// Frames decrypted for an outside party: the hook table, the per-graph decrypter that replaces the
// encrypted part of a body in place, and the key-management hook against frames encrypted by the
// openssl tool. The hook table lives for the process: its full-table case comes last.
#include "AudioTestKit.h"
#include "ThirdDecrypt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

using namespace AudioKit;
using namespace Vidrel::Media;
using Vidrel::Play3rdDecryptHook;

namespace {

// The hook's functions are plain pointers, and the init and open functions take no argument, so
// what they count and how they should behave is kept in globals shared by the cases.
std::atomic<int> g_inits{0};
std::atomic<int> g_opens{0};
std::atomic<int> g_closes{0};
std::atomic<int> g_failOpen{0};
std::atomic<int> g_extra{0}; // bytes the hook claims beyond the encrypted part

int countInit()
{
    ++g_inits;
    return 1;
}

void* openPipe()
{
    // Attempts are counted before the failure switch is looked at, so a refused open counts too.
    ++g_opens;
    // The address of this variable serves as a non-null handle; null tells the decrypter that the
    // open failed.
    static int pipe;
    return g_failOpen.load() ? nullptr : &pipe;
}

// "Decrypts" by flipping bits, and drops the last 16 bytes as padding.
int flipAndUnpad(void*, const uint8_t* data, int length, uint8_t* out, int* outLength)
{
    // A part shorter than the padding would give a negative length, so it is reported as a
    // failure.
    if (length < 16)
        return 0;
    for (int i = 0; i < length - 16; ++i)
        out[i] = uint8_t(data[i] ^ 0x5A);
    *outLength = length - 16 + g_extra.load();
    return 1;
}

int closePipe(void*)
{
    ++g_closes;
    return 1;
}

const Play3rdDecryptHook kFlipHook = {6, &countInit, nullptr, &openPipe, &flipAndUnpad, &closePipe};

Bytes xored(const Bytes& b)
{
    Bytes o(b);
    for (uint8_t& x : o)
        x ^= 0x5A;
    return o;
}

class OutsideDecryption : public ::testing::Test
{
protected:
    void SetUp() override { useComponentFolder(ANCHOR_LIB); }
    MediaKit::LogCapture log;
};

} // namespace

// This case relies on running before the one that registers type 4, since nothing here takes a
// hook out of the table again. The second call shows that a null body is also answered with 0.
TEST_F(OutsideDecryption, ATypeWithoutAHookLeavesTheFrame)
{
    C3rdDecryptBase d;
    Bytes body(40, 7);
    uint32_t length = 40;
    EXPECT_EQ(d.Decrypt(4, body.data(), &length, 0, 32), 0);
    EXPECT_TRUE(log.contains("3rd Decrypt get type failed."));
    EXPECT_EQ(length, 40u);
    EXPECT_EQ(d.Decrypt(4, nullptr, &length, 0, 32), 0);
}

TEST_F(OutsideDecryption, TheDecryptedPartReplacesTheEncryptedOneInPlace)
{
    ASSERT_EQ(register3rdDecryptHook(&kFlipHook), 1);
    const Bytes head(10, 0x11), secret = randomBytes(48), tail = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    Bytes padded = xored(secret);
    // The 48 flipped bytes are followed by 16 bytes of padding that the hook drops.
    padded.resize(64, 0xEE);
    {
        C3rdDecryptBase d;
        for (int frame = 0; frame < 3; ++frame)
        {
            Bytes body = head;
            body.insert(body.end(), padded.begin(), padded.end());
            body.insert(body.end(), tail.begin(), tail.end());
            uint32_t length = uint32_t(body.size());
            // The body is 10 + 64 + 9 = 83 bytes and comes back as 67. The tail has to move
            // forward by 16 bytes to follow the shorter plain part directly.
            ASSERT_EQ(d.Decrypt(6, body.data(), &length, 10, 64), 1) << frame;
            EXPECT_EQ(length, 10u + 48 + 9) << "16 bytes shorter";
            Bytes expected = head;
            expected.insert(expected.end(), secret.begin(), secret.end());
            expected.insert(expected.end(), tail.begin(), tail.end());
            EXPECT_TRUE(Bytes(body.begin(), body.begin() + length) == expected) << frame;
        }
        // The scope around the decrypter matters: three frames share one pipe, and the close is
        // counted when the decrypter is destroyed at the end of the block.
        EXPECT_EQ(g_opens.load(), 1) << "one pipe per graph";
    }
    EXPECT_EQ(g_closes.load(), 1) << "closed with the graph";
    C3rdDecryptBase another;
    Bytes body(80, 0);
    uint32_t length = 80;
    ASSERT_EQ(another.Decrypt(6, body.data(), &length, 0, 32), 1);
    EXPECT_EQ(g_inits.load(), 1) << "the hook's init runs once";
}

TEST_F(OutsideDecryption, APartOutsideTheBodyOrAGrowingResultIsRefused)
{
    // The result is not checked, because the type is already in the table when the earlier case
    // has run.
    register3rdDecryptHook(&kFlipHook);
    C3rdDecryptBase d;
    const Bytes original(64, 0x33);
    // 40 + 32 is 72, past the 64-byte body. 0xFFFFFFF0 + 32 wraps to 16 in 32 bits and would look
    // as if it fitted. With 17 extra bytes the hook reports 32 - 16 + 17 = 33, one more than the
    // part it replaces.
    const struct
    {
        uint32_t offset, length;
        int extra;
    } cases[] = {
        {40, 32, 0},  // ends past the body
        {0xFFFFFFF0u, 32, 0},
        {0, 32, 17},  // would be longer than the part it replaces
    };
    for (const auto& c : cases)
    {
        g_extra = c.extra;
        Bytes body = original;
        uint32_t length = 64;
        EXPECT_EQ(d.Decrypt(6, body.data(), &length, c.offset, c.length), 0) << c.offset;
        EXPECT_EQ(length, 64u);
        EXPECT_TRUE(body == original);
    }
    g_extra = 0;

    // A pipe that cannot be opened fails the frame; the next frame tries again.
    C3rdDecryptBase fresh;
    g_failOpen = 1;
    const int opens = g_opens.load();
    Bytes body = original;
    uint32_t length = 64;
    EXPECT_EQ(fresh.Decrypt(6, body.data(), &length, 0, 32), 0);
    EXPECT_TRUE(log.contains("3rd Decrypt Open Failed."));
    g_failOpen = 0;
    EXPECT_EQ(fresh.Decrypt(6, body.data(), &length, 0, 32), 1);
    // Two more than before: the attempt that failed and the one that succeeded.
    EXPECT_EQ(g_opens.load(), opens + 2);
}

TEST_F(OutsideDecryption, TheKeyManagementHookDecryptsSm4FramesFromTheOpensslTool)
{
    const std::string dir = MediaKit::tempDir();
    const std::string key = "00112233445566778899aabbccddeeff", iv = "0f0e0d0c0b0a09080706050403020100";
    const std::string keyFile = "key=" + key + "\niv=" + iv + "\n";
    MediaKit::writeFile(dir + "/kmc.key", Bytes(keyFile.begin(), keyFile.end()));
    setenv("KT_KMC_KEY_FILE", (dir + "/kmc.key").c_str(), 1);
    const Bytes plain = randomBytes(100);
    MediaKit::writeFile(dir + "/plain", plain);
    ASSERT_EQ(MediaKit::run("openssl enc -sm4-cbc -K " + key + " -iv " + iv + " -in " + dir + "/plain -out " + dir +
                            "/cipher"),
              0);
    const Bytes cipher = MediaKit::readFile(dir + "/cipher");
    // CBC mode pads to whole blocks of 16 bytes, so 100 bytes become 112.
    ASSERT_EQ(cipher.size(), 112u);

    // A null address and one of 64 characters are refused before the valid call is made.
    EXPECT_EQ(DIrARURizeduda::Initial(nullptr, 9000, "00:11:22:33:44:55"), 0);
    EXPECT_EQ(DIrARURizeduda::Initial(std::string(64, 'a').c_str(), 9000, "00:11:22:33:44:55"), 0);
    ASSERT_EQ(DIrARURizeduda::Initial("10.1.2.3", 9000, "00:11:22:33:44:55"), 1);
    EXPECT_TRUE(log.contains("DIrARURizeduda Initial Success. 10.1.2.3, 9000, 00:11:22:33:44:55"));
    {
        C3rdDecryptBase d;
        // Four bytes in front and two behind the cipher text must survive: 118 bytes go in, and 4
        // + 100 + 2 = 106 come out.
        Bytes body = {9, 9, 9, 9};
        body.insert(body.end(), cipher.begin(), cipher.end());
        body.insert(body.end(), {7, 7});
        uint32_t length = uint32_t(body.size());
        ASSERT_EQ(d.Decrypt(4, body.data(), &length, 4, 112), 1) << log.text();
        Bytes expected = {9, 9, 9, 9};
        expected.insert(expected.end(), plain.begin(), plain.end());
        expected.insert(expected.end(), {7, 7});
        EXPECT_TRUE(Bytes(body.begin(), body.begin() + length) == expected);
        EXPECT_TRUE(log.contains("DIrARURizeduda Init. nRet:0"));

        // Bytes that are not this key's cipher text stay as they were.
        Bytes garbage(32, 0x42);
        uint32_t n = 32;
        EXPECT_EQ(d.Decrypt(4, garbage.data(), &n, 0, 32), 0);
        EXPECT_TRUE(log.contains("DIrARURizeduda Decrypt Error."));
        EXPECT_TRUE(garbage == Bytes(32, 0x42));
    }
    // The message is looked for after the scope ends, because the pipe is closed with the
    // decrypter.
    EXPECT_TRUE(log.contains("DIrARURizeduda Close. erase ok."));
    // A second call keeps the hook and takes the new server.
    EXPECT_EQ(DIrARURizeduda::Initial("10.1.2.4", 9001, "00:11:22:33:44:66"), 1);
    EXPECT_TRUE(log.contains("DIrARURizeduda Initial Success. 10.1.2.4, 9001"));
    EXPECT_FALSE(log.contains(key)) << "the key is never logged";
    unsetenv("KT_KMC_KEY_FILE");
    MediaKit::run("rm -rf " + dir);
}

// The table is full after this case and stays so for the process, so a case that needs to add a
// hook has to come before it.
TEST_F(OutsideDecryption, TheTableHoldsEightTypesOnce)
{
    EXPECT_EQ(register3rdDecryptHook(nullptr), 0);
    // Types 4 and 6 may be in the table from earlier cases; afterwards they are in any case.
    Play3rdDecryptHook hook = kFlipHook;
    for (int type : {4, 6})
    {
        hook.type = type;
        register3rdDecryptHook(&hook);
    }
    hook.type = 5;
    EXPECT_EQ(register3rdDecryptHook(&hook), 1);
    EXPECT_EQ(register3rdDecryptHook(&hook), 0) << "the same type twice";
    int added = 0;
    // Twenty types are tried for the places left. With eight slots and types 4, 5 and 6 present,
    // five calls return 1 and the other fifteen return 0.
    for (hook.type = 20; hook.type < 40; ++hook.type)
        added += register3rdDecryptHook(&hook);
    EXPECT_EQ(added, kDecryptHookSlots - 3);
}
