// Parse buffer and the contract of every per-format stream class.
#ifndef ORVEX_STREAMPARSER_PARSEBASE_H
#define ORVEX_STREAMPARSER_PARSEBASE_H

#include "StreamParser/StreamParser.h"

#include <cstdint>
#include <vector>

namespace Orvex {
namespace StreamParser {

// Frames longer than this are taken for damage, not waited for (nor joined further from blocks).
const int64_t kMaxPrivateFrame = 16 * 1024 * 1024;

// Growable byte buffer. Storage replaced by a growth may be kept (keepOld) so that pointers handed
// out into it stay valid until the next Reset.
struct GrowBuffer
{
    uint8_t* data = nullptr;
    uint32_t capacity = 0;
    uint32_t used = 0;
    std::vector<uint8_t*> kept;

    GrowBuffer() = default;
    GrowBuffer(const GrowBuffer&) = delete;
    GrowBuffer& operator=(const GrowBuffer&) = delete;
    ~GrowBuffer() { Free(); }

    int Reserve(uint32_t n);
    int Append(const void* p, uint32_t n);
    int Grow(bool keepOld);
    int AppendGrow(const void* p, int64_t n, bool keepOld);
    void Reset();
    void Free();
};

// One logical byte sequence: the bytes kept from earlier blocks followed by the caller's block.
class CLogicData
{
public:
    CLogicData() = default;
    virtual ~CLogicData() = default;
    CLogicData(const CLogicData&) = delete;
    CLogicData& operator=(const CLogicData&) = delete;

    int Prepare(int unusedSize = 0);
    void Reset();
    int SetInput(const void* p, int n);
    int GetSize() const { return static_cast<int>(m_retained.used) + m_inputLen; }
    uint8_t GetByte(int pos) const
    {
        if (!m_input || pos < 0 || pos >= GetSize())
            return 0;
        const int r = static_cast<int>(m_retained.used);
        return pos < r ? m_retained.data[pos] : m_input[pos - r];
    }
    // Values of several bytes at pos; bytes outside the sequence count as 0, as with GetByte.
    uint16_t GetLE16(int pos) const { return static_cast<uint16_t>(GetByte(pos) | (GetByte(pos + 1) << 8)); }
    uint16_t GetBE16(int pos) const { return static_cast<uint16_t>((GetByte(pos) << 8) | GetByte(pos + 1)); }
    uint32_t GetLE32(int pos) const { return GetLE16(pos) | (uint32_t(GetLE16(pos + 2)) << 16); }
    uint32_t GetBE32(int pos) const { return (uint32_t(GetBE16(pos)) << 16) | GetBE16(pos + 2); }
    // Contiguous view of [pos, pos+n); null when the range is not inside the sequence.
    uint8_t* GetPointer(int pos, int n);
    bool ReadU16BE(int pos, uint16_t* out) const;
    // Keeps the bytes from pos to the end for the next block.
    int Consume(int pos);
    // Lets go of the caller's block once its call is over: the positions stay, but only the bytes
    // kept by Consume remain readable behind them.
    int DetachInput();
    // Where the frame about to be delivered lies, in positions of this sequence (one gathered from
    // blocks that came before starts ahead of it): its first byte, its body's, and the length of
    // its bytes from there when that is not its record's frameDataLen (-1), as for a frame whose
    // data the parser joined from several blocks.
    void SetFramePositions(int64_t bodyPos, int64_t framePos, int64_t storedLength = -1)
    {
        m_bodyStartPos = bodyPos;
        m_frameStartPos = framePos;
        m_storedLength = storedLength;
    }
    // Absolute offsets of the last frame's body and first byte, and its stored length (-1: its
    // record's frameDataLen).
    void GetFrameOffsets(int64_t* body, int64_t* frame, int64_t* storedLength = nullptr) const;
    int GetCarryOver(intptr_t* data, int* length) const;
    uint64_t GetBaseOffset() const { return m_baseOffset; }
    bool HasInput() const { return m_input != nullptr; }

