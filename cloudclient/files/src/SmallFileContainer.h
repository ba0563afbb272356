#ifndef ORVEX_KELM_SMALL_FILE_CONTAINER_H
#define ORVEX_KELM_SMALL_FILE_CONTAINER_H

#include "collection/ObjectSystem.h"

#include <cstdint>

namespace Orvex {
namespace Kelm {

class CCatalogClient;
class CSmallFile;

// A shared collection that small files are written into one after another (write container), or
// that small files of one collection are read from (read container). Used by one small file at a
// time; between files it is idle in the container manager. The manager makes it zero-filled with
// an empty handle and the file-system core fills the fields.
struct CSmallFileContainer {
  enum { modeRead = 1, modeWrite = 2 };

  CSmallFileContainer() {}
  CSmallFileContainer(const CSmallFileContainer&) = delete;
  CSmallFileContainer& operator=(const CSmallFileContainer&) = delete;

  uint64_t id = 0;               // the collection's id: fileId of every small file in it
  uint64_t m_current_offset = 0; // write: where the next file starts; read: offset of the file opened last
  uint64_t m_limit_length = 0;   // write: the collection's object size; read: 0
  int32_t mode = 0;              // 2 write, 1 read
  CCatalogClient* catalog = nullptr;
  CObjectCollection collection; // holds one reference

  // Write containers: a new small file starting at m_current_offset.
  CSmallFile* createFile();
  // Read containers: positions the collection at offset; null when the seek fails.
  CSmallFile* openFile(uint64_t offset, uint64_t length);
  // 0, or -1 when the container's collection failed (it is closed then: the container is dead).
  int closeFile(CSmallFile* file);
  // The collection's erasure-code layout; false when the collection refuses.
  bool getLayout(uint16_t& dataNum, uint16_t& parityNum, uint32_t& pieceSize);
};

} // namespace Kelm
} // namespace Orvex

#endif
