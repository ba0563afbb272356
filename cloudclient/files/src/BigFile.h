#ifndef ORVEX_KELM_BIG_FILE_H
#define ORVEX_KELM_BIG_FILE_H

#include "RoutedFile.h"
#include "collection/ObjectSystem.h"

#include <cstdint>

namespace Orvex {
namespace Kelm {

class CCatalogClient;

// A file whose bytes fill one object collection of its own; on close the collection is closed
// first, then the catalog entry with the file's final length.
class CBigFile : public CRoutedFile {
public:
  CBigFile(const FileInfo& info, FileMode mode, uint8_t dataNum, uint8_t parityNum, CCatalogClient* catalog,
           uint32_t syncFlag, const CObjectCollection& collection, bool timeCost = false);
  ~CBigFile() override;

  bool isValid() override;
  bool setListener(IFileListener* listener, CFile* owner) override;
  bool setOption(KelmOption id, const void* value, unsigned size) override;
  bool getOption(KelmOption id, void* value, unsigned size) override;
  int write(const char* buffer, unsigned length) override;
  int read(char* buffer, unsigned length) override;
  bool seek(long long offset, FileLocation whence) override;
  long long tell() override;
  bool close() override;
  bool stat(FileStat& status) override;
  bool sync() override;

  // The bytes the collection took from the writers (kept from the close on).
  int64_t putLength();
  uint32_t syncFlag() const { return m_syncFlag; }

private:
  int32_t m_mode;
  uint8_t m_dataNum;
  uint8_t m_parityNum;
  CCatalogClient* m_catalog;
  uint32_t m_syncFlag;
  bool m_timeCost;
  CObjectCollection m_collection;
  int64_t m_closedPutLength = 0;
};

} // namespace Kelm
} // namespace Orvex

#endif
