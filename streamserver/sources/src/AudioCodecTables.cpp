/*
 * Holds the lookups that lead from a configured audio codec name to an encode type, and from there
 * with a sample rate to an RTP payload type and encoding name. "G.711A", for example, gives type
 * 14, which at 8000 gives payload type 8 and "PCMA". It also builds the AAC configuration text and
 * the default KTRB encryption settings.
 */
#include "StreamApp/AudioCodecTables.h"

#include <cstdio>
#include <cstring>

namespace Orvex {
namespace StreamApp {

namespace {

struct AudioPayloadRow {
  int encodeType;
  int rate;
  int payloadType;
  const char* name;
};

// Order matters: the first row of an encode type is the fallback for rates that have no row.
const AudioPayloadRow kAudioPayloads[] = {
    {7, 8000, 8, "PCMA"},          {8, 8000, 18, "G729"},        {9, 8000, 5, "DVI4"},
    {9, 16000, 6, "DVI4"},         {10, 8000, 0, "PCMU"},        {11, 8000, 2, "G721"},
    {12, 8000, 0, "PCM8_VWIS"},    {13, 8000, 5, "MS_ADPCM"},    {14, 8000, 8, "PCMA"},
    {15, 8000, 97, "AMR-NB"},      {16, 8000, 97, "L16"},        {25, 8000, 97, "G723.1"},
    {26, 8000, 97, "MPEG4-GENERIC"}, {27, 8000, 97, "G726-40"},  {28, 8000, 97, "G726-32"},
    {29, 8000, 97, "G726-24"},     {30, 8000, 97, "G726-16"},    {31, 16000, 14, "MPA"},
    {34, 16000, 97, "G7221"},
};

struct AudioNameRow {
  const char* name;
  int encodeType;
};

// Names are compared exactly, case and dots included: "G711" is type 7 but "G.711" is type 10.
const AudioNameRow kAudioNames[] = {
    {"G711", 7},         {"G729", 8},      {"G.729", 8},    {"ADPCM", 9},      {"G.711", 10},
    {"G.711U", 10},      {"G.711Mu", 10},  {"PCMU", 10},    {"G721", 11},      {"PCM8_VWIS", 12},
    {"MS_ADPCM", 13},    {"G.711A", 14},   {"PCMA", 14},    {"PCM16", 16},     {"PCM", 16},
    {"G723.1", 25},      {"AAC", 26},      {"G.726-40", 27}, {"G.726-32", 28}, {"G.726-24", 29},
    {"G.726", 30},       {"G.726-16", 30}, {"MPEG2-Layer2", 31}, {"MP2L2", 31}, {"G.722.1", 34},
    {"G722.1", 34},
};

int aacRateIndex(int rate) {
  switch (rate) {
  case 48000: return 3;
  case 44100: return 4;
  case 32000: return 5;
  case 22050: return 7;
  case 16000: return 8;
  case 11025: return 10;
  default: return 11; // 8000 and every rate the table lacks
  }
}

} // namespace

// Type 9 at 11025 has no row of its own and gets payload type 5 from the 8000 row. An unknown type
// returns null and leaves payloadType untouched.
const char* getAudioPayloadInfo(int encodeType, const int& rate, int& payloadType) {
  const AudioPayloadRow* first = nullptr;
  for (const AudioPayloadRow& row : kAudioPayloads) {
    if (row.encodeType != encodeType) continue;
    if (row.rate == rate) {
      payloadType = row.payloadType;
      return row.name;
    }
    if (!first) first = &row;
  }
  if (!first) return nullptr;
  payloadType = first->payloadType;
  return first->name;
}

// On failure encodeType is not left as it was: it is 7 for a null or unknown name.
int audioEncodeTypeFromName(int& encodeType, const char* name) {
  encodeType = 7;
  if (!name) return -1;
  for (const AudioNameRow& row : kAudioNames) {
    if (std::strcmp(row.name, name) == 0) {
      encodeType = row.encodeType;
      return 0;
    }
  }
  return -1;
}

// Packs object type 2 (5 bits), the rate index (4 bits) and the channel count (4 bits). For 8000
// and one channel the index is 11, so the bytes are 0x10 + 5 and 0x80 + 8, written as "1588".
int makeAacConfigHex(int sampleRate, char out[16], int channels) {
  const int index = aacRateIndex(sampleRate);
  const unsigned b0 = (0x10u + (static_cast<unsigned>(index) >> 1)) & 0xFFu;
  const unsigned b1 = (((static_cast<unsigned>(index) & 1u) << 7) + (static_cast<unsigned>(channels) << 3)) & 0xFFu;
  std::snprintf(out, 16, "%02X%02X", b0, b1);
  return 0;
}

void initKtrbEncryptConfig(RtspSvrConfigKTRBEncrypt& config) {
  config.Level = 3;
  config.Alg = 3;
  config.keyType = 3;
  std::memset(config.psk, 0, sizeof config.psk);
  config.psklen = 0;
  config.dataUnvarnished = 0;
}

} // namespace StreamApp
} // namespace Orvex
