// Stream classes of other makers' private recorder framings: a start word, a small header with a
// length, then an MPEG-4 or H.264 elementary stream.
#ifndef ORVEX_STREAMPARSER_PRIVATESTREAMS_H
#define ORVEX_STREAMPARSER_PRIVATESTREAMS_H

#include "StreamParser/ESParser.h"
#include "StreamParser/ParseBase.h"

#include <cstdint>
#include <memory>

namespace Orvex {
namespace StreamParser {

class CPrivateStreamBase : public CStreamParseBase, protected CFrameHelper
{
public:
    int ParseData(CLogicData* buffer, IFrameCallBack* receiver) override;

protected:
    explicit CPrivateStreamBase(bool helperCache) : m_helperCache(helperCache) {}

    // Called for every window before the frame-start test. Returns 0 to go on, 1 when the hook
    // moved `i` on (the window restarts), 2 to end the call keeping the bytes from `keepFrom`.
    virtual int ScanHook(CLogicData* b, int& i, uint32_t word, int* keepFrom)
    {
        (void)b; (void)i; (void)word; (void)keepFrom;
        return 0;
    }
    // Called once per ParseData before the loop; false ends the call (it has set `rc`).
    virtual bool BeforeLoop(CLogicData* b, int* rc) { (void)b; (void)rc; return true; }
    // Where the loop begins: bytes in front of it were stepped over in an earlier call.
    virtual int FirstPosition() { return 0; }

    void CheckFrame(CLogicData* buffer, int start, SP_FrameInfo* frame) override;

    // Common video path over a frame of `frameLen` bytes whose body lies at bodyOff..+bodyLen.
    // False when the frame is not wholly in the buffer yet; a length that cannot be right marks the
    // frame damaged (frameStatus 2, 4 bytes) and returns true.
    bool LocateFrame(CLogicData* b, int start, int64_t frameLen, int64_t bodyOff, int64_t bodyLen, SP_FrameInfo* f);
    void CommonVideo(SP_FrameInfo* f, int fixedCodec);
    void ApplyCache(SP_FrameInfo* f);
    static void MarkDamaged(SP_FrameInfo* f, int len);

