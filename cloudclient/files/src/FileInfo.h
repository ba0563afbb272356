#ifndef ORVEX_KELM_FILE_INFO_H
#define ORVEX_KELM_FILE_INFO_H

#include <cstdint>
#include <string>

namespace Orvex {
namespace Kelm {

// The catalog's description of one file.
struct FileInfo {
  std::string bucketName;
  std::string dirName; // only from directory listings
  std::string fileName; // inside the bucket, without the bucket's name
  uint64_t bucketId = 0;
  uint64_t fileId = 0; // the file's own collection (big) or its container's (small)
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t createTime = 0;
  uint32_t modifyTime = 0;
  uint8_t bigFile = 0;
  uint8_t closedState = 0;
};

} // namespace Kelm
} // namespace Orvex

#endif
