// The tile workers: frames of independently coded tiles decoded in parallel and joined side by
// side exactly as ffmpeg decodes each tile, the tile table's rules, restarts on a new column
// count, and a failing tile that costs one frame only.
#include "MediaTestKit.h"
#include "TileDecode/TileDecodePool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

using namespace Vidrel;
using namespace Vidrel::Media;
using namespace MediaTestKit;

namespace {

// Tile streams of one source picture cut into columns, with each tile's pictures as ffmpeg
// decodes them.
struct TiledStream
{
    int width = 0, height = 0;
    std::vector<int> tileWidths;
    std::vector<Packets> tiles;
    std::vector<Bytes> decoded; // per tile: all pictures packed, one after another

    // The joined picture of frame n, packed.
    Bytes joined(size_t n) const
    {
        Bytes out;
        // The pictures are planar 4:2:0, so both chroma planes have half the luma's height and,
        // below, half its width.
        const int hs[3] = {height, height / 2, height / 2};
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < hs[p]; ++y)
                for (size_t t = 0; t < tiles.size(); ++t)
                {
                    const int tw = p ? tileWidths[t] / 2 : tileWidths[t];
                    // One packed picture of this tile takes one and a half bytes per pixel:
                    // 640x480 gives 460800, so picture 2 starts at byte 921600 of the tile's data.
                    const size_t frame = size_t(tileWidths[t]) * size_t(height) * 3 / 2;
                    size_t at = n * frame;
                    // Skips the planes that come before p inside the picture. For the V plane of a
                    // 640x480 tile that is 640 * 480 + 320 * 240 = 384000 bytes.
                    for (int q = 0; q < p; ++q)
                        at += size_t(q ? tileWidths[t] / 2 : tileWidths[t]) * size_t(q ? height / 2 : height);
                    at += size_t(y) * size_t(tw);
                    out.insert(out.end(), decoded[t].begin() + long(at), decoded[t].begin() + long(at + size_t(tw)));
                }
        return out;
    }
};

// Renders the same test pattern at the full width for each column, crops that column out and
// encodes it by itself, so the tiles are independent streams that fit together again. Each stream
// is then decoded by ffmpeg to give the reference for joined(). The widths should be even, since
// the chroma sizes are halved.
TiledStream makeTiles(const TempDir& dir, const std::string& name, int height, const std::vector<int>& widths,
                      const std::string& gop)
{
    TiledStream s;
    s.height = height;
    s.tileWidths = widths;
    for (int w : widths)
        s.width += w;
    // Left edge of the current column in the full picture. With widths of 64 the crops start at 0,
    // 64 and 128.
    int left = 0;
    for (size_t t = 0; t < widths.size(); ++t)
    {
        const std::string h264 = dir.file(name + std::to_string(t) + ".h264");
        const std::string yuv = dir.file(name + std::to_string(t) + ".yuv");
        // 0.2 seconds at 25 pictures a second make 5 pictures per tile. Without B-frames the
        // packets are in display order, so packet n belongs to picture n.
        EXPECT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=" + std::to_string(s.width) + "x" + std::to_string(height) +
                           ":rate=25 -t 0.2 -vf crop=" + std::to_string(widths[t]) + ":" + std::to_string(height) + ":" +
                           std::to_string(left) + ":0 -c:v libx264 -preset ultrafast -bf 0 " + gop +
                           " -pix_fmt yuv420p -f h264 '" + h264 + "'"));
        // Raw yuv420p output has no padding or headers, which lets joined() find a picture by
        // multiplication alone.
        EXPECT_TRUE(ffmpeg("-i '" + h264 + "' -f rawvideo -pix_fmt yuv420p '" + yuv + "'"));
        s.tiles.push_back(readPackets(h264));
        std::ifstream in(yuv, std::ios::binary);
        s.decoded.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        left += widths[t];
    }
    return s;
}

// A frame as the stream parser hands it: a header holding the tile table, then the tiles' data.
struct TiledFrame
{
    Bytes bytes;
    PlayFrameRecord record;