    // Bytes of the sequence that lie in one stretch of memory from pos on (for fast scans).
    const uint8_t* Span(int pos, int* count) const;

private:
    bool m_keepOnGrow = false;
    const uint8_t* m_input = nullptr;
    int m_inputLen = 0;
    GrowBuffer m_retained;
    GrowBuffer m_staging;
    int m_consumedPos = 0;
    int64_t m_frameStartPos = 0;
    int64_t m_bodyStartPos = 0;
    int64_t m_storedLength = -1;
    uint64_t m_baseOffset = 0;
};

// Bytes at the start of the next block that a format has already walked over (a buffer keeps at
// least one byte, and a chunk may be stepped over before it has all arrived). Forgotten when the
// buffer was reset in between: the next block then starts somewhere else.
class CSkipAhead
{
public:
    // The buffer is consumed from `keep`; the walk goes on at `resumeAt` (same positions).
    void Set(const CLogicData* b, int keep, int64_t resumeAt)
    {
        m_at = b->GetBaseOffset() + static_cast<uint64_t>(keep);
        m_skip = resumeAt - keep;
    }
    // Bytes to step over at the start of this buffer; 0 when none or after a reset.
    int64_t Take(const CLogicData* b)
    {
        const int64_t s = (m_skip > 0 && b->GetBaseOffset() == m_at) ? m_skip : 0;
        m_skip = 0;
        return s;
    }

private:
    uint64_t m_at = 0;
    int64_t m_skip = 0;
};

class IFrameCallBack
{
public:
    virtual ~IFrameCallBack() = default;
    // 0 accepted; 13 when the frame could not be stored.
    virtual int OnFrame(SP_FrameInfo* frame) = 0;
};

// Hands the frames of an inner parser to a member function of the parser that owns it.
template <class Owner, int (Owner::*Take)(SP_FrameInfo*)>
struct FrameForwarder : IFrameCallBack
{
    Owner* owner;
    explicit FrameForwarder(Owner* o) : owner(o) {}
    int OnFrame(SP_FrameInfo* frame) override { return (owner->*Take)(frame); }
};

// One format's stream parser.
class IStreamAnalzyer
{
public:
    virtual ~IStreamAnalzyer() = default;
    virtual int ParseData(CLogicData* buffer, IFrameCallBack* receiver) = 0;
    virtual int GetStreamType() = 0;
    virtual bool GetParam(const char* key, int64_t* value) { (void)key; (void)value; return true; }
    virtual bool SetParam(const char* key, int64_t value) { (void)key; (void)value; return true; }
    virtual int Init() { return 0; }
    virtual int Flush(CLogicData* buffer, IFrameCallBack* receiver) { (void)buffer; (void)receiver; return 0; }
    virtual int SetExtInfo(int type, const char* data, int length) { (void)type; (void)data; (void)length; return 0; }
    // The caller emptied the parse buffer (a seek): what was gathered from the bytes before goes.
    virtual void Reset() {}
    // For a frame whose data this parser makes rather than finds in its input (payloads of several
    // blocks joined, units rewritten): the data made again from the frame's stored bytes, as
    // ParseData made them, into `out`, the record's data and body pointed into it. False when the
    // frame's data are its stored bytes. Touches nothing of the parse: a file's frames are read
    // back while its index thread parses.
    virtual bool RemakeFrame(const uint8_t* stored, int length, SP_FrameInfo* frame, std::vector<uint8_t>* out) const
    {
        (void)stored;
        (void)length;
        (void)frame;
        (void)out;
        return false;
    }
};

// Frame-search loop shared by the formats whose frames begin with a 32-bit start word.
class CStreamParseBase : public IStreamAnalzyer
{
public:
    int ParseData(CLogicData* buffer, IFrameCallBack* receiver) override;

protected:
    virtual bool IsFrameStart(uint32_t word) = 0;
    virtual bool ParseHeader(CLogicData* buffer, int start, SP_FrameInfo* frame) = 0;
    virtual void CheckFrame(CLogicData* buffer, int start, SP_FrameInfo* frame) = 0;
    virtual bool IsFrameEnd(uint32_t word) = 0;
    virtual void OnFrame(SP_FrameInfo* frame);
    virtual void ClearCache() {}
    virtual int SetFrameLength(int start, uint32_t word, int endPos, SP_FrameInfo* frame);
    virtual void OnParseEnd() {}
    virtual bool FindFrameEnd(CLogicData* buffer, int start, SP_FrameInfo* frame);

    IFrameCallBack* m_receiver = nullptr;
    int32_t m_reserved = 0;

private:
    CSkipAhead m_resume;
};

} // namespace StreamParser
} // namespace Orvex

#endif
