// MPEG-2 program stream writer in three flavours: standard ("ps"), the maker's ("qzps") and
// "zoviri".
#ifndef ORVEX_STREAMPACKAGE_PSPACKET_H
#define ORVEX_STREAMPACKAGE_PSPACKET_H

#include <cstdint>

#include "StreamPackage/AudioPtsClock.h"
#include "StreamPackage/Package.h"

namespace Orvex {
namespace StreamPackage {

class ByteSink;

// One flavour of the byte layout. The pack operations write one frame at out (at most *room
// bytes), set *room to the bytes written and return that count, or a value of 0 or less when
// they refuse the frame (nothing written).
class IPSPackaging
{
public:
    virtual ~IPSPackaging() {}
    virtual int packKeyFrame(const PackageFrameInfo* f, uint8_t* out, int* room) = 0;
    virtual int packFrame(const PackageFrameInfo* f, uint8_t* out, int* room) = 0;
    virtual int packAudio(const PackageFrameInfo* f, uint8_t* out, int* room, int flag) = 0;
    virtual int audioFrameDuration(const PackageFrameInfo* f) = 0;
    // The video clock (90 kHz) and the clock that stamps audio frames.
    virtual uint64_t videoClock() const = 0;
    virtual AudioPtsClock& audioClock() = 0;
};

// Length in 90 kHz ticks of an AAC (2048 bytes) or MPEG audio (2304 bytes) frame.
int psAudioFrameDuration(const PackageFrameInfo* f);

// Clocks and PES packets of the standard and the maker's flavours, which time video alike.
class CPsFrameClock : public IPSPackaging
{
public:
    int audioFrameDuration(const PackageFrameInfo* f) override { return psAudioFrameDuration(f); }
    uint64_t videoClock() const override { return m_pts; }
    AudioPtsClock& audioClock() override { return m_audioClock; }

protected:
    explicit CPsFrameClock(uint64_t dts);
    // Moves the SCR on by one video frame and writes the pack header.
    void framePack(ByteSink& s);
    // Writes the pack header at the current SCR.
    void packAtScr(ByteSink& s);
    void videoPes(ByteSink& s, const PackageFrameInfo* f);
    void audioPes(ByteSink& s, const PackageFrameInfo* f);

    uint64_t m_scr;
    uint64_t m_dts;
    uint64_t m_pts;
    int m_frameRate;
    int m_width;
    int m_height;
    bool m_firstPes;
    AudioPtsClock m_audioClock;
};

class CStdsPsPacket : public CPsFrameClock
{
public:
    CStdsPsPacket();
    int packKeyFrame(const PackageFrameInfo* f, uint8_t* out, int* room) override;
    int packFrame(const PackageFrameInfo* f, uint8_t* out, int* room) override;
    int packAudio(const PackageFrameInfo* f, uint8_t* out, int* room, int flag) override;

private:
    int m_encodeType;
};

class CQzPsPacket : public CPsFrameClock
{
public:
    CQzPsPacket();
    int packKeyFrame(const PackageFrameInfo* f, uint8_t* out, int* room) override;
    int packFrame(const PackageFrameInfo* f, uint8_t* out, int* room) override;
    int packAudio(const PackageFrameInfo* f, uint8_t* out, int* room, int flag) override;

private:
    void streamMap(ByteSink& s, uint32_t absoluteTime);

    uint32_t m_frameCounter;
    uint32_t m_audioCounter;
    bool m_audioSeen;
    int64_t m_startTime;
    int64_t m_currentTime;
    uint8_t m_videoStreamType;
    uint16_t m_videoCodec;
    uint8_t m_audioStreamType;
    int m_audioEncode;
    int m_samplesPerSecond;
    int m_bitsPerSample;
    int m_channels;
};

class CDaroPsPacket : public IPSPackaging
{
public:
    CDaroPsPacket();
    int packKeyFrame(const PackageFrameInfo* f, uint8_t* out, int* room) override;
    int packFrame(const PackageFrameInfo* f, uint8_t* out, int* room) override;
    int packAudio(const PackageFrameInfo* f, uint8_t* out, int* room, int flag) override;
    int audioFrameDuration(const PackageFrameInfo* f) override { return psAudioFrameDuration(f); }
    uint64_t videoClock() const override { return m_pts; }
    AudioPtsClock& audioClock() override { return m_audioClock; }

private:
    void clockStep();
    int pieces(const PackageFrameInfo* f, uint8_t* out, int* room, bool key);

    uint64_t m_lastMs;
    uint64_t m_pts;
    int m_frameRate;
    AudioPtsClock m_audioClock;
};

class CPsPacket : public CPackage
{
public:
    static const uint32_t kWorkBufferSize = 3145728;
    static const uint32_t kRoom = 1048576;

    CPsPacket(int type, const PackageCreateParam* param = nullptr);
    ~CPsPacket() override;

    int init() override;
    int deinit() override;
    int start(const void* startParam, void* reserved) override;
    int inputFrameToPacket(const PackageFrameInfo* frame, Memory::CPacket& packet) override;
    int inputFrame(const PackageFrameInfo* frame, void* reserved) override;
    int stop(void* reserved1, void* reserved2) override;
    int getIndexInfo(PackageIndexInfo* info) override;

    uint64_t bytesOutput() const { return m_bytesOutput; }
    // The video clock, and the stamp of the next audio frame in its place (see AudioPtsClock).
    uint64_t videoClock() const { return m_flavour ? m_flavour->videoClock() : 0; }
    void stampNextAudio(uint64_t pts)
    {
        if (m_flavour)
            m_flavour->audioClock().stampNext(pts);
    }

private:
    // Packs one frame at out; bytes written, 0 when nothing was, -1 for a bad frame.
    int pack(const PackageFrameInfo* f, uint8_t* out, int room);

    IPSPackaging* m_flavour;
    uint8_t* m_work;
    bool m_keySeen;
    uint64_t m_bytesOutput;
};

} // namespace StreamPackage
} // namespace Orvex

#endif
