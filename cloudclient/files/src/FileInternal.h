#ifndef ORVEX_KELM_FILE_INTERNAL_H
#define ORVEX_KELM_FILE_INTERNAL_H

#include "FileInfo.h"
#include "Kelm/Kelm.h"
#include "Kelm/KelmError.h"

#include "Infra/Error.h"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace Orvex {
namespace Kelm {

// The object behind CFile: a big file (its own collection) or a small file (inside a container).
class CFileInternal {
public:
  CFileInternal() : refCount(1) {}
  virtual ~CFileInternal() {}
  CFileInternal(const CFileInternal&) = delete;
  CFileInternal& operator=(const CFileInternal&) = delete;

  std::atomic<int32_t> refCount; // changed only by the handles
  FileInfo m_info;

  virtual bool isValid() = 0;
  virtual bool setListener(IFileListener* listener, CFile* handle) = 0;
  virtual bool setOption(KelmOption id, const void* value, unsigned size) = 0;
  virtual bool getOption(KelmOption id, void* value, unsigned size) = 0;
  virtual int write(const char* buffer, unsigned length) = 0;
  virtual int read(char* buffer, unsigned length) = 0;
  virtual bool seek(long long offset, FileLocation whence) = 0;
  virtual long long tell() = 0;
  virtual bool close() = 0;
  // Pushes the buffered bytes to the data nodes; a file whose sync flag is set runs it after
  // each write.
  virtual bool sync() = 0;
  virtual bool stat(FileStat& status) = 0;
  // Closes a still valid file, then deletes the object. Runs when the last handle goes.
  virtual void destroy() {
    if (isValid()) {
      close();
    }
    delete this;
  }

protected:
  // getOption of the one option a file has: its sync flag, as 4 bytes.
  static bool syncOption(KelmOption id, void* value, unsigned size, uint32_t syncFlag) {
    if (id != KelmOptionSync) {
      Infra::setLastError(kelmErrUnsupported);
      return false;
    }
    if (size != 4 || value == nullptr) {
      Infra::setLastError(kelmErrParameter);
      return false;
    }
    std::memcpy(value, &syncFlag, 4);
    return true;
  }
};

} // namespace Kelm
} // namespace Orvex

#endif