    TiledFrame(const TiledStream& s, size_t n)
    {
        // The table starts inside the header, at byte 32, and the header grows by 16 bytes for
        // each tile.
        const size_t headerLength = 64, tableAt = 32;
        bytes.assign(headerLength, 0);
        std::memset(&record, 0, sizeof record);
        uint32_t offset = 0;
        int left = 0;
        for (size_t t = 0; t < s.tiles.size(); ++t)
        {
            uint8_t e[16] = {0};
            const int right = left + s.tileWidths[t];
            // An entry holds left, top, right and bottom as 16-bit values, then at byte 8 the
            // 32-bit offset of the tile's data, counted from the start of the body. The second of
            // three 64x96 tiles is 64, 0, 128, 96.
            const uint16_t v[4] = {uint16_t(left), 0, uint16_t(right), uint16_t(s.height)};
            std::memcpy(e, v, 8);
            std::memcpy(e + 8, &offset, 4);
            // Inserting pushes the rest of the zeroed header back. With three tiles the table
            // covers bytes 32 to 79 and the body starts at 112.
            bytes.insert(bytes.begin() + long(tableAt + t * 16), e, e + 16);
            offset += uint32_t(s.tiles[t].frames[n].size());
            left = right;
        }
        bytes.resize(headerLength + s.tiles.size() * 16);
        for (size_t t = 0; t < s.tiles.size(); ++t)
            bytes.insert(bytes.end(), s.tiles[t].frames[n].begin(), s.tiles[t].frames[n].end());
        SourceFrameInfo& i = record.info;
        i.frameType = FRAME_TYPE_VIDEO;
        i.encodeType = 2;
        i.width = uint16_t(s.width);
        i.height = uint16_t(s.height);
        i.mSlice = 1;
        i.nSlice = uint16_t(s.tiles.size());
        i.blockDataOffset = uint16_t(tableAt);
        i.blockDataLength = uint16_t(s.tiles.size() * 16);
        head = headerLength + s.tiles.size() * 16;
        // This has to follow the last insert, because a growing vector may move its storage.
        point();
    }
    // The record holds raw pointers into bytes, so code that changes the size of bytes must call
    // this again before the record is used.
    void point()
    {
        record.info.frameData = bytes.data();
        record.info.frameLength = uint32_t(bytes.size());
        record.info.frameBody = bytes.data() + head;
        record.info.bodyLength = uint32_t(bytes.size() - head);
    }
    // Entry t begins at t * 16 from here, and its data offset lies 8 bytes further in.
    uint8_t* table() { return bytes.data() + 32; }
    size_t head = 0;
};

// Receives the joined pictures from the pool and keeps packed copies to compare after Decode has
// returned.
class JoinedPictures : public IMultiVideoDecode
{
public:
    int OnVideoDecoded(int userValue, PlayFrameRecord*, DecodedPicture* picture) override
    {
        std::lock_guard<std::mutex> g(lock);
        // Copies the visible width of each row and leaves out the padding up to the stride, so the
        // result compares byte for byte with TiledStream::joined().
        Bytes b;
        for (int p = 0; p < 3; ++p)
        {
            // Three strides are added per picture, so the first three entries belong to the first
            // picture.
            strides.push_back(picture->strides[p]);
            for (int y = 0; y < picture->heights[p]; ++y)
                b.insert(b.end(), picture->planes[p] + size_t(y) * size_t(picture->strides[p]),
                         picture->planes[p] + size_t(y) * size_t(picture->strides[p]) + picture->widths[p]);
        }
        pictures.push_back(b);
        users.push_back(userValue);
        // An arbitrary value that differs from the 0 of a refused frame. Getting 7 back from
        // Decode shows that the callback ran and that its result was passed through.
        return 7;
    }
    std::mutex lock;
    std::vector<Bytes> pictures;
    std::vector<int> users;
    std::vector<int> strides;
};

class TileDecodeTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { useLibraryFolder(); }
};

