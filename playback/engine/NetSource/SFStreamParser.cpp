/*
 * Feeds blocks to the stream parser library and passes the frames it finds to a callback.
 * InputData clears old parse state when the user value changes, then InputFrameData pulls frames
 * until none is left. A frame that carries another stream has its body fed to a second parser by
 * the same method, while an ordinary frame goes through FrameComplete and deliver to OnFrame. A
 * refusal of -1 clears both parsers and ends the block. Open must succeed before input is taken.
 */
#include "NetSource/SFStreamParser.h"

#include "Common/PlayCommon.h"
#include "StreamParser/StreamParser.h"

#include <cstring>
#include <mutex>

namespace Vidrel {

bool isBodyOnlyStream(uint8_t streamType)
{
    return streamType == 7 || streamType == 12 || streamType == 144 || streamType == 145 || streamType == 147;
}

namespace {

// Stream types after which the raw-data notifications say that only bodies were kept.
bool setsBodyOnly(int streamType)
{
    return streamType == 7 || streamType == 12 || streamType == 144 || streamType == 145;
}

} // namespace

CSFStreamParser::CSFStreamParser()
    : m_hParser(0), m_hSecond(0), m_callback(nullptr), m_userValue(0), m_bodyOnly(0), m_nested(0)
{
}

CSFStreamParser::~CSFStreamParser() { Close(); }

int CSFStreamParser::Startup()
{
    static std::mutex lock;
    static bool started = false;
    std::lock_guard<std::mutex> g(lock);
    if (started)
        return 1;
    SP_StartupParam param;
    std::memset(&param, 0, sizeof param);
    param.module = const_cast<void*>(libraryModule());
    PLAY_LOG(PLAY_LOG_INFO, "CSFStreamParser::Startup %p", param.module);
    if (SP_SetModuleHandle(&param) != 0)
        return 0;
    // Set after success, so a failed call is tried again the next time.
    started = true;
    return 1;
}

// With a parser already open this returns 0 and keeps the old callback and user value; Close must
// come first to change them.
int CSFStreamParser::Open(int userValue, ISFParserCallback* callback)
{
    if (!m_hParser)
    {
        m_hParser = SP_CreateStreamParser(kParserBuffer);
        if (!m_hParser)
        {
            PLAY_LOG(PLAY_LOG_ERROR, "Open Failed. m_hParser is null!");
            return -1;
        }
        m_callback = callback;
        m_userValue = userValue;
    }
    return 0;
}

int CSFStreamParser::InputData(int userValue, const uint8_t* data, int size)
{
    if (!data || size <= 0 || !m_hParser)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "InputData Failed. wrong param! pBuf is %p, nSize is %d", static_cast<const void*>(data),
                 size);
        return 0;
    }
    if (userValue != m_userValue)
    {
        // The parse state belongs to the other direction.
        SP_ClearBuffer(m_hParser);
        m_userValue = userValue;
    }
    return InputFrameData(m_hParser, data, size);
}

int CSFStreamParser::CreateSecondParser()
{
    if (!m_hSecond)
    {
        m_hSecond = SP_CreateStreamParser(kParserBuffer);
        if (!m_hSecond)
            PLAY_LOG(PLAY_LOG_ERROR, "CreateSecondParser Fail.");
    }
    return m_hSecond;
}

int CSFStreamParser::InputFrameData(int handle, const uint8_t* data, int size)
{
    SP_InputData(handle, data, size);
    SP_FrameInfo record;
    std::memset(&record, 0, sizeof record);
    while (SP_GetNextFrame(handle, &record) == 0)
    {
        if (record.tpCompanyType != 0)
        {
            ++m_nested;
            const uint8_t* body = record.frameBody;
            int length = record.frameBodyLen;
            // Later frames repeat the carried stream's header; it is passed once.
            if (m_nested > 1)
            {
                // With a 40-byte header, the first 1000-byte body is passed whole and later ones
                // from offset 40, 960 bytes long. A later body of 30 bytes skips 30, has nothing
                // left and is not passed on.
                const int skip = record.tpStreamHeaderLen < length ? record.tpStreamHeaderLen : length;
                body += skip;
                length -= skip;
            }
            // The handle test stops a second level: a stream carried inside a carried one is
            // dropped, not fed back to the parser being read.
            if (body && length > 0 && CreateSecondParser() && handle != m_hSecond)
            {
                if (InputFrameData(m_hSecond, body, length) == -1)
                {
                    PLAY_LOG(PLAY_LOG_ERROR, "CSFStreamParser.InputFrameData Failed!");
                    return -1;
                }
            }
        }
        else
        {
            // Stays set until Close, so the raw-data calls for later blocks report it too.
            if (setsBodyOnly(record.streamType))
                m_bodyOnly = 1;
            if (FrameComplete(&record) == -1)
                return -1;
        }
        std::memset(&record, 0, sizeof record);
    }
    // Once a second parser exists, its own level does the reporting: the listener gets the carried
    // stream's bytes and not the outer block as well.
    if ((!m_hSecond || handle == m_hSecond) && m_callback)
        m_callback->OnRawData(data, size, m_bodyOnly);
    return size;
}

int CSFStreamParser::deliver(SP_FrameInfo* record)
{
    SourceFrameInfo info;
    fillFrameInfo(record, &info);
    return m_callback ? m_callback->OnFrame(m_userValue, &info) : 0;
}

int CSFStreamParser::FrameComplete(SP_FrameInfo* record)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter FrameComplete, frameType:%d, frameSubType:%d, frameSeq:%d, frameLen:%d",
             record->frameType, record->frameSubType, record->frameSeq, record->frameDataLen);
    // Only -1 counts as a refusal; a 2 from the source's OnFrame lets parsing go on.
    if (deliver(record) == -1)
    {
        Clear();
        return -1;
    }
    return 0;
}

int CSFStreamParser::Flush()
{
    if (!m_hParser)
        return 1;
    SP_Flush(m_hParser);
    SP_FrameInfo record;
    std::memset(&record, 0, sizeof record);
    while (SP_GetNextFrame(m_hParser, &record) == 0)
    {
        if (deliver(&record) == -1)
        {
            SP_ClearBuffer(m_hParser);
            return -1;
        }
        std::memset(&record, 0, sizeof record);
    }
    return 1;
}

int CSFStreamParser::GetRemainSize()
{
    if (!m_hParser)
        return 0;
    intptr_t carried = 0;
    int length = 0;
    if (SP_GetBufferState(m_hParser, &carried, &length) != 0)
        return 0;
    return length;
}

int CSFStreamParser::Clear()
{
    if (m_hParser)
        SP_ClearBuffer(m_hParser);
    if (m_hSecond)
        SP_ClearBuffer(m_hSecond);
    return 1;
}

int CSFStreamParser::Close()
{
    if (m_hParser)
        SP_Destroy(m_hParser);
    if (m_hSecond)
        SP_Destroy(m_hSecond);
    // Zeroed handles make a second Close skip SP_Destroy and let the next Open create a parser and
    // take its callback.
    m_hParser = 0;
    m_hSecond = 0;
    m_callback = nullptr;
    m_bodyOnly = 0;
    m_nested = 0;
    return 0;
}

} // namespace Vidrel
