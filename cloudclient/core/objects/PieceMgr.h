#ifndef ORVEX_KELM_PIECEMGR_H
#define ORVEX_KELM_PIECEMGR_H

#include "Infra/Mutex.h"
#include "Infra/Semaphore.h"
#include "Infra/Thread.h"
#include "objects/PieceInfo.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace Orvex {
namespace Kelm {

enum { s_free = 0xF1, s_used = 0x1F };

// A pool of equal items: idle ones are kept on a last-in-first-out list for reuse.
class IObjectMgr {
public:
  typedef void (*ReleaseProc)(void* item);
  IObjectMgr(uint32_t maxCount, uint32_t growCount, ReleaseProc release);
  virtual ~IObjectMgr();
  virtual void* allocItem() = 0;

  void* get();
  void put(void* item);
  void clear();
  uint32_t createdCount();
  size_t idleCount();

protected:
  // The leak check of the destructor; derived pools call it from their own destructor.
  void checkLeaks(const char* function, int line);

  Infra::CMutex m_mutex;
  uint32_t m_maxCount;
  uint32_t m_growCount;
  uint32_t m_createdCount = 0;
  std::vector<void*> m_freeList;
  ReleaseProc m_release;
  bool m_leaksChecked = false;
};

// Piece buffers of one rounded size, 16-byte aligned, with a guard mark after the data.
class CPieceData : public IObjectMgr {
public:
  enum { markSize = 16 };
  explicit CPieceData(uint32_t size, uint32_t align = 16);
  ~CPieceData() override;
  void* allocItem() override;
  uint32_t size() const { return m_size; }

  char* get_piece();
  void put_piece(char* p);
  bool check(const char* p, uint8_t state) const;

private:
  void setState(char* p, uint8_t state) const;
  uint32_t m_size;
  uint32_t m_align_size;
};

// Process-wide pools of piece buffers, one per rounded size; a thread trims idle buffers.
template <int Align>
class CPieceMgr : public Infra::CThread {
public:
  CPieceMgr();
  ~CPieceMgr() override;

  static CPieceMgr& instance();
  static uint32_t roundSize(uint32_t size) { return size % Align == 0 ? size : (size / Align + 1) * Align; }

  char* get(uint32_t pieceSize);
  // The buffer must come back with the piece size it was taken with.
  void put(char* buffer, uint32_t pieceSize);
  CPieceData* getPool(uint32_t roundedSize);
  // Gives every idle buffer back to the system (the trimming turn).
  void trim();

  enum { trimPeriod = 1200 };

protected:
  void threadProc() override;

private:
  Infra::CMutex m_mutex;
  std::vector<std::pair<uint32_t, CPieceData*>> m_pools;
  Infra::CSemaphore m_wake;
  bool m_running = false;
  std::atomic<bool> m_stopping{false};
};

extern template class CPieceMgr<16>;

// Strip descriptors carved from pages; each slot guarded front and back.
template <class T>
class CMemMgr {
public:
  struct NodeType {
    uint8_t front[7];
    uint8_t state;
    T node;
    uint8_t back[8];
    std::vector<NodeType*>* freeList;
    bool check(uint8_t expected) const;
  };

  CMemMgr(uint32_t maxBytes, uint32_t growSize, bool constructNodes);
  ~CMemMgr();
  CMemMgr(const CMemMgr&) = delete;
  CMemMgr& operator=(const CMemMgr&) = delete;

  T* get();
  void put(T* node);
  void reserve();

  size_t pageCount();
  uint32_t elementCount() const { return m_element_count; }

private:
  struct Page {
    char* start_ptr;
    std::vector<NodeType*>* pool_ptr;
  };
  bool new_page();
  static NodeType* slotOf(T* node);

  Infra::CMutex m_mutex;
  uint32_t m_maxBytes;
  uint32_t m_grow_size;
  uint32_t m_allocatedBytes = 0;
  uint32_t m_element_count;
  bool m_constructNodes;
  std::vector<Page> m_pool;
  int m_current = -1;
};

class StripNodeMgr : public Infra::CThread {
public:
  StripNodeMgr();
  ~StripNodeMgr() override;
  static StripNodeMgr& instance();
  StripInfoNode* get() { return m_mgr.get(); }
  void put(StripInfoNode* node) { m_mgr.put(node); }
  void trim() { m_mgr.reserve(); }
  CMemMgr<StripInfoNode>& mgr() { return m_mgr; }

  enum { trimPeriod = 1200 };

protected:
  void threadProc() override;

private:
  CMemMgr<StripInfoNode> m_mgr;
  Infra::CSemaphore m_wake;
  bool m_running = false;
  std::atomic<bool> m_stopping{false};
};

} // namespace Kelm
} // namespace Orvex

#endif
