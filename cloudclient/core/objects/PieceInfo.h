#ifndef ORVEX_KELM_PIECEINFO_H
#define ORVEX_KELM_PIECEINFO_H

#include <cstdint>
#include <vector>

namespace Orvex {
namespace Kelm {

// One piece of a strip, passed between buffers, objects and blocks.
struct PieceInfo {
  char* buf = nullptr;
  uint32_t len = 0;
  uint64_t fileOffset = 0;
  uint8_t confirmed = 0;
  uint64_t fileId = 0;
  uint16_t objId = 0;
  uint32_t stripSeq = 0;
  uint32_t objOffset = 0;
  uint64_t buffeFree = 0; // ms
  uint64_t dnSend = 0;    // us
  uint64_t dnReceive = 0; // us
  uint64_t total = 0;     // ms
  uint8_t parityFilled = 0;
};

typedef std::vector<PieceInfo*> StripPieces;

// One strip in flight (at most 128 pieces).
struct StripInfoNode {
  uint8_t mask[128] = {};
  uint16_t dataPieceCount = 0;
  uint16_t objectId = 0;
  uint32_t offset = 0;
  uint32_t pieceLen = 0;
  uint8_t eof[128] = {};
  int32_t result[128] = {};
  uint64_t beginTime = 0;
  uint64_t fileId = 0;
  uint32_t stripSeq = 0;
  StripPieces strip;             // data pieces, owned by the caller's buffer
  std::vector<PieceInfo> ecInfo; // parity piece records owned by the node
  uint8_t dataChecked = 0;
  uint8_t ecReadStarted = 0;
};

} // namespace Kelm
} // namespace Orvex

#endif
