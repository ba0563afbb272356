/*
 * Packs elementary stream frames into MPEG transport or program streams, takes transport packets
 * apart again, and reads frame types and picture sizes from H.264, MPEG-4 and MPEG-2 data. On the
 * way out, tsMux and psMux check the whole frame against the capacity before writing, then lay
 * down tables or headers followed by PES data. On the way in, tsDemux must see the PAT and then
 * the PMT before it can assign packets to streams; pesCollect separately strips the headers and
 * gathers payload in the caller's buffer. Continuity counters and demux progress live in
 * structures owned by the caller, which have to be kept from call to call.
 */
#include "StreamSvr/MpegSystems.h"

#include "NalBits.h"
#include "StreamPackage/TsPacket.h"
#include "StreamParser/ESParser.h"

#include <cstdio>
#include <cstring>

namespace Orvex {
namespace StreamSvr {

using StreamPackage::mpegPesPacketCount;
using StreamPackage::mpegPesPackets;
using StreamPackage::mpegScr;
using StreamPackage::mpegSectionCrc;
using StreamPackage::mpegTimeStamp;
using StreamPackage::writeBigEndian16;
using StreamPackage::writeBigEndian32;
using StreamParser::BitReader;

namespace {

// 9 fixed bytes plus 5 each for PTS and DTS.
const int kPesHeaderSize = 19;
const uint8_t kAccessUnitDelimiter[6] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};

int pmtPid(int program) { return 0x1000 + program + 1; }
// Each program has room for two stream PIDs: program 0 uses 0x100 and 0x101, and program 1 would
// begin at 0x102.
int esPid(int program, int stream) { return 0x100 + 2 * program + stream; }

uint8_t tsStreamType(int code) {
  switch (code) {
  case muxMpeg4: return 0x10;
  case muxH264: return 0x1B;
  case muxMpegAudio: return 0x03;
  case muxAacAdts: return 0x0F;
  default: return 0x00;
  }
}

// Program streams carry AAC without a stream type.
uint8_t psStreamType(int code) { return code == muxAacAdts ? 0x00 : tsStreamType(code); }

uint8_t pesStreamId(int code, int stream, int program) {
  // The stream index counts across audio and video, so video as stream 0 and audio as stream 1 get
  // 0xE0 and 0xC1, not 0xC0.
  return static_cast<uint8_t>((code < muxFirstAudio ? 0xE0 : 0xC0) + stream + 2 * program);
}

// 00 00 01, stream id, length, flags, PTS and DTS (both the frame's PTS).
void pesHeader(uint8_t* h, uint8_t streamId, uint32_t bytesAfterLength, uint64_t pts) {
  h[0] = 0x00;
  h[1] = 0x00;
  h[2] = 0x01;
  h[3] = streamId;
  // The field has 16 bits. A longer PES gets 0, which stands for an unspecified length, so the
  // reader must rely on the next unit start to find its end.
  writeBigEndian16(h + 4, bytesAfterLength > 65535 ? 0 : bytesAfterLength);
  h[6] = 0x80;
  h[7] = 0xC0;
  h[8] = 10;
  // The 3 and the 1 are the prefix bits that mark a PTS followed by a DTS, and the DTS alone.
  mpegTimeStamp(h + 9, 3, pts);
  mpegTimeStamp(h + 14, 1, pts);
}

// A PSI section padded in front with adaptation-field stuffing so that it ends with the packet.
void tablePacket(uint8_t* p, int pid, int continuity, const uint8_t* section, int length) {
  p[0] = 0x47;
  p[1] = static_cast<uint8_t>(0x40 | ((pid >> 8) & 0x1F));
  p[2] = static_cast<uint8_t>(pid);
  p[3] = static_cast<uint8_t>(0x30 | (continuity & 0x0F));
  // What remains after the 4 header bytes, the length byte, the pointer field and the section. A
  // PAT for one program has 16 bytes, so stuffing is 166, the pointer field sits at 171 and the
  // section fills 172 to 187. Sections over 182 bytes do not fit.
  const int stuffing = tsPacketSize - 4 - 1 - (1 + length);
  p[4] = static_cast<uint8_t>(stuffing);
  if (stuffing > 0) {
    p[5] = 0x00;
    std::memset(p + 6, 0xFF, static_cast<size_t>(stuffing - 1));
  }
  p[5 + stuffing] = 0; // pointer field
  std::memcpy(p + 6 + stuffing, section, static_cast<size_t>(length));
}

void sectionCrc(uint8_t* section, int lengthWithoutCrc) {
  writeBigEndian32(section + lengthWithoutCrc, mpegSectionCrc(section, static_cast<uint32_t>(lengthWithoutCrc)));
}

void writePat(uint8_t* p, const TsMuxDesc& d) {
  uint8_t s[32];
  // Counts what follows the length field: 5 fixed bytes, 4 per program and 4 of CRC, so 13 for one
  // program. The buffer of 32 bytes has room for five programs at most.
  const int sectionLength = 9 + 4 * d.programCount;
  s[0] = 0x00;
  writeBigEndian16(s + 1, 0xB000 | sectionLength);
  writeBigEndian16(s + 3, 16);
  s[5] = 0xC1;
  s[6] = 0;
  s[7] = 0;
  int at = 8;
  for (int i = 0; i < d.programCount; ++i) {
    // Numbering starts at 1 because program number 0 is reserved for the network PID, and readPat
    // skips it.
    writeBigEndian16(s + at, static_cast<uint32_t>(i + 1));
    writeBigEndian16(s + at + 2, 0xE000 | pmtPid(i));
    at += 4;
  }
  sectionCrc(s, at);
  tablePacket(p, 0, d.tableContinuity, s, at + 4);
}

void writePmt(uint8_t* p, const TsMuxDesc& d, int program) {
  const TsProgramDesc& prog = d.programs[program];
  uint8_t s[48];
  // 9 fixed bytes after the length field, 5 per stream and 4 of CRC: two streams give 23. The
  // buffer of 48 bytes holds six streams at most, which limits how far tsMaxStreams may grow.
  const int sectionLength = 13 + 5 * prog.streamCount;
  // An out-of-range choice falls back to the first stream, so the PCR PID always names a stream
  // listed in this table.
  const int pcrStream = prog.pcrStream >= 0 && prog.pcrStream < prog.streamCount ? prog.pcrStream : 0;
  s[0] = 0x02;
  writeBigEndian16(s + 1, 0xB000 | sectionLength);
  writeBigEndian16(s + 3, static_cast<uint32_t>(program + 1));
  s[5] = 0xC1;
  s[6] = 0;
  s[7] = 0;
  writeBigEndian16(s + 8, 0xE000 | esPid(program, pcrStream));
  writeBigEndian16(s + 10, 0xF000);
  int at = 12;
  for (int i = 0; i < prog.streamCount; ++i) {
    s[at] = tsStreamType(prog.streams[i].muxCode);
    writeBigEndian16(s + at + 1, 0xE000 | esPid(program, i));
    writeBigEndian16(s + at + 3, 0xF000);
    at += 5;
  }
  sectionCrc(s, at);
  tablePacket(p, pmtPid(program), d.tableContinuity, s, at + 4);
}

bool beginsWithStartCode4(const uint8_t* d, int n) {
  return n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1;
}

} // namespace

// Writes one frame as whole transport packets and returns the byte count, or -1. All tests come
// before the first change to desc, so a rejected call leaves the continuity counters as they were
// and can be repeated with a larger buffer.
int tsMux(const MuxFrame* f, uint8_t* out, int capacity, TsMuxDesc* desc) {
  if (!f || !out || !desc || !f->data || f->length <= 0 || capacity <= 0) return -1;
  if (desc->programCount < 1 || desc->programCount > 1) return -1;
  if (f->program < 0 || f->program >= desc->programCount) return -1;
  TsProgramDesc& prog = desc->programs[f->program];
  if (prog.streamCount < 1 || prog.streamCount > tsMaxStreams) return -1;
  if (f->stream < 0 || f->stream >= prog.streamCount) return -1;
  TsStreamDesc& stream = prog.streams[f->stream];

  // H.264 in transport streams needs an access unit delimiter before each picture. One is added
  // only when the frame opens with a 4-byte start code and its first NAL unit is not already a
  // delimiter (type 9).
  const bool delimiter = stream.muxCode == muxH264 && beginsWithStartCode4(f->data, f->length) &&
                         f->length > 4 && (f->data[4] & 0x1F) != 9;
  const uint32_t headLength = kPesHeaderSize + (delimiter ? 6 : 0);
  const uint64_t pesLength = headLength + static_cast<uint64_t>(f->length);
  const uint64_t tables = f->insertTables ? 1 + static_cast<uint64_t>(desc->programCount) : 0;
  // The packet count has to agree with what mpegPesPackets writes later, since this test is the
  // only guard of the output buffer.
  const uint64_t total = (tables + mpegPesPacketCount(pesLength)) * tsPacketSize;
  if (total > static_cast<uint64_t>(capacity)) return -1;

  uint8_t* p = out;
  if (f->insertTables) {
    writePat(p, *desc);
    p += tsPacketSize;
    for (int i = 0; i < desc->programCount; ++i, p += tsPacketSize) writePmt(p, *desc, i);
    // PAT and PMT share one counter. This works because continuity is counted per PID and both
    // tables are sent together each time.
    desc->tableContinuity = (desc->tableContinuity + 1) & 0x0F;
  }
  uint8_t head[kPesHeaderSize + 6];
  // The PES length leaves out the first 6 bytes. A frame of 1000 bytes with a delimiter makes a
  // PES of 1025, so 1019 is stored.
  pesHeader(head, pesStreamId(stream.muxCode, f->stream, f->program), static_cast<uint32_t>(pesLength - 6), f->pts);
  if (delimiter) std::memcpy(head + kPesHeaderSize, kAccessUnitDelimiter, sizeof kAccessUnitDelimiter);
  // The result becomes the starting counter of this stream's next frame. Losing it would look like
  // packet loss to a receiver.
  stream.continuity = static_cast<int32_t>(mpegPesPackets(p, head, headLength, f->data, static_cast<uint64_t>(f->length),
                                                          static_cast<uint16_t>(esPid(f->program, f->stream)),
                                                          static_cast<uint32_t>(stream.continuity) & 0x0F, f->pts));
  return static_cast<int>(total);
}

// Writes one frame as a complete pack: pack header, system header, stream map, then as many PES
// packets as the payload limit requires. Returns the byte count, or -1 before anything is written.
// It keeps no state, so every frame carries the full set of headers.
int psMux(const MuxFrame* f, uint8_t* out, int capacity, const PsMuxDesc* desc) {
  if (!f || !out || !desc || !f->data || f->length <= 0 || capacity <= 0) return -1;
  if (desc->required != 1 || desc->streamCount < 1 || desc->streamCount > psMaxStreams) return -1;
  if (f->program != 0 || f->stream < 0 || f->stream >= desc->streamCount) return -1;
  int maxPayload = f->maxPesPayload;
  if (maxPayload < 1000) maxPayload = 1000;
  // The upper bound keeps the PES length within 16 bits: 65000 + 13 is 65013, so pesHeader never
  // falls back to the unspecified length 0 here.
  if (maxPayload > 65000) maxPayload = 65000;

  const int n = desc->streamCount;
  const int mapLength = 16 + 4 * n;
  const int64_t pesCount = (f->length + maxPayload - 1) / maxPayload;
  // With two streams and 100000 bytes at 65000 per PES: 14 + 18 + 24 + 2 * 19 + 100000 = 100094.
  const int64_t total = 14 + 18 + mapLength + pesCount * kPesHeaderSize + f->length;
  if (total > capacity) return -1;

  // Pieces are reported in output order as soon as each is complete. The pointers lead into out,
  // so they last only as long as that buffer keeps its content.
  auto piece = [&](const uint8_t* p, int size) {
    if (f->onPiece) f->onPiece(p, size, f->user);
  };
  const uint32_t rate = static_cast<uint32_t>(desc->muxRate) & 0x3FFFFF;
  uint8_t* p = out;

  // Pack header.
  writeBigEndian32(p, 0x000001BA);
  mpegScr(p + 4, f->pts);
  // The 22 rate bits are split 8, 8 and 6, and the last byte ends in two marker bits.
  p[10] = static_cast<uint8_t>(rate >> 14);
  p[11] = static_cast<uint8_t>(rate >> 6);
  p[12] = static_cast<uint8_t>(((rate & 0x3F) << 2) | 0x03);
  p[13] = 0xF8;
  piece(p, 14);
  p += 14;

  // System header with one buffer bound for all audio and one for all video.
  int audio = 0, video = 0;
  for (int i = 0; i < n; ++i) (desc->muxCodes[i] >= muxFirstAudio ? audio : video) += 1;
  writeBigEndian32(p, 0x000001BB);
  writeBigEndian16(p + 4, 12);
  // The same rate again, but split 7, 8 and 7 between marker bits, so the shifts differ from those
  // in the pack header.
  p[6] = static_cast<uint8_t>(0x80 | ((rate >> 15) & 0x7F));
  p[7] = static_cast<uint8_t>(rate >> 7);
  p[8] = static_cast<uint8_t>(((rate & 0x7F) << 1) | 1);
  p[9] = static_cast<uint8_t>(audio << 2);
  p[10] = static_cast<uint8_t>(0xE0 | (video & 0x1F));
  p[11] = 0xFF;
  p[12] = 0xB8;
  // The bound is 13 bits with a scale bit above it: audio counts in units of 128 bytes, 64 * 128 =
  // 8192, and video below in units of 1024, 512 * 1024 = 524288.
  writeBigEndian16(p + 13, 0xC000 | 64);
  p[15] = 0xB9;
  writeBigEndian16(p + 16, 0xE000 | 512);
  piece(p, 18);
  p += 18;

  // Stream map; its length does not count the CRC field, which stays zero.
  writeBigEndian32(p, 0x000001BC);
  writeBigEndian16(p + 4, static_cast<uint32_t>(6 + 4 * n));
  p[6] = 0xE0;
  p[7] = 0xFF;
  writeBigEndian16(p + 8, 0);
  writeBigEndian16(p + 10, static_cast<uint32_t>(4 * n));
  for (int i = 0; i < n; ++i) {
    uint8_t* e = p + 12 + 4 * i;
    e[0] = psStreamType(desc->muxCodes[i]);
    e[1] = pesStreamId(desc->muxCodes[i], i, 0);
    writeBigEndian16(e + 2, 0);
  }
  std::memset(p + 12 + 4 * n, 0, 4);
  piece(p, mapLength);
  p += mapLength;

  const uint8_t streamId = pesStreamId(desc->muxCodes[f->stream], f->stream, 0);
  for (int done = 0; done < f->length;) {
    const int chunk = f->length - done < maxPayload ? f->length - done : maxPayload;
    // 13 is the PES header without its first 6 bytes. Each part of a split frame repeats the same
    // time stamps.
    pesHeader(p, streamId, static_cast<uint32_t>(chunk + 13), f->pts);
    std::memcpy(p + kPesHeaderSize, f->data + done, static_cast<size_t>(chunk));
    piece(p, kPesHeaderSize + chunk);
    p += kPesHeaderSize + chunk;
    done += chunk;
  }
  return static_cast<int>(total);
}

namespace {

struct TsPayload {
  int pid;
  bool unitStart;
  int adaptationLength; // -1: none
  int start;            // payload offset, tsPacketSize when there is none
};

// Finds the PID and the payload offset from the 4-byte header and the optional adaptation field. A
// table packet from tablePacket with 166 in byte 4 gives start 171, its pointer field. A length
// that runs past the packet is treated as no payload, so start never exceeds tsPacketSize.
TsPayload splitPacket(const uint8_t* p) {
  TsPayload t;
  t.pid = ((p[1] & 0x1F) << 8) | p[2];
  t.unitStart = (p[1] & 0x40) != 0;
  const int control = (p[3] >> 4) & 3;
  t.adaptationLength = -1;
  t.start = 4;
  if (control & 2) {
    t.adaptationLength = p[4];
    t.start = 5 + p[4];
  }
  if (!(control & 1) || t.start > tsPacketSize) t.start = tsPacketSize;
  return t;
}

// The section of a table packet: offset of table_id and the end of its data before the CRC,
// both inside the packet; false when the packet starts no section.
bool sectionBounds(const uint8_t* p, const TsPayload& t, int* at, int* end) {
  if (!t.unitStart || t.start >= tsPacketSize) return false;
  // The pointer field tells how many bytes to pass over before the section begins.
  const int s = t.start + 1 + p[t.start];
  if (s + 3 > tsPacketSize) return false;
  const int sectionLength = ((p[s + 1] & 0x0F) << 8) | p[s + 2];
  // For a PAT with one program at 172 and a section length of 13, the end is 172 + 3 + 13 - 4 =
  // 184, just before the CRC. A section that continues in further packets is read only as far as
  // this one goes.
  int e = s + 3 + sectionLength - 4;
  if (e > tsPacketSize) e = tsPacketSize;
  *at = s;
  *end = e;
  return true;
}

void readPat(TsDemuxState* st, const uint8_t* p, const TsPayload& t) {
  int s, end;
  if (!sectionBounds(p, t, &s, &end) || p[s] != 0x00) return;
  for (int i = s + 8; i + 4 <= end; i += 4) {
    const int number = (p[i] << 8) | p[i + 1];
    if (number == 0) continue; // the network PID, not a program
    const int pid = ((p[i + 2] & 0x1F) << 8) | p[i + 3];
    TsDemuxProgram& prog = st->programs[0];
    // A new PMT PID makes the known streams obsolete; their packets are unknown until the new PMT
    // has been read. A repeated PAT with the same PID leaves the list alone. Only the first real
    // program is followed.
    if (prog.pmtPid != pid) {
      prog.pmtPid = pid;
      prog.streamCount = 0;
    }
    return;
  }
}

int demuxType(int streamType) {
  switch (streamType) {
  case 0x10: return demuxMpeg4;
  case 0x1B: return demuxH264;
  case 0x02: return demuxMpeg2Video;
  case 0x03: return demuxMpegAudio;
  default: return demuxOther;
  }
}

void readPmt(TsDemuxState* st, const uint8_t* p, const TsPayload& t) {
  int s, end;
  if (!sectionBounds(p, t, &s, &end) || p[s] != 0x02 || s + 12 > end) return;
  // Program descriptors come before the stream loop.
  const int programInfo = ((p[s + 10] & 0x0F) << 8) | p[s + 11];
  TsDemuxProgram& prog = st->programs[0];
  int count = 0;
  for (int i = s + 12 + programInfo; i + 5 <= end && count < tsMaxStreams;) {
    prog.streams[count].type = demuxType(p[i]);
    prog.streams[count].pid = ((p[i + 1] & 0x1F) << 8) | p[i + 2];
    ++count;
    // The step includes the stream's descriptors, whose 12-bit length follows the PID. Streams
    // beyond tsMaxStreams are not recorded.
    i += 5 + (((p[i + 3] & 0x0F) << 8) | p[i + 4]);
  }
  prog.streamCount = count;
}

bool startCodeAt(const uint8_t* d, int n, int at) { return at + 3 <= n && d[at] == 0 && d[at + 1] == 0 && d[at + 2] == 1; }

} // namespace

// Sorts one packet by PID. Returns 0 when it was used, -1 when it is malformed and -2 when its PID
// is not known yet or not wanted. After 0, payload tells stream data (1) from tables (0); on an
// error it may still hold an earlier value.
int tsDemux(TsDemuxState* st, const uint8_t* p) {
  if (!st || !p || p[0] != 0x47) return -1;
  const TsPayload t = splitPacket(p);
  TsDemuxProgram& prog = st->programs[0];
  if (t.pid == 0) {
    st->payload = 0;
    readPat(st, p, t);
    return 0;
  }
  if (prog.pmtPid != 0 && t.pid == prog.pmtPid) {
    st->payload = 0;
    readPmt(st, p, t);
    return 0;
  }
  for (int i = 0; i < prog.streamCount && i < tsMaxStreams; ++i) {
    if (prog.streams[i].pid != t.pid) continue;
    st->currentProgram = 0;
    st->currentStream = i;
    st->frameComplete = 0;
    // Seven bytes are the flags byte plus six of PCR. The base has 33 bits at 90 kHz, so dividing
    // by 90 gives milliseconds: 900000 becomes 10000. The extension below it is ignored.
    if (t.adaptationLength >= 7 && (p[5] & 0x10)) {
      const uint64_t base = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) |
                            (uint64_t(p[9]) << 1) | (p[10] >> 7);
      st->lastPcrMs = static_cast<int64_t>(base / 90);
    }
    if (t.unitStart && !startCodeAt(p, tsPacketSize, t.start)) {
      std::printf("%s:%d, invalid pes header.\n", __FILE__, __LINE__);
      return -1;
    }
    if (prog.streams[i].type == demuxH264) {
      // A PES that starts while the frame being collected holds a slice begins the next access
      // unit, unless its first slice continues a picture (first_mb_in_slice above 0). Slices
      // are looked for in every packet, so long headers in front of a slice do not hide it.
      int from = t.start;
      // Jumps over the PES header, whose own start code and time stamps are not video data.
      if (t.unitStart) from = t.start + 9 < tsPacketSize ? t.start + 9 + p[t.start + 8] : tsPacketSize;
      int firstMbZero = -1;
      for (int at = from; (at = findStartCode3(p, tsPacketSize, at)) >= 0; ++at) {
        const int type = at + 3 < tsPacketSize ? (p[at + 3] & 0x1F) : 0;
        if (type >= 1 && type <= 5) {
          // first_mb_in_slice is an Exp-Golomb number, in which a leading 1 bit means zero. The
          // result is 1 for a slice at the top of a picture, 0 for a later slice and -1 when no
          // slice was found in this packet.
          firstMbZero = at + 4 < tsPacketSize ? (p[at + 4] >> 7) : -1;
          break;
        }
      }
      // The completed frame ends before this packet, so the caller has to take it out before
      // collecting this one. A PES start without a visible slice also ends the frame. The flag is
      // cleared first and then set again below if this packet already brings a slice of the new
      // frame.
      if (t.unitStart && st->firstSliceSeen && firstMbZero != 0) {
        st->frameComplete = 1;
        st->firstSliceSeen = 0;
      }
      if (firstMbZero >= 0) st->firstSliceSeen = 1;
    }
    st->payload = 1;
    return 0;
  }
  return -2;
}

