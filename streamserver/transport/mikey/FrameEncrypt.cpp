/*
 * Encrypts and decrypts the body of one QZAV media frame with AES-128 in ECB mode, while the
 * frame's header stays readable. Both directions first go through clearHeaderSize, which rejects
 * the frame, passes it on unchanged, or tells how many leading bytes stay clear. Encryption fills
 * the last block with zeros and leaves the header's frame length as it was, so decryption can read
 * the true length there and drop the padding. Each direction builds a new frame and assigns it to
 * out only after the cipher has succeeded.
 */
#include "StreamSvr/FrameEncrypt.h"

#include "StreamSvr/FrameState.h"
#include "StreamSvr/ModuleLog.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>

namespace Orvex {
namespace StreamSvr {

namespace {

enum : uint8_t { frameI = 0xFD, framePicture = 0xFB, frameAuxiliary = 0xF1 };
enum { baseHeaderSize = 24, offType = 4, offFrameLength = 12, offExtensionLength = 22 };

bool isQzFrame(const CMediaFrame& frame) {
  return frame.valid() && frame.size() >= 4 && std::memcmp(frame.getBuffer(), "QZAV", 4) == 0;
}

// Auxiliary frames stay clear even when allFrames is set. Both ends must use the same allFrames
// setting, or one side encrypts a frame that the other passes through.
bool selected(uint8_t type, int allFrames) {
  if (type == frameAuxiliary) return false;
  return allFrames != 0 || type == frameI || type == framePicture;
}

uint32_t readLe32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// One AES-128-ECB context, key expanded anew for each frame.
class CEcb {
public:
  CEcb() : m_ctx(EVP_CIPHER_CTX_new()) {}
  ~CEcb() { EVP_CIPHER_CTX_free(m_ctx); }
  bool init(const unsigned char* key, bool encrypt) {
    if (!m_ctx || !key || EVP_CipherInit_ex(m_ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1) {
      return false;
    }
    // With padding off the output is as long as the input, which run checks; OpenSSL's own padding
    // would hold back the last block on decryption.
    EVP_CIPHER_CTX_set_padding(m_ctx, 0);
    return true;
  }
  bool run(const uint8_t* in, uint8_t* out, size_t length) {
    int n = 0;
    // length must be a multiple of 16: a partial block would stay in the context, and n would fall
    // short of length.
    return length == 0 || (EVP_CipherUpdate(m_ctx, out, &n, in, static_cast<int>(length)) == 1 &&
                           static_cast<size_t>(n) == length);
  }

private:
  EVP_CIPHER_CTX* m_ctx;
};

// The steps both directions share: -1 (logged) for a frame that is not a whole QZAV frame, 0 when
// the frame is left alone (out takes it as it is), else the size of the header that stays clear.
int clearHeaderSize(const CMediaFrame& in, CMediaFrame& out, int allFrames) {
  if (!isQzFrame(in)) {
    STREAMSVR_LOG(CModuleLog::levelError, "invalid QZ frame.\n");
    return -1;
  }
  const uint8_t* src = in.getBuffer();
  const size_t size = in.size();
  // A frame too short for the base header skips this test, because its type byte may not exist,
  // and is refused by the length check below.
  if (size >= baseHeaderSize && !selected(src[offType], allFrames)) {
    out = in;
    return 0;
  }
  // With 8 in the extension length byte, 24 + 8 = 32 bytes stay clear.
  const int header = baseHeaderSize + (size >= baseHeaderSize ? src[offExtensionLength] : 0);
  if (size < static_cast<size_t>(header)) {
    STREAMSVR_LOG(CModuleLog::levelError, "QZ frame of %d bytes is shorter than its header.\n", static_cast<int>(size));
    return -1;
  }
  return header;
}

} // namespace

int encryptFrame(const CMediaFrame& in, CMediaFrame& out, const unsigned char* key, int allFrames) {
  const int clear = clearHeaderSize(in, out, allFrames);
  // Zero is already a success here, since out has received the frame as it is.
  if (clear <= 0) return clear;
  CEcb ecb;
  if (!ecb.init(key, true)) {
    STREAMSVR_LOG(CModuleLog::levelError, "set encrypt key failed!\n");
    return -1;
  }
  const uint8_t* src = in.getBuffer();
  const size_t header = static_cast<size_t>(clear);
  const size_t body = in.size() - header;
  // For a body of 37 bytes, whole is 32 and padded is 48; the last 5 bytes go through the
  // zero-filled block.
  const size_t whole = body / 16 * 16;
  const size_t padded = (body + 15) / 16 * 16;
  CMediaFrame frame(static_cast<int>(header + padded), 0);
  if (!frame.valid() || !frame.resize(header + padded)) {
    STREAMSVR_LOG(CModuleLog::levelError, "no frame of %d bytes for encryption.\n", static_cast<int>(header + padded));
    return -1;
  }
  uint8_t* dst = frame.getBuffer();
  std::memcpy(dst, src, header);
  bool ok = ecb.run(src + header, dst + header, whole);
  if (ok && padded > whole) {
    // The receiver cuts the padding off by the frame length in the header.
    uint8_t block[16] = {0};
    // The tail is copied because reading a full block straight from src would run past the end of
    // the input.
    std::memcpy(block, src + header + whole, body - whole);
    ok = ecb.run(block, dst + header + whole, 16);
    OPENSSL_cleanse(block, sizeof block);
  }
  if (!ok) {
    STREAMSVR_LOG(CModuleLog::levelError, "AES encryption of a QZ frame failed.\n");
    return -1;
  }
  frame.setType(in.getType());
  frame.setUserValue(in.getUserValue());
  frame.setStamp(in.getStamp(0), 0);
  if (getGlobalFrameFlag()) {
    frame.setFrameParam(in.getFrameParam());
    for (int i = 1; i <= 5; ++i) frame.setStamp(in.getStamp(i), i);
  }
  out = frame;
  return 0;
}

int decryptFrame(const CMediaFrame& in, CMediaFrame& out, const unsigned char* key, int allFrames) {
  const int clear = clearHeaderSize(in, out, allFrames);
  if (clear <= 0) return clear;
  const uint8_t* src = in.getBuffer();
  const size_t header = static_cast<size_t>(clear);
  const size_t raw = in.size() - header;
  // encryptFrame leaves a multiple of 16 bytes after the header, so any other count cannot be its
  // output.
  if (raw % 16 != 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "failed to encode with AES raw_size is %d \n", static_cast<int>(raw));
    return -1;
  }
  CEcb ecb;
  if (!ecb.init(key, false)) {
    STREAMSVR_LOG(CModuleLog::levelError, "set decrypt key failed!\n");
    return -1;
  }
  // The frame length must end inside the last block (or at the header when there is no body).
  const size_t frameLength = readLe32(src + offFrameLength);
  const size_t blocks = raw / 16;
  // With a 24-byte header and 48 encrypted bytes, lengths from 57 to 72 pass. This also keeps the
  // final copy between 1 and 16 bytes.
  const bool fits = blocks == 0 ? frameLength == header
                                : frameLength > header + 16 * (blocks - 1) && frameLength <= header + 16 * blocks;
  if (!fits) {
    STREAMSVR_LOG(CModuleLog::levelError, "QZ frame length %u does not match %d encrypted bytes.\n",
                  static_cast<unsigned>(frameLength), static_cast<int>(raw));
    return -1;
  }
  CMediaFrame frame(static_cast<int>(frameLength), 0);
  if (!frame.valid() || !frame.resize(frameLength)) {
    STREAMSVR_LOG(CModuleLog::levelError, "no frame of %d bytes for decryption.\n", static_cast<int>(frameLength));
    return -1;
  }
  uint8_t* dst = frame.getBuffer();
  std::memcpy(dst, src, header);
  bool ok = true;
  if (blocks > 0) {
    const size_t lead = 16 * (blocks - 1);
    uint8_t block[16];
    // The last block is decrypted into a local buffer, since the output frame may end in the
    // middle of it.
    ok = ecb.run(src + header, dst + header, lead) && ecb.run(src + header + lead, block, 16);
    if (ok) std::memcpy(dst + header + lead, block, frameLength - header - lead);
    OPENSSL_cleanse(block, sizeof block);
  }
  if (!ok) {
    STREAMSVR_LOG(CModuleLog::levelError, "AES decryption of a QZ frame failed.\n");
    return -1;
  }
  out = frame;
  return 0;
}

} // namespace StreamSvr
} // namespace Orvex
