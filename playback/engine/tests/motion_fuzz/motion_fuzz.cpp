// Motion data as a recording carries it: any bytes, with any search window and rectangle, must
// be walked or refused without reading past the body, and every event reported must hold
// readable times and data.
#include "FileSource/MotionDetect.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

struct Reader : Vidrel::ISFFileFrameInfoListener
{
    int OnFileFrameInfo(MotionEventRecord* e) override
    {
        unsigned sum = 0;
        for (uint32_t i = 0; i < e->length; ++i)
            sum += e->data[i];
        sum += unsigned(e->start->second + e->end->second);
        return int(sum & 1);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first 92 bytes, when there are so many, are the search; the rest is split in two bodies.
    FileInfoFrameSearch search;
    std::memset(&search, 0, sizeof search);
    if (size >= sizeof search)
    {
        std::memcpy(&search, data, sizeof search);
        data += sizeof search;
        size -= sizeof search;
    }
    Reader reader;
    Vidrel::CMotionDetect detect;
    detect.m_pListener = &reader;
    detect.m_pSearch = &search;
    const size_t half = size / 2;
    detect.ParseMotionData(uint32_t(half), data);
    detect.ParseMotionData(uint32_t(size - half), data + half);
    const PlayAnalyzeTime last = {2016, 3, 3, 12, 40, 0, 0};
    detect.Finish(&last);
    return 0;
}
