// IFV files of another maker: four GUID header objects, then index chunks listing the frames.
#ifndef ORVEX_STREAMPARSER_IFVFILE_H
#define ORVEX_STREAMPARSER_IFVFILE_H

#include "StreamParser/ESParser.h"
#include "StreamParser/FileAnalyzer.h"

#include <atomic>
#include <memory>
#include <vector>

namespace Orvex {
namespace StreamParser {

class CIfvFile : public IFileAnalzyer
{
public:
    int ParseFile(CSPSmartPtr<IFileManipulate>* source, IIndexCallBack* receiver) override;
    int ParseFileRange(CSPSmartPtr<IFileManipulate>*, IIndexCallBack*, int64_t, int64_t) override { return 0; }
    int GetProgress(int* percent) override;
    int GetFrameByIndex(SP_IndexInfo* index, SP_FrameInfo* frame) override;
    void Stop() override { m_stop = true; }

private:
    bool readAt(int64_t pos, uint8_t* out, int n);
    int walk();

    CSPSmartPtr<IFileManipulate> m_file;
    CSPMutex m_lock;
    IIndexCallBack* m_receiver = nullptr;
    int64_t m_length = 0;
    int64_t m_pos = 0;
    std::atomic<int> m_progress{0};
    uint8_t m_obj1[68] = {}, m_obj2[56] = {}, m_obj3[48] = {}, m_obj4[28] = {};
    int m_videoType = 0, m_audioType = 0;
    std::unique_ptr<CESParser> m_es;
    int m_next = 1;
    bool m_readWhileIndexing = true;
    int m_lastRate = 0;
    IndexStatistics m_stats{};
    std::vector<uint8_t> m_indexStore, m_readStore;
    std::atomic<bool> m_stop{false};
};

} // namespace StreamParser
} // namespace Orvex

#endif
