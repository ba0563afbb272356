// IVS data of recordings as the overlay drawing library takes it: the first byte picks the input
// (JSON, track records, object records), the rest is the data; then one picture is drawn.
#include "VideoSurface/VideoSurface.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
int DRAW_Open(int port);
int DRAW_Close(int port);
int DRAW_InputJsonData(int port, const unsigned char* data, int length, int frameNumber);
int DRAW_InputTrackData(int port, int kind, const unsigned char* data, int length, int seq);
int DRAW_InputTrackDataEx2(int port, int kind, const unsigned char* data, int length, int seq);
int DRAW_SetPen(int port, int kind, int colour, int width, int style);
int DRAW_Draw(int port, void* deviceContext, uintptr_t window, int frameNumber);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1 << 20))
        return 0;
    const int port = 3;
    DRAW_Open(port);
    DRAW_SetPen(port, 2, -1, data[0] >> 4, data[0] & 3);
    const unsigned char* body = data + 1;
    const int length = int(size - 1);
    switch (data[0] % 3) {
    case 0: DRAW_InputJsonData(port, body, length, 1); break;
    case 1: DRAW_InputTrackData(port, 0, body, length, 1); break;
    default: DRAW_InputTrackDataEx2(port, 7, body, length, 1); break;
    }
    std::vector<uint8_t> bits(64 * 48 * 4);
    VideoSurface::DeviceContext dc{bits.data(), 64, 48, 64 * 4, 4, 0};
    DRAW_Draw(port, &dc, 0, 2);
    DRAW_Close(port);
    return 0;
}