// Appends the payload of one packet to the caller's buffer without its PES header. It does not
// look for frame ends; the caller resets size when tsDemux reports one. Returns -2 when the
// payload does not fit, with buffer and size unchanged.
int pesCollect(PesCollector* c, const uint8_t* p, int length) {
  if (!c || !p || length != tsPacketSize || !c->buffer || c->capacity < 0 || c->size < 0 || c->size > c->capacity)
    return -1;
  const TsPayload t = splitPacket(p);
  if (t.pid == 0x0011) return 0;
  const uint8_t* d = p + t.start;
  int n = tsPacketSize - t.start;
  if (t.unitStart && startCodeAt(d, n, 0)) {
    const int header = n >= 9 ? 9 + d[8] : 9;
    // The header may fill the rest of the packet and run into the next. With 20 bytes here and a
    // header of 29, skip becomes 9, and the following packet loses its first 9 bytes below.
    if (header >= n) {
      c->skip = header - n;
      n = 0;
    } else {
      c->skip = 0;
      d += header;
      n -= header;
      // An H.264 access unit delimiter opening the PES is dropped; the start code that follows
      // keeps its leading zero.
      const int code = startCodeAt(d, n, 0) ? 0 : (n >= 4 && d[0] == 0 && startCodeAt(d, n, 1) ? 1 : -1);
      if (code >= 0 && code + 3 < n && (d[code + 3] & 0x1F) == 9) {
        // Takes out the delimiter that tsMux puts in: for 00 00 00 01 09 F0 00 00 00 01 the next
        // 3-byte code is at 7, one step back for its leading zero gives 6, and 6 bytes go. If no
        // further start code lies in this packet, the delimiter stays.
        int next = findStartCode3(d, n, code + 4);
        if (next > 0) {
          if (d[next - 1] == 0 && next - 1 > code + 3) --next;
          d += next;
          n -= next;
        }
      }
    }
  } else if (c->skip > 0) {
    const int s = c->skip < n ? c->skip : n;
    c->skip -= s;
    d += s;
    n -= s;
  }
  if (n > c->capacity - c->size) return -2;
  if (n > 0) std::memcpy(c->buffer + c->size, d, static_cast<size_t>(n));
  c->size += n;
  c->packets += 1;
  return 0;
}

