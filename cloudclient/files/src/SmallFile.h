#ifndef ORVEX_KELM_SMALL_FILE_H
#define ORVEX_KELM_SMALL_FILE_H

#include "FileInternal.h"
#include "StateRouter.h"
#include "collection/ObjectSystem.h"

#include "Infra/Mutex.h"

#include <cstdint>
#include <string>

namespace Orvex {
namespace Kelm {

class CCatalogClient;
class CSmallFileContainerMgr;
struct CSmallFileContainer;

// A file of at most 100 MiB that lives at its own offset inside a container collection shared
// with other small files. It holds the container from its making until close, which hands the
// container back to the manager.
class CSmallFile : public CFileInternal, public IObjectCollectionListener, public IStateSink {
public:
  static const uint64_t maxLength = 104857600;

  // Made by the container; the core fills the rest with setup().
  CSmallFile(CSmallFileContainer* container, FileMode mode, uint64_t offset, uint64_t length);
  ~CSmallFile() override;

  void setup(CCatalogClient* catalog, const FileInfo& info, uint8_t dataNum, uint8_t parityNum,
             CSmallFileContainerMgr* manager, uint32_t syncFlag, bool timeCost);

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
  // Records a state the container's collection reported; true when it changed, with the
  // listener to tell (outside every lock).
  bool noteState(int state, IFileListener*& listener, CFile*& owner) override;

  // The form used in log lines.
  std::string text() const;

  int32_t mode() const { return m_mode; }
  uint64_t length() const { return m_length; }
  uint64_t offset() const { return m_offset; }
  uint64_t position() const { return m_position; }
  uint32_t syncFlag() const { return m_syncFlag; }

private:
  bool invalid(const char* fn, int line, bool logIt);

  int32_t m_mode;
  uint8_t m_dataNum;
  uint8_t m_parityNum;
  CCatalogClient* m_catalog;
  uint32_t m_syncFlag;
  bool m_timeCost;
  uint64_t m_length;
  uint64_t m_position;
  uint64_t m_offset;
  CSmallFileContainer* m_container;
  CSmallFileContainerMgr* m_manager;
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
