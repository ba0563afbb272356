// Elementary-stream parsers: picture size, rate and type of video payloads, the codec detector,
// the key-frame fill and the assembler that cuts an elementary stream into pictures.
#ifndef ORVEX_STREAMPARSER_ESPARSER_H
#define ORVEX_STREAMPARSER_ESPARSER_H

#include "StreamParser/ParseBase.h"

#include <cstdint>

namespace Orvex {
namespace StreamParser {

// Most significant bit first over 32-bit big-endian words; never reads past the array rounded up
// to a whole word (missing bytes read as zero).
class BitReader
{
public:
    BitReader(const uint8_t* data, uint32_t length) : m_data(data), m_length(length) {}
    uint32_t Read(int n);
    uint32_t Peek(int n) const;
    void Skip(int n) { m_pos += static_cast<uint64_t>(n < 0 ? 0 : n); }
    void Align() { m_pos = (m_pos + 7) & ~uint64_t(7); }
    uint32_t ReadUE();
    int32_t ReadSE();
    uint64_t Position() const { return m_pos; }
    bool Exhausted() const { return m_pos >= uint64_t(m_length) * 8; }

private:
    uint32_t bitAt(uint64_t pos) const;
    const uint8_t* m_data;
    uint32_t m_length;
    uint64_t m_pos = 0;
};

struct SpsInfo
{
    int32_t width, height, frameRate, spsInterlaced;
};

struct SliceInfo
{
    int32_t frameType, sliceFirstMb, sliceRawType, sliceFrameNum, slicePictureStructure;
};

class CESParser
{
public:
    virtual ~CESParser() = default;
    virtual int GetFrameInfo(const uint8_t* data, int length, SP_FrameInfo* frame) = 0;
    virtual int GetFrameType(const uint8_t* data, int length) = 0;
    virtual int GetEncodeType() = 0;
    virtual bool HasPicture(const uint8_t* data, int length) = 0;
    virtual bool IsPictureStart(const uint8_t* data, int length) { (void)data; (void)length; return true; }
};

class CMPEG4ESParser : public CESParser
{
public:
    int GetFrameInfo(const uint8_t* data, int length, SP_FrameInfo* frame) override;
    int GetFrameType(const uint8_t* data, int length) override;
    int GetEncodeType() override { return 1; }
    bool HasPicture(const uint8_t* data, int length) override;
    bool IsPictureStart(const uint8_t* data, int length) override;
    // The layer reader: the rate a video object layer header (the bytes behind its start code)
    // fixes; 0 when it fixes none or its bits are not all in the bytes given.
    int LayerRate(const uint8_t* layer, int length);

private:
    int readLayerRate(BitReader& br, int* verid, uint32_t* shape);
};

class CH264ESParser : public CESParser
{
public:
    ~CH264ESParser() override;
    int GetFrameInfo(const uint8_t* data, int length, SP_FrameInfo* frame) override;
    int GetFrameType(const uint8_t* data, int length) override;
    int GetEncodeType() override { return 4; }
    bool HasPicture(const uint8_t* data, int length) override;
    bool IsPictureStart(const uint8_t* data, int length) override;
    virtual int Reserved() { return 0; }
    virtual int ParseSps(const uint8_t* data, int length, SpsInfo* info);
    virtual int ParseSliceHeader(const uint8_t* data, int length, SliceInfo* info);
    virtual int GetPictureStructure(const uint8_t* data, int length);

private:
    void* m_handle = nullptr;
    int32_t m_frameMbsOnly = 0;
    int32_t m_log2MaxFrameNumMinus4 = 0;
};

class CH265ESParser : public CESParser
{
public:
    CH265ESParser();
    ~CH265ESParser() override;
    int GetFrameInfo(const uint8_t* data, int length, SP_FrameInfo* frame) override;
    int GetFrameType(const uint8_t*, int) override { return m_lastFrameType; }
    int GetEncodeType() override { return 12; }
    bool HasPicture(const uint8_t* data, int length) override;
    bool IsPictureStart(const uint8_t* data, int length) override;

private:
    void* m_handle = nullptr;
    int32_t m_lastWidth = 0;
    int32_t m_lastHeight = 0;
    int32_t m_lastFrameType = -1;
};

class CMPEG2ESParser : public CESParser
{
public:
    int GetFrameInfo(const uint8_t* data, int length, SP_FrameInfo* frame) override;
    int GetFrameType(const uint8_t* data, int length) override;
    int GetEncodeType() override { return 9; }
    bool HasPicture(const uint8_t* data, int length) override;

private:
    int32_t m_width = 0, m_height = 0, m_frameRate = 0;
};

class CSvacESParser : public CESParser
{
public:
    int GetFrameInfo(const uint8_t* data, int length, SP_FrameInfo* frame) override;
    int GetFrameType(const uint8_t* data, int length) override;
    int GetEncodeType() override { return 11; }
    bool HasPicture(const uint8_t* data, int length) override;
    bool IsPictureStart(const uint8_t* data, int length) override;
    virtual int ParseSps(const uint8_t* data, int length, SpsInfo* info);
    virtual int ParseSliceHeader(const uint8_t* data, int length, SliceInfo* info);

private:
    int32_t m_frameMbsOnly = 0;
};

class CFLV1ESParser : public CESParser
{
public:
    int GetFrameInfo(const uint8_t* data, int length, SP_FrameInfo* frame) override;
    int GetFrameType(const uint8_t*, int) override { return m_lastPictureType; }
    int GetEncodeType() override { return 46; }
    bool HasPicture(const uint8_t* data, int length) override;

private:
    int32_t m_lastPictureType = -1;
};

// 0 MPEG-4, 1 H.264, 2 H.265, 3 MPEG-2, -1 none.
int DetectEsCodec(const uint8_t* data, unsigned length);

// Copies the picture description of a key frame (codec, scan, size, media flag, rate) into a frame.
void TakeKeyFrameFields(SP_FrameInfo* frame, const SP_FrameInfo& key);

// Copies the picture description of the last video I frame into the frames that follow it.
class CFrameHelper
{
public:
    virtual ~CFrameHelper() = default;
    void FillFromKeyFrame(SP_FrameInfo* frame);

protected:
    int32_t m_frameCounter = 0;
    int32_t m_counter2 = 0;
    int32_t m_counter3 = 0;
    SP_FrameInfo m_keyFrame{};
};

// Cuts an elementary stream handed over in pieces (NAL units, PES payloads) into pictures; two
// field pictures are joined into one frame.
class CESFrameAssembler
{
public:
    CESFrameAssembler();
    explicit CESFrameAssembler(int selector);
    ~CESFrameAssembler();
    CESFrameAssembler(const CESFrameAssembler&) = delete;
    CESFrameAssembler& operator=(const CESFrameAssembler&) = delete;

    void SetReceiver(IFrameCallBack* receiver) { m_receiver = receiver; }
    // Any run of the elementary stream: pictures may start anywhere in it, start codes may be cut
    // between two inputs.
    int Input(const uint8_t* data, int length);
    void Flush();

private:
    void cutUnits();
    int takeUnit(int end);
    bool deliver(int length, bool flushing);

    CESParser* m_parser = nullptr;
    int m_selector = 0;
    IFrameCallBack* m_receiver = nullptr;
    // The picture gathered so far, then the units read since (headers wait for the picture they
    // lead), then the unit whose end has not come yet.
    GrowBuffer m_buffer;
    int m_pieceStart = 0;
    int m_unitStart = 0;
    int m_scanFrom = 0;
    bool m_resync = false; // what was gathered ran past kMaxPrivateFrame: up to a start code
    int32_t m_counter = 0;
    int32_t m_fieldFlags = 0;
    SP_FrameInfo m_keyFrame{};
};

} // namespace StreamParser
} // namespace Orvex

#endif