namespace {

// The NAL unit at a start code: from its header byte to the next start code.
bool nalAt(const uint8_t* d, int n, int code, const uint8_t** nal, int* length) {
  const int begin = code + 3;
  if (begin >= n) return false;
  int next = findStartCode3(d, n, begin);
  int end = next < 0 ? n : next;
  while (next >= 0 && end > begin && d[end - 1] == 0) --end;
  *nal = d + begin;
  *length = end - begin;
  return true;
}

void skipScalingList(BitReader& b, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && !b.Exhausted(); ++j) {
    // Only the bit position matters here, but the values must still be followed, because a next of
    // 0 ends the coded deltas: from 8, a delta of -8 gives 256 % 256 = 0, and the remaining
    // entries take no bits.
    if (next != 0) next = static_cast<int>((last + int64_t(b.ReadSE()) % 256 + 256) % 256);
    last = next == 0 ? last : next;
  }
}

// Profiles that carry chroma format and scaling lists in the SPS. In effect these are 44, 83, 86
// and everything from 100 up; a wrong answer would shift every field read afterwards.
bool isHighProfile(int profile) {
  switch (profile) {
  case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139: case 134:
  case 135:
    return true;
  default:
    return profile >= 100;
  }
}

} // namespace

// Reads an SPS from its NAL header byte on, without a start code. Fields are variable in length,
// so even unused ones have to be read in order. Info is filled only on success.
int readH264Sps(const uint8_t* nal, int length, H264SpsInfo* info) {
  if (!nal || length < 2 || !info) return -1;
  uint8_t rbsp[1024];
  const int n = unescapeNal(nal + 1, length - 1, rbsp, sizeof rbsp);
  BitReader b(rbsp, static_cast<uint32_t>(n));
  const int profile = static_cast<int>(b.Read(8));
  b.Skip(16);
  if (b.ReadUE() > 31) return -1;
  // Profiles without the field use 4:2:0, which is chroma format 1.
  int chroma = 1, separate = 0;
  if (isHighProfile(profile)) {
    chroma = static_cast<int>(b.ReadUE());
    if (chroma > 3) return -1;
    if (chroma == 3) separate = static_cast<int>(b.Read(1));
    b.ReadUE();
    b.ReadUE();
    b.Read(1);
    if (b.Read(1)) {
      for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i)
        if (b.Read(1)) skipScalingList(b, i < 6 ? 16 : 64);
    }
  }
  const uint32_t log2Minus4 = b.ReadUE();
  if (log2Minus4 > 12) return -1;
  const uint32_t pocType = b.ReadUE();
  if (pocType == 0) {
    b.ReadUE();
  } else if (pocType == 1) {
    b.Read(1);
    b.ReadSE();
    b.ReadSE();
    const uint32_t cycle = b.ReadUE();
    if (cycle > 255) return -1;
    for (uint32_t i = 0; i < cycle; ++i) b.ReadSE();
  } else if (pocType > 2) {
    return -1;
  }
  b.ReadUE();
  b.Read(1);
  const uint32_t widthMbs = b.ReadUE() + 1, heightMaps = b.ReadUE() + 1;
  // Keeps pictures within 16384 pixels a side, so the size arithmetic below stays far from
  // overflow.
  if (widthMbs > 1024 || heightMaps > 1024) return -1;
  const int frameMbsOnly = static_cast<int>(b.Read(1));
  if (!frameMbsOnly) b.Read(1);
  b.Read(1);
  uint32_t left = 0, right = 0, top = 0, bottom = 0;
  if (b.Read(1)) {
    left = b.ReadUE();
    right = b.ReadUE();
    top = b.ReadUE();
    bottom = b.ReadUE();
  }
  // Running past the end is caught once here instead of after every read; values from a truncated
  // SPS are discarded.
  if (b.Position() > uint64_t(n) * 8) return -1;
  // Crop units by chroma format; 4:2:0 gives 2 x 2 (x 2 again in height for field coding).
  const int arrayType = separate ? 0 : chroma;
  const int64_t unitX = arrayType == 1 || arrayType == 2 ? 2 : 1;
  const int64_t unitY = (arrayType == 1 ? 2 : 1) * (2 - frameMbsOnly);
  const int64_t width = int64_t(widthMbs) * 16 - unitX * (int64_t(left) + right);
  // 68 rows of macroblocks with a bottom crop of 4 give 1088 - 2 * 4 = 1080. With field coding, 34
  // map units count double and the crop unit is 4, so a crop of 2 also gives 1080.
  const int64_t height = int64_t(heightMaps) * 16 * (2 - frameMbsOnly) - unitY * (int64_t(top) + bottom);
  if (width <= 0 || height <= 0) return -1;
  info->width = static_cast<int32_t>(width);
  info->height = static_cast<int32_t>(height);
  info->frameMbsOnly = frameMbsOnly;
  info->log2MaxFrameNum = static_cast<int32_t>(log2Minus4 + 4);
  info->separateColourPlane = separate;
  return 0;
}