    std::unique_ptr<CESParser> m_es;
    int m_codec = 0;
    int m_videoSeq = 0;
    int m_audioSeq = 0;
    SP_FrameInfo m_cache{};
    bool m_helperCache;
};

class CDaliStream : public CPrivateStreamBase
{
public:
    CDaliStream() : CPrivateStreamBase(false) {}
    int GetStreamType() override { return 133; }
    int Mode() const { return m_mode; }

protected:
    int ScanHook(CLogicData* b, int& i, uint32_t word, int* keepFrom) override;
    bool IsFrameStart(uint32_t w) override { return w == 0x55AAAA55; }
    bool IsFrameEnd(uint32_t w) override { return w == 0x55AAAA55; }
    bool ParseHeader(CLogicData* b, int start, SP_FrameInfo* f) override;
    int SetFrameLength(int start, uint32_t word, int endPos, SP_FrameInfo* f) override;

private:
    int m_mode = 2;
};

class CDvrStream : public CPrivateStreamBase
{
public:
    CDvrStream() : CPrivateStreamBase(false) {}
    int GetStreamType() override { return 139; }

protected:
    bool IsFrameStart(uint32_t w) override { return w == 0x10000902 || w == 0x90000902; }
    bool IsFrameEnd(uint32_t w) override { return IsFrameStart(w) || w == 0x11000902 || w == 0x11100902; }
    bool ParseHeader(CLogicData* b, int start, SP_FrameInfo* f) override;
    int SetFrameLength(int start, uint32_t word, int endPos, SP_FrameInfo* f) override;
};

class CHengYiStream : public CPrivateStreamBase
{
public:
    CHengYiStream() : CPrivateStreamBase(false) {}
    int GetStreamType() override { return 129; }

protected:
    bool BeforeLoop(CLogicData* b, int* rc) override;
    bool IsFrameStart(uint32_t w) override { return w == 0x000001C7; }
    bool IsFrameEnd(uint32_t w) override { return w == 0x000001C7; }
    bool ParseHeader(CLogicData* b, int start, SP_FrameInfo* f) override;

private:
    bool m_started = false;
    int m_videoRate = 0;
    int m_audioRate = 0;
};

class CHuangHeStream : public CPrivateStreamBase
{
public:
    CHuangHeStream() : CPrivateStreamBase(true) {}
    int GetStreamType() override { return 130; }

protected:
    bool IsFrameStart(uint32_t w) override { return w == 0x0000010B || w == 0x0000010E; }
    bool IsFrameEnd(uint32_t w) override { return IsFrameStart(w); }
    bool ParseHeader(CLogicData* b, int start, SP_FrameInfo* f) override;
};

class CLangChiStream : public CPrivateStreamBase
{
public:
    CLangChiStream() : CPrivateStreamBase(true) {}
    int GetStreamType() override { return 131; }

protected:
    bool IsFrameStart(uint32_t w) override { return w == 0x000001B3; }
    bool IsFrameEnd(uint32_t w) override { return w == 0x000001B3; }
    bool ParseHeader(CLogicData* b, int start, SP_FrameInfo* f) override;
};

class CLvffStream : public CPrivateStreamBase
{
public:
    CLvffStream() : CPrivateStreamBase(false) {}
    int GetStreamType() override { return 134; }

protected:
    bool IsFrameStart(uint32_t w) override { return w == 0x30306463; }
    bool IsFrameEnd(uint32_t w) override { return w == 0x30306463; }
    bool ParseHeader(CLogicData* b, int start, SP_FrameInfo* f) override;
};

class CMdvrxStream : public CPrivateStreamBase
{
public:
    CMdvrxStream() : CPrivateStreamBase(false) {}
    int GetStreamType() override { return 137; }

protected:
    bool IsFrameStart(uint32_t w) override { return w == 0x30306463 || w == 0x30316463; }
    bool IsFrameEnd(uint32_t w) override { return IsFrameStart(w) || w == 0x30337762; }
    bool ParseHeader(CLogicData* b, int start, SP_FrameInfo* f) override;
    void CheckFrame(CLogicData*, int, SP_FrameInfo*) override {}
};

class CPu8000Stream : public CPrivateStreamBase
{
public:
    CPu8000Stream() : CPrivateStreamBase(false) {}
    int GetStreamType() override { return 138; }

protected:
    bool IsFrameStart(uint32_t w) override { return w == 0x01000000; }
    bool IsFrameEnd(uint32_t w) override { return w == 0x01000000; }
    bool ParseHeader(CLogicData* b, int start, SP_FrameInfo* f) override;
    void CheckFrame(CLogicData* b, int start, SP_FrameInfo* f) override;
};

class CSanliStream : public CPrivateStreamBase
{
public:
    CSanliStream() : CPrivateStreamBase(false) {}
    int GetStreamType() override { return 143; }

protected:
    bool IsFrameStart(uint32_t w) override { return w == 0x000D5354; }
    bool IsFrameEnd(uint32_t w) override { return w == 0x000D5354; }
    bool ParseHeader(CLogicData* b, int start, SP_FrameInfo* f) override;
};

class CTdwyStream : public CPrivateStreamBase
{
public:
    CTdwyStream() : CPrivateStreamBase(false) {}
    int GetStreamType() override { return 132; }

protected:
    bool IsFrameStart(uint32_t w) override { return w == 0x00000002 || w == 0x00011600 || w == 0x0001A000; }
    bool IsFrameEnd(uint32_t w) override { return IsFrameStart(w); }
    bool ParseHeader(CLogicData* b, int start, SP_FrameInfo* f) override;
};

class CZwsjStream : public CPrivateStreamBase
{
public:
    CZwsjStream() : CPrivateStreamBase(false) {}
    int GetStreamType() override { return 142; }

protected:
    bool IsFrameStart(uint32_t w) override { return (w & 0xFFFFFF00) == 0x4A560000; }
    bool IsFrameEnd(uint32_t w) override { return IsFrameStart(w); }
    bool ParseHeader(CLogicData* b, int start, SP_FrameInfo* f) override;
    void CheckFrame(CLogicData*, int, SP_FrameInfo*) override {}
};

// File header, frame groups and blocks of another maker's recorder.
class CHikPrivateStream : public CPrivateStreamBase
{
public:
    CHikPrivateStream() : CPrivateStreamBase(true) {}
    int GetStreamType() override { return 144; }
    int ParseData(CLogicData* buffer, IFrameCallBack* receiver) override;
    // Describes one video block (optionally preceded by its group header) held in
    // frameData/frameDataLen; 0 or 6.
    int DescribeFrame(SP_FrameInfo* frame);

protected:
    bool IsFrameStart(uint32_t) override { return false; }
    bool IsFrameEnd(uint32_t) override { return true; }
    bool ParseHeader(CLogicData* b, int start, SP_FrameInfo* f) override;
    void CheckFrame(CLogicData*, int, SP_FrameInfo*) override {}

private:
    struct Group
    {
        int blocks = 0;
        int frameRate = 0;
        int width = 0, height = 0;
        uint32_t packedTime = 0;
    };
    void readFileHeader(const uint8_t* h);
    bool readGroup(const uint8_t* g, Group* out);
    bool validBlock(const uint8_t* blk, uint32_t* len) const;
    void fillBlock(const uint8_t* blk, uint32_t len, SP_FrameInfo* f);

    uint8_t m_fileHeader[40] = {};
    bool m_haveFileHeader = false;
    int m_videoCodec = 0;
    int m_audioCodec = 0;
    int m_channels = 0, m_bits = 0, m_rate = 0, m_audioBitRate = 0;
    Group m_group;
    int m_lastWidth = 0, m_lastHeight = 0;
};

} // namespace StreamParser
} // namespace Orvex

#endif
