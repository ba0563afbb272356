#ifndef ORVEX_KELM_OBJCOLREAD_H
#define ORVEX_KELM_OBJCOLREAD_H

#include "collection/ObjColBase.h"
#include "objects/Buffer.h"

namespace Orvex {
namespace Kelm {

// Reads a file of one collection: strip requests to the objects, answers collected in the read
// buffer, read-ahead of the next object, seek, and files that are still being written.
class CObjColRead : public CObjColBase {
public:
  CObjColRead();
  ~CObjColRead() override;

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

  // Test aid: the budget of sync_read (15000 ms).
  void setSyncReadBudgetForTest(uint64_t ms) { m_sync_budget = ms; }

protected:
  int32_t readOnce(char* buffer, uint32_t length, int wait);
  int32_t readFromCache(char* buffer, uint32_t length);
  int32_t readInStateReading();
  void concurrentlyRead();
  uint32_t countStripsToRead();
  int notifyObjectToRead();
  bool needToAllocNextObject();
  int getObject();
  void freeCurrentObject();
  void updateFileWhenSwitch();
  void updateFileInfo();
  void giveBackStrip();
  void dealSufficientStripFileClosed(int32_t length);
  bool getObjectWhenFileClose();
  void dealInsufficientStripFileClosed(int32_t length);
  void dealSufficientStripFileUnclosed(int32_t length, bool eof, bool recovered);
  void dealInsufficientStripFileUnclosed(int32_t length, bool eof, bool recovered);
  void clearObjects();
  void dropPrefetch();
  void clearObjectsCallback(CObject* object, int result);
  int getLastObjectWriteLength(uint64_t* end);
  bool isOffsetInObject(uint64_t offset);
  void waitOnSem(const char* what);
  bool refuseSeek(int code, int previous);

  uint64_t objectOffset() const { return m_obj ? m_obj_info.offsetOfFile : 0; }
  uint64_t objectEnd() const { return m_obj ? m_obj_info.offsetOfFile + m_object_size : 0; }

  uint32_t m_concurrent_count = 0;
  CReadBuffer* m_read_cache = nullptr;
  uint32_t needFileLength = 0;
  bool m_is_writing = false;
  uint32_t m_syn_bytes = 0;
  uint64_t m_read_offset = 0;
  uint64_t m_read_bytes = 0;
  bool confirmData = true;
  Infra::CSemaphore closeWait{0};
  Infra::CSemaphore* m_sync_read_sem = nullptr;
  bool retriedOnce = false;
  bool backoffDone = true;
  uint64_t emptyReadTime = 0;
  ObjectInfo m_obj_info; // record of the held object, its size cut to the file length
  uint64_t m_sync_budget = 15000;
};

} // namespace Kelm
} // namespace Orvex

#endif
