// MPEG-2 systems: transport and program stream multiplexers, the transport stream demultiplexer
// with its PES collector, and the elementary-stream probes (frame type, picture size) of H.264,
// MPEG-4 Visual and MPEG-2 video. Plain functions over caller-owned records.
#ifndef ORVEX_STREAMSVR_MPEGSYSTEMS_H
#define ORVEX_STREAMSVR_MPEGSYSTEMS_H

#include <cstdint>

namespace Orvex {
namespace StreamSvr {

// Stream kinds of the multiplexers. Codes below muxFirstAudio are video.
enum MuxStreamCode {
  muxMpeg4 = 1,
  muxH264 = 2,
  muxVideo3 = 3,
  muxVideo4 = 4,
  muxFirstAudio = 5,
  muxMpegAudio = 6,
  muxAacAdts = 7
};

enum { tsPacketSize = 188, tsMaxStreams = 2, psMaxStreams = 2 };

struct TsStreamDesc {
  int32_t muxCode;
  int32_t continuity;
};

struct TsProgramDesc {
  int32_t streamCount;
  int32_t pcrStream; // -1: not chosen
  TsStreamDesc streams[tsMaxStreams];
};

struct TsMuxDesc {
  int32_t programCount; // always 1
  int32_t tableContinuity;
  TsProgramDesc programs[1];
};

struct PsMuxDesc {
  int32_t required; // must be 1
  int32_t streamCount;
  int32_t muxRate; // 22 bits, units of 50 bytes per second
  int32_t muxCodes[psMaxStreams];
};

// Called with every piece the program stream multiplexer writes, in order.
typedef void (*MuxPieceCallback)(const uint8_t* piece, int size, void* user);

struct MuxFrame {
  int32_t program;
  int32_t stream;
  const uint8_t* data;
  int32_t length;
  int32_t insertTables;  // transport stream: PAT and PMT in front
  uint64_t pts;          // 90 kHz
  int32_t maxPesPayload; // program stream: clamped to 1000..65000
  MuxPieceCallback onPiece;
  void* user;
};

// Bytes written (188 x packets, tables included), -1 for a missing argument, an empty frame, a
// stream the program does not hold or output that does not fit (nothing usable is left then).
int tsMux(const MuxFrame* frame, uint8_t* out, int capacity, TsMuxDesc* desc);
// Bytes written (pack header, system header, stream map, PES packets), or -1.
int psMux(const MuxFrame* frame, uint8_t* out, int capacity, const PsMuxDesc* desc);

// Demux types read from the PMT stream_type.
enum DemuxType {
  demuxMpeg4 = 1,
  demuxH264 = 2,
  demuxMpeg2Video = 3,
  demuxOther = 5,
  demuxMpegAudio = 6
};

struct TsDemuxStream {
  int32_t pid;
  int32_t type;
};

struct TsDemuxProgram {
  int32_t pmtPid; // 0: not known yet
  int32_t streamCount;
  TsDemuxStream streams[tsMaxStreams];
};

// Zero it to start.
struct TsDemuxState {
  TsDemuxProgram programs[1];
  int32_t currentProgram;
  int32_t currentStream;
  int32_t payload;        // the last packet carried elementary data
  int32_t frameComplete;  // the last packet began the next H.264 access unit
  int32_t firstSliceSeen; // the access unit being collected holds a slice
  int64_t lastPcrMs;
};

// 0 understood, -1 no sync byte or a bad PES start, -2 a packet of a PID the tables do not name.
int tsDemux(TsDemuxState* state, const uint8_t* packet);

struct PesCollector {
  uint8_t* buffer;
  int32_t capacity;
  int32_t size;
  int32_t packets;
  int32_t skip; // PES header bytes still to skip
};

// Appends the elementary payload of one packet of the current stream: 0, -1 for bad arguments or
// a length other than 188, -2 when the collector is full.
int pesCollect(PesCollector* collector, const uint8_t* packet, int length);

// Probes over one frame in start-code form. Frame types are 'I', 'P' or 'B'.
char h264FrameType(const uint8_t* frame, int length);
// From the frame's first SPS: picture size and frame coding (1 frames, 0 fields); returns
// log2_max_frame_num, or -1.
int h264PictureSize(const uint8_t* frame, int length, int* width, int* height, int* progressive);
char mpeg4FrameType(const uint8_t* frame, int length);
// From the first rectangular video object layer after a visual object sequence start: 0 or -1.
int mpeg4PictureSize(const uint8_t* frame, int length, int* width, int* height);
// Type of the picture header ('P' without one); size from the sequence header (0 x 0 without one).
char mpeg2Probe(const uint8_t* frame, int length, int* width, int* height);

struct H264SpsInfo {
  int32_t width;
  int32_t height;
  int32_t frameMbsOnly;
  int32_t log2MaxFrameNum;
  int32_t separateColourPlane;
};

// Reads an SPS NAL unit (header byte first; emulation-prevention bytes allowed): 0 or -1.
int readH264Sps(const uint8_t* nal, int length, H264SpsInfo* info);

} // namespace StreamSvr
} // namespace Orvex

#endif