TEST_F(TileDecodeTest, TilesAreJoinedSideBySideAsFfmpegDecodesThem)
{
    TempDir dir;
    // A key frame interval of 5 makes just the first picture a key frame. Pictures 1 to 4 come out
    // right only if each tile's decoder keeps its state from one call to the next.
    const TiledStream s = makeTiles(dir, "t", 480, {640, 640, 640}, "-g 5");
    ASSERT_EQ(s.tiles[0].frames.size(), 5u);
    JoinedPictures out;
    Media::CTileDecodePool pool(&out, 3);
    BufferPool buffers(s.width, s.height);
    for (size_t n = 0; n < 5; ++n)
    {
        TiledFrame f(s, n);
        ASSERT_EQ(pool.Decode(int(n), &f.record, buffers.next()), 7) << "frame " << n;
        EXPECT_EQ(pool.GetThreadCount(), 3);
    }
    ASSERT_EQ(out.pictures.size(), 5u);
    for (size_t n = 0; n < 5; ++n)
        EXPECT_TRUE(out.pictures[n] == s.joined(n)) << "frame " << n;
    EXPECT_EQ(out.users, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(std::vector<int>(out.strides.begin(), out.strides.begin() + 3), (std::vector<int>{1920, 960, 960}));
    // The second tile's first row starts at byte 640 of the joined luma row, 320 of the chroma rows.
    const Bytes& first = out.pictures[0];
    EXPECT_EQ(first[640], s.decoded[1][0]);
    // In the tile's own data the U plane follows 640 * 480 luma bytes. In the joined picture it
    // follows 1920 * 480, and the second tile begins 320 bytes into the row.
    EXPECT_EQ(first[1920 * 480 + 320], s.decoded[1][640 * 480]);
    EXPECT_EQ(first[1920 * 480 + 960 * 240 + 320], s.decoded[1][640 * 480 + 320 * 240]);
}

TEST_F(TileDecodeTest, TablesThatBreakTheRulesAreNotDecoded)
{
    TempDir dir;
    const TiledStream s = makeTiles(dir, "r", 96, {64, 64, 64}, "-g 5");
    // Each case breaks one rule of a frame that is otherwise valid: three 64x96 tiles, 48 table
    // bytes, width 192. A table length of 40 is no multiple of 16, an offset of 1 falls before the
    // second tile's start, a width of 200 leaves 8 columns uncovered, and byte 6 turns the first
    // tile's bottom from 96 into 90.
    struct
    {
        const char* name;
        std::function<void(TiledFrame&)> spoil;
    } cases[] = {
        {"two rows", [](TiledFrame& f) { f.record.info.mSlice = 2; }},
        {"nine columns", [](TiledFrame& f) { f.record.info.nSlice = 9; }},
        {"table length", [](TiledFrame& f) { f.record.info.blockDataLength = 40; }},
        {"table past the header", [](TiledFrame& f) { f.record.info.blockDataOffset = uint16_t(f.head - 8); }},
        {"offsets going back", [](TiledFrame& f) { const uint32_t one = 1; std::memcpy(f.table() + 32 + 8, &one, 4); }},
        {"offset past the body", [](TiledFrame& f) { const uint32_t far = 1u << 30; std::memcpy(f.table() + 32 + 8, &far, 4); }},
        {"widths short of the picture", [](TiledFrame& f) { f.record.info.width = 200; }},
        {"tile height", [](TiledFrame& f) { f.table()[6] = 90; }},
    };
    for (const auto& c : cases)
    {
        JoinedPictures out;
        // A new pool for each case, so that IsStarted() tells whether this very frame woke the
        // workers.
        Media::CTileDecodePool pool(&out, 3);
        BufferPool buffers(s.width, s.height);
        TiledFrame f(s, 0);
        c.spoil(f);
        EXPECT_EQ(pool.Decode(0, &f.record, buffers.next()), 0) << c.name;
        EXPECT_FALSE(pool.IsStarted()) << c.name << ": no worker woken";
        EXPECT_TRUE(out.pictures.empty()) << c.name;
    }
}

TEST_F(TileDecodeTest, ANewColumnCountRestartsTheWorkers)
{
    TempDir dir;
    // Both streams make a 256x96 picture, so the column count is what differs between the two
    // frames.
    const TiledStream four = makeTiles(dir, "f", 96, {64, 64, 64, 64}, "-g 5");
    const TiledStream two = makeTiles(dir, "w", 96, {128, 128}, "-g 5");
    JoinedPictures out;
    Media::CTileDecodePool pool(&out, 3);
    BufferPool buffers(256, 96);
    TiledFrame a(four, 0);
    ASSERT_EQ(pool.Decode(0, &a.record, buffers.next()), 7);
    EXPECT_EQ(pool.GetThreadCount(), 4);
    TiledFrame b(two, 0);
    ASSERT_EQ(pool.Decode(1, &b.record, buffers.next()), 7);
    EXPECT_EQ(pool.GetThreadCount(), 2);
    EXPECT_TRUE(out.pictures[1] == two.joined(0));
    pool.Stop();
    EXPECT_FALSE(pool.IsStarted());
    // After Stop the count is expected to be 4, which is neither the 3 given to the constructor
    // nor the 2 that ran last.
    EXPECT_EQ(pool.GetThreadCount(), 4);
}

TEST_F(TileDecodeTest, AFailingTileCostsOneFrameOnly)
{
    TempDir dir;
    // With an interval of 1 each picture is a key frame, so frame 1 can be decoded although frame
    // 0 failed.
    const TiledStream s = makeTiles(dir, "i", 96, {64, 64, 64}, "-g 1");
    JoinedPictures out;
    Media::CTileDecodePool pool(&out, 3);
    BufferPool buffers(s.width, s.height);
    {
        TiledFrame bad(s, 0);
        // The last tile's data is no picture at all.
        Bytes& b = bad.bytes;
        // The tiles' data lies in column order at the end of the frame, so the last tile starts
        // its own length before the end.
        const size_t last = b.size() - s.tiles[2].frames[0].size();
        std::fill(b.begin() + long(last), b.end(), uint8_t(0xFF));
        EXPECT_EQ(pool.Decode(0, &bad.record, buffers.next()), 0);
        // The frame's bytes go as soon as the call returns: no worker may still read them.
        std::fill(b.begin(), b.end(), uint8_t(0));
    }
    EXPECT_TRUE(out.pictures.empty());
    TiledFrame good(s, 1);
    // The same pool goes on without a Stop in between, so what the failed frame left behind in the
    // workers would show up here.
    ASSERT_EQ(pool.Decode(1, &good.record, buffers.next()), 7);
    ASSERT_EQ(out.pictures.size(), 1u);
    EXPECT_TRUE(out.pictures[0] == s.joined(1)) << "no tile of the failed frame in it";
}

} // namespace
