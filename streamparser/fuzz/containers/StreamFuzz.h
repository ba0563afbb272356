// Pushes the input into a stream parser of one type in uneven blocks and flushes it.
#include "Infra/Log.h"
#include "StreamParser/StreamParser.h"

#include <cstddef>
#include <cstdint>

// Reads the first and last byte of the data and of the body a record names.
inline void touch(const SP_FrameInfo& f)
{
    static volatile uint8_t sink;
    if (f.frameData && f.frameDataLen > 0)
        sink = static_cast<uint8_t>(sink + f.frameData[0] + f.frameData[f.frameDataLen - 1]);
    if (f.frameBody && f.frameBodyLen > 0)
        sink = static_cast<uint8_t>(sink + f.frameBody[0] + f.frameBody[f.frameBodyLen - 1]);
}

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
            touch(f);
        at += n;
    }
    SP_Flush(h);
    while (SP_GetNextFrame(h, &f) == 0)
        touch(f);
    SP_Destroy(h);
}
