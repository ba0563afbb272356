// MSB-first bit reader and writer for the small headers the decoder parses itself.
#ifndef AACDEC_BITS_H
#define AACDEC_BITS_H

#include <cstddef>
#include <cstdint>

namespace sonlet {

// Both classes walk a caller-owned buffer by bit position and record a step past its end in a flag
// that stays set, so callers can process a whole header and test overrun() once afterwards.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t bytes) : data_(data), bits_(bytes * 8) {}

    // Reads n (<= 32) bits; past the end it sets the overrun flag and returns 0.
    uint32_t get(int n) {
        if (n <= 0) return 0;
        if (pos_ + static_cast<size_t>(n) > bits_) {
            overrun_ = true;
            // Parking at the end makes later reads of one or more bits fail too.
            pos_ = bits_;
            return 0;
        }
        uint32_t v = 0;
        // Bit 10, for example, comes from byte 1 after a shift of 7 - 2 = 5.
        for (int i = 0; i < n; ++i, ++pos_)
            v = (v << 1) | ((data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u);
        return v;
    }
    void skip(size_t n) {
        if (pos_ + n > bits_) {
            overrun_ = true;
            pos_ = bits_;
        } else {
            pos_ += n;
        }
    }
    // From bit 13 this skips 3; at bit 16 the outer mask turns 8 into 0.
    void alignByte() { skip((8 - (pos_ & 7)) & 7); }
    size_t position() const { return pos_; }
    bool overrun() const { return overrun_; }

private:
    const uint8_t* data_;
    size_t bits_;
    size_t pos_ = 0;
    bool overrun_ = false;
};

class BitWriter {
public:
    BitWriter(uint8_t* data, size_t bytes) : data_(data), bits_(bytes * 8) {
        // put() only ORs in ones, so the buffer must start zeroed.
        for (size_t i = 0; i < bytes; ++i) data_[i] = 0;
    }
    void put(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i, ++pos_) {
            if (pos_ >= bits_) {
                overrun_ = true;
                return;
            }
            if ((v >> i) & 1u) data_[pos_ >> 3] |= static_cast<uint8_t>(0x80u >> (pos_ & 7));
        }
    }
    void alignByte() {
        while (pos_ & 7) put(0, 1);
    }
    size_t position() const { return pos_; }
    // Counts a partly filled last byte: 13 bits give 2.
    size_t bytes() const { return (pos_ + 7) / 8; }
    bool overrun() const { return overrun_; }

private:
    uint8_t* data_;
    size_t bits_;
    size_t pos_ = 0;
    bool overrun_ = false;
};

}  // namespace sonlet

#endif
