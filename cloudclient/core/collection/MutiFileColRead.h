#ifndef ORVEX_KELM_MUTIFILECOLREAD_H
#define ORVEX_KELM_MUTIFILECOLREAD_H

#include "collection/ObjColReadBase.h"

namespace Orvex {
namespace Kelm {

// Reads the small files of a container: one object at offset 0, read in whole strips at the offsets
// the file layer seeks to.
class CMutiFileColRead : public CObjColReadBase {
public:
  CMutiFileColRead();
  ~CMutiFileColRead() override;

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
  bool getObject();
  void concurrentlyRead();
  int notifyObjectToRead();

  Infra::CSemaphore m_object_wait{0};
};

} // namespace Kelm
} // namespace Orvex

#endif
