// The library layer: input gathering, consumption and result codes over the core.
#include "aacdec/aacdec.h"

#include "core.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t kInputSize = AAC_DEC_INPUT_BUFFER_SIZE;
// Attempts need a little more than a bare ADTS header.
constexpr int kMinAttemptBytes = 8;

struct DecoderHandle {
    sonlet::CoreState core;
    sonlet::CoreWork* work;
    uint8_t* input;
    int32_t fill;
    int32_t skip;
};

}  // namespace

extern "C" {

int32_t AAC_DEC_Init(void** handle) {
    if (!handle) return AAC_DEC_ERR_ARGUMENT;
    auto* h = static_cast<DecoderHandle*>(std::calloc(1, sizeof(DecoderHandle)));
    if (!h) return AAC_DEC_ERR_MEMORY;
    h->work = sonlet::coreWorkCreate();
    if (!h->work) {
        std::free(h);
        return AAC_DEC_ERR_MEMORY;
    }
    h->input = static_cast<uint8_t*>(std::calloc(kInputSize, 1));
    if (!h->input) {
        sonlet::coreWorkDestroy(h->work);
        std::free(h);
        return AAC_DEC_ERR_MEMORY;
    }
    *handle = h;
    return AAC_DEC_OK;
}

int32_t AAC_DEC_Decode(void* handle, const unsigned char* data, int32_t length,
                       AAC_DEC_OUTPUT* out) {
    if (!handle || !data || !out || !out->pcm) return AAC_DEC_ERR_ARGUMENT;
    if (length <= 0) return AAC_DEC_ERR_DATA;
    auto* h = static_cast<DecoderHandle*>(handle);

    out->outputLength = 0;
    int64_t total = 0;
    int32_t taken = 0;
    int32_t result = AAC_DEC_OK;
    do {
        const int32_t room = kInputSize - h->fill;
        const int32_t copy = std::min(room, length - taken);
        std::memcpy(h->input + h->fill, data + taken, static_cast<size_t>(copy));
        h->fill += copy;
        taken += copy;

        const uint8_t* pos = h->input;
        int left = h->fill;
        // Skip counts the core did not set this attempt may be stale: never
        // move outside the held bytes.
        auto drop = [&](int64_t n) {
            const int d = static_cast<int>(std::clamp<int64_t>(n, 0, left));
            pos += d;
            left -= d;
        };
        bool passOver = false;
        while (!passOver && left >= kMinAttemptBytes) {
            const int r = sonlet::coreDecodeFrame(&h->core, h->work, &pos, &left,
                                                  out->pcm + total, &h->skip);
            switch (r) {
            case sonlet::kCoreOk: {
                sonlet::FrameInfo info;
                sonlet::coreFrameInfo(&h->core, &info);
                total += info.bitsPerSample * info.outputSamples / 8;
                out->sampleRate = info.outputSampleRate;
                out->bitsPerSample = info.bitsPerSample;
                out->blockAlign = info.channels * 2;
                out->channels = info.channels;
                result = AAC_DEC_OK;
                break;
            }
            case sonlet::kCoreInvalidFrame:
                result = AAC_DEC_ERR_DATA;
                drop(int64_t{h->skip} + 2);  // up to and with the sync word
                break;
            case sonlet::kCoreBadAdtsHeader:
                result = AAC_DEC_ERR_DATA;
                drop(int64_t{h->skip} + 7);  // the fixed header
                break;
            case sonlet::kCoreMissingState:
                result = AAC_DEC_ERR_ARGUMENT;
                passOver = true;
                break;
            case sonlet::kCoreUnderflow:
                // Bytes before the sync word go, the frame from it on stays.
                result = AAC_DEC_NEED_MORE;
                left -= static_cast<int>(std::clamp<int64_t>(h->skip, 0, left));
                passOver = true;
                break;
            default:
                result = AAC_DEC_ERR_DECODE;
                left -= static_cast<int>(std::clamp<int64_t>(int64_t{h->skip} + 7, 0, left));
                passOver = true;
                break;
            }
        }

        // What is left is always the tail of the held bytes.
        if (left < h->fill) std::memmove(h->input, h->input + (h->fill - left), left);
        h->fill = left;
        out->outputLength = static_cast<int32_t>(total);
        // A full buffer that nothing could be taken from would loop forever.
        if (copy == 0 && h->fill == kInputSize) break;
    } while (taken < length);
    return result;
}

int32_t AAC_DEC_Cleanup(void** handle) {
    if (!handle || !*handle) return AAC_DEC_ERR_ARGUMENT;
    auto* h = static_cast<DecoderHandle*>(*handle);
    std::free(h->input);
    sonlet::coreWorkDestroy(h->work);
    std::free(h);
    *handle = nullptr;
    return AAC_DEC_OK;
}

}  // extern "C"
