// QZAV frame bodies under AES-128-ECB: which frames, sizes and padding, the openssl command's
// ciphertext, the way back, and refused frames.
#include "LogCapture.h"
#include "MikeyTestKit.h"
#include "StreamSvr/FrameEncrypt.h"
#include "StreamSvr/FrameState.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <unistd.h>

using namespace Orvex::StreamSvr;
using namespace MikeyTest;

namespace {

const Bytes kKey = unhex("000102030405060708090a0b0c0d0e0f");

// "QZAV", the type, the whole length little-endian at 12, the extension length at 22; the body
// counts up from the seed.
CMediaFrame qzFrame(uint8_t type, int body, int extension = 0, int seed = 0) {
  // The length field covers header and body together: qzFrame(0xFD, 100) stores 124, so bytes 12
  // to 15 are 7c 00 00 00. The extension length is a single byte, so extension must stay below
  // 256.
  const int header = 24 + extension;
  CMediaFrame f(header + body, 0);
  uint8_t* p = f.getBuffer();
  std::memset(p, 0, header);
  std::memcpy(p, "QZAV", 4);
  p[4] = type;
  const uint32_t length = static_cast<uint32_t>(header + body);
  for (int i = 0; i < 4; ++i) p[12 + i] = static_cast<uint8_t>(length >> (8 * i));
  p[22] = static_cast<uint8_t>(extension);
  for (int i = 0; i < extension; ++i) p[24 + i] = static_cast<uint8_t>(0xE0 + i);
  for (int i = 0; i < body; ++i) p[header + i] = static_cast<uint8_t>(seed + i);
  return f;
}

Bytes bytesOf(const CMediaFrame& f) { return Bytes(f.getBuffer(), f.getBuffer() + f.size()); }

// The openssl command's AES-128-ECB of data (whole blocks, no padding of its own).
Bytes opensslEcb(const Bytes& data) {
  // mkstemp overwrites the X characters in place, so the path has to be a writable array.
  char path[] = "/tmp/qzecbXXXXXX";
  const int fd = mkstemp(path);
  // An empty result cannot equal the 112 expected bytes, so a failed temporary file shows up as a
  // failed comparison.
  if (fd < 0) return Bytes();
  close(fd);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before openssl reads it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  // Without -nopad openssl would add a whole block to input that already ends on a block boundary.
  // For od, -An leaves out the offsets, whose digits the filter below would take for data, and -v
  // keeps repeated lines from being folded into an asterisk.
  const std::string out =
      runCommand("openssl enc -aes-128-ecb -nopad -K " + hex(kKey) + " -in " + path + " | od -An -v -tx1");
  std::remove(path);
  std::string digits;
  for (char c : out) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  return unhex(digits);
}

} // namespace

TEST(FrameEncryption, WhichFramesAreTouched) {
  struct Case {
    uint8_t type;
    int allFrames;
    bool changed;
  } cases[] = {
      {0xFD, 0, true}, {0xFB, 0, true}, {0xFC, 0, false}, {0xFC, 1, true},
      {0xF0, 1, true}, {0xF1, 0, false}, {0xF1, 1, false},
  };
  for (const Case& c : cases) {
    const CMediaFrame in = qzFrame(c.type, 40);
    CMediaFrame enc, dec;
    ASSERT_EQ(encryptFrame(in, enc, kKey.data(), c.allFrames), 0);
    // Compares buffer pointers, not contents: a frame left alone must share the input's buffer,
    // and an encrypted one must have a buffer of its own.
    EXPECT_EQ(enc.getBuffer() == in.getBuffer(), !c.changed) << std::hex << int(c.type) << " " << c.allFrames;
    // Decryption picks the same frames (a 48-byte body is whole blocks either way).
    const CMediaFrame whole = qzFrame(c.type, 48);
    ASSERT_EQ(decryptFrame(whole, dec, kKey.data(), c.allFrames), 0);
    EXPECT_EQ(dec.getBuffer() == whole.getBuffer(), !c.changed) << std::hex << int(c.type) << " " << c.allFrames;
  }
}

TEST(FrameEncryption, BodyMatchesTheOpensslCommandAndComesBack) {
  const CMediaFrame in = qzFrame(0xFD, 100);
  CMediaFrame enc, dec;
  ASSERT_EQ(encryptFrame(in, enc, kKey.data(), 0), 0);
  // 100 body bytes need seven blocks of 16, so 12 bytes of padding are added.
  ASSERT_EQ(enc.size(), 24u + 112u);
  const Bytes plain = bytesOf(in), cipher = bytesOf(enc);
  // The header is unchanged, so its length field still says 124 although the frame now has 136
  // bytes. Decryption can tell padding from body by that length.
  EXPECT_EQ(Bytes(cipher.begin(), cipher.begin() + 24), Bytes(plain.begin(), plain.begin() + 24));
  Bytes padded(plain.begin() + 24, plain.end());
  padded.resize(112, 0);
  EXPECT_EQ(Bytes(cipher.begin() + 24, cipher.end()), opensslEcb(padded));

  ASSERT_EQ(decryptFrame(enc, dec, kKey.data(), 0), 0);
  EXPECT_EQ(bytesOf(dec), plain);
}

