#ifndef ORVEX_KELM_KELM_RECORDS_H
#define ORVEX_KELM_KELM_RECORDS_H

#include <cstdint>

namespace Orvex {
namespace Kelm {

// Statistics of the store as the metadata server reports them.
struct SystemInfo {
  uint32_t totalNodes;
  uint32_t totalClients;
  uint32_t curWriteFiles;
  uint64_t totalFiles;
  uint64_t totalSpace;
  uint64_t spaceLeft;
  char mdsUuid[32]; // not terminated when the text fills all 32 characters
  uint64_t reservedCapacity;
};

// What CFile::stat reports of one file.
struct FileStat {
  uint8_t mode;
  uint8_t unclosed;
  uint8_t dataNum;
  uint8_t parityNum;
  uint32_t createTime;
  uint32_t modifyTime;
  uint32_t reserved;
  uint64_t length;
  // Set by the file layer to kelmQuickStatusName to have a reading collection answer the unclosed
  // flag and the length from what it knows instead of asking the metadata server.
  char requestText[64];
};

const char* const kelmQuickStatusName = "only_get_close_status_and_fileLength";

// Copies a metadata-server uuid into SystemInfo::mdsUuid: at most 32 characters, the rest zero.
void copyMdsUuid(SystemInfo& info, const char* text, uint64_t length);

} // namespace Kelm
} // namespace Orvex

#endif
