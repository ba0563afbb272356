/*
 * Holds what the handles on a stored file have in common: the record they work from, the derived
 * sizes, the object manager, the error state and the teardown. The bucket calls setRecord and then
 * init, which computes the sizes and creates the manager and the cache; finish undoes that from
 * the destructor of the derived class. State shared with the callbacks is guarded by m_mutex,
 * while the listener has a lock of its own.
 */
#include "collection/ObjColBase.h"

#include "Infra/Error.h"
#include "Kelm/KelmError.h"
#include "common/Log.h"

namespace Orvex {
namespace Kelm {

#define COL_LOG(printer, code, fmt, ...)                                                                     \
  printer("#%d,CObjColBase::%s %d, %p:fileId(%llu):state(%d)] " fmt "\n", (int)(code), __FUNCTION__, __LINE__, \
          (void*)this, (unsigned long long)m_info.ObjectCollectionId, (int)m_state.load(), ##__VA_ARGS__)

CObjColBase::CObjColBase() {}

CObjColBase::~CObjColBase() {
  // The forms run finish() in their own destructors; this only catches a form that did not.
  KELM_ASSERT(m_finished);
}

void CObjColBase::setRecord(const ObjectCollectionInfo& info, CMDSClient* client, CSDKMetrics* metrics) {
  m_info = info;
  m_alive_id.store(info.ObjectCollectionId);
  m_mds_client = client;
  m_metrics = metrics;
}

void CObjColBase::clearInfo() {
  Infra::CMutexGuard g(m_mutex);
  m_info = ObjectCollectionInfo();
  m_alive_id.store(0);
}

uint64_t CObjColBase::currentOffset() {
  Infra::CMutexGuard g(m_mutex);
  return m_current_offset;
}

uint64_t CObjColBase::getLength() {
  Infra::CMutexGuard g(m_mutex);
  return m_file_length;
}

int CObjColBase::state() {
  Infra::CMutexGuard g(m_mutex);
  return m_state;
}

// Needs setRecord first, because the sizes come from m_info and the client pointer is asserted.
// The strip size counts data pieces and not parity: a piece size of 100 with dataNum 6 gives 600.
// createCache is virtual and runs after the sizes are set, so an override can use them.
void CObjColBase::init(uint32_t cacheSize, uint32_t concurrency, uint32_t blockTimeout) {
  m_concurrent_limit = concurrency;
  m_ec_num = m_info.parityNum;
  m_piece_size = m_info.pieceSize;
  m_strip_depth = m_info.dataNum;
  m_strip_size = m_info.pieceSize * m_info.dataNum;
  m_cache_size = cacheSize;
  m_block_timeout = blockTimeout;
  m_object_size = m_info.objectSize;
  m_file_length = m_current_offset = m_info.beginOffset;
  m_mode = m_info.mode;
  m_bucket_id = m_info.bucketId;
  m_collection_type = (uint16_t)m_info.type;

  m_obj_mgr = new CObjectManager(m_object_size);
  KELM_ASSERT(m_mds_client != nullptr && m_obj_mgr != nullptr);
  m_obj_mgr->setMDSClient(m_mds_client);
  m_obj_mgr->setSDKMetrics(m_metrics);
  m_obj_mgr->setIds(m_info.ObjectCollectionId, m_bucket_id, m_mode);
  COL_LOG(logInfo, 0, "m_strip_depth=%u, m_ec_num=%u, m_piece_size=%u, m_object_size=%u,,file_length=%llu",
          m_strip_depth, (unsigned)m_ec_num, m_piece_size, m_object_size, (unsigned long long)m_file_length);
  createCache();
  m_obj_mgr->setBlockTimeout(m_block_timeout);
}

void CObjColBase::objcStateChangedProc(int state) {
  // The log head shows the collection's state, which only its own lock guards. It is read before
  // the listener lock is taken, never inside it, so the two locks are not nested.
  int32_t colState;
  uint64_t colId;
  {
    Infra::CMutexGuard g(m_mutex);
    colState = m_state;
    colId = m_info.ObjectCollectionId;
  }
  // Repeats of the same state end here, so the listener hears about changes only. Owner and
  // listener are copied under the lock and called after it is released, which lets the listener
  // call back into setListener without blocking on it.
  m_listener_mutex.enter();
  if (state == m_objc_state) {
    m_listener_mutex.leave();
    return;
  }
  logWarn("#0,CObjColBase::%s %d, %p:fileId(%llu):state(%d)] objc state: %d - > %d.\n", __FUNCTION__, __LINE__,
          (void*)this, (unsigned long long)colId, colState, m_objc_state, state);
  m_objc_state = state;
  IObjectCollectionListener* listener = m_listener;
  void* owner = m_listener_owner;
  m_listener_mutex.leave();
  if (listener) listener->onObjcStateChanged(owner, state);
}

void CObjColBase::setListener(void* owner, IObjectCollectionListener* listener) {
  Infra::CMutexGuard g(m_listener_mutex);
  m_listener_owner = owner;
  m_listener = listener;
}

// Takes its code from the last-error value, so callers with a specific reason must call
// setLastError first. The reader calls this with m_mutex already held, so the mutex has to allow
// nested entry by one thread.
void CObjColBase::changeStateError(bool publish) {
  Infra::CMutexGuard g(m_mutex);
  m_last_error = Infra::getLastError();
  if (m_last_error == 0) m_last_error = kelmErrFailed; // never record a failure without a code
  m_state = error;
  COL_LOG(logError, m_last_error, "state change to error");
  if (publish) Infra::setLastError(m_last_error);
}

// The slot is filled before the lock is released, so an answer that arrives at once still finds
// the semaphore. Other state may have changed by the time this returns.
void CObjColBase::waitInSlot(Infra::CSemaphore*& slot) {
  KELM_ASSERT(slot == nullptr);
  Infra::CSemaphore* sem = slot = new Infra::CSemaphore(0);
  pendUnlocked(*sem);
  delete slot;
  slot = nullptr;
}

// A second call does nothing. An id of zero, as clearInfo leaves it, skips close. The manager goes
// after close, since the reader's close still hands its object back to it.
void CObjColBase::finish() {
  if (m_finished) return;
  if (m_info.ObjectCollectionId != 0) close();
  KELM_ASSERT(!m_getObjCallBackFlag && m_obj == nullptr && m_sem == nullptr);
  destroyCache();
  delete m_obj_mgr;
  m_obj_mgr = nullptr;
  if (m_metrics) m_metrics->delObjectCollection((int)m_mode, m_metrics_key);
  m_finished = true;
}

} // namespace Kelm
} // namespace Orvex
