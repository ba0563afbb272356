// Matroska files indexed from their clusters (every lacing) and read back in decoder form.
#ifndef ORVEX_STREAMPARSER_MKVFILE_H
#define ORVEX_STREAMPARSER_MKVFILE_H

#include "StreamParser/FileAnalyzer.h"
#include "StreamParser/Utils.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Orvex {
namespace StreamParser {

// EBML numbers: IDs keep their marker bit, sizes lose it. Each returns the bytes used, 0 when the
// number does not fit in [p, p+n).
int readEbmlId(const uint8_t* p, int n, uint32_t* id);
int readEbmlSize(const uint8_t* p, int n, uint64_t* size, bool* unknown = nullptr);

struct MkvTrackInfo
{
    uint8_t number = 0, kind = 0, encodeType = 0;
    uint32_t pixelHeight = 0, pixelWidth = 0;
    double samplingFrequency = 0;
    uint32_t channels = 0, bitDepth = 0, codecPrivateLength = 0, codecPrivateOffset = 0;
    uint64_t defaultDuration = 0; // nanoseconds per frame, 0 when the track gives none
    // Video: 1 interlaced, 2 progressive, 0 undetermined (also when the track says nothing); the
    // field order 0 progressive, 2 undetermined (the default), 1, 6, 9 or 14 the orders of fields.
    uint8_t flagInterlaced = 0, fieldOrder = 2;
    bool interlaced() const;
    // How the track's frames (scope bit 1) and CodecPrivate (bit 2) are stored (ContentEncoding):
    // as they are, zlib-compressed, or without the leading bytes kept in `strippedBytes`. Any
    // other encoding (bzlib, LZO, encryption, a chain of them) leaves the track unread.
    enum class Packing : uint8_t
    {
        None,
        Zlib,
        Stripped,
        Unsupported
    };
    Packing packing = Packing::None;
    uint8_t packingScope = 0;
    std::vector<uint8_t> strippedBytes;
};

struct MkvBlockInfo
{
    int16_t timecode;
    uint32_t track;
    uint32_t size;
    int64_t offset; // from the cluster's data
    uint32_t lace;  // the frame's place in its block's lace, from 0
};

class CMKVEbmlHeader
{
public:
    int Parse(const uint8_t* data, int length);
    std::string docType;
};

class CMKVTrackObject
{
public:
    int Parse(const uint8_t* data, int length);
    const MkvTrackInfo* Find(uint32_t number) const;
    std::vector<MkvTrackInfo> tracks;
};

class CMKVClusterReader
{
public:
    int Parse(const uint8_t* data, int length);
    uint32_t timecode = 0;
    std::vector<MkvBlockInfo> blocks;

private:
    void cutBlock(const uint8_t* block, int length, int64_t offset);
};

class CMKVFile : public IFileAnalzyer
{
public:
    CMKVFile() = default;
    ~CMKVFile() override;
    CMKVFile(const CMKVFile&) = delete;
    CMKVFile& operator=(const CMKVFile&) = delete;

    // Finds the segment and reads its tracks; refuses a file none of whose tracks can be read.
    int Prepare(CSPSmartPtr<IFileManipulate>* source) override;
    int ParseFile(CSPSmartPtr<IFileManipulate>* source, IIndexCallBack* receiver) override;
    int ParseFileRange(CSPSmartPtr<IFileManipulate>*, IIndexCallBack*, int64_t, int64_t) override { return 0; }
    int GetProgress(int* percent) override;
    int GetFrameByIndex(SP_IndexInfo* index, SP_FrameInfo* frame) override;
    void Stop() override { m_stopFlag = true; }

private:
    struct Path
    {
        std::vector<uint8_t> codecPrivate, output, unpacked;
        uint16_t ascBits = 0;
        OwnedFrameBuffers blocks;
    };
    bool readAt(int64_t offset, std::vector<uint8_t>* into, int64_t length);
    int64_t findHeader();
    // The walk of the segment's elements; `tracksOnly` ends it once the tracks are read and indexes
    // no cluster.
    int parseSegment(int64_t at, int64_t* segmentEnd, bool tracksOnly);
    int parseTracks(int64_t at);
    void parseInfo(int64_t at, int64_t length);
    // Milliseconds of a frame from its cluster's and block's timecodes.
    int32_t frameTime(const MkvBlockInfo& block, const MkvTrackInfo* track) const;
    int indexCluster(int64_t at, int64_t size, int headerLength);
    bool loadCodecPrivate(const MkvTrackInfo& t, Path* path);
    // Puts the frame in decoder form into path->output; -1 to leave the frame out, 0 kept, 1 key frame.
    int assemble(const MkvTrackInfo& t, const uint8_t* bytes, uint32_t size, Path* path);

    CSPSmartPtr<IFileManipulate> m_indexFile;
    IIndexCallBack* m_indexCallBack = nullptr;
    CSPSmartPtr<IFileManipulate> m_frameFile;
    int64_t m_fileLength = 0;
    std::atomic<int32_t> m_progress{0};
    std::map<int64_t, std::pair<uint32_t, uint32_t>> m_blockOffsets;
    std::map<uint8_t, std::pair<int64_t, uint32_t>> m_codecPrivates;
    std::atomic<bool> m_stopFlag{false};
    CSPMutex m_frameLock;
    int64_t m_segmentPos = -1; // the Segment element, once Prepare found it
    int64_t m_seekHeadTracksPos = -1;
    int64_t m_segmentDataPos = 0;
    uint64_t m_timecodeScale = 1000000; // nanoseconds per timecode unit; the index thread's only
    bool m_tracksParsed = false;
    int32_t m_videoFrames = 0, m_audioFrames = 0, m_frameRate = 0;
    uint32_t m_largestFrame = 0;
    int32_t m_keyFrames = 0;
    Path m_indexPath, m_readPath;
    CMKVEbmlHeader m_ebmlHeader;
    std::vector<std::pair<uint32_t, uint32_t>> m_seekEntries;
    CMKVTrackObject m_tracks;
    CMKVClusterReader m_clusterReader;
};

} // namespace StreamParser
} // namespace Orvex

#endif
