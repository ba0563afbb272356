#ifndef ORVEX_KELM_OBJCOLWRITE_H
#define ORVEX_KELM_OBJCOLWRITE_H

#include "collection/ObjColBase.h"
#include "objects/Buffer.h"

#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Orvex {
namespace Kelm {

// The writers' lock of a collection: held only for a copy into the write buffer. Its release is
// a plain store, not a read-modify-write that would wait for the bytes just copied to reach the
// cache; a writer that finds it held yields until it is free.
class CCopyLock {
public:
  void lock() {
    while (m_held.exchange(true, std::memory_order_acquire))
      while (m_held.load(std::memory_order_relaxed)) std::this_thread::yield();
  }
  void unlock() { m_held.store(false, std::memory_order_release); }

private:
  std::atomic<bool> m_held{false};
};

// Writes a file as an erasure-coded collection: the caller's bytes go to the write buffer, whole
// strips to the current object, a bounded number in flight; the last partial strip at close.
// A full object's last strips may still be out while the next object takes strips: their
// reports are taken in file order, and the full object is given back after its last one.
//
// Whole strips are taken from the buffer by the caller's thread as its bytes complete them, and
// their parity is computed there with the collection lock released, so that the answer threads
// that hand strips to objects only send.
//
// A write that neither starts nor fills a piece copies into the buffer's open tail piece under
// the writer's lock alone (see CWriteBuffer); every other write takes the collection lock too.
//
// Locks: the collection's m_mutex, then the object manager's and an object's (giving back).
// m_writer comes last of all and is held only for a copy into the buffer: nothing is taken or
// waited for while it is held.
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
  // Routes one object's strip reports to the writer with the object named.
  struct ObjectReports {
    CObjColWrite* writer;
    CObject* object;
    void onStrip(uint32_t stripOffset, int32_t length, bool eof, bool recovered, BadBlockList* bad);
  };
  // A strip handed to an object, until its report is taken.
  struct StripOut {
    CObject* object;
    bool reported;
    int32_t length;
  };
  // A whole strip taken from the buffer, its parity computed by the caller's thread (`ready`) or
  // still being computed; the parity buffers come from the piece pool and go to the object.
  struct ReadyStrip {
    StripPieces pieces;
    std::vector<char*> parity;
    bool ready;
  };
  // Takes the buffer's whole strips and computes their parity with the lock released for it.
  void takeWholeStrips();
  void computeParity(ReadyStrip& strip);
  void dropReadyStrips();
  bool nothingToSend() { return m_ready.empty() && m_cache->isEmpty(); }
  // A strip report of that object (null: the one held); the reports of older strips first.
  void stripReported(CObject* object, uint32_t stripOffset, int32_t length);
  void reportFailedBlocks(const BadBlockList* bad);
  void takeReport(int32_t length);
  void giveBack(CObject* object);
  bool hasStripsOut(const CObject* object) const;
  void writeInside();
  int queryObjLeftSpace(uint32_t* left, bool final);
  bool getObject();
  int writeStrips();
  int writeStripsToObject();
  int writeLeft();
  bool appendObject(StripPieces& strip, std::vector<char*>* parity);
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
  CWriteBuffer* m_cache = nullptr;     // its caller's side (putData, putOpen, setEOF): m_writer too
  uint64_t putLength = 0;              // m_writer: the bytes taken from the callers
  CCopyLock m_writer;
  uint64_t sendLength = 0;
  std::map<std::string, std::string> m_attrs;
  uint64_t m_object_offset = 0; // offset of the held object in the file
  std::deque<StripOut> m_out;          // m_mutex: the strips in flight, oldest first
  std::vector<CObject*> m_retired;     // m_mutex: full objects given up for the next, strips still out
  std::list<ObjectReports> m_reports;  // m_mutex: the routes of the held and retired objects
  // m_mutex: strips taken from the buffer and not yet handed to an object, oldest first. An entry
  // not ready is written (parity, `ready`) only by the caller's thread that took it.
  std::deque<ReadyStrip> m_ready;
  CErasureCode* m_coder = nullptr; // the caller's thread only (write); made with the buffer
};

} // namespace Kelm
} // namespace Orvex

#endif
