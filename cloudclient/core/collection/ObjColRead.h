#ifndef ORVEX_KELM_OBJCOLREAD_H
#define ORVEX_KELM_OBJCOLREAD_H

#include "collection/ObjColReadBase.h"

namespace Orvex {
namespace Kelm {

// Reads a file of one collection: strip requests to the objects, answers collected in the read
// buffer, read-ahead of the next object, seek, and files that are still being written.
class CObjColRead : public CObjColReadBase {
public:
  CObjColRead();
  ~CObjColRead() override;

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
  // The writer is gone: the file ends at `length` for good.
  void fileClosedAt(uint64_t length);
  void fileLengthFinal() override { updateFileInfo(); }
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

  uint32_t needFileLength = 0;
  bool confirmData = true;
  Infra::CSemaphore closeWait{0};
  bool retriedOnce = false;
  bool backoffDone = true;
  uint64_t emptyReadTime = 0;
  ObjectInfo m_obj_info; // record of the held object, its size cut to the file length
};

} // namespace Kelm
} // namespace Orvex

#endif
