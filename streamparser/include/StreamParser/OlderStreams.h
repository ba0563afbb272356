// The maker's older recorder framings (HB, "new" and QZPT) and the SSAV wrapper of another
// maker's streams.
#ifndef ORVEX_STREAMPARSER_OLDERSTREAMS_H
#define ORVEX_STREAMPARSER_OLDERSTREAMS_H

#include "StreamParser/ESParser.h"
#include "StreamParser/ParseBase.h"
#include "StreamParser/RawStreams.h"
#include "StreamParser/Utils.h"

#include <memory>

namespace Orvex {
namespace StreamParser {

int olderSampleRate(int index);

class CSsavStream : public CStreamParseBase
{
public:
    CSsavStream() { m_innerRx.owner = this; }
    ~CSsavStream() override;
    int GetStreamType() override { return 149; }
    int ParseData(CLogicData* b, IFrameCallBack* r) override;
    // A frame of the inner parser.
    int InnerFrame(SP_FrameInfo* f);

protected:
    bool IsFrameStart(uint32_t w) override { return w == 0x53534156; }
    bool IsFrameEnd(uint32_t w) override { return w == 0x53534156; }
    bool ParseHeader(CLogicData* b, int start, SP_FrameInfo* f) override;
    void CheckFrame(CLogicData*, int, SP_FrameInfo*) override {}

private:
    void block(SP_FrameInfo* f);
    struct InnerReceiver : IFrameCallBack
    {
        CSsavStream* owner = nullptr;
        int OnFrame(SP_FrameInfo* f) override { return owner->InnerFrame(f); }
    } m_innerRx;

    int m_innerType = 0;
    IStreamAnalzyer* m_inner = nullptr;
    CLogicData m_innerBuffer;
    OwnedFrameBuffers m_store;
};

class CHBStream : public CStreamParseBase
{
public:
    CHBStream();
    int GetStreamType() override { return 5; }
    int Init() override;
    // Running again from the next chunk, with nothing kept of the pictures before.
    void Reset() override;

protected:
    bool IsFrameStart(uint32_t w) override { return w == 0x1F0 || w == 0x1F2; }
    bool IsFrameEnd(uint32_t w) override { return w == 0x1F0 || w == 0x1F2 || w == 0xFFFFFFFF; }
    bool ParseHeader(CLogicData* b, int start, SP_FrameInfo* f) override;
    void CheckFrame(CLogicData* b, int start, SP_FrameInfo* f) override;
    void ClearCache() override { m_store.clear(); }
    void OnFrame(SP_FrameInfo* f) override { (void)OnFrameFromInner(f, false); }

private:
    int OnFrameFromInner(SP_FrameInfo* f, bool inner);
    struct InnerReceiver : IFrameCallBack
    {
        CHBStream* owner = nullptr;
        int OnFrame(SP_FrameInfo* f) override { return owner->OnFrameFromInner(f, true); }
    } m_innerRx;

    CRawMPEG4Stream m_mpeg4;
    CLogicData m_inner;
    bool m_innerReady = false;
    int m_state = 2;
    uint32_t m_lastChunk = 0;
    SP_FrameInfo m_lastVideo{};
    bool m_haveVideo = false;
    int m_audioSeq = 1;
    OwnedFrameBuffers m_store;
};

class CNewStream : public CStreamParseBase, protected CFrameHelper
{
public:
    explicit CNewStream(int subType = 4) : m_subType(subType) {}
    int GetStreamType() override { return 4; }

protected:
    bool IsFrameStart(uint32_t w) override;
    bool IsFrameEnd(uint32_t w) override { return w == 0x1F0 || w == 0x1F1 || (w >= 0x1FA && w <= 0x1FD) || w == 0xFFFFFFFF; }
    bool ParseHeader(CLogicData* b, int start, SP_FrameInfo* f) override;
    void CheckFrame(CLogicData* b, int start, SP_FrameInfo* f) override;
    void OnFrame(SP_FrameInfo* f) override;

private:
    int m_subType;
    uint32_t m_word = 0;
    int m_video = 0, m_audio = 0, m_data = 0;
    Calendar m_lastKeyTime;
};

class CQZPTStream : public CStreamParseBase, protected CFrameHelper
{
public:
    int GetStreamType() override { return 3; }

protected:
    bool IsFrameStart(uint32_t w) override { return w == 0x1F0 || w == 0x515A5054; }
    bool IsFrameEnd(uint32_t w) override { return IsFrameStart(w) || w == 0xFFFFFFFF; }
    bool ParseHeader(CLogicData* b, int start, SP_FrameInfo* f) override;
    void CheckFrame(CLogicData* b, int start, SP_FrameInfo* f) override;

private:
    CMPEG4ESParser m_parser;
    int m_counter = 0;
    bool m_userRateSeen = false;
};

} // namespace StreamParser
} // namespace Orvex

#endif
