// AES-128 of QZAV frame bodies; the header (24 bytes plus its extension) stays readable.
#ifndef ORVEX_STREAMSVR_FRAMEENCRYPT_H
#define ORVEX_STREAMSVR_FRAMEENCRYPT_H

#include "StreamSvr/MediaFrame.h"

namespace Orvex {
namespace StreamSvr {

// allFrames 0: I frames (0xFD) and picture frames (0xFB) only; auxiliary frames (0xF1) never.
// A frame left alone is handed to out as it is. Key: its first 16 bytes. 0 or -1.
int encryptFrame(const CMediaFrame& in, CMediaFrame& out, const unsigned char* key, int allFrames);
int decryptFrame(const CMediaFrame& in, CMediaFrame& out, const unsigned char* key, int allFrames);

} // namespace StreamSvr
} // namespace Orvex

#endif
