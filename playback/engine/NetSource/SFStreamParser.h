// The engine's wrapper over a stream parser of the stream parser library: blocks in, frames out to
// a callback, with a second parser for streams carried inside the frames of the first.
#ifndef VIDREL_NETSOURCE_SFSTREAMPARSER_H
#define VIDREL_NETSOURCE_SFSTREAMPARSER_H

#include "FileSource/FrameRecords.h"

#include <cstdint>

struct SP_FrameInfo;

namespace Vidrel {

class ISFParserCallback
{
public:
    virtual ~ISFParserCallback() {}
    // -1 refuses the frame.
    virtual int OnFrame(int userValue, SourceFrameInfo* info) = 0;
    virtual void OnRawData(const uint8_t* data, int size, int bodyOnly) = 0;
};

class ISFStreamParser
{
public:
    virtual ~ISFStreamParser() {}
    virtual int Open(int userValue, ISFParserCallback* callback) = 0;
    virtual int InputData(int userValue, const uint8_t* data, int size) = 0;
    virtual int Close() = 0;
    virtual int Flush() = 0;
};

class CSFStreamParser : public ISFStreamParser
{
public:
    CSFStreamParser();
    ~CSFStreamParser() override;
    CSFStreamParser(const CSFStreamParser&) = delete;
    CSFStreamParser& operator=(const CSFStreamParser&) = delete;

    // Hands the library's module to the stream parser library once per process; 1 when done.
    static int Startup();

    // 0; -1 when no parser can be made.
    int Open(int userValue, ISFParserCallback* callback) override;
    // The size taken, 0 for wrong arguments, -1 when a frame was refused.
    int InputData(int userValue, const uint8_t* data, int size) override;
    int Close() override;
    int Flush() override;
    // Input the parser still holds.
    int GetRemainSize();
    int Clear();

    enum { kParserBuffer = 1048576 };

private:
    int InputFrameData(int handle, const uint8_t* data, int size);
    int FrameComplete(SP_FrameInfo* record);
    int CreateSecondParser();
    int deliver(SP_FrameInfo* record);

    int m_hParser;
    int m_hSecond;
    ISFParserCallback* m_callback;
    int32_t m_userValue;
    int32_t m_bodyOnly;
    int32_t m_nested;
};

// Stream types whose frames are kept as their body only.
bool isBodyOnlyStream(uint8_t streamType);

} // namespace Vidrel

#endif
