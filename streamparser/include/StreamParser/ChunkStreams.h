// Containers that wrap frames in chunks, index blocks or packets: AVI, WAV, Star, Liyuan, Kaer and
// IFV streams.
#ifndef ORVEX_STREAMPARSER_CHUNKSTREAMS_H
#define ORVEX_STREAMPARSER_CHUNKSTREAMS_H

#include "StreamParser/PrivateStreams.h"
#include "StreamParser/RawStreams.h"
#include "StreamParser/Utils.h"

#include <deque>
#include <memory>
#include <vector>

namespace Orvex {
namespace StreamParser {

// Stream parsers that take their input piecewise through ParseData and report frames to an
// IFrameCallBack. Four build on CPrivateStreamBase and fill in its hooks for frame marks, header
// and checks; the other two implement IStreamAnalzyer directly. Progress is kept in members
// between calls, so an object serves one stream whose input comes in order.
class CQZAVStream;
class CHikPsStream;

// H.264 units whose lengths are stored in front of their start codes; 0, or -1 for null arguments.
int extractLiyuanUnits(const uint8_t* data, int length, std::vector<uint8_t>* out);

// Alone among the classes here built on CPrivateStreamBase, it keeps the base ParseData, so its
// special handling goes through the hooks.
class CAVIStream : public CPrivateStreamBase
{
public:
    CAVIStream() : CPrivateStreamBase(false) {}
    int GetStreamType() override { return 14; }

protected:
    bool BeforeLoop(CLogicData* b, int* rc) override;
    int FirstPosition() override { return m_firstPosition; }
    // The index is a reference, so a change made here moves the caller's scan position.
    int ScanHook(CLogicData* b, int& i, uint32_t word, int* keepFrom) override;
    bool IsFrameStart(uint32_t w) override;
    bool IsFrameEnd(uint32_t w) override;
    bool ParseHeader(CLogicData* b, int start, SP_FrameInfo* f) override;
    void CheckFrame(CLogicData* b, int start, SP_FrameInfo* f) override;

private:
    // 1 found, 0 not found in this input, -1 incomplete (keep from *at).
    int findHeader(CLogicData* b, int* at);
    void readHeaderList(const uint8_t* list, int length);

    bool m_headerRead = false;
    bool m_stop = false;
    int m_kind = 0, m_hint = 0;
    // Fixed-size and zero until filled; a length read from the input must be capped to the array
    // before copying.
    uint8_t m_videoHeader[56] = {}, m_bitmap[40] = {}, m_audioHeader[56] = {}, m_wave[20] = {};
    int m_videoCodec = 0, m_audioCodec = 0, m_rate = 0;
    bool m_haveAudioFormat = false;
    bool m_openDml = false;
    CSkipAhead m_skip; // an index chunk being stepped over
    int m_firstPosition = 0;
};

class CWavStream : public IStreamAnalzyer
{
public:
    int ParseData(CLogicData* buffer, IFrameCallBack* receiver) override;
    int GetStreamType() override { return 17; }

private:
    // Both flags outlive a call, since the format and the data can arrive in different inputs.
    bool m_formatRead = false, m_dataFound = false;
    uint16_t m_tag = 0, m_channels = 0, m_blockAlign = 0, m_bits = 0;
    uint32_t m_rate = 0, m_byteRate = 0;
    uint32_t m_frameSize = 4096;
    int64_t m_dataLength = 0, m_cut = 0;
    int m_counter = 0;
    CSkipAhead m_resume;
};

class CLiyuanStream : public CPrivateStreamBase
{
public:
    CLiyuanStream() : CPrivateStreamBase(true) {}
    int GetStreamType() override { return 147; }
    int ParseData(CLogicData* b, IFrameCallBack* r) override;
    // A picture again from its stored bytes: its units rewritten behind them.
    bool RemakeFrame(const uint8_t* stored, int length, SP_FrameInfo* frame, std::vector<uint8_t>* out) const override;

protected:
    bool IsFrameStart(uint32_t w) override { return w == 0x4E574A4B; }
    // The start word with 0x20 added to each byte: 4E 57 4A 4B becomes 6E 77 6A 6B, so one word
    // cannot both open and close a frame.
    bool IsFrameEnd(uint32_t w) override { return w == 0x6E776A6B; }
    bool ParseHeader(CLogicData* b, int start, SP_FrameInfo* f) override;
    void CheckFrame(CLogicData* b, int start, SP_FrameInfo* f) override;

private:
    CH264ESParser m_parser;
    // RemakeFrame is const and cannot touch this buffer; it writes to the caller's vector instead.
    std::vector<uint8_t> m_rebuild;
    OwnedFrameBuffers m_store;
    int m_counter = 0;
};

class CKaerStream : public CPrivateStreamBase
{
public:
    CKaerStream() : CPrivateStreamBase(true) { m_packets.reserve(1 << 20); }
    int GetStreamType() override { return 148; }
    int ParseData(CLogicData* b, IFrameCallBack* r) override;

protected:
    // No word starts or ends a frame here, so the overriding ParseData has to find the frames
    // itself.
    bool IsFrameStart(uint32_t) override { return false; }
    bool IsFrameEnd(uint32_t) override { return false; }
    bool ParseHeader(CLogicData*, int, SP_FrameInfo*) override { return true; }
    void CheckFrame(CLogicData*, int, SP_FrameInfo*) override {}

private:
    void closeFrame(CLogicData* b);

