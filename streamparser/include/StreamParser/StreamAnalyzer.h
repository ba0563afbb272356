// Object behind a stream-parser handle: format detection, the per-format stream object and the
// queue of frames found.
#ifndef ORVEX_STREAMPARSER_STREAMANALYZER_H
#define ORVEX_STREAMPARSER_STREAMANALYZER_H

#include "StreamParser/ParseBase.h"

#include <cstdint>
#include <deque>
#include <vector>

namespace Orvex {
namespace StreamParser {

class IFileAnalzyer;

// Error holder shared by both analysers.
class CError
{
public:
    int Get() const { return m_value; }
    void Set(int v) { m_value = v; }

private:
    int32_t m_value = 0;
};

class IGetError
{
public:
    virtual ~IGetError() = default;
    virtual int GetLastError() = 0;
};

struct ByteBlock
{
    std::vector<uint8_t> bytes;
    bool set = false;
    const char* data() const { return set ? reinterpret_cast<const char*>(bytes.data()) : nullptr; }
    int size() const { return static_cast<int>(bytes.size()); }
    void assign(const char* p, int n)
    {
        if (!p || n <= 0)
        {
            bytes.clear();
            set = p != nullptr;
            return;
        }
        bytes.assign(p, p + n);
        set = true;
    }
    // Keys are wiped, not just freed.
    void wipe();
    ~ByteBlock() { wipe(); }
};

// Creation tables by stream-type number. Formats built into the library are listed in
// StreamAnalyzer.cpp; registerStreamClass/registerFileClass add or replace entries at run time.
typedef IStreamAnalzyer* (*StreamClassMaker)();
typedef IFileAnalzyer* (*FileClassMaker)();
void registerStreamClass(int streamType, StreamClassMaker maker);
void registerFileClass(int streamType, FileClassMaker maker);
IStreamAnalzyer* CreateStreamObject(int streamType);
IFileAnalzyer* CreateFileObject(int streamType);

// Yes or no for a HikPrivate file header (48 bytes) followed by a frame header (20 bytes); the
// format's stream class registers its own checks.
typedef bool (*HikPrivateProbe)(const uint8_t* fileHeader, const uint8_t* frameHeader);
void registerHikPrivateProbe(HikPrivateProbe probe);

// The sniffer's counters; they accumulate over blocks until a decision.
class FormatSniffer
{
public:
    // 0 while undecided; otherwise the stream-type number. `final`: no more bytes will come, so
    // fewer than 4096 bytes are classified too (the end of a short file).
    int Sniff(CLogicData* buffer, bool final = false);

private:
    int classifyWord(CLogicData* b, uint32_t word, int pos);
    int step10(CLogicData* b, uint32_t word, int pos);
    int programStreamProbe(CLogicData* b, int pos);
    int guessElementaryStream() const;
    bool oldFormatProbe(CLogicData* b, uint32_t word, int pos) const;
    bool hikPrivateProbe(CLogicData* b, int pos) const;

    int dvrHits = 0, zwsjHits = 0, h3cHits = 0, oldF2Hits = 0, qzptHits = 0, hengYiHits = 0, daliHits = 0,
        lvffHits = 0, mp4Hits = 0, packHits = 0, oldF0Hits = 0;
    int pu80Score = 0, starScore = 0;
    std::vector<uint8_t> startCodeIds;
    bool m_bufferStartsOld = false;
};

class CStreamAnalyzer : public IFrameCallBack, public IGetError
{
public:
    explicit CStreamAnalyzer(int bufferSize);
    ~CStreamAnalyzer() override;
    CStreamAnalyzer(const CStreamAnalyzer&) = delete;
    CStreamAnalyzer& operator=(const CStreamAnalyzer&) = delete;

    int Init();
    // Presets the stream type instead of detecting it.
    void SetType(int streamType) { m_detectedType = streamType; }
    int InputData(const void* data, int length);
    int GetNextFrame(SP_FrameInfo* out);
    int GetCarryOver(intptr_t* data, int* length);
    int Flush();
    int ClearBuffer();
    int OnFrame(SP_FrameInfo* frame) override;
    virtual int SetExtInfo(int type, const char* data, int length);
    // The result of handing the kept extension block to the format object (6 when it refused it);
    // 0 while no format object exists yet.
    int ApplyExtInfo();
    int GetLastError() override { return m_lastError; }
    int GetDetectedType() const { return m_detectedType; }
    bool IsFormatKnown() const { return m_formatKnown; }
    size_t QueuedFrames() const { return m_frames.size(); }

private:
    int chooseFormat();

    int32_t m_bufferSize;
    CError m_error;
    int32_t m_lastError = 0;
    CLogicData m_parseBuffer;
    CLogicData m_sniffBuffer;
    IStreamAnalzyer* m_format = nullptr;
    std::deque<SP_FrameInfo> m_frames;
    int32_t m_detectedType = 0;
    bool m_formatKnown = false;
    int32_t m_extType = 0;
    ByteBlock m_extInfo;
    FormatSniffer m_sniffState;
};

} // namespace StreamParser
} // namespace Orvex

#endif
