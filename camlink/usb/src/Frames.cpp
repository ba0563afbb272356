/*
 * Builds and recognises "USBD" frames, with their numbers in little-endian byte order on any host.
 * encodeFrame() lays out one frame in a single pass, while FrameParser::feed() does the reverse as
 * a state machine that keeps its place between calls, so a frame may be spread over several
 * blocks. After Frame or BadHead the caller feeds the bytes beyond consumed again. It must use a
 * frame before that, because the head and body buffers are reused.
 */
#include "Frames.h"

#include <cstring>

namespace caddow {

namespace {
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint64_t get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
}  // namespace

void encodeFrame(uint8_t* out, int64_t total, int64_t offset, uint16_t frameNumber, const uint8_t* data,
                 size_t dataLen) {
    // Head and tail both carry this length: 100 data bytes give 140.
    uint32_t len = static_cast<uint32_t>(dataLen + kFrameOverhead);
    std::memcpy(out, "USBD", 4);
    put32(out + 4, len);
    put64(out + 8, static_cast<uint64_t>(total));
    put64(out + 16, static_cast<uint64_t>(offset));
    out[24] = static_cast<uint8_t>(frameNumber);
    out[25] = static_cast<uint8_t>(frameNumber >> 8);
    std::memset(out + 26, 0, 6);
    // Skipping the copy lets an empty frame be written with a null data pointer.
    if (dataLen) std::memcpy(out + kHeadBytes, data, dataLen);
    std::memcpy(out + kHeadBytes + dataLen, "usbd", 4);
    put32(out + kHeadBytes + dataLen + 4, len);
}

// Meaningful once feed() has returned Frame; steps over the data and the four-byte "usbd" mark.
uint32_t FrameParser::tailLength() const { return get32(body_.data() + dataLength() + 4); }

// The unsigned subtraction checks both limits at once: a length of 39 wraps to 4294967295 and
// fails, 40 gives 0 and passes, 16384 gives 16344, the largest accepted. This bound keeps the body
// inside body_.
bool FrameParser::checkHead() {
    head_.frameLength = get32(headBytes_ + 4);
    head_.totalSize = static_cast<int64_t>(get64(headBytes_ + 8));
    head_.offset = static_cast<int64_t>(get64(headBytes_ + 16));
    head_.frameNumber = static_cast<uint16_t>(headBytes_[24] | headBytes_[25] << 8);
    // A total of 0 or less could never be completed and would divide the progress by zero.
    return head_.frameLength - static_cast<uint32_t>(kFrameOverhead) <= kMaxFrameData &&
           std::memcmp(headBytes_, "USBD", 4) == 0 && head_.totalSize > 0;
}

FrameParser::Result FrameParser::feed(const uint8_t* bytes, size_t length, size_t& consumed) {
    size_t pos = 0;
    while (pos < length) {
        if (state_ == State::SeekHead) {
            size_t k = pos;
            bool found = false;
            for (; k + 4 <= length; ++k)
                if (std::memcmp(bytes + k, "USBD", 4) == 0) {
                    found = true;
                    break;
                }
            if (!found) {
                consumed = length;
                return Result::BlockUsed;
            }
            // The block may end inside the head: with 20 bytes left, 20 are kept and CompleteHead
            // takes the other 12 from the next call.
            size_t take = length - k < kHeadBytes ? length - k : kHeadBytes;
            std::memcpy(headBytes_, bytes + k, take);
            headHeld_ = take;
            pos = k + take;
            state_ = State::CompleteHead;
        } else if (state_ == State::CompleteHead) {
            size_t take = kHeadBytes - headHeld_;
            if (take > length - pos) take = length - pos;
            std::memcpy(headBytes_ + headHeld_, bytes + pos, take);
            headHeld_ += take;
            pos += take;
        } else {
            // Data and tail are collected together: a frameLength of 140 leaves 108 bytes, 100 of
            // data and 8 of tail.
            size_t want = head_.frameLength - kHeadBytes - bodyHeld_;
            size_t take = want < length - pos ? want : length - pos;
            std::memcpy(body_.data() + bodyHeld_, bytes + pos, take);
            bodyHeld_ += take;
            pos += take;
            if (bodyHeld_ == head_.frameLength - kHeadBytes) {
                state_ = State::SeekHead;
                consumed = pos;
                return Result::Frame;
            }
        }
        // Tested after either head state, so a head that arrives whole is checked in the same
        // pass.
        if (state_ == State::CompleteHead && headHeld_ == kHeadBytes) {
            if (!checkHead()) {
                state_ = State::SeekHead;
                headHeld_ = 0;
                consumed = pos;
                return Result::BadHead;
            }
            state_ = State::Body;
            bodyHeld_ = 0;
        }
    }
    consumed = length;
    return Result::BlockUsed;
}

}  // namespace caddow
