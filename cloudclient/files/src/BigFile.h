#ifndef ORVEX_KELM_BIG_FILE_H
#define ORVEX_KELM_BIG_FILE_H

#include "FileInternal.h"
#include "StateRouter.h"
#include "collection/ObjectSystem.h"

#include "Infra/Mutex.h"

#include <cstdint>

namespace Orvex {
namespace Kelm {

class CCatalogClient;

// A file whose bytes fill one object collection of its own; on close the collection is closed
// first, then the catalog entry with the file's final length.
class CBigFile : public CFileInternal, public IObjectCollectionListener, public IStateSink {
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

  void onObjcStateChanged(void* handle, int state) override;
  bool noteState(int state, IFileListener*& listener, CFile*& owner) override;

  int64_t putLength() const { return m_putLength; }
  uint32_t syncFlag() const { return m_syncFlag; }

private:
  int32_t m_mode;
  uint8_t m_dataNum;
  uint8_t m_parityNum;
  CCatalogClient* m_catalog;
  uint32_t m_syncFlag;
  bool m_timeCost;
  CObjectCollection m_collection;
  int64_t m_putLength;
  CFile* m_owner;
  IFileListener* m_listener;
  int m_collectionState;
  Infra::CMutex m_lock;
  // The collection this file registered with, kept so that the registration can be withdrawn.
  CObjColBase* m_registered;
};

} // namespace Kelm
} // namespace Orvex

#endif
