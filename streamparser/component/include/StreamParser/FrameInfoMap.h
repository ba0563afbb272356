// The frame-information map that every parser component hands out with a frame, the data
// object that gives the frame's bytes, and the writers that fill the map from the core's frame
// record. The key names and the numbering of the values are shared with the packager.
#ifndef ORVEX_STREAMPARSER_FRAMEINFOMAP_H
#define ORVEX_STREAMPARSER_FRAMEINFOMAP_H

#include <cstdint>
#include <map>

#include "Infra/String.h"
#include "Memory/SharedPtr.h"
#include "StreamParser/StreamParser.h"

namespace Orvex {
namespace StreamParser {

// Text keys to signed 64-bit values; the same type as the packager's map.
typedef std::map<Infra::flex_string<char>, int64_t> FrameInfoMap;

class IStreamParserData
{
public:
    virtual ~IStreamParserData() {}
    // The frame's first byte (its header, not its body).
    virtual const unsigned char* getData() = 0;
    virtual int getLength() = 0;
};

// Points into the parser's buffers; never owns the bytes.
class CStreamParserDataImpl : public IStreamParserData
{
public:
    CStreamParserDataImpl() = default;
    CStreamParserDataImpl(const unsigned char* data, int length) : m_data(data), m_length(length) {}
    const unsigned char* getData() override { return m_data; }
    int getLength() override { return m_length; }
    void setData(const unsigned char* data, int length)
    {
        m_data = data;
        m_length = length;
    }

private:
    const unsigned char* m_data = nullptr;
    int m_length = 0;
};

typedef Memory::TSharedPtr<IStreamParserData> ParserDataPtr;

// Writes the keys of one frame into the caller's map (never removing any) and returns the data
// object of the frame. record null: only "fileoffset" (when a position is given) is written.
CStreamParserDataImpl buildFrameInfoMap(const SP_FrameInfo* record, const int64_t* fileOffset, FrameInfoMap& map);

// Nothing is written when all seven time fields are 0.
void writeTimeInfo(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second,
                   int32_t millisecond, int32_t timestamp, FrameInfoMap& map);
void writeExtendInfo(const SP_FrameInfo& record, FrameInfoMap& map);
void writeBlockInfo(const SP_FrameInfo& record, FrameInfoMap& map);
void writeFisheyeInfo(const SP_FrameInfo& record, FrameInfoMap& map);
void writeSignatureInfo(const SP_FrameInfo& record, FrameInfoMap& map);
void writeRatioInfo(const SP_FrameInfo& record, FrameInfoMap& map);

// The core's numbering to the map's.
int64_t frameTypeValue(uint32_t frameType);
int64_t frameSubTypeValue(uint32_t subType);
int64_t encodeTypeValue(uint32_t frameType, uint32_t codec);
int64_t streamTypeValue(uint32_t coreStreamType);
int64_t validValue(uint32_t validity);

} // namespace StreamParser
} // namespace Orvex

#endif
