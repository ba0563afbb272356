// "USBD" frames: one frame per 16384-byte bulk transfer, head of 32 bytes, data, tail of 8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace caddow {

constexpr size_t kTransferBytes = 16384;
constexpr size_t kHeadBytes = 32;
constexpr size_t kFrameOverhead = 40;
constexpr size_t kMaxFrameData = kTransferBytes - kFrameOverhead;  // 16344

struct DSJ_FrameHead {
    uint32_t frameLength;  // data + 40
    int64_t totalSize;
    int64_t offset;
    uint16_t frameNumber;
};

// Writes one frame (head, data, tail) into out, which must hold dataLen + 40 bytes.
void encodeFrame(uint8_t* out, int64_t total, int64_t offset, uint16_t frameNumber, const uint8_t* data,
                 size_t dataLen);

// Finds frames in the byte stream of the bulk transfers, block by block.
class FrameParser {
public:
    enum class Result { BlockUsed, Frame, BadHead };

    FrameParser() : body_(kTransferBytes) {}

    // Feeds bytes of one block; consumed tells how many were taken. On Frame, head(), data(),
    // dataLength() and tailLength() describe it until the next call.
    Result feed(const uint8_t* bytes, size_t length, size_t& consumed);

    const DSJ_FrameHead& head() const { return head_; }
    const uint8_t* data() const { return body_.data(); }
    size_t dataLength() const { return head_.frameLength - kFrameOverhead; }
    uint32_t tailLength() const;

private:
    enum class State { SeekHead, CompleteHead, Body };
    bool checkHead();

    State state_ = State::SeekHead;
    uint8_t headBytes_[kHeadBytes] = {};
    size_t headHeld_ = 0;
    std::vector<uint8_t> body_;
    size_t bodyHeld_ = 0;
    DSJ_FrameHead head_{};
};

}  // namespace caddow
