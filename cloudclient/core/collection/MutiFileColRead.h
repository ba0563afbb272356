#ifndef ORVEX_KELM_MUTIFILECOLREAD_H
#define ORVEX_KELM_MUTIFILECOLREAD_H

#include "collection/ObjColBase.h"
#include "objects/Buffer.h"

namespace Orvex {
namespace Kelm {

// Reads the small files of a container: one object at offset 0, read in whole strips at the offsets
// the file layer seeks to.
class CMutiFileColRead : public CObjColBase {
public:
  CMutiFileColRead();
  ~CMutiFileColRead() override;

  bool setLocatedObjects(const FileObjects& objects) override;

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
  uint64_t getLength() override;
  bool close() override;
  bool stat(FileStat& stat) override;
  int32_t allocObject() override;
  void getObjectCallback(CObject* object, int result) override;
  void switchObject(CObject* object) override;
  void IOCallback(uint32_t stripOffset, int32_t length, bool eof, bool recovered, BadBlockList* bad) override;

  void setSyncReadBudgetForTest(uint64_t ms) { m_sync_budget = ms; }

private:
  bool getObject();
  void concurrentlyRead();
  int notifyObjectToRead();
  void giveBackStrip();
  void waitObject();

  uint32_t m_concurrent_count = 0;
  CReadBuffer* m_read_cache = nullptr;
  bool m_is_writing = false;
  uint32_t m_syn_bytes = 0;
  uint64_t m_read_offset = 0;
  uint64_t m_read_bytes = 0;
  Infra::CSemaphore* m_sync_read_sem = nullptr;
  Infra::CSemaphore m_object_wait{0};
  bool m_waiting_object = false;
  uint64_t m_sync_budget = 15000;
};

} // namespace Kelm
} // namespace Orvex

#endif
