// Bare video elementary streams cut into frames: MPEG-4 Part 2 (with the maker's audio frames),
// MPEG-2, H.264, H.265 and SVAC.
#ifndef ORVEX_STREAMPARSER_RAWSTREAMS_H
#define ORVEX_STREAMPARSER_RAWSTREAMS_H

#include "StreamParser/ESParser.h"
#include "StreamParser/FileAnalyzer.h"
#include "StreamParser/ParseBase.h"

#include <cstdint>

namespace Orvex {
namespace StreamParser {

class CRawMPEG4Stream : public CStreamParseBase, public CFrameHelper
{
public:
    int GetStreamType() override { return 21; }
    // Closes the last frame with a start word behind it.
    int Flush(CLogicData* buffer, IFrameCallBack* receiver) override;

protected:
    bool IsFrameStart(uint32_t word) override;
    bool ParseHeader(CLogicData* buffer, int start, SP_FrameInfo* frame) override;
    void CheckFrame(CLogicData* buffer, int start, SP_FrameInfo* frame) override;
    bool IsFrameEnd(uint32_t word) override;
    virtual bool ParseAudioFrame(CLogicData* buffer, int start, SP_FrameInfo* frame);
    virtual bool CheckAudioFrameEnd(CLogicData* buffer, int start, SP_FrameInfo* frame);
    bool parseAudio(CLogicData* buffer, int start, SP_FrameInfo* frame, int headerLength);

    CMPEG4ESParser m_parser;
    uint32_t m_startWord = 0;
    int32_t m_width = 0, m_height = 0;
};

class CRawMPEG4StreamEx : public CRawMPEG4Stream
{
protected:
    bool ParseAudioFrame(CLogicData* buffer, int start, SP_FrameInfo* frame) override;
    bool CheckAudioFrameEnd(CLogicData*, int, SP_FrameInfo*) override { return true; }
};

class CRawMPEG2Stream : public CStreamParseBase, public CFrameHelper
{
public:
    int GetStreamType() override { return 25; }
    int Flush(CLogicData* buffer, IFrameCallBack* receiver) override;

protected:
    bool IsFrameStart(uint32_t word) override { return word == 0x100 || word == 0x1B3 || word == 0x1B8; }
    bool ParseHeader(CLogicData* buffer, int start, SP_FrameInfo* frame) override;
    void CheckFrame(CLogicData*, int, SP_FrameInfo*) override {}
    bool IsFrameEnd(uint32_t word) override { return IsFrameStart(word); }

    CMPEG2ESParser m_parser;
};

// Streams cut by their own walk over the start codes of the buffer rather than by frame-start words.
class CRawUnitStream : public CStreamParseBase, public CFrameHelper
{
public:
    int ParseData(CLogicData* buffer, IFrameCallBack* receiver) override { return walk(buffer, receiver, false); }
    // Delivers the unit still held: the end of the stream ends it.
    int Flush(CLogicData* buffer, IFrameCallBack* receiver) override { return walk(buffer, receiver, true); }

protected:
    bool IsFrameStart(uint32_t) override { return false; }
    bool ParseHeader(CLogicData*, int, SP_FrameInfo*) override { return false; }
    void CheckFrame(CLogicData*, int, SP_FrameInfo*) override {}
    bool IsFrameEnd(uint32_t) override { return false; }
    virtual int walk(CLogicData* buffer, IFrameCallBack* receiver, bool atEnd) = 0;
    // The whole buffer in one piece for a walk from the kept place (atEnd) or from the start. Null
    // when there is nothing to walk, with *rc the code to return.
    uint8_t* beginWalk(CLogicData* buffer, IFrameCallBack* receiver, bool atEnd, int* size, int* from, int* rc);

    int m_keptFrom = -1;
};

// H.264 and SVAC: access units assembled from NAL units, two fields joined into one unit.
class CRawNalStream : public CRawUnitStream
{
protected:
    // 1 slice, 2 sequence parameters, 0 other.
    virtual int nalClass(uint8_t header) = 0;
    virtual int parseSlice(const uint8_t* nal, int length, SliceInfo* info) = 0;
    virtual void parseSps(const uint8_t* nal, int length, SpsInfo* info) = 0;
    virtual int encodeType() = 0;
    int walk(CLogicData* buffer, IFrameCallBack* receiver, bool atEnd) override;
    void deliver(const uint8_t* data, int length, int status);

    bool m_pending = false;
    int32_t m_structure = 0;
    int32_t m_sliceType = -1;
    int32_t m_width = 0, m_height = 0, m_rate = 0;
};

class CRawH264Stream : public CRawNalStream
{
public:
    int GetStreamType() override { return 22; }

protected:
    int nalClass(uint8_t h) override;
    int parseSlice(const uint8_t* nal, int length, SliceInfo* info) override;
    void parseSps(const uint8_t* nal, int length, SpsInfo* info) override;
    int encodeType() override { return 4; }

    CH264ESParser m_parser;
};

class CRawSvacStream : public CRawNalStream
{
public:
    int GetStreamType() override { return 26; }

protected:
    int nalClass(uint8_t h) override;
    int parseSlice(const uint8_t* nal, int length, SliceInfo* info) override;
    void parseSps(const uint8_t* nal, int length, SpsInfo* info) override;
    int encodeType() override { return 11; }

    CSvacESParser m_parser;
};

class CRawH265Stream : public CRawUnitStream
{
public:
    int GetStreamType() override { return 23; }

protected:
    int walk(CLogicData* buffer, IFrameCallBack* receiver, bool atEnd) override;
    void deliver(const uint8_t* data, int length);

    CH265ESParser m_parser;
};

// A raw elementary-stream file: its end closes the last access unit, which a pushed stream holds
// back until it is flushed.
class CRawFile : public CFileParseBase
{
public:
    explicit CRawFile(IStreamAnalzyer* stream) : CFileParseBase(stream) {}

protected:
    int EndOfInput() override { return m_stream->Flush(&m_parseBuffer, this); }
};

// Start codes of [from, size): position of the first 00 (of 00 00 00 01 or 00 00 01) and of the
// NAL header byte. Returns -1 when none.
int nextStartCode(const uint8_t* d, int size, int from, int* headerPos);

} // namespace StreamParser
} // namespace Orvex

#endif
