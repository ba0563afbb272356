/*
 * Hands out reusable memory for strips from two kinds of pool, while background threads give idle
 * memory back to the system. Piece buffers are allocated one by one: CPieceMgr picks a CPieceData
 * by rounded size, which takes and returns them through the free list of IObjectMgr. Strip
 * descriptors are slots in the fixed-size pages of CMemMgr, which StripNodeMgr wraps. Both carry
 * guard bytes and a state byte that flips between s_free and s_used, checked on each take and
 * return. Free lists change under their pool's mutex, and whatever is taken must go back before
 * its pool is destroyed.
 */
#include "objects/PieceMgr.h"

#include "common/Log.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace Orvex {
namespace Kelm {

namespace {

// Any fixed bytes do; the same ones are written and checked.
const uint8_t pieceGuard[15] = {0x4b, 0x65, 0x6c, 0x6d, 0x50, 0x69, 0x65, 0x63,
                                0x65, 0x47, 0x75, 0x61, 0x72, 0x64, 0x21};
const uint8_t frontGuard[7] = {0xa5, 0x5a, 0xc3, 0x3c, 0x96, 0x69, 0xe1};
const uint8_t backGuard[8] = {0x1e, 0x87, 0x78, 0xb4, 0x4b, 0xd2, 0x2d, 0xf0};

void freeAligned(void* p) { free(p); }

} // namespace

// ---- IObjectMgr ----

IObjectMgr::IObjectMgr(uint32_t maxCount, uint32_t growCount, ReleaseProc release)
    : m_maxCount(maxCount), m_growCount(growCount), m_release(release) {}

IObjectMgr::~IObjectMgr() {
  checkLeaks(__FUNCTION__, __LINE__);
  // The derived part is already gone here, so clear() releases through a function pointer and not
  // a virtual call.
  clear();
}

void IObjectMgr::checkLeaks(const char* function, int line) {
  Infra::CMutexGuard guard(m_mutex);
  // When a derived destructor has checked already, the base one stops here and a leak is logged
  // once.
  if (m_leaksChecked) return;
  m_leaksChecked = true;
  // Created minus idle is what callers still hold: 16 created and 15 idle log a leak of 1.
  if (m_createdCount != m_freeList.size())
    logError("[MEMMGR:%s:%d] mem leak %d!\n", function, line, (int)(m_createdCount - m_freeList.size()));
}

void* IObjectMgr::get() {
  Infra::CMutexGuard guard(m_mutex);
  if (m_freeList.empty()) {
    // Growth is cut to what m_maxCount leaves: with 10 of 12 created and a growth of 16, n is 2.
    // At the limit n is 0 and the caller gets null.
    uint32_t room = m_maxCount - m_createdCount;
    uint32_t n = room < m_growCount ? room : m_growCount;
    for (uint32_t i = 0; i < n; ++i) {
      void* item = allocItem();
      // A failed allocation ends the growth, but items added before it still serve the caller.
      if (!item) break;
      m_freeList.push_back(item);
      ++m_createdCount;
    }
    if (m_freeList.empty()) return nullptr;
  }
  void* item = m_freeList.back();
  m_freeList.pop_back();
  return item;
}

void IObjectMgr::put(void* item) {
  Infra::CMutexGuard guard(m_mutex);
  m_freeList.push_back(item);
}

// Frees idle items only. Those handed out stay counted, and the lowered count gives get() room to
// create again.
void IObjectMgr::clear() {
  Infra::CMutexGuard guard(m_mutex);
  for (void* item : m_freeList) {
    m_release(item);
    --m_createdCount;
  }
  m_freeList.clear();
  m_freeList.shrink_to_fit();
}

uint32_t IObjectMgr::createdCount() {
  Infra::CMutexGuard guard(m_mutex);
  return m_createdCount;
}

size_t IObjectMgr::idleCount() {
  Infra::CMutexGuard guard(m_mutex);
  return m_freeList.size();
}

// ---- CPieceData ----

CPieceData::CPieceData(uint32_t size, uint32_t align)
    : IObjectMgr(0x7fffffff, 16, &freeAligned), m_size(size), m_align_size(align) {}

CPieceData::~CPieceData() {
  // The base destructor cannot name this pool's function; check here with the right name.
  checkLeaks(__FUNCTION__, __LINE__);
}

// For a size of 4096 the data fills bytes 0 to 4095, the guard 4096 to 4110 and the state byte
// 4111, so 4112 bytes are allocated. An overrun that alters the guard fails the next check().
void* CPieceData::allocItem() {
  void* p = nullptr;
  if (posix_memalign(&p, m_align_size, (size_t)m_size + markSize) != 0) return nullptr;
  char* c = static_cast<char*>(p);
  std::memcpy(c + m_size, pieceGuard, sizeof pieceGuard);
  setState(c, s_free);
  return p;
}

void CPieceData::setState(char* p, uint8_t state) const { reinterpret_cast<uint8_t*>(p)[m_size + 15] = state; }

bool CPieceData::check(const char* p, uint8_t state) const {
  return std::memcmp(p + m_size, pieceGuard, sizeof pieceGuard) == 0 &&
         reinterpret_cast<const uint8_t*>(p)[m_size + 15] == state;
}

char* CPieceData::get_piece() {
  char* p = static_cast<char*>(IObjectMgr::get());
  if (!p) return nullptr;
  KELM_ASSERT(check(p, s_free));
  setState(p, s_used);
  return p;
}

// A buffer that already lies idle has state s_free and fails the check.
void CPieceData::put_piece(char* p) {
  KELM_ASSERT(check(p, s_used));
  // Marked before it is listed: once put() has run, another thread may take the buffer and expects
  // s_free.
  setState(p, s_free);
  IObjectMgr::put(p);
}

// ---- CPieceMgr ----

template <int Align>
CPieceMgr<Align>::CPieceMgr() : Infra::CThread("CPieceMgr", 64) {
  m_running = createThread();
}

template <int Align>
CPieceMgr<Align>::~CPieceMgr() {
  if (m_running) {
    m_stopping.store(true); // the loop ends without waiting out its 500 ms turn
    m_wake.post();
    // The thread must have ended before the pools are deleted, since trim() walks them.
    DestroyThread();
  }
  for (auto& p : m_pools) delete p.second;
  m_pools.clear();
}

template <int Align>
CPieceMgr<Align>& CPieceMgr<Align>::instance() {
  static CPieceMgr<Align> mgr;
  return mgr;
}

// Creates the pool on first use and returns null if that fails. Pools stay until the destructor,
// so the pointer remains usable after the lock is dropped.
template <int Align>
CPieceData* CPieceMgr<Align>::getPool(uint32_t roundedSize) {
  Infra::CMutexGuard guard(m_mutex);
  for (auto& p : m_pools)
    if (p.first == roundedSize) return p.second;
  CPieceData* pool = new (std::nothrow) CPieceData(roundedSize, Align);
  if (pool) m_pools.emplace_back(roundedSize, pool);
  return pool;
}

template <int Align>
char* CPieceMgr<Align>::get(uint32_t pieceSize) {
  // With an Align of 16, sizes 4081 to 4096 share the 4096 pool.
  CPieceData* pool = getPool(roundSize(pieceSize));
  return pool ? pool->get_piece() : nullptr;
}

template <int Align>
void CPieceMgr<Align>::put(char* buffer, uint32_t pieceSize) {
  if (!buffer) return;
  CPieceData* pool = getPool(roundSize(pieceSize));
  KELM_ASSERT(pool != nullptr);
  pool->put_piece(buffer);
}

// Takes each pool's mutex while holding the manager's, so pool code must not call back into the
// manager.
template <int Align>
void CPieceMgr<Align>::trim() {
  Infra::CMutexGuard guard(m_mutex);
  for (auto& p : m_pools) p.second->clear();
}

template <int Align>
void CPieceMgr<Align>::threadProc() {
  uint32_t turns = 0;
  while (isLooping() && !m_stopping.load()) {
    // Turns stand in for a clock: 1199 waits of up to 500 ms pass before turn 1200 trims, about
    // ten minutes.
    if (++turns >= trimPeriod) {
      trim();
      turns = 0;
    } else {
      m_wake.pend(500);
    }
  }
}

// The header declares this instantiation extern, so the members are generated here; another
// alignment needs its own line.
template class CPieceMgr<16>;

// ---- CMemMgr ----

template <class T>
bool CMemMgr<T>::NodeType::check(uint8_t expected) const {
  return std::memcmp(front, frontGuard, sizeof front) == 0 && std::memcmp(back, backGuard, sizeof back) == 0 &&
         state == expected;
}

template <class T>
CMemMgr<T>::CMemMgr(uint32_t maxBytes, uint32_t growSize, bool constructNodes)
    : m_maxBytes(maxBytes), m_grow_size(growSize), m_constructNodes(constructNodes) {
  KELM_ASSERT(m_grow_size >= sizeof(NodeType));
  // Rounds down; bytes left at the end of a page stay unused.
  m_element_count = m_grow_size / sizeof(NodeType);
}

template <class T>
CMemMgr<T>::~CMemMgr() {
  {
    // The lock ends with this block because reserve() takes the same mutex.
    Infra::CMutexGuard guard(m_mutex);
    for (auto& page : m_pool)
      if (page.pool_ptr->size() != m_element_count)
        logError("[MEMMGR:%s:%d] mem leak %d!\n", __FUNCTION__, __LINE__,
                 (int)(m_element_count - page.pool_ptr->size()));
  }
  reserve();
  // The pool ends with the process; nodes still out cannot come back to it, so their pages go too.
  for (auto& page : m_pool) {
    delete page.pool_ptr;
    free(page.start_ptr);
  }
  m_pool.clear();
}

// Steps back from the node to the slot around it, so only pointers from get() may be passed.
template <class T>
typename CMemMgr<T>::NodeType* CMemMgr<T>::slotOf(T* node) {
  return reinterpret_cast<NodeType*>(reinterpret_cast<char*>(node) - offsetof(NodeType, node));
}

// The caller holds m_mutex.
template <class T>
bool CMemMgr<T>::new_page() {
  if (m_allocatedBytes >= m_maxBytes) return false;
  char* mem = static_cast<char*>(calloc(1, m_grow_size));
  if (!mem) return false;
  auto* list = new (std::nothrow) std::vector<NodeType*>();
  if (!list) {
    free(mem);
    return false;
  }
  list->reserve(m_element_count);
  for (uint32_t i = 0; i < m_element_count; ++i) {
    NodeType* slot = reinterpret_cast<NodeType*>(mem + (size_t)i * sizeof(NodeType));
    // Constructors run once per page, not per get(), so a reused node keeps what its last user
    // left in it. Without construction a node starts as zeroed memory.
    if (m_constructNodes) new (&slot->node) T();
    std::memcpy(slot->front, frontGuard, sizeof slot->front);
    std::memcpy(slot->back, backGuard, sizeof slot->back);
    slot->state = s_free;
    // Lets put() return the slot to its own page without searching.
    slot->freeList = list;
    list->push_back(slot);
  }
  m_allocatedBytes += m_grow_size;
  m_pool.push_back(Page{mem, list});
  m_current = (int)m_pool.size() - 1;
  return true;
}

template <class T>
T* CMemMgr<T>::get() {
  NodeType* slot = nullptr;
  {
    Infra::CMutexGuard guard(m_mutex);
    // m_current caches the page in use. Once that is drained, the first page with an idle slot
    // takes over, and a new page is made only if there is none.
    if (m_current < 0 || m_pool[m_current].pool_ptr->empty()) {
      m_current = -1;
      for (size_t i = 0; i < m_pool.size(); ++i)
        if (!m_pool[i].pool_ptr->empty()) {
          m_current = (int)i;
          break;
        }
      if (m_current < 0 && !new_page()) return nullptr;
    }
    std::vector<NodeType*>* list = m_pool[m_current].pool_ptr;
    slot = list->back();
    list->pop_back();
  }
  // The popped slot is on no list, so its state can change outside the lock.
  KELM_ASSERT(slot->check(s_free));
  slot->state = s_used;
  return &slot->node;
}

template <class T>
void CMemMgr<T>::put(T* node) {
  KELM_ASSERT(node != nullptr);
  NodeType* slot = slotOf(node);
  if (!slot->check(s_used)) KELM_ASSERT(!("check failed"));
  slot->state = s_free;
  Infra::CMutexGuard guard(m_mutex);
  slot->freeList->push_back(slot);
}

// Frees pages whose slots are all idle. One node still out leaves the list one short of
// m_element_count, and the whole page stays.
template <class T>
void CMemMgr<T>::reserve() {
  Infra::CMutexGuard guard(m_mutex);
  std::vector<Page> kept;
  for (auto& page : m_pool) {
    KELM_ASSERT(page.pool_ptr != 0 && page.start_ptr != 0 && page.pool_ptr->size() <= m_element_count);
    if (page.pool_ptr->size() != m_element_count) {
      kept.push_back(page);
      continue;
    }
    if (m_constructNodes)
      for (NodeType* slot : *page.pool_ptr) {
        KELM_ASSERT(slot->check(s_free));
        slot->node.~T();
      }
    delete page.pool_ptr;
    free(page.start_ptr);
  }
  m_pool.swap(kept);
  // Page positions may have shifted, so get() has to search again.
  m_current = -1;
}

template <class T>
size_t CMemMgr<T>::pageCount() {
  Infra::CMutexGuard guard(m_mutex);
  return m_pool.size();
}

template class CMemMgr<StripInfoNode>;

// ---- StripNodeMgr ----

StripNodeMgr::StripNodeMgr() : Infra::CThread("StripNodeMgr", 64), m_mgr(0xFFFFFFFFu, 0x20000, true) {
  // Started last, when m_mgr is ready to be trimmed.
  m_running = createThread();
}

StripNodeMgr::~StripNodeMgr() {
  if (m_running) {
    m_stopping.store(true);
    m_wake.post();
    // m_mgr is destroyed after this body, so the thread must be finished with it by then.
    DestroyThread();
  }
}

StripNodeMgr& StripNodeMgr::instance() {
  static StripNodeMgr mgr;
  return mgr;
}

void StripNodeMgr::threadProc() {
  uint32_t turns = 0;
  while (isLooping() && !m_stopping.load()) {
    if (++turns >= trimPeriod) {
      m_mgr.reserve();
      turns = 0;
    } else {
      m_wake.pend(500);
    }
  }
}

} // namespace Kelm
} // namespace Orvex
