// MPEG program streams: the standard form, the maker's flavour, another maker's flavour through
// its demultiplexer, and DVD-style VOB packs.
#ifndef ORVEX_STREAMPARSER_PSSTREAM_H
#define ORVEX_STREAMPARSER_PSSTREAM_H

#include "StreamParser/ESParser.h"
#include "StreamParser/ParseBase.h"
#include "StreamParser/RawStreams.h"
#include "StreamParser/Utils.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace Orvex {
namespace StreamParser {

struct PesPayload
{
    const uint8_t* data;
    int length;
};
// Returns PES_packet_length + 6 (0 when the header is not all there).
int LocatePesPayload(const uint8_t* pes, int available, PesPayload* out);
// 90000 / PTS step when the PTS grew, 0 when not (and on the first call), -1 without PTS.
int PesFrameRate(const uint8_t* pes, int length, uint32_t* previousPts);
// PES payloads of a program stream appended to out; -1 for null bytes or fewer than 7.
int extractPsPayload(const uint8_t* bytes, int length, std::vector<uint8_t>* out);
// Adds milliseconds to a calendar time, carrying through the Gregorian calendar.
void addMilliseconds(Calendar* c, int64_t ms);

class IPsDemuxOwner
{
public:
    virtual ~IPsDemuxOwner() = default;
    virtual void OnDemuxedFrame(SP_FrameInfo* frame) = 0;
};

class CMPEG2PSDemux
{
public:
    static const int kErrUnknown = -2147483647;
    static const int kErrArgument = -2147483645;
    static const int kErrBFrame = -2147483644;
    static const int kErrFull = -2147483643;

    virtual ~CMPEG2PSDemux() = default;
    int Init();
    int SetOwner(IPsDemuxOwner* owner)
    {
        m_owner = owner;
        return 0;
    }
    int SetAudioOverride(const uint8_t* block40);
    int Input(int mode, const uint8_t* data, int length);

    struct Unit
    {
        int32_t kind = 0;
        uint32_t packSeq = 0;
        int32_t scrambling = 0;
        uint32_t pts2 = 0;
        bool psmSeen = false;
        int32_t videoType = 0, audioType = 0, privateType = 0, typeMask = 0;
        Calendar time;
        int32_t width = 0, height = 0, progressive = 0, bFrames = 0, interval = 3600;
        int32_t sampleRate = 0, bitRate = 0;
        int32_t cropValid = 0, cropWidth = 0, cropHeight = 0;
    };

private:
    void resync(int from);
    bool readMap(const uint8_t* m, int length);
    void readDescriptors(const uint8_t* d, int length);
    int handlePes(const uint8_t* p, int length);
    int deliver(const Unit& u);

    IPsDemuxOwner* m_owner = nullptr;
    SP_FrameInfo m_out{};
    std::vector<uint8_t> m_input;
    size_t m_read = 0;
    std::vector<uint8_t> m_frame;
    bool m_ready = false;
    Unit m_cur;
    Unit m_pending;
    bool m_pendingValid = false;
    int32_t m_bCount = 0;
    uint32_t m_previousPts2 = 0;
    bool m_havePreviousPts = false;
    bool m_audioOverride = false;
    int32_t m_overrideRate = 0, m_overrideBits = 0, m_overrideChannels = 0;
    int32_t m_mode = 0;
};

class CPSStream : public CStreamParseBase
{
public:
    CPSStream();
    int GetStreamType() override { return 7; }
    int Flush(CLogicData* buffer, IFrameCallBack* receiver) override;

protected:
    bool IsFrameStart(uint32_t word) override { return word == 0x1BA; }
    bool IsFrameEnd(uint32_t word) override { return word == 0x1BA; }
    bool ParseHeader(CLogicData* buffer, int start, SP_FrameInfo* frame) override;
    void CheckFrame(CLogicData*, int, SP_FrameInfo*) override {}
    void OnFrame(SP_FrameInfo* frame) override;
    void ClearCache() override { m_owned.clear(); }

    int onOwnFrame(SP_FrameInfo* frame);
    void demultiplex(SP_FrameInfo* pack);