char h264FrameType(const uint8_t* d, int n) {
  for (int at = 0; (at = findStartCode3(d, n, at)) >= 0; at += 3) {
    if (at + 3 >= n) break;
    const int type = d[at + 3] & 0x1F;
    if (type == 5) return 'I';
    if (type == 1) return 'P';
  }
  return 'P';
}

int h264PictureSize(const uint8_t* d, int n, int* width, int* height, int* progressive) {
  for (int at = 0; (at = findStartCode3(d, n, at)) >= 0; at += 3) {
    const uint8_t* nal;
    int length;
    if (!nalAt(d, n, at, &nal, &length) || (nal[0] & 0x1F) != 7) continue;
    H264SpsInfo info;
    if (readH264Sps(nal, length, &info) != 0) return -1;
    if (width) *width = info.width;
    if (height) *height = info.height;
    if (progressive) *progressive = info.frameMbsOnly;
    // Success returns the bit length of frame_num, 4 to 16, not 0, so callers must test for a
    // negative result. Only the first SPS counts; if it cannot be read, the search ends.
    return info.log2MaxFrameNum;
  }
  return -1;
}

char mpeg4FrameType(const uint8_t* d, int n) {
  for (int at = 0; (at = findStartCode3(d, n, at)) >= 0; at += 3) {
    // The top two bits after the VOP start code hold the coding type, 0 for intra. B and sprite
    // pictures are reported as 'P' too.
    if (at + 4 < n && d[at + 3] == 0xB6) return (d[at + 4] >> 6) == 0 ? 'I' : 'P';
  }
  return 'P';
}

