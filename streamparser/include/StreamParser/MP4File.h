// MP4 and QuickTime files indexed from their sample tables and read back as start-code frames.
#ifndef ORVEX_STREAMPARSER_MP4FILE_H
#define ORVEX_STREAMPARSER_MP4FILE_H

#include "StreamParser/ESParser.h"
#include "StreamParser/FileAnalyzer.h"
#include "StreamParser/Utils.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace Orvex {
namespace StreamParser {
namespace Mp4 {
class CMoovBox;
}

class CMP4File : public IFileAnalzyer
{
public:
    CMP4File();
    ~CMP4File() override;
    CMP4File(const CMP4File&) = delete;
    CMP4File& operator=(const CMP4File&) = delete;

    // Reads the movie, of a fragmented file its fragments up to the first that holds a sample of a
    // codec that is read (the index thread reads the rest); refuses a file with no such sample.
    int Prepare(CSPSmartPtr<IFileManipulate>* source) override;
    int ParseFile(CSPSmartPtr<IFileManipulate>* source, IIndexCallBack* receiver) override;
    int ParseFileRange(CSPSmartPtr<IFileManipulate>*, IIndexCallBack*, int64_t, int64_t) override { return 0; }
    int GetProgress(int* percent) override;
    int GetFrameByIndex(SP_IndexInfo* index, SP_FrameInfo* frame) override;
    void Stop() override { m_stopFlag = true; }

private:
    struct Path
    {
        GrowBuffer buffer;
        OwnedFrameBuffers blocks;
    };
    bool findMoov(int64_t* at);
    // The size and type of the box at `at` (a size of 0 runs to the end of the file), cut to the
    // file; false when there is no box.
    bool boxAt(int64_t at, int64_t* size, uint8_t type[4]);
    // The whole box at `at`: 0, 9 when it cannot be read, 13 when memory is short.
    int readBox(int64_t at, int64_t size, std::vector<uint8_t>* box);
    // The movie box at `at` and its samples, in m_moov.
    int readMovie(int64_t at);
    // The samples of a fragmented file from its movie fragments (moof) from m_fragmentsFrom on:
    // all of them, or up to the first that gives a track of a codec that is read a sample.
    int readFragments(bool untilPlayable);
    int indexFrames();
    int assemble(SP_FrameInfo* f, const SP_IndexInfo* index, bool readBytes, Path* path);
    bool readAt(int64_t offset, void* into, int64_t length);

    std::atomic<bool> m_readFrameData{true};
    std::atomic<bool> m_stopFlag{false};
    int64_t m_fileLength = 0;
    CSPSmartPtr<IFileManipulate> m_indexFile;
    int64_t m_indexPos = 0;
    IIndexCallBack* m_indexCallBack = nullptr;
    std::unique_ptr<Mp4::CMoovBox> m_moov; // once Prepare found something in it to play
    int64_t m_fragmentsFrom = -1; // where the walk for movie fragments goes on; -1 once all are read
    CSPMutex m_frameLock;
    CSPSmartPtr<IFileManipulate> m_frameFile;
    Path m_indexPath;
    Path m_readPath;
    int32_t m_frameCount = 0;
    std::atomic<int32_t> m_progress{0};
    CESParser* m_esParser = nullptr;
    int32_t m_esCodec = 0;
};

} // namespace StreamParser
} // namespace Orvex

#endif