    uint8_t m_first[12] = {};
    uint8_t m_prev[12] = {};
    bool m_dropping = false; // the packets of m_prev's frame ran too long: up to another id
    std::vector<uint8_t> m_payload, m_packets;
    OwnedFrameBuffers m_store;
    CH264ESParser m_parser;
    int m_counter = 0;
    int m_spanFrames = 0, m_spanHundredths = 0, m_rate = 0;
};

class CStarStream : public CPrivateStreamBase
{
public:
    CStarStream();
    // Defined out of line because the unique_ptr members need complete types to delete, and two of
    // those are only forward-declared above.
    ~CStarStream() override;
    int GetStreamType() override { return 146; }
    int ParseData(CLogicData* b, IFrameCallBack* r) override;
    // Reads the index block at `pos`; false when it is not wholly in the buffer. *after: the
    // position behind it.
    bool DescribeFrame(CLogicData* b, int pos, int* after);

protected:
    bool IsFrameStart(uint32_t w) override { return w == 0x46474746; }
    // The same word counts as start and end, so meeting it can close one frame and open the next.
    bool IsFrameEnd(uint32_t w) override { return w == 0x46474746; }
    bool ParseHeader(CLogicData* b, int start, SP_FrameInfo* f) override;
    void CheckFrame(CLogicData*, int, SP_FrameInfo*) override {}
    // Frames from the base class go straight to deliver; those of an inner stream come back
    // through m_inner to fromInner.
    void OnFrame(SP_FrameInfo* f) override { deliver(f); }

private:
    struct Entry
    {
        uint32_t length, time;
        uint8_t fourcc[4];
        uint16_t width, height, kind;
    };
    void deliver(SP_FrameInfo* f);
    void fromInner(SP_FrameInfo* f);
    struct InnerReceiver : IFrameCallBack
    {
        CStarStream* owner = nullptr;
        int OnFrame(SP_FrameInfo* f) override
        {
            // The owner starts as null and must be set before an inner stream reports its first
            // frame.
            owner->fromInner(f);
            return SP_OK;
        }
    } m_inner;

    uint32_t m_baseTime = 0;
    std::deque<Entry> m_queue;
    int m_frameRate = 0;
    int m_counter = 0;
    SP_FrameInfo m_current{};
    std::unique_ptr<CQZAVStream> m_qzav;
    std::unique_ptr<CHikPrivateStream> m_hik;
    std::unique_ptr<CHikPsStream> m_hikPs;
    std::vector<uint8_t> m_rebuild;
    OwnedFrameBuffers m_store;
    CSkipAhead m_resume;
};

class CIfvStream : public IStreamAnalzyer
{
public:
    int ParseData(CLogicData* b, IFrameCallBack* r) override { return m_raw.ParseData(b, r); }
    int GetStreamType() override { return 130; }
    // Forwarded like ParseData because all parsing state sits in m_raw; otherwise a last picture
    // still waiting there could be lost.
    int Flush(CLogicData* b, IFrameCallBack* r) override { return m_raw.Flush(b, r); }

private:
    CRawH264Stream m_raw;
};

} // namespace StreamParser
} // namespace Orvex

#endif
