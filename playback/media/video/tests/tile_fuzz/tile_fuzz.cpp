// Tile tables come with the frames of a file or stream. A table is either refused or describes
// tiles that lie, in order, inside the frame's body and make up the whole picture.
//
// Input: rows, columns, width, height, table offset, table length (16 bits each), the header
// length (32 bits), then the frame's bytes (header and body).
#include "TileDecode/TileDecodePool.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 16 || size > (1u << 20))
        return 0;
    const auto le16 = [&](size_t at) { return uint16_t(data[at] | data[at + 1] << 8); };
    uint32_t header = 0;
    std::memcpy(&header, data + 12, 4);
    const std::vector<uint8_t> frame(data + 16, data + size);
    if (header > frame.size())
        header = uint32_t(frame.size());
    Vidrel::SourceFrameInfo info;
    std::memset(&info, 0, sizeof info);
    info.mSlice = le16(0);
    info.nSlice = le16(2);
    info.width = le16(4);
    info.height = le16(6);
    info.blockDataOffset = le16(8);
    info.blockDataLength = le16(10);
    info.encodeType = 2;
    info.frameData = frame.data();
    info.frameLength = uint32_t(frame.size());
    info.frameBody = frame.data() + header;
    info.bodyLength = uint32_t(frame.size() - header);
    std::vector<Vidrel::Media::TileRecord> tiles;
    if (!Vidrel::Media::CTileDecodePool::ReadTileTable(info, &tiles))
        return 0;
    uint32_t width = 0, length = 0;
    for (const Vidrel::Media::TileRecord& t : tiles)
    {
        if (t.data < info.frameBody || t.data + t.length > info.frameBody + info.bodyLength || t.height != info.height ||
            t.length == 0)
            std::abort();
        width += t.width;
        length += t.length;
    }
    if (width != info.width || tiles.empty() || tiles.size() > 8 || length > info.bodyLength)
        std::abort();
    return 0;
}
