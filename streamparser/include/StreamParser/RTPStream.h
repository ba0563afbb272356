// RTP packets turned into frames by payload containers chosen through string-keyed options.
#ifndef ORVEX_STREAMPARSER_RTPSTREAM_H
#define ORVEX_STREAMPARSER_RTPSTREAM_H

#include "StreamParser/ESParser.h"
#include "StreamParser/ParseBase.h"

#include <cstdint>

namespace Orvex {
namespace StreamParser {

class CRTPMediaContainer
{
public:
    CRTPMediaContainer() = default;
    CRTPMediaContainer(const CRTPMediaContainer&) = delete;
    CRTPMediaContainer& operator=(const CRTPMediaContainer&) = delete;
    virtual void PutPacket(const uint8_t* packet, int length);
    virtual bool EmitAudio(int sampleRate, int channels) { (void)sampleRate; (void)channels; return true; }
    virtual bool EmitVideo() { return true; }
    // At a frame's end: whether its packets ran past kMaxPrivateFrame and it was dropped (then it
    // is not emitted; the next frame starts afresh).
    bool TakeDropped();
    virtual void SetChannels(int channels) { (void)channels; }
    virtual int GetChannels() { return 0; }
    virtual ~CRTPMediaContainer() { destroyBuffer(); }

    bool EmitEveryPacket() const { return m_emitEveryPacket; }
    void SetReceiver(IFrameCallBack* r) { m_receiver = r; }
    void SetSampleRate(int rate) { m_sampleRate = rate; }
    void SetOption(const char* key, int64_t value);
    bool GetOption(const char* key, int64_t* value) const;

protected:
    // Reads the header; false (and the partial frame dropped) for a refused packet.
    bool readHeader(const uint8_t* p, int length);
    bool prepareBuffer();
    bool append(const void* data, int length);
    void fill(SP_FrameInfo* f);
    // Counts a frame; false when it is not to be sent: a packet of it was lost (the mark is then
    // cleared) or nothing was collected.
    bool countFrame();

    bool m_emitEveryPacket = false;
    GrowBuffer* m_buffer = nullptr;
    bool m_resetBuffer = false;
    bool m_dropped = false; // the frame under way ran too long: its packets are stepped over
    int32_t m_extensionLength = 0, m_paddingLength = 0, m_payloadOffset = 0, m_payloadLength = 0;
    uint16_t m_sequence = 0, m_previousSequence = 0;
    uint32_t m_timeStamp = 0;
    bool m_lostPacket = false;
    IFrameCallBack* m_receiver = nullptr;
    int32_t m_frameCounter = 0;
    int32_t m_sampleRate = 0;
    uint8_t m_channelCount = 0, m_channelId = 0;
    int32_t m_deinterlace = 0, m_frameRate = 0;
    bool m_discardOnLoss = false;

public:
    void destroyBuffer();
};

class CRTPVideoMpeg4Container : public CRTPMediaContainer
{
public:
    bool EmitVideo() override;

private:
    CMPEG4ESParser m_parser;
};

class CRTPVideoH264Container : public CRTPMediaContainer
{
public:
    void PutPacket(const uint8_t* packet, int length) override;
    bool EmitVideo() override;

private:
    CH264ESParser m_parser;
    bool m_sliceSeen = false;
    bool m_firstTimeSet = false;
    uint32_t m_firstTimeStamp = 0;
};

class CRTPVideoJpegContainer : public CRTPMediaContainer
{
public:
    bool EmitVideo() override;
};

class CRTPAudioContainer : public CRTPMediaContainer
{
public:
    explicit CRTPAudioContainer(int encodeType) : m_encodeType(encodeType) { m_emitEveryPacket = true; }
    void PutPacket(const uint8_t* packet, int length) override;
    bool EmitAudio(int sampleRate, int channels) override;
    void SetChannels(int channels) override { m_channels = channels; }
    int GetChannels() override { return m_channels; }

private:
    int32_t m_encodeType;
    bool m_firstTimeSet = false;
    uint32_t m_firstTimeStamp = 0;
    int32_t m_channels = 0;
};

class CRTPOthersContainer : public CRTPMediaContainer
{
public:
    bool EmitVideo() override;
};

class CRTPStream : public CStreamParseBase
{
public:
    ~CRTPStream() override;
    int ParseData(CLogicData* buffer, IFrameCallBack* receiver) override;
    int GetStreamType() override { return 20; }
    bool GetParam(const char* key, int64_t* value) override;
    bool SetParam(const char* key, int64_t value) override;

protected:
    bool IsFrameStart(uint32_t) override { return false; }
    bool ParseHeader(CLogicData*, int, SP_FrameInfo*) override { return false; }
    void CheckFrame(CLogicData*, int, SP_FrameInfo*) override {}
    bool IsFrameEnd(uint32_t) override { return false; }

private:
    static CRTPMediaContainer* makeVideo(int encodeType);
    static CRTPMediaContainer* makeAudio(int encodeType);

    CRTPMediaContainer* m_audio = nullptr;
    CRTPMediaContainer* m_video = nullptr;
    int32_t m_videoPayloadType = 0, m_videoEncodeType = 0, m_audioPayloadType = 0, m_audioEncodeType = 0;
    int32_t m_audioSampleRate = 0, m_audioChannels = 0;
};

} // namespace StreamParser
} // namespace Orvex

#endif
