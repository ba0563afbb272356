// Pushes the input into a stream parser of one type in uneven blocks and flushes it.
#include "Infra/Log.h"
#include "StreamParser/StreamParser.h"

#include <cstddef>
#include <cstdint>

inline void fuzzStream(int type, const uint8_t* data, size_t size)
{
    static const bool quiet = (Orvex::Infra::setLogLevel(0), true);
    (void)quiet;
    int h = SP_CreateStreamParserOfType(type, 1048576);
    if (!h)
        return;
    size_t at = 0, step = 97 + (size ? data[0] % 7 : 0) * 331;
    SP_FrameInfo f;
    while (at < size)
    {
        size_t n = size - at < step ? size - at : step;
        SP_InputData(h, data + at, static_cast<int>(n));
        while (SP_GetNextFrame(h, &f) == 0)
            if (f.frameData && f.frameDataLen > 0)
                (void)f.frameData[f.frameDataLen - 1];
        at += n;
    }
    SP_Flush(h);
    while (SP_GetNextFrame(h, &f) == 0)
        if (f.frameData && f.frameDataLen > 0)
            (void)f.frameData[f.frameDataLen - 1];
    SP_Destroy(h);
}
