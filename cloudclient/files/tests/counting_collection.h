#ifndef ORVEX_KELM_TESTS_COUNTING_COLLECTION_H
#define ORVEX_KELM_TESTS_COUNTING_COLLECTION_H

#include "Kelm/Kelm.h"
#include "collection/ObjColBase.h"

#include <atomic>
#include <cstdint>

// A write collection without servers: counts what is written and flushed, fails flushes on
// demand and reports the states a test makes (objcStateChangedProc). Limits and states are
// tried without moving bytes through the fakes.
class CountingCollection : public Orvex::Kelm::CObjColBase {
public:
  explicit CountingCollection(uint64_t id, uint32_t type = 0, uint32_t objectSize = 0, uint32_t pieceSize = 0) {
    Orvex::Kelm::ObjectCollectionInfo info;
    info.ObjectCollectionId = id;
    info.type = type;
    info.mode = Orvex::Kelm::ObjectCollectionWrite;
    info.objectSize = objectSize;
    info.pieceSize = pieceSize;
    info.dataNum = 4;
    info.parityNum = 2;
    setRecord(info, nullptr, nullptr);
  }
  ~CountingCollection() override { finish(); }

  std::atomic<uint64_t> written{0};
  int syncs = 0;
  bool syncOk = true;

  void setCacheSize(uint32_t) override {}
  void createCache() override {}
  void destroyCache() override {}
  bool isAlive() override { return !m_closed; }
  bool setDataAttr(const char*, uint16_t, const char*, uint16_t) override { return false; }
  int32_t write(const char*, uint32_t length) override {
    written += length;
    return int32_t(length);
  }
  bool sync() override {
    ++syncs;
    return syncOk;
  }
  int32_t read(char*, uint32_t, int) override { return -1; }
  int32_t sync_read(char*, uint32_t) override { return -1; }
  bool seek(int64_t, int) override { return false; }
  int64_t tell() override { return int64_t(written.load()); }
  uint64_t getLength() override { return written; }
  bool close() override {
    m_closed = true;
    return true;
  }
  bool stat(Orvex::Kelm::FileStat&) override { return false; }
  int32_t allocObject() override { return 0; }
  void getObjectCallback(Orvex::Kelm::CObject*, int) override {}
  void switchObject(Orvex::Kelm::CObject*) override {}
  void IOCallback(uint32_t, int32_t, bool, bool, Orvex::Kelm::BadBlockList*) override {}

private:
  bool m_closed = false;
};

// Keeps the last state a file reported and counts the reports.
struct StateListener : Orvex::Kelm::IFileListener {
  std::atomic<int> calls{0};
  Orvex::Kelm::CFile* file = nullptr;
  int state = 0;
  void onFileStateChanged(Orvex::Kelm::CFile* f, int s) override {
    ++calls;
    file = f;
    state = s;
  }
};

#endif
