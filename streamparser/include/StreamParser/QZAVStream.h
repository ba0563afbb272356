// QZAV frames of the maker's recorders, and the maker's older stream formats.
#ifndef ORVEX_STREAMPARSER_QZAVSTREAM_H
#define ORVEX_STREAMPARSER_QZAVSTREAM_H

#include "StreamParser/ParseBase.h"
#include "StreamParser/SPAes.h"
#include "StreamParser/Utils.h"

#include <cstdint>
#include <deque>

namespace Orvex {
namespace StreamParser {

const uint32_t kQZAVWord = 0x515A4156; // "QZAV"
const uint32_t kQZAVTailWord = 0x717A6176; // "qzav"

// The 24 header bytes: type code, length bound and header sum (the magic is not tested).
bool isQZAVHeader(const uint8_t* header);

class CQZAVStream : public CStreamParseBase
{
public:
    CQZAVStream() = default;
    ~CQZAVStream() override;

    int GetStreamType() override { return 8; }
    // type 1: AES key. 6 for another type or a refused key.
    int SetExtInfo(int type, const char* data, int length) override;
    // Describes the complete frame that frame->frameData/frameDataLen give; no checks, no cache.
    virtual int DescribeFrame(void* unused, SP_FrameInfo* frame);
    // Decrypts the item-0x95 range of a described frame in place (no-op without a key).
    void DecryptFrame(SP_FrameInfo* frame);
    bool HasKey() { return m_aes.IsKeySet(); }
    // Frees the item data of earlier described frames (for callers that describe frame by frame).
    void ClearItemData() { m_itemData.clear(); }
    // Whether the last walked extension held the item.
    bool LastItemsHad(uint8_t tag) const { return m_items.has[tag]; }

protected:
    bool IsFrameStart(uint32_t word) override;
    bool ParseHeader(CLogicData* buffer, int start, SP_FrameInfo* frame) override;
    void CheckFrame(CLogicData* buffer, int start, SP_FrameInfo* frame) override;
    bool IsFrameEnd(uint32_t word) override { return word == kQZAVWord || word == kQZAVTailWord; }
    int SetFrameLength(int start, uint32_t word, int endPos, SP_FrameInfo* frame) override;
    void ClearCache() override
    {
        m_decrypted.clear();
        m_itemData.clear();
    }

private:
    struct Items
    {
        bool has[256];
        int pos[256];
        uint8_t item88[8];
        uint8_t head9C[12], headB0[12], headB1[12];
    };
    void walkItems(const uint8_t* ext, int extLen, SP_FrameInfo* frame);
    static void setTypes(uint8_t typeCode, uint8_t subCode, SP_FrameInfo* frame);
    uint8_t* keepItemData(const uint8_t* data, int length);

    uint32_t m_startWord = 0;
    int64_t m_lastVideoSeq = -1;
    SP_FrameInfo m_keyFrame{};
    Items m_items{};
    // Signature, extension data and text of this round's frames: every queued record keeps its own.
    OwnedFrameBuffers m_itemData;
    CSPAes m_aes;
    // Decrypted copies of this round's frames.
    OwnedFrameBuffers m_decrypted;
    // Header fields of the frame in ParseHeader, for CheckFrame.
    int m_extLen = 0;
    uint32_t m_headerLength = 0;
};

// A sub-parser of the older formats (kinds 3, 4, 5, 192, 193); null when the kind is unknown or
// not built in. The formats register their makers here.
typedef IStreamAnalzyer* (*QZOldSubParserMaker)(int kind);
void registerQZOldSubParser(int kind, QZOldSubParserMaker maker);

class CQZOldStream : public IStreamAnalzyer
{
public:
    ~CQZOldStream() override;
    int ParseData(CLogicData* buffer, IFrameCallBack* receiver) override;
    int GetStreamType() override { return m_sub ? m_sub->GetStreamType() : 0; }
    void Reset() override
    {
        if (m_sub)
            m_sub->Reset();
    }

    // Which older format a trigger word at p names; 0 for none, -1 while a word it needs has
    // not arrived.
    static int ChooseFormat(CLogicData* buffer, uint32_t word, int p);

private:
    struct Pending
    {
        SP_FrameInfo frame;
        int64_t bodyPos;
        int64_t framePos;
    };
    void deliverPending(CLogicData* buffer, IFrameCallBack* receiver);

    IStreamAnalzyer* m_sub = nullptr;
    std::deque<Pending> m_pending;
    int32_t m_audioSeq = 1;
    int m_variant = -1;
};

} // namespace StreamParser
} // namespace Orvex

#endif