TEST(FrameEncryption, SizesAndRoundTrips) {
  for (int extension : {0, 8}) {
    for (int body : {0, 1, 15, 16, 32, 100, 4097}) {
      const CMediaFrame in = qzFrame(0xFB, body, extension, body);
      CMediaFrame enc, dec;
      ASSERT_EQ(encryptFrame(in, enc, kKey.data(), 0), 0);
      const size_t header = 24 + extension;
      // A body of 16 stays at 16 with no extra block, 1 grows to 16, 4097 grows to 4112, and an
      // empty body stays empty.
      EXPECT_EQ(enc.size(), header + (body + 15) / 16 * 16) << body;
      EXPECT_EQ(Bytes(enc.getBuffer(), enc.getBuffer() + header), Bytes(in.getBuffer(), in.getBuffer() + header));
      ASSERT_EQ(decryptFrame(enc, dec, kKey.data(), 0), 0) << body;
      EXPECT_EQ(bytesOf(dec), bytesOf(in)) << extension << "/" << body;
    }
  }
}

TEST(FrameEncryption, EqualBlocksGiveEqualCipherBlocks) {
  CMediaFrame in = qzFrame(0xFD, 32);
  // ECB encrypts each block on its own, so the two equal blocks, at offsets 24 and 40, must come
  // out equal too.
  std::memset(in.getBuffer() + 24, 0x5A, 32);
  CMediaFrame enc;
  ASSERT_EQ(encryptFrame(in, enc, kKey.data(), 0), 0);
  EXPECT_EQ(std::memcmp(enc.getBuffer() + 24, enc.getBuffer() + 40, 16), 0);
}

// The 32-byte bodies make frames of 56 bytes. An extension length of 200 puts the end of the
// header at 224, a stored length of 57 runs past the data, and 40 would mean a 16-byte body, which
// fills one block and not two.
TEST(FrameEncryption, RefusedFrames) {
  StreamSvrTest::LogCapture log;
  struct Case {
    const char* name;
    std::function<CMediaFrame()> make;
    bool encrypt;
    const unsigned char* key;
    const char* line;
  } cases[] = {
      {"other magic", [] { CMediaFrame f = qzFrame(0xFD, 32); f.getBuffer()[0] = 'D'; return f; }, true, kKey.data(),
       "invalid QZ frame."},
      {"other magic", [] { CMediaFrame f = qzFrame(0xFD, 32); f.getBuffer()[3] = 'X'; return f; }, false, kKey.data(),
       "invalid QZ frame."},
      {"empty", [] { return CMediaFrame(); }, true, kKey.data(), "invalid QZ frame."},
      {"body not whole blocks", [] { return qzFrame(0xFD, 100); }, false, kKey.data(),
       "failed to encode with AES raw_size is 100 "},
      {"extension past the end", [] { CMediaFrame f = qzFrame(0xFD, 32); f.getBuffer()[22] = 200; return f; }, true,
       kKey.data(), "shorter than its header"},
      {"extension past the end", [] { CMediaFrame f = qzFrame(0xFD, 32); f.getBuffer()[22] = 200; return f; }, false,
       kKey.data(), "shorter than its header"},
      {"frame length past the last block", [] { CMediaFrame f = qzFrame(0xFD, 32); f.getBuffer()[12] = 24 + 33; return f; },
       false, kKey.data(), "does not match"},
      {"frame length before the last block", [] { CMediaFrame f = qzFrame(0xFD, 32); f.getBuffer()[12] = 24 + 16; return f; },
       false, kKey.data(), "does not match"},
      {"no key", [] { return qzFrame(0xFD, 32); }, true, nullptr, "set encrypt key failed!"},
      {"no key", [] { return qzFrame(0xFD, 32); }, false, nullptr, "set decrypt key failed!"},
  };
  for (const Case& c : cases) {
    // Several cases expect the same text, so the log is emptied to make the count of 1 belong to
    // this case alone.
    log.clear();
    const CMediaFrame in = c.make();
    CMediaFrame out;
    const int result = c.encrypt ? encryptFrame(in, out, c.key, 1) : decryptFrame(in, out, c.key, 1);
    EXPECT_EQ(result, -1) << c.name;
    EXPECT_FALSE(out.valid()) << c.name << ": out untouched";
    EXPECT_EQ(log.count(c.line), 1) << c.name << "\n" << log.all();
  }

  // A body-less frame of 23 bytes cannot hold the header.
  CMediaFrame shortFrame = qzFrame(0xFD, 0);
  shortFrame.resize(23);
  CMediaFrame out;
  EXPECT_EQ(encryptFrame(shortFrame, out, kKey.data(), 1), -1);
  EXPECT_EQ(decryptFrame(shortFrame, out, kKey.data(), 1), -1);
}

TEST(FrameEncryption, AttributesTravelWithTheEncryptedFrameOnly) {
  CMediaFrame in = qzFrame(0xFD, 20);
  in.setType('I');
  in.setUserValue(77);
  in.setFrameParam(1234);
  for (int i = 0; i < 6; ++i) in.setStamp(1000 + i, i);
  // Type, user value and stamp 0 are carried over with either flag value, while the frame
  // parameter and stamp 5 need the global flag.
  for (bool flag : {false, true}) {
    setGlobalFrameFlag(flag);
    CMediaFrame enc, dec;
    ASSERT_EQ(encryptFrame(in, enc, kKey.data(), 0), 0);
    EXPECT_EQ(enc.getType(), 'I');
    EXPECT_EQ(enc.getUserValue(), 77);
    EXPECT_EQ(enc.getStamp(0), 1000u);
    EXPECT_EQ(enc.getFrameParam(), flag ? 1234 : 0);
    EXPECT_EQ(enc.getStamp(5), flag ? 1005u : 0u);
    ASSERT_EQ(decryptFrame(enc, dec, kKey.data(), 0), 0);
    EXPECT_EQ(dec.getUserValue(), 0);
    EXPECT_EQ(dec.getStamp(0), 0u);
  }
  // The flag is shared by the whole process, so it is put back for tests that run later.
  setGlobalFrameFlag(false);
}
