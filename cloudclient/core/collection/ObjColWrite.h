#ifndef ORVEX_KELM_OBJCOLWRITE_H
#define ORVEX_KELM_OBJCOLWRITE_H

#include "collection/ObjColBase.h"
#include "objects/Buffer.h"

#include <map>
#include <string>

namespace Orvex {
namespace Kelm {

// Writes a file as an erasure-coded collection: the caller's bytes go to the write buffer, whole
// strips to the current object, a bounded number in flight; the last partial strip at close.
class CObjColWrite : public CObjColBase {
public:
  CObjColWrite();
  ~CObjColWrite() override;

  void setCacheSize(uint32_t size) override;
  void createCache() override;
  void destroyCache() override;
  bool isAlive() override;
  bool setDataAttr(const char* name, uint16_t nameLength, const char* value, uint16_t valueLength) override;
  int32_t write(const char* buffer, uint32_t length) override;
  bool sync() override;
  int32_t read(char* buffer, uint32_t length, int wait) override;
  int32_t sync_read(char* buffer, uint32_t length) override;
  bool seek(int64_t offset, int whence) override;
  int64_t tell() override;
  bool close() override;
  bool stat(FileStat& stat) override;
  int32_t allocObject() override;
  void getObjectCallback(CObject* object, int result) override;
  void switchObject(CObject* object) override;
  void IOCallback(uint32_t stripOffset, int32_t length, bool eof, bool recovered, BadBlockList* bad) override;

private:
  void writeInside();
  int queryObjLeftSpace(uint32_t* left, bool final);
  bool getObject();
  int writeStrips();
  int writeLeft();
  bool appendObject(StripPieces& strip);
  void allocNextObjectIfNeeded();
  void handleError();
  void flushDataAttrs();
  void enterError() { changeStateError(false); }
  // With the lock held: parks m_sem for the answers (first moving the writer on in its new state
  // when `drive`) and waits for its post. `caller` and `what` head the log lines.
  void waitForPost(const char* caller, const char* what, bool drive);

  uint32_t m_ack_strip = 0;
  uint16_t m_last_object_id = 0;
  uint32_t objectWritten = 0;
  CWriteBuffer* m_cache = nullptr;
  uint64_t putLength = 0;
  uint64_t sendLength = 0;
  std::map<std::string, std::string> m_attrs;
  uint64_t m_object_offset = 0; // offset of the held object in the file
};

} // namespace Kelm
} // namespace Orvex

#endif
