// MPEG transport stream: packet sync, program tables and PES assembly per elementary PID.
#ifndef ORVEX_STREAMPARSER_TSSTREAM_H
#define ORVEX_STREAMPARSER_TSSTREAM_H

#include "StreamParser/ESParser.h"
#include "StreamParser/FileAnalyzer.h"
#include "StreamParser/ParseBase.h"
#include "StreamParser/Utils.h"

#include <cstdint>
#include <map>

namespace Orvex {
namespace StreamParser {

struct PesHeaderInfo
{
    uint8_t head[4];
    uint32_t totalLength;   // PES_packet_length + 6
    int32_t payloadLength;  // PES_packet_length - PES_header_data_length - 3
    uint32_t headerLength;  // PES_header_data_length + 9
    uint32_t pts;           // low 32 bits; 0 without PTS
    uint32_t dts;           // low 32 bits of the DTS; the PTS where none is given (they are equal)
};

// 0, 6 when shorter than 12 bytes or without 00 00 01, 16 for null.
int ReadPesHeader(const uint8_t* payload, int length, PesHeaderInfo* out);
// The 33-bit PTS of a PES header (bytes 9..13) in 32 bits, each part taken only behind a set marker bit.
uint32_t ReadPts32(const uint8_t* p);

class CTsChnStream : public CFrameHelper
{
public:
    CTsChnStream(uint16_t program, uint16_t pid, uint8_t streamIndex);
    ~CTsChnStream() override;
    CTsChnStream(const CTsChnStream&) = delete;
    CTsChnStream& operator=(const CTsChnStream&) = delete;

    void Configure(int kind, int encodeType, IFrameCallBack* receiver);
    void Update(int kind, int encodeType);
    // position: the packet's offset in the input (a file's), -1 when unknown.
    int Input(uint16_t pid, const uint8_t* packet, int length, int64_t position = -1);
    // Delivers what the buffer holds as the channel's last frame.
    void Drain();
    int Kind() const { return m_kind; }
    int EncodeType() const { return m_encodeType; }
    // A PTS step (90 kHz ticks) known beforehand, one frame of the stream.
    void SeedStep(uint32_t step);
    // Offset of the packet whose payload opens the frame being gathered; -1 when unknown.
    int64_t FrameStart() const { return m_frameStart; }

private:
    void emit(int rate, int timeStamp);
    void noteStep(uint32_t previous, uint32_t pts);
    // Payload bytes of the frame being gathered; one that runs past kMaxPrivateFrame is dropped,
    // up to the next PES start.
    int gather(const uint8_t* p, int n, int64_t position);

    uint16_t m_pid;
    uint16_t m_program;
    uint8_t m_streamIndex;
    int32_t m_kind = 0;
    int32_t m_encodeType = 0;
    CESParser* m_parser = nullptr;
    IFrameCallBack* m_receiver = nullptr;
    GrowBuffer m_buffer;
    bool m_started = false;
    bool m_dropping = false; // the frame being gathered ran too long: up to the next PES start
    int32_t m_expectedCC = 0;
    int32_t m_frameRate = 0;
    // The last few PTS steps (90 kHz ticks, 0 when unused): the smallest is one frame, whatever
    // order the pictures are sent in.
    uint32_t m_steps[8] = {};
    uint32_t m_nextStep = 0;
    int64_t m_frameStart = -1;
    PesHeaderInfo m_previous{};
};

class CTSStream : public CStreamParseBase
{
public:
    CTSStream() = default;
    ~CTSStream() override;

    int ParseData(CLogicData* buffer, IFrameCallBack* receiver) override;
    int GetStreamType() override { return 12; }
    // Delivers the frame each channel still holds: the end of the input is known.
    int Flush(CLogicData* buffer, IFrameCallBack* receiver) override;
    // Frames of the channels.
    int OnChannelFrame(SP_FrameInfo* frame);

    size_t ChannelCount() const { return m_channels.size(); }
    // Frame steps (90 kHz ticks) by PID, known before the stream is parsed: its first frames get
    // their rate from them rather than from the one step seen so far.
    void SeedFrameSteps(const std::map<uint16_t, uint32_t>& steps) { m_seedSteps = steps; }

protected:
    bool IsFrameStart(uint32_t word) override;
    bool ParseHeader(CLogicData*, int, SP_FrameInfo*) override { return false; }
    void CheckFrame(CLogicData*, int, SP_FrameInfo*) override {}
    bool IsFrameEnd(uint32_t word) override { return (word >> 24) == 0x47; }
    void ClearCache() override { m_store.clear(); }

private:
    int onPacket(SP_FrameInfo* frame, int64_t position);
    int readPat(const uint8_t* packet);
    int readPmt(uint16_t pid, const uint8_t* packet);
    int addChannel(uint16_t program, uint16_t pid, int kind, int encodeType, int index);

    FrameForwarder<CTSStream, &CTSStream::OnChannelFrame> m_sink{this};
    IFrameCallBack* m_out = nullptr;
    // The input being parsed and the channel being fed, while ParseData or Flush runs: a frame's
    // position is that of its first packet.
    CLogicData* m_input = nullptr;
    CTsChnStream* m_feeding = nullptr;
    uint32_t m_startWord = 0;
    int m_tailPos = -1;
    bool m_patSeen = false;
    std::map<uint16_t, uint16_t> m_pmtPids;
    struct Program
    {
        uint16_t pmtPid, number;
        int32_t videoCount, audioCount;
    };
    std::map<uint16_t, Program> m_programs;
    std::map<uint16_t, CTsChnStream*> m_channels;
    OwnedFrameBuffers m_store;
    std::map<uint16_t, uint8_t> m_continuity;
    std::map<uint16_t, uint32_t> m_seedSteps;
};

// A transport stream file: indexed through CTSStream (each frame at its first packet), read back by
// gathering the payload of its PID's packets from there on.
class CTSFile : public CFileParseBase
{
public:
    CTSFile();
    // The frame steps of the file's first PES packets are learnt first.
    int ParseFile(CSPSmartPtr<IFileManipulate>* source, IIndexCallBack* receiver) override;
    int GetFrameByIndex(SP_IndexInfo* index, SP_FrameInfo* frame) override;

protected:
    int EndOfInput() override { return m_stream->Flush(&m_parseBuffer, this); }
};

} // namespace StreamParser
} // namespace Orvex

#endif
