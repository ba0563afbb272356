#ifndef ORVEX_KELM_OBJCOLREADBASE_H
#define ORVEX_KELM_OBJCOLREADBASE_H

#include "collection/ObjColBase.h"
#include "objects/Buffer.h"

namespace Orvex {
namespace Kelm {

// What the readers of files and of containers share: the read buffer and its strip bookkeeping,
// the open's record, the wait for answers, and the refusal of the writer's calls.
class CObjColReadBase : public CObjColBase {
public:
  bool setLocatedObjects(const FileObjects& objects) override;

  void setCacheSize(uint32_t size) override;
  void createCache() override;
  void destroyCache() override;
  bool isAlive() override;
  bool setDataAttr(const char* name, uint16_t nameLength, const char* value, uint16_t valueLength) override;
  int32_t write(const char* buffer, uint32_t length) override;
  bool sync() override;

  // Test aid: the budget of sync_read (15000 ms).
  void setSyncReadBudgetForTest(uint64_t ms) { m_sync_budget = ms; }

protected:
  // The name that heads the reader's log lines.
  explicit CObjColReadBase(const char* logName) : m_log_name(logName) {}

  // With the lock held, when the open's record says the file is closed.
  virtual void fileLengthFinal() {}
  // A requested strip that brought nothing goes back to the buffer, to be asked for again.
  void giveBackStrip();
  // A requested strip answered with `length` bytes: the rest of the strip is asked for again.
  void acceptStrip(uint32_t length, bool confirmed);

  const char* const m_log_name;
  uint32_t m_concurrent_count = 0;
  CReadBuffer* m_read_cache = nullptr;
  bool m_is_writing = false;
  uint32_t m_syn_bytes = 0;
  uint64_t m_read_offset = 0;
  uint64_t m_read_bytes = 0;
  Infra::CSemaphore* m_sync_read_sem = nullptr;
  uint64_t m_sync_budget = 15000;
};

} // namespace Kelm
} // namespace Orvex

#endif
