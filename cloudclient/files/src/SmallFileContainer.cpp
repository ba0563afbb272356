/*
 * Hands out the places of small files within one collection and keeps the write offset between
 * them. A writer starts at m_current_offset, and closeFile moves that past the file's bytes and on
 * to the next strip boundary, flushing as it goes. A reader needs just a positioned collection,
 * and closing it changes nothing.
 */
#include "SmallFileContainer.h"

#include "SmallFile.h"

#include "common/Log.h"

#include <cinttypes>
#include <vector>

namespace Orvex {
namespace Kelm {

#define SC_LOG(printer, code, text, ...)                                                                   \
  printer("#%d,CSmallFileContainer::%s%s %d, " text, int(code), "Orvex::Kelm::CSmallFileContainer::",      \
          __func__, __LINE__, ##__VA_ARGS__)

CSmallFile* CSmallFileContainer::createFile() {
  KELM_ASSERT(mode == modeWrite);
  const uint64_t len = 0;
  // A collection that reports more bytes than its object holds has no room for a file; the
  // container goes back and the manager drops it as full.
  if (!(m_current_offset + len <= m_limit_length)) {
    SC_LOG(logError, 0, "m_current_offset + len <= m_limit_length: %" PRIu64 " > %" PRIu64 "\n", m_current_offset,
           m_limit_length);
    return nullptr;
  }
  return new CSmallFile(this, FileModeWrite, m_current_offset, 0);
}

CSmallFile* CSmallFileContainer::openFile(uint64_t offset, uint64_t length) {
  KELM_ASSERT(mode == modeRead);
  // The seek is skipped when the collection already stands at the file's first byte.
  if (collection.tell() != int64_t(offset) && !collection.seek(int64_t(offset), 0)) {
    SC_LOG(logError, 0, "open seek error\n");
    return nullptr;
  }
  m_current_offset = offset;
  return new CSmallFile(this, FileModeRead, offset, length);
}

int CSmallFileContainer::closeFile(CSmallFile* file) {
  if (file->mode() == FileModeRead) {
    SC_LOG(logDebug, 0, "close small file ok %s\n", file->text().c_str());
    return 0;
  }
  m_current_offset += file->length();
  if (!collection.flush()) {
    SC_LOG(logError, 0, "write add_len sync error %s\n", file->text().c_str());
    collection.close();
    return -1;
  }
  ObjectCollectionLayout layout;
  // A strip is the data pieces of one row, without parity. A refused getInfo gives 0 as well, and
  // stopping on 0 keeps the remainder below from dividing by zero.
  const uint64_t strip = collection.getInfo(layout) ? uint64_t(layout.dataNum) * layout.pieceSize : 0;
  if (strip == 0) {
    SC_LOG(logError, 0, "getAttribute error %s\n", file->text().c_str());
    collection.close();
    return -1;
  }
  // The next file starts on a strip boundary; the bytes up to it are zeros.
  if (m_current_offset % strip != 0) {
    // With 4 data pieces of 65536 bytes a strip is 262144. An offset of 300000 lies 37856 into the
    // second strip, so 224288 zeros follow and the next file starts at 524288.
    const uint64_t addLen = strip - m_current_offset % strip;
    const std::vector<char> zeros(addLen, 0);
    uint64_t done = 0;
    // One write may take fewer bytes than offered, so the loop continues from what is done; a
    // result of 0 or less ends it.
    while (done < addLen) {
      const int32_t r = collection.write(zeros.data() + done, uint32_t(addLen - done));
      if (r <= 0) {
        break;
      }
      done += uint64_t(r);
    }
    if (done < addLen) {
      collection.close();
      SC_LOG(logError, 0, "write add_len error %s\n", file->text().c_str());
      return -1;
    }
    if (!collection.flush()) {
      collection.close();
      SC_LOG(logError, 0, "sync error %s\n", file->text().c_str());
      return -1;
    }
    // Moved only after the zeros are written and flushed, so the next file never starts beyond
    // padding that failed.
    m_current_offset += addLen;
  }
  SC_LOG(logDebug, 0, "close small file ok %s\n", file->text().c_str());
  return 0;
}

bool CSmallFileContainer::getLayout(uint16_t& dataNum, uint16_t& parityNum, uint32_t& pieceSize) {
  ObjectCollectionLayout layout;
  // On failure the three outputs keep the values the caller gave them.
  if (!collection.getInfo(layout)) {
    return false;
  }
  dataNum = layout.dataNum;
  parityNum = layout.parityNum;
  pieceSize = layout.pieceSize;
  return true;
}

} // namespace Kelm
} // namespace Orvex
