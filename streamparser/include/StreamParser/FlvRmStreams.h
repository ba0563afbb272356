// FLV tags, RealMedia files read as a stream, and the block format of another camera maker.
#ifndef ORVEX_STREAMPARSER_FLVRMSTREAMS_H
#define ORVEX_STREAMPARSER_FLVRMSTREAMS_H

#include "StreamParser/ESParser.h"
#include "StreamParser/FileAnalyzer.h"
#include "StreamParser/ParseBase.h"
#include "StreamParser/Utils.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Orvex {
namespace StreamParser {

// 7-byte ADTS header for `rawLength` bytes of AAC under a 16-bit AudioSpecificConfig.
void buildAdtsHeader(uint16_t audioSpecificConfig, int rawLength, uint8_t out[7]);

class CFlvStream : public CStreamParseBase, protected CFrameHelper
{
public:
    int ParseData(CLogicData* buffer, IFrameCallBack* receiver) override;
    int GetStreamType() override { return 18; }

    // Parameter sets of the last AVC sequence header, each behind a start code. Copies: a file's
    // read-back takes them while its index thread may be replacing them.
    std::vector<uint8_t> Sps() const;
    std::vector<uint8_t> Pps() const;
    uint16_t AacConfig() const;
    void SetAacConfig(uint16_t asc);
    // Reads an AVC decoder configuration record (behind the packet type and composition time).
    void TakeAvcConfig(const uint8_t* p, int n);

protected:
    bool IsFrameStart(uint32_t w) override { return ((w >> 24) == 8 || (w >> 24) == 9) && (w & 0xFFFFFF) != 0; }
    bool IsFrameEnd(uint32_t w) override { return IsFrameStart(w); }
    bool ParseHeader(CLogicData* b, int start, SP_FrameInfo* f) override;
    void CheckFrame(CLogicData* b, int start, SP_FrameInfo* f) override;

private:
    void video(const uint8_t* data, int size, SP_FrameInfo* f);
    void audio(const uint8_t* data, int size, SP_FrameInfo* f);

    std::unique_ptr<CESParser> m_es;
    int m_esCodec = 0;
    mutable std::mutex m_configLock; // guards the parameter sets and the AAC configuration
    std::vector<uint8_t> m_sps, m_pps;
    uint16_t m_aacConfig = 0;
    bool m_haveAac = false;
    std::vector<uint8_t> m_work;
    OwnedFrameBuffers m_store;
    // Pictures and sound are numbered apart: a player takes a gap in the pictures' numbers for a
    // lost picture.
    int m_videoSeq = 0, m_audioSeq = 0;
    CSkipAhead m_resume;
};

class CRMStream : public CStreamParseBase, protected CFrameHelper
{
public:
    int ParseData(CLogicData* buffer, IFrameCallBack* receiver) override;
    int GetStreamType() override { return 30; }

protected:
    bool IsFrameStart(uint32_t) override { return true; }
    bool IsFrameEnd(uint32_t) override { return false; }
    bool ParseHeader(CLogicData*, int, SP_FrameInfo*) override { return true; }
    void CheckFrame(CLogicData*, int, SP_FrameInfo*) override {}

private:
    void mediaHeader(const uint8_t* p, int64_t size);
    void videoPacket(const uint8_t* payload, int n, uint32_t time, bool key);
    void deliverVideo(uint32_t time);

    bool m_headerDone = false;
    CSkipAhead m_readPos; // where the packets go on
    CSkipAhead m_scanFrom; // header walk
    // Stream numbers of the video and audio media headers; 0 and 1 until a header names them.
    int m_videoStream = 0, m_audioStream = 1;
    bool m_streamsNamed = false;
    int m_videoEncode = 0, m_width = 0, m_height = 0, m_frameRate = 0;
    int m_audioEncode = 0, m_sampleRate = 0, m_sampleSize = 0, m_channels = 0;
    std::vector<uint8_t> m_codecData;
    std::vector<uint8_t> m_frame;
    bool m_dropping = false; // a picture that ran past kMaxPrivateFrame, up to its last packet
    int64_t m_totalLength = -1;
    bool m_frameKey = false;
    int m_videoSeq = 0, m_audioSeq = 0;
    OwnedFrameBuffers m_store;
};

class CH3cStream : public CStreamParseBase
{
public:
    CH3cStream() { m_assembly.reserve(16384); }
    int ParseData(CLogicData* buffer, IFrameCallBack* receiver) override;
    int GetStreamType() override { return 135; }
    void Reset() override;
    // A picture again from its stored blocks: the payloads of its video blocks joined.
    bool RemakeFrame(const uint8_t* stored, int length, SP_FrameInfo* frame, std::vector<uint8_t>* out) const override;

protected:
    bool IsFrameStart(uint32_t w) override { return w == 0x57130000; }
    bool IsFrameEnd(uint32_t w) override { return w == 0x58130000; }
    bool ParseHeader(CLogicData* b, int start, SP_FrameInfo* f) override;
    void CheckFrame(CLogicData*, int, SP_FrameInfo*) override {}
    void OnFrame(SP_FrameInfo* f) override;

private:
    std::unique_ptr<CH264ESParser> m_es;
    CLogicData* m_buffer = nullptr; // of the ParseData under way
    std::vector<uint8_t> m_assembly;
    bool m_assembling = false; // a block of the picture in m_assembly came
    bool m_dropping = false; // a picture that ran past kMaxPrivateFrame, up to its end mark
    int64_t m_assemblyAt = 0; // where the first one starts in the input
    uint8_t m_endOfFrame = 0;
    // Pictures and sound are numbered apart, as in CFlvStream.
    int m_videoSeq = 0, m_audioSeq = 0;
    OwnedFrameBuffers m_store;
};

// FLV files: indexed by the generic pass over CFlvStream; a stored tag is turned back into a
// decodable frame.
class CFLVFile : public CFileParseBase
{
public:
    CFLVFile();
    // Refuses a file whose first tags of pictures and sound (those of its first MiB, or all it
    // has) are of no codec that is read.
    int Prepare(CSPSmartPtr<IFileManipulate>* source) override;
    int GetFrameByIndex(SP_IndexInfo* index, SP_FrameInfo* frame) override;

private:
    std::vector<uint8_t> m_read;
    std::vector<uint8_t> m_output;
    CSPMutex m_lock;
};

} // namespace StreamParser
} // namespace Orvex

#endif