namespace {

bool readVideoObjectLayer(const uint8_t* d, int n, int* width, int* height) {
  BitReader b(d, static_cast<uint32_t>(n));
  b.Read(1);
  b.Read(8);
  uint32_t verid = 1;
  if (b.Read(1)) {
    verid = b.Read(4);
    b.Read(3);
  }
  if (b.Read(4) == 15) b.Skip(16);
  if (b.Read(1)) {
    b.Skip(3);
    // 79 bits is the full size of the optional buffer parameters, marker bits included.
    if (b.Read(1)) b.Skip(79);
  }
  const uint32_t shape = b.Read(2);
  if (shape == 3 && verid != 1) b.Skip(4);
  b.Read(1);
  const uint32_t resolution = b.Read(16);
  b.Read(1);
  if (b.Read(1)) {
    int bits = 1;
    while (bits < 16 && (1u << bits) < resolution) ++bits;
    b.Skip(bits);
  }
  // Only rectangular layers carry width and height at this point.
  if (shape != 0) return false;
  b.Read(1);
  const int w = static_cast<int>(b.Read(13));
  b.Read(1);
  const int h = static_cast<int>(b.Read(13));
  if (b.Position() > uint64_t(n) * 8 || w == 0 || h == 0) return false;
  *width = w;
  *height = h;
  return true;
}

} // namespace

