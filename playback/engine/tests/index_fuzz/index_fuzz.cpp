// Index bytes from outside the library: an exported index handed back by a caller, and the
// index a recorder disk keeps beside a recording. Neither may crash the source; an accepted
// index exports again.
#include "FileSource/FileStreamSource.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 22))
        return 0;
    {
        Vidrel::CFileStreamSource source;
        if (source.SetIndexData(data, uint32_t(size)))
        {
            uint32_t length = 0;
            if (source.GetIndexData(&length, nullptr) && length > 40)
            {
                std::vector<uint8_t> out(length);
                source.GetIndexData(&length, out.data());
            }
            uint32_t keys = 0;
            if (source.GetKeyFrameList(nullptr, &keys) && keys)
            {
                std::vector<uint8_t> list(keys);
                source.GetKeyFrameList(list.data(), &keys);
            }
            source.SetPosByRatio(0.5f);
            source.SetPosByFileOffset(uint32_t(size / 2));
        }
    }
    {
        Vidrel::CFileStreamSource source;
        const uint32_t fileSize = size >= 4 ? uint32_t(data[0]) << 20 | uint32_t(data[1]) << 8 : 0;
        source.OnDiskIndex(data, uint32_t(size), fileSize, 0);
        source.SetPosByRatio(0.25f);
        uint32_t b = 0, e = 0;
        source.GetFileTime(&b, &e);
        source.GetTotalTime();
    }
    return 0;
}