    FrameForwarder<CPSStream, &CPSStream::onOwnFrame> m_sink{this};
    std::map<uint32_t, uint8_t> m_map;
    bool m_mapSeen = false;
    int32_t m_audioCodec = -1;
    int32_t m_videoCodec = 0;
    uint32_t m_lastVideoPts = 0;
    int32_t m_rate = 0;
    int m_scanOffset = 0;
    int32_t m_audioCounter = 0;
    std::unique_ptr<CESFrameAssembler> m_assembler;
    // MPEG-2 video, which the assembler does not cut, goes through a raw MPEG-2 stream.
    bool m_mpeg2Video = false;
    CLogicData m_es;
    CRawMPEG2Stream m_mpeg2;
    OwnedFrameBuffers m_owned;
};

class CQZPSStream : public CStreamParseBase, public CFrameHelper
{
public:
    int GetStreamType() override { return 31; }
    int ParseData(CLogicData* buffer, IFrameCallBack* receiver) override;
    // Closes the pending pack: a pack ends only where the next one starts.
    int Flush(CLogicData* buffer, IFrameCallBack* receiver) override;
    // frameData/frameDataLen: the pack; frameBody/frameBodyLen: its payload (a copy).
    virtual int ParsePack(const uint8_t* pack, int length, SP_FrameInfo* frame);

protected:
    bool IsFrameStart(uint32_t) override { return false; }
    bool ParseHeader(CLogicData*, int, SP_FrameInfo*) override { return false; }
    void CheckFrame(CLogicData*, int, SP_FrameInfo*) override {}
    bool IsFrameEnd(uint32_t) override { return false; }

    struct VideoDesc
    {
        int32_t codec = 0, width = 0, height = 0, rateNum = 0, rateDen = 0;
    } m_video;
    struct AudioDesc
    {
        int32_t codec = 0, sampleRate = 0, bits = 0, channels = 0;
    } m_audio;
    Calendar m_videoTime, m_audioTime;
    uint32_t m_videoPts = 0, m_prevVideoPts = 0, m_audioPts = 0, m_prevAudioPts = 0;
    bool m_packHadMap = false;
    int32_t m_videoCounter = 0, m_audioCounter = 0;
    std::vector<uint8_t> m_payload;
    OwnedFrameBuffers m_owned;
};

class CHikPsStream : public CStreamParseBase, public IPsDemuxOwner
{
public:
    CHikPsStream();
    int GetStreamType() override { return 145; }
    int ParseData(CLogicData* buffer, IFrameCallBack* receiver) override;
    virtual int DescribeFrame(SP_FrameInfo* frame, IFrameCallBack* receiver);
    virtual int DescribeFrameWithIndex(const uint8_t* index80, SP_FrameInfo* frame, IFrameCallBack* receiver);
    void OnDemuxedFrame(SP_FrameInfo* frame) override;

    // Receiver of a frame described together with an index record.
    class IIndexedReceiver
    {
    public:
        virtual ~IIndexedReceiver() = default;
        virtual void OnIndexedFrame(const uint8_t* index80, SP_FrameInfo* frame) = 0;
    };
    void SetIndexedReceiver(IIndexedReceiver* r) { m_second = r; }

protected:
    bool IsFrameStart(uint32_t) override { return false; }
    bool ParseHeader(CLogicData*, int, SP_FrameInfo*) override { return false; }
    void CheckFrame(CLogicData*, int, SP_FrameInfo*) override {}
    bool IsFrameEnd(uint32_t) override { return false; }

    CMPEG2PSDemux m_demux;
    bool m_started = false;
    IFrameCallBack* m_current = nullptr;
    IIndexedReceiver* m_second = nullptr;
    uint8_t m_index[80] = {};
    bool m_withIndex = false;
    SP_FrameInfo m_described{};
    int32_t m_videoCounter = 0, m_audioCounter = 0;
    OwnedFrameBuffers m_owned;
};

class CVOBStream : public CStreamParseBase
{
public:
    CVOBStream();
    int GetStreamType() override { return 28; }
    int Flush(CLogicData* buffer, IFrameCallBack* receiver) override;

protected:
    bool IsFrameStart(uint32_t word) override { return word == 0x1BA; }
    bool IsFrameEnd(uint32_t word) override { return word == 0x1BA; }
    bool ParseHeader(CLogicData* buffer, int start, SP_FrameInfo* frame) override;
    void CheckFrame(CLogicData*, int, SP_FrameInfo*) override {}
    void OnFrame(SP_FrameInfo* frame) override;
    void ClearCache() override { m_store.clear(); }
    int onPicture(SP_FrameInfo* frame);

    FrameForwarder<CVOBStream, &CVOBStream::onPicture> m_sink{this};
    OwnedFrameBuffers m_store;
    CLogicData m_es;
    CRawMPEG2Stream m_mpeg2;
    int32_t m_audioCounter = 1;
    uint32_t m_lastVideoPts = 0;
    int m_scanOffset = 0;
};

} // namespace StreamParser
} // namespace Orvex

#endif
