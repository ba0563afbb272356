/*
 * Turns data that arrives in arbitrary blocks into frames. CLogicData presents the bytes left over
 * from the last block and the caller's new block as one run of positions from 0, with GrowBuffer
 * as the storage behind the leftovers. A round is SetInput, then ParseData, which scans for start
 * words, lets the format's overrides measure and check a frame, hands it to the receiver and ends
 * with Consume to stage the unused tail for the next SetInput. Pointers from GetPointer refer to
 * the retained bytes or the caller's block, so they hold only until the next SetInput.
 */
#include "StreamParser/ParseBase.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Orvex {
namespace StreamParser {

namespace {
const uint32_t kFirstCapacity = 16384;
// A frame whose end is only known from the next start code is held back at most this long; beyond
// it, the bytes held are delivered as one damaged frame so that memory stays bounded.
const int kMaxPendingFrame = 32 * 1024 * 1024;
} // namespace

// Empties the buffer and makes room for n bytes. The old content counts as gone even when the
// block is large enough, and blocks parked in kept stay until Reset.
int GrowBuffer::Reserve(uint32_t n)
{
    used = 0;
    if (capacity < n)
    {
        std::free(data);
        data = static_cast<uint8_t*>(std::calloc(n, 1));
        if (!data)
        {
            capacity = 0;
            return SP_ERR_MEMORY;
        }
        capacity = n;
    }
    return SP_OK;
}

int GrowBuffer::Append(const void* p, uint32_t n)
{
    if (!p)
        return SP_ERR_ARGUMENT;
    if (static_cast<uint64_t>(used) + n > capacity)
        return SP_ERR_BUFFER_FULL;
    if (!data)
        return SP_ERR_MEMORY;
    std::memcpy(data + used, p, n);
    used += n;
    return SP_OK;
}

int GrowBuffer::Grow(bool keepOld)
{
    if (capacity == 0)
        return Reserve(kFirstCapacity);
    // Doubles up to 256000 bytes, then adds 64 KiB a step: 16384, 32768, 65536, 131072, 262144,
    // 327680. A size past 0x7FFFFFFF is refused because CLogicData handles positions as ints.
    uint64_t next = capacity > 256000 ? uint64_t(capacity) + 65536 : uint64_t(capacity) * 2;
    if (next > 0x7FFFFFFFu)
        return SP_ERR_MEMORY;
    uint8_t* fresh = static_cast<uint8_t*>(std::malloc(next));
    if (!fresh)
        return SP_ERR_MEMORY;
    if (used)
        std::memcpy(fresh, data, used);
    // With keepOld the outgrown block is parked rather than freed, so pointers into it stay valid
    // until Reset.
    if (keepOld)
        kept.push_back(data);
    else
        std::free(data);
    data = fresh;
    capacity = static_cast<uint32_t>(next);
    return SP_OK;
}

int GrowBuffer::AppendGrow(const void* p, int64_t n, bool keepOld)
{
    if (!p)
        return SP_ERR_ARGUMENT;
    if (n <= 0)
        return SP_OK;
    if (n > 0x7FFFFFFF - int64_t(used))
        return SP_ERR_MEMORY;
    // Grow straight to the size needed when one step is not enough; the step sizes stay those of Grow.
    while (uint64_t(used) + uint64_t(n) > capacity)
    {
        int rc = Grow(keepOld);
        if (rc != SP_OK)
            return rc;
    }
    return Append(p, static_cast<uint32_t>(n));
}

void GrowBuffer::Reset()
{
    used = 0;
    for (uint8_t* p : kept)
        std::free(p);
    kept.clear();
}

void GrowBuffer::Free()
{
    Reset();
    std::free(data);
    data = nullptr;
    capacity = 0;
}

int CLogicData::Prepare(int)
{
    if (m_retained.Reserve(kFirstCapacity) != SP_OK || m_staging.Reserve(kFirstCapacity) != SP_OK)
        return SP_ERR_MEMORY;
    return SP_OK;
}

void CLogicData::Reset()
{
    m_retained.Reset();
    m_staging.Reset();
    m_baseOffset = 0;
    m_consumedPos = 0;
    m_frameStartPos = 0;
    m_bodyStartPos = 0;
    m_storedLength = -1;
    m_input = nullptr;
    m_inputLen = 0;
}

int CLogicData::SetInput(const void* p, int n)
{
    if (!p)
        return SP_ERR_MEMORY;
    if (n < 0)
        n = 0;
    // Pointers handed out in the last round die here, since parked blocks are freed and the
    // retained bytes are overwritten.
    m_retained.Reset();
    if (m_staging.used)
    {
        int rc = m_retained.AppendGrow(m_staging.data, m_staging.used, false);
        if (rc != SP_OK)
            return SP_ERR_MEMORY;
    }
    m_staging.Reset();
    // Position 0 of the new round is the byte Consume stopped at, so the base moves on by that
    // many bytes and absolute offsets stay continuous.
    m_baseOffset += static_cast<uint64_t>(m_consumedPos);
    m_consumedPos = 0;
    m_input = static_cast<const uint8_t*>(p);
    m_inputLen = n;
    return SP_OK;
}

uint8_t* CLogicData::GetPointer(int pos, int n)
{
    if (!m_input || pos < 0 || n < 0 || int64_t(pos) + n > GetSize())
        return nullptr;
    const int r = static_cast<int>(m_retained.used);
    if (pos >= r)
        return const_cast<uint8_t*>(m_input + (pos - r));
    if (pos + n <= r)
        return m_retained.data + pos;
    // Straddles the kept bytes and the block: move the needed part of the block over.
    const int move = pos + n - r;
    // Frames found earlier in this round may still point into the retained block, so a growth here
    // must not free it.
    if (uint64_t(m_retained.used) + move > m_retained.capacity)
        m_keepOnGrow = true;
    if (m_retained.AppendGrow(m_input, move, m_keepOnGrow) != SP_OK)
        return nullptr;
    // The bytes moved leave the front of the block, so positions stay unchanged. With 10 bytes
    // kept, pos 8 and n 6, four bytes move and 14 are kept.
    m_input += move;
    m_inputLen -= move;
    return m_retained.data + pos;
}

bool CLogicData::ReadU16BE(int pos, uint16_t* out) const
{
    if (!out || !m_input || pos < 0 || pos + 2 > GetSize())
        return false;
    *out = GetBE16(pos);
    return true;
}

// Stages the bytes from pos on for the next SetInput; positions and pointers of the current round
// are untouched. A pos equal to the size is refused, so a successful call carries over at least
// one byte.
int CLogicData::Consume(int pos)
{
    if (!m_input)
        return SP_ERR_MEMORY;
    const int size = GetSize();
    if (pos < 0 || pos >= size)
        return SP_ERR_ARGUMENT;
    m_staging.Reset();
    const int r = static_cast<int>(m_retained.used);
    int rc = SP_OK;
    if (pos < r)
        rc = m_staging.AppendGrow(m_retained.data + pos, r - pos, false);
    if (rc == SP_OK)
    {
        const int from = std::max(pos - r, 0);
        rc = m_staging.AppendGrow(m_input + from, m_inputLen - from, false);
    }
    if (rc != SP_OK)
    {
        m_staging.used = 0;
        return SP_ERR_MEMORY;
    }
    m_consumedPos = pos;
    return SP_OK;
}

// Lets the caller's block go away before the next SetInput by rebuilding the round from zeros plus
// the bytes staged by Consume. m_input then points at a dummy byte, because the other methods
// treat null as no input at all.
int CLogicData::DetachInput()
{
    static const uint8_t kNoInput = 0;
    if (!m_input || m_input == &kNoInput)
        return SP_OK;
    // Consumed bytes are never read again; they stay as zeros so that positions do not move.
    std::vector<uint8_t> kept(static_cast<size_t>(m_consumedPos) + m_staging.used, 0);
    if (m_staging.used)
        std::memcpy(kept.data() + m_consumedPos, m_staging.data, m_staging.used);
    m_retained.Reset();
    if (m_retained.AppendGrow(kept.data(), static_cast<int64_t>(kept.size()), false) != SP_OK)
        return SP_ERR_MEMORY;
    m_input = &kNoInput;
    m_inputLen = 0;
    return SP_OK;
}

void CLogicData::GetFrameOffsets(int64_t* body, int64_t* frame, int64_t* storedLength) const
{
    if (body)
        *body = static_cast<int64_t>(m_baseOffset) + m_bodyStartPos;
    if (frame)
        *frame = static_cast<int64_t>(m_baseOffset) + m_frameStartPos;
    if (storedLength)
        *storedLength = m_storedLength;
}

int CLogicData::GetCarryOver(intptr_t* data, int* length) const
{
    if (!data || !length)
        return SP_ERR_ARGUMENT;
    *data = reinterpret_cast<intptr_t>(m_staging.data);
    *length = static_cast<int>(m_staging.used);
    return SP_OK;
}

const uint8_t* CLogicData::Span(int pos, int* count) const
{
    const int size = GetSize();
    if (!m_input || pos < 0 || pos >= size)
    {
        *count = 0;
        return nullptr;
    }
    const int r = static_cast<int>(m_retained.used);
    if (pos < r)
    {
        *count = r - pos;
        return m_retained.data + pos;
    }
    *count = size - pos;
    return m_input + (pos - r);
}

void CStreamParseBase::OnFrame(SP_FrameInfo* frame)
{
    if (m_receiver)
        m_receiver->OnFrame(frame);
}

// endPos is the last byte of the end word, which is not part of this frame: start 100 and endPos
// 203 put that word at 200, so the frame has 100 bytes.
int CStreamParseBase::SetFrameLength(int start, uint32_t, int endPos, SP_FrameInfo* frame)
{
    frame->frameDataLen = endPos - start - 3;
    return frame->frameDataLen;
}

bool CStreamParseBase::FindFrameEnd(CLogicData* buffer, int start, SP_FrameInfo* frame)
{
    const int size = buffer->GetSize();
    uint32_t word = 0xFFFFFFFF;
    for (int i = start + 4; i < size; ++i)
    {
        word = (word << 8) | buffer->GetByte(i);
        if (IsFrameEnd(word))
        {
            SetFrameLength(start, word, i, frame);
            return true;
        }
    }
    return false;
}

int CStreamParseBase::ParseData(CLogicData* buffer, IFrameCallBack* receiver)
{
    if (!buffer || !receiver)
        return SP_ERR_ARGUMENT;
    m_receiver = receiver;
    ClearCache();
    uint32_t word = 0xFFFFFFFF;
    // The scan resumes behind the last frame delivered; its bytes are never a start again.
    int resume = static_cast<int>(std::min<int64_t>(m_resume.Take(buffer), std::max(buffer->GetSize(), 0)));
    int last = resume;
    for (int i = resume; i < buffer->GetSize(); ++i)
    {
        word = (word << 8) | buffer->GetByte(i);
        if (!IsFrameStart(word))
        {
            last = i;
            continue;
        }
        SP_FrameInfo frame;
        std::memset(&frame, 0, sizeof frame);
        const int start = i - 3;
        if (start < resume)
        {
            // A word that is not all in the sequence yet (the window still holds filler bytes).
            last = i;
            continue;
        }
        // False asks for more data. Staging from the start word lets the next round begin with
        // this same frame at position 0.
        if (!ParseHeader(buffer, start, &frame))
        {
            OnParseEnd();
            return buffer->Consume(start);
        }
        // CheckFrame may itself set status 2, so it has to run before the re-cut below.
        if (frame.frameStatus == 0)
            CheckFrame(buffer, start, &frame);
        uint8_t* body = frame.frameBody;
        if (frame.frameStatus == 2)
        {
            bool found = FindFrameEnd(buffer, start, &frame);
            uint8_t* p = found ? buffer->GetPointer(start, frame.frameDataLen) : nullptr;
            if (!p)
            {
                const int held = buffer->GetSize() - start;
                if (held <= kMaxPendingFrame)
                {
                    OnParseEnd();
                    return buffer->Consume(start);
                }
                // The last three bytes stay out of the damaged frame, as they may begin a start
                // code cut by the end of the block.
                frame.frameDataLen = held - 3;
                p = buffer->GetPointer(start, frame.frameDataLen);
            }
            frame.frameData = p;
            frame.frameBody = p;
            body = p;
            // A body announced longer than the re-cut frame ends with it.
            if (frame.frameBodyLen > frame.frameDataLen)
                frame.frameBodyLen = frame.frameDataLen;
        }
        if (frame.frameDataLen < 4)
            frame.frameDataLen = 4;
        i = start + frame.frameDataLen - 1;
        const int size = buffer->GetSize();
        if (i > size - 1)
            i = size - 1;
        last = i;
        resume = i + 1;
        const int64_t bodyPos = (body && frame.frameData) ? start + (body - frame.frameData) : start;
        buffer->SetFramePositions(bodyPos, start);
        OnFrame(&frame);
        // Clearing the window keeps the last bytes of the delivered frame from forming a start
        // word with the bytes behind it.
        word = 0xFFFFFFFF;
    }
    OnParseEnd();
    const int size = buffer->GetSize();
    if (size <= 0)
        return SP_OK;
    // The last four bytes may hold a cut start code; short inputs are kept whole. Bytes of a frame
    // already delivered are kept (a buffer keeps at least one) but not scanned again.
    const int keep = std::min(std::max(last - 3, resume), size - 1);
    // With 1000 bytes and no frame, last is 999 and keep is 996. With a frame ending at 1000, keep
    // is 999 and resume 1000, so the byte carried over is not scanned again.
    m_resume.Set(buffer, keep, resume);
    return buffer->Consume(keep);
}

} // namespace StreamParser
} // namespace Orvex