int mpeg4PictureSize(const uint8_t* d, int n, int* width, int* height) {
  int at = -1;
  for (int i = 0; (i = findStartCode3(d, n, i)) >= 0; i += 3) {
    if (i + 3 < n && d[i + 3] == 0xB0) {
      at = i;
      break;
    }
  }
  // Without a visual object sequence start (0xB0) no size is looked for, so frames that carry only
  // picture data return -1 at once.
  if (at < 0) return -1;
  for (; (at = findStartCode3(d, n, at)) >= 0; at += 3) {
    if (at + 3 >= n || d[at + 3] < 0x20 || d[at + 3] > 0x2F) continue;
    const int body = at + 4;
    const int next = findStartCode3(d, n, body);
    int w = 0, h = 0;
    // The layer ends at the next start code, which bounds the bit reader. A layer without a usable
    // size is passed over and the next one tried.
    if (readVideoObjectLayer(d + body, (next < 0 ? n : next) - body, &w, &h)) {
      if (width) *width = w;
      if (height) *height = h;
      return 0;
    }
  }
  return -1;
}

char mpeg2Probe(const uint8_t* d, int n, int* width, int* height) {
  char type = 0;
  bool sized = false;
  // Stops once both the size and the picture type are known, so the slices after the first picture
  // header are normally not searched.
  for (int at = 0; (at = findStartCode3(d, n, at)) >= 0 && (!type || !sized); at += 3) {
    if (at + 3 >= n) break;
    const uint8_t* s = d + at + 4;
    const int left = n - (at + 4);
    if (d[at + 3] == 0xB3 && !sized && left >= 3) {
      // Width and height are 12 bits each in three bytes: 2D 02 40 gives 0x2D0 = 720 and 0x240 =
      // 576.
      if (width) *width = (s[0] << 4) | (s[1] >> 4);
      if (height) *height = ((s[1] & 0x0F) << 8) | s[2];
      sized = true;
    } else if (d[at + 3] == 0x00 && !type && left >= 2) {
      // The coding type follows the 10-bit temporal reference, so it sits in bits 5 to 3 of the
      // second byte.
      const int coding = (s[1] >> 3) & 7;
      type = coding == 1 ? 'I' : (coding == 3 ? 'B' : 'P');
    }
  }
  // Unlike the other size readers, this one sets the outputs to 0 when no sequence header was
  // found, so a caller cannot keep an earlier size by accident.
  if (!sized) {
    if (width) *width = 0;
    if (height) *height = 0;
  }
  return type ? type : 'P';
}

} // namespace StreamSvr
} // namespace Orvex
