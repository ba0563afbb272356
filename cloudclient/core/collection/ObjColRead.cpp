/*
 * Reads a stored file object by object, requesting several strips at a time and handing the bytes
 * out through the read cache. A read copies what is cached and otherwise starts requests;
 * IOCallback accepts the finished strips and starts more, and at the end of an object getObject
 * brings the next one, at once or later through getObjectCallback. A file still being written
 * (m_is_writing) has a provisional length that is fixed once it is found closed. State is shared
 * with the callbacks under m_mutex; seek and close first change m_state and then wait for
 * outstanding answers.
 */
#include "collection/ObjColRead.h"

#include "Infra/Error.h"
#include "Infra/Time.h"
#include "Kelm/KelmError.h"
#include "collection/ObjectSystem.h"
#include "common/Log.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace Orvex {
namespace Kelm {

#define RD_LOG(printer, code, fmt, ...)                                                                    \
  printer("#%d,ObjColRead::%s %d, %p:fileId(%llu):state(%d)] " fmt "\n", (int)(code), __FUNCTION__, __LINE__, \
          (void*)this, (unsigned long long)m_info.ObjectCollectionId, (int)m_state.load(), ##__VA_ARGS__)

// For lines logged where the caller does not hold the lock: the head shows the reader's state.
#define RD_LOG_LOCKED(printer, code, fmt, ...)                                                               \
  do {                                                                                                       \
    Infra::CMutexGuard logGuard(m_mutex);                                                                    \
    RD_LOG(printer, code, fmt, ##__VA_ARGS__);                                                               \
  } while (0)

namespace {
uint64_t nowMs() { return Infra::CTime::getCurrentMilliSecond(); }
uint64_t nowUs() { return (uint64_t)Infra::CTime::getCurrentMicroSecond(); }
void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
} // namespace

CObjColRead::CObjColRead() : CObjColReadBase("ObjColRead") {}

// finish calls the virtual close, so it has to run here, while the overrides of this class are
// still in effect.
CObjColRead::~CObjColRead() { finish(); }

// After a seek into the middle of a strip, the bytes before the target are dropped first. With
// strips of 1000, a seek to 2300 leaves m_syn_bytes at 300. If the cache holds fewer, the rest is
// dropped on a later call. m_current_offset does not count them because seek has already set it to
// the target.
int32_t CObjColRead::readFromCache(char* buffer, uint32_t length) {
  while (m_syn_bytes > 0) {
    const uint32_t skipped = m_read_cache->getData(nullptr, m_syn_bytes);
    RD_LOG(logDebug, 0, "syn:%u", skipped);
    if (skipped == 0) return 0;
    m_syn_bytes -= skipped;
  }
  const uint32_t n = m_read_cache->getData(buffer, length);
  m_current_offset += n;
  return (int32_t)n;
}

// Returns the bytes copied, 0 when nothing is ready yet, -2 at the end of a closed file and -1 on
// error. It must be entered without m_mutex, since the wait at the end releases the lock once.
int32_t CObjColRead::readOnce(char* buffer, uint32_t length, int wait) {
  if (length == 0) {
    RD_LOG_LOCKED(logWarn, 0, "read param error, len = 0");
    return 0;
  }
  if (!buffer) {
    Infra::setLastError(kelmErrParameter);
    return -1;
  }
  if (m_mode != ObjectCollectionRead) {
    Infra::setLastError(kelmErrMode);
    return -1;
  }
  Infra::CMutexGuard g(m_mutex);
  if (m_state == closed || m_state == closing || m_state == seeking) {
    RD_LOG(logError, kelmErrFileInvalid, "read error, state=%d.", (int)m_state.load());
    Infra::setLastError(kelmErrFileInvalid);
    return -1;
  }
  // Cached bytes go out before the error state is looked at, so data that arrived ahead of a
  // failure still reaches the caller.
  const int32_t got = readFromCache(buffer, length);
  if (got > 0) return got;
  if (m_state == error) {
    RD_LOG(logError, m_last_error, "read the state is error.");
    Infra::setLastError(m_last_error);
    return -1;
  }
  // The first read just starts the requests and returns without waiting, even when wait is set; a
  // later call collects the data.
  if (m_state == begin) {
    m_state = reading;
    return readInStateReading();
  }
  // An end reported on a recovered strip does not prove that the file ends there, so the server is
  // asked whether it has grown or been closed. The flag is dropped after a successful answer, even
  // when the length is unchanged, and reading goes on.
  if (needFileLength == 1 && m_is_writing) {
    FileStat st = {};
    if (m_mds_client->getObjectCollectionInfo(m_info.ObjectCollectionId, &st) != 0) {
      RD_LOG(logWarn, Infra::getLastError(), "getFileStatus fail");
      changeStateError(true);
      return -1;
    }
    if (st.unclosed) {
      if (st.length > m_file_length)
        m_file_length = st.length;
      else {
        RD_LOG(logDebug, 0, "readingGetFileLength, file not updated.");
        sleepMs(10);
      }
    } else {
      RD_LOG(logInfo, 0, "readingGetFileLength, file change closed (len:%llu).", (unsigned long long)st.length);
      fileClosedAt(st.length);
    }
  }
  needFileLength = 0;
  const int32_t r = readInStateReading();
  // Waits for one answer, a strip or an object, and leaves the copying to the next call; sync_read
  // loops for that reason. waitInSlot asserts that the slot is free, so two threads must not wait
  // here at once.
  if (wait && (m_concurrent_count > 0 || m_getObjCallBackFlag)) waitInSlot(m_sync_read_sem);
  return r;
}

// Runs with m_mutex held. A result of 0 covers both requests that were started and an object still
// on its way. For a closed file an offset equal to the length is the normal end, while one beyond
// it is a truncation error.
int32_t CObjColRead::readInStateReading() {
  if (!m_is_writing) {
    if (m_current_offset == m_file_length) return -2;
    if (m_current_offset > m_file_length) {
      Infra::setLastError(kelmErrTruncated);
      changeStateError(true);
      return -1;
    }
  }
  if (!m_obj) {
    if (m_getObjCallBackFlag) return 0;
    if (allocObject() == -1) {
      changeStateError(true);
      return -1;
    }
    const int r = getObject();
    if (r == -1) {
      Infra::setLastError(m_last_error);
      return -1;
    }
    if (r == allocUnknown) {
      m_getObjCallBackFlag = true;
      return 0;
    }
    if (r == allocNoObject) {
      // Having no object at this offset may mean that the writer has not got this far or that the
      // file has been closed. In the first case the call pauses and returns 0 so that the caller
      // tries again; in the second, all recorded bytes must already have been read.
      updateFileWhenSwitch();
      if (m_is_writing) {
        sleepMs(500);
        return 0;
      }
      RD_LOG(logInfo, 0, "alloc no object, read file end.");
      if (m_read_bytes < m_file_length) {
        // The server has no object where the recorded length says data lies.
        Infra::setLastError(kelmErrTruncated);
        changeStateError(true);
        return -1;
      }
      return 0;
    }
  }
  concurrentlyRead();
  return 0;
}

// Recovers from an error by seeking to the current offset, which drops the old object and
// requests, and then reading again. retriedOnce is set before the second attempt, whose result is
// returned as it is. Failures that leave m_state alone, such as a null buffer, are not retried by
// themselves.
int32_t CObjColRead::read(char* buffer, uint32_t length, int wait) {
  const int32_t r = readOnce(buffer, length, wait);
  if (r != -1) return r;
  bool retry = false;
  {
    Infra::CMutexGuard g(m_mutex);
    if (!retriedOnce && m_state == error) {
      RD_LOG(logWarn, m_last_error, "retry read once");
      retriedOnce = true;
      retry = true;
    }
  }
  if (!retry) return r;
  // Saved because a failing seek sets its own error, while the caller should see why the read
  // failed.
  const int code = Infra::getLastError();
  if (!seek((int64_t)currentOffset(), 0)) {
    Infra::setLastError(code);
    return r;
  }
  return readOnce(buffer, length, wait);
}

// Loops until the buffer is full, the file ends, an error occurs or m_sync_budget runs out. If 100
// bytes are wanted and a closed file has 60 left, the result is 60, and the next call returns -2.
// A timeout returns the bytes copied so far, which may be 0.
int32_t CObjColRead::sync_read(char* buffer, uint32_t length) {
  const uint64_t start = nowMs();
  uint32_t done = 0;
  while (done < length) {
    const int32_t r = read(buffer + done, length - done, 1);
    if (r == -1) return -1;
    if (r == -2) return done > 0 ? (int32_t)done : -2;
    done += (uint32_t)r;
    if (done < length && nowMs() - start > m_sync_budget) {
      RD_LOG(logWarn, 0, "read timeout");
      return (int32_t)done;
    }
  }
  return (int32_t)length;
}

// Runs with m_mutex held, from the reading thread as well as from callbacks. It stops at the first
// strip that cannot be requested, for instance when the cache has no free one; a later read or
// callback carries on.
void CObjColRead::concurrentlyRead() {
  const uint32_t count = countStripsToRead();
  RD_LOG(logDebug, 0, "read_count = %u.", count);
  for (uint32_t i = 0; i < count; ++i)
    if (notifyObjectToRead() != 0) break;
}

// Takes the smaller of what is left in the object and the free request slots. With strips of 1000,
// an object ending at 2500 and m_read_offset at 1000, two strips remain, the second one partial;
// with a limit of 4 and 3 in flight, one is requested. The room test keeps the unsigned
// subtraction from wrapping.
uint32_t CObjColRead::countStripsToRead() {
  if (!m_obj) return 0;
  const uint64_t end = m_obj_info.offsetOfFile + m_obj_info.objectSize;
  if (m_read_offset >= end) return 0;
  const uint64_t strips = (end - m_read_offset + m_strip_size - 1) / m_strip_size;
  const uint32_t room = m_concurrent_limit > m_concurrent_count ? m_concurrent_limit - m_concurrent_count : 0;
  return (uint32_t)(strips < room ? strips : room);
}

// Returns 0 when a strip was requested, 1 when none can be requested now, and -1 when the object
// refused the read, which also sets the error state. The strip buffer taken from the cache must go
// back through giveBackStrip if no request follows.
int CObjColRead::notifyObjectToRead() {
  if (m_state == error || m_state == closing || m_state == closed) {
    RD_LOG(logDebug, 0, "in special state(%d), unreadable", (int)m_state.load());
    return 1;
  }
  if (!m_obj || !m_read_cache) return 1;
  StripPieces strip;
  if (!m_read_cache->getStrip(strip)) {
    RD_LOG(logDebug, 0, "get strip failed from CReadBuffer.");
    return 1;
  }
  RD_LOG(logDebug, 0, "get strip success from CReadBuffer, piece count=%u", (unsigned)strip.size());
  // The result can be ignored here because getObject asks again when the object is really needed,
  // and a lasting failure shows up there.
  if (needToAllocNextObject()) allocObject();
  // After an empty strip from a growing file, the next request goes out no sooner than 100 ms
  // later, to avoid hammering the writer's end of the file. If the empty answer came 30 ms ago,
  // this sleeps 70 ms, once.
  if (!backoffDone) {
    const uint64_t since = nowMs() - emptyReadTime;
    if (since < 100) sleepMs((int)(100 - since));
    backoffDone = true;
  }
  if (!m_is_writing) KELM_ASSERT(m_read_offset <= m_file_length);
  // Objects are addressed from their own start: with an object size of 1000, file offset 2300
  // becomes 300. m_read_offset moves on before the read is issued and is not moved back on a
  // refusal, since the seek that leaves the error state sets it anew.
  const uint32_t at = (uint32_t)(m_read_offset % m_object_size);
  m_read_offset += m_strip_size;
  if (m_obj->read(at, strip) != 0) {
    changeStateError(false);
    giveBackStrip();
    return -1;
  }
  // Counted after the request is issued; m_mutex is held here, so a callback on another thread
  // cannot lower the count first.
  ++m_concurrent_count;
  m_state = reading;
  RD_LOG(logDebug, 0, "request strip at %u, m_read_offset=%llu, count=%u", at, (unsigned long long)m_read_offset,
         m_concurrent_count);
  return 0;
}

// Asks for the next object once 80% of the current one has been requested. With objects of 1000 in
// a closed file of 3000, offset 1800 qualifies, but 2800 does not, because the last object is
// already in use. Several strips in a row may qualify; the manager then reports a pending
// allocation, which allocObject accepts.
bool CObjColRead::needToAllocNextObject() {
  if (m_collection_type != SingleFileCollection || !m_obj) return false;
  if (!m_is_writing) {
    if (m_file_length <= m_object_size) return false;
    if (m_obj_info.objectSize < m_object_size) return false;
    if (m_file_length % m_object_size == 0 && m_file_length - m_read_offset <= m_object_size) return false;
  }
  const double ratio = (double)(m_read_offset % m_object_size) / (double)m_obj_info.objectSize;
  if (ratio < 0.8) return false;
  RD_LOG(logInfo, 0, "time to alloc next object, m_read_offset=%llu,lo.size=%llu", (unsigned long long)m_read_offset,
         (unsigned long long)m_obj_info.objectSize);
  return true;
}

// Rounds up to an object boundary, so that it serves both the read-ahead and the switch at the
// end. With objects of 1000, offset 1800 asks for the one at 2000, and so does 2000 itself.
int32_t CObjColRead::allocObject() {
  const uint64_t offset = (m_read_offset + m_object_size - 1) / m_object_size * m_object_size;
  if (m_obj_mgr->allocObject(offset) == -1) {
    RD_LOG(logError, Infra::getLastError(), "allocObject fail, fileId=%llu,offset=%llu",
           (unsigned long long)m_info.ObjectCollectionId, (unsigned long long)offset);
    return -1;
  }
  RD_LOG(logInfo, 0, "allocObject success, fileId=%llu,offset=%llu", (unsigned long long)m_info.ObjectCollectionId,
         (unsigned long long)offset);
  return 0;
}

// On allocSuccess the new object is already current. On allocUnknown the caller must set
// m_getObjCallBackFlag before it lets go of m_mutex, because getObjectCallback asserts the flag.
// On -1 the error state has been set already.
int CObjColRead::getObject() {
  m_switch_start = nowUs();
  // The read-ahead may not have run (objects of few strips): make sure an allocation is pending.
  if (allocObject() == -1) {
    changeStateError(false);
    return -1;
  }
  CObject* obj = nullptr;
  const int r = m_obj_mgr->getObject(&obj, CObjectManager::GetObjectProc(&CObjColRead::getObjectCallback, this));
  if (r == -1) {
    changeStateError(false);
    return -1;
  }
  if (r == allocSuccess) switchObject(obj);
  return r;
}

// No request may be in flight, since its callback would still belong to the object being handed
// back. Without a current object this does nothing.
void CObjColRead::freeCurrentObject() {
  if (!m_obj) return;
  KELM_ASSERT(m_concurrent_count == 0);
  m_obj_mgr->putObject(m_obj);
  m_obj = nullptr;
  m_obj_info = ObjectInfo();
}

void CObjColRead::switchObject(CObject* object) {
  RD_LOG(logInfo, 0, "new_obj = %p.", (void*)object);
  KELM_ASSERT(object != nullptr);
  freeCurrentObject();
  // Has to come before the size is clipped below, which depends on the final length and on
  // m_is_writing.
  updateFileWhenSwitch();
  ObjectInfo info;
  m_obj_mgr->objectInfoOf(object, &info);
  if (m_obj_mgr->isFileClosed()) info.status = 1;
  m_obj = object;
  m_obj_info = info;
  if (m_obj_info.objectSize == 0 || m_obj_info.objectSize > m_object_size) m_obj_info.objectSize = m_object_size;
  // The last object of a closed file is cut to the data it holds: with objects of 1000 and a
  // length of 2500, the one at 2000 gets size 500. countStripsToRead relies on this to stop at the
  // end of the file.
  if (!m_is_writing && m_obj_info.offsetOfFile + m_obj_info.objectSize > m_file_length)
    m_obj_info.objectSize = m_file_length > m_obj_info.offsetOfFile ? m_file_length - m_obj_info.offsetOfFile : 0;
  // Connects the callbacks, so it must come before the first read on this object; callers start
  // requests after switchObject returns.
  m_obj->start(CObject::IoProc(&CObjColRead::IOCallback, this),
               CObject::StateProc(&CObjColBase::objcStateChangedProc, static_cast<CObjColBase*>(this)),
               m_collection_type);
  if (CObjectLayerGlobals::instance().isTimeCost())
    RD_LOG(logError, 0, "TimeCost[ObjectSwitch]:fileId=%llu, total=%llu", (unsigned long long)m_info.ObjectCollectionId,
           (unsigned long long)(nowUs() - m_switch_start));
}

void CObjColRead::updateFileWhenSwitch() {
  if (!m_is_writing) return;
  m_is_writing = !m_obj_mgr->isFileClosed();
  const uint64_t len = m_obj_mgr->getFileLength();
  // While the file is being written the known length can only grow here. Once it is closed, the
  // manager's length is taken even if it is smaller.
  if (len > m_file_length || !m_is_writing) m_file_length = len;
  if (!m_is_writing) {
    RD_LOG(logInfo, 0, "file change to closed");
    updateFileInfo();
  }
}

void CObjColRead::fileClosedAt(uint64_t length) {
  m_file_length = length;
  // Cleared before updateFileInfo, which asserts it.
  m_is_writing = false;
  updateFileInfo();
}

// Brings the progress counters back within the final length. Requests advance in whole strips, so
// m_read_offset may stand at 3000 when the file turns out to end at 2500; it then becomes 2500.
// The current object is cut in the same way, so no strip past the end is asked for.
void CObjColRead::updateFileInfo() {
  RD_LOG(logInfo, 0, "file length final: %llu, m_read_bytes=%llu, m_read_offset=%llu",
         (unsigned long long)m_file_length, (unsigned long long)m_read_bytes, (unsigned long long)m_read_offset);
  KELM_ASSERT(!m_is_writing);
  if (m_read_cache) m_read_cache->setClosed(m_file_length);
  confirmData = true;
  if (m_read_bytes > m_file_length) m_read_bytes = m_file_length;
  if (m_read_offset > m_file_length) m_read_offset = m_file_length;
  if (m_obj && m_obj_info.offsetOfFile + m_obj_info.objectSize > m_file_length)
    m_obj_info.objectSize = m_file_length > m_obj_info.offsetOfFile ? m_file_length - m_obj_info.offsetOfFile : 0;
}

// A strip that ends exactly at the object size counts as the object's end even if eof was not
// reported: offset 9000 and length 1000 in an object of 10000. Bad blocks are reported before
// m_mutex is taken, so readers are not held up by that call.
void CObjColRead::IOCallback(uint32_t stripOffset, int32_t length, bool eof, bool recovered, BadBlockList* bad) {
  const bool madeEof = !eof && length >= 0 && (uint64_t)stripOffset + (uint32_t)length == m_object_size;
  if (madeEof) eof = true;
  if (bad)
    for (auto& b : *bad) m_mds_client->reportBadBlock(b.second, b.first);

  Infra::CMutexGuard g(m_mutex);
  // Logged under the lock: the lines show the reader's state and offsets.
  if (madeEof) RD_LOG(logWarn, 0, "SDK make eof of object, offset = %u, len = %d", stripOffset, length);
  if (eof)
    RD_LOG(logInfo, 0, "eof=1, m_read_offset=%llu,offset = %u, len = %d", (unsigned long long)m_read_offset,
           stripOffset, length);
  // Lowered before the state is examined, because a strip that is about to be discarded also ends
  // its request, and seek and close wait for the count to reach zero.
  --m_concurrent_count;
  // The woken reader still has to get m_mutex, so it continues after this strip has been dealt
  // with.
  if (m_sync_read_sem) m_sync_read_sem->post();
  KELM_ASSERT(m_state != closed);
  if (m_state == error) {
    giveBackStrip();
    return;
  }
  // While closing or seeking, strips are given back unread and no new ones are requested. The last
  // one in flight wakes the waiting thread.
  if (m_state == closing) {
    giveBackStrip();
    if (m_concurrent_count == 0) closeWait.post();
    return;
  }
  if (m_state == seeking) {
    giveBackStrip();
    if (m_concurrent_count == 0 && m_sem) m_sem->post();
    return;
  }
  if (length < 0) {
    changeStateError(false);
    giveBackStrip();
    return;
  }
  // From here on the position comes from m_read_bytes and not from stripOffset, so the strips of
  // an object must arrive in the order they were requested.
  if (!m_is_writing) {
    if ((uint32_t)length < m_strip_size)
      dealInsufficientStripFileClosed(length);
    else
      dealSufficientStripFileClosed(length);
  } else {
    if ((uint32_t)length < m_strip_size)
      dealInsufficientStripFileUnclosed(length, eof, recovered);
    else
      dealSufficientStripFileUnclosed(length, eof, recovered);
  }
}

void CObjColRead::dealSufficientStripFileClosed(int32_t length) {
  uint32_t len = (uint32_t)length;
  // Cuts off what lies beyond the end of the file: with 2000 bytes read and a length of 2500, a
  // full strip of 1000 counts as 500.
  if (m_read_bytes + len > m_file_length) len = (uint32_t)(m_file_length - m_read_bytes);
  acceptStrip(len, true);
  if (m_read_bytes == m_file_length) {
    RD_LOG(logInfo, 0, "file closed, read file end.");
    return;
  }
  // The switch waits for the last outstanding strip because freeCurrentObject asserts that none is
  // in flight.
  if (m_obj && m_read_bytes == m_obj_info.offsetOfFile + m_obj_info.objectSize && m_concurrent_count == 0) {
    RD_LOG(logInfo, 0, "object end at %llu", (unsigned long long)m_read_bytes);
    if (!getObjectWhenFileClose()) return;
  }
  concurrentlyRead();
}

// True means that the new object is current and the caller can request strips. When the answer is
// still open, getObjectCallback starts them instead, so the caller must just return.
bool CObjColRead::getObjectWhenFileClose() {
  freeCurrentObject();
  RD_LOG(logInfo, 0, "getObject, m_read_offset=%llu", (unsigned long long)m_read_offset);
  const int r = getObject();
  if (r == allocUnknown) {
    m_getObjCallBackFlag = true;
    RD_LOG(logInfo, 0, "getObject result unknown, wait for callback.");
    return false;
  }
  if (r == allocSuccess) {
    RD_LOG(logInfo, 0, "getObject result success.");
    return true;
  }
  if (r == allocNoObject) {
    // The server has no object where the recorded length says data lies.
    Infra::setLastError(kelmErrTruncated);
    changeStateError(false);
  }
  return false;
}

// A short strip is acceptable only if it ends exactly at the file length. With 2000 bytes read and
// a length of 2500, 500 bytes finish the file, while 300 are refused as a truncation.
void CObjColRead::dealInsufficientStripFileClosed(int32_t length) {
  uint32_t len = (uint32_t)length;
  RD_LOG(logInfo, 0, "short strip len=%u, m_read_bytes=%llu, m_file_length=%llu", len,
         (unsigned long long)m_read_bytes, (unsigned long long)m_file_length);
  if (m_read_bytes + len > m_file_length) len = (uint32_t)(m_file_length - m_read_bytes);
  if (m_read_bytes + len == m_file_length) {
    acceptStrip(len, true);
    return;
  }
  RD_LOG(logWarn, 0, "m_read_bytes(%llu)!=file_length(%llu)", (unsigned long long)m_read_bytes,
         (unsigned long long)m_file_length);
  giveBackStrip();
  // Set before changeStateError, which records the last error as the reason.
  Infra::setLastError(kelmErrTruncated);
  changeStateError(true);
}

// A recovered strip that reaches past the known length is stored as unconfirmed: 2000 bytes read
// plus 1000 against a length of 2500. At eof there are two cases: a position on an object boundary
// leads to the next object, and one inside an object ends the file unless the strip was recovered.
void CObjColRead::dealSufficientStripFileUnclosed(int32_t length, bool eof, bool recovered) {
  confirmData = true;
  if (recovered && m_collection_type == SingleFileCollection && m_read_bytes + (uint32_t)length > m_file_length) {
    RD_LOG(logWarn, 0, "readUnclosed recover data extend, len:%d, m_read_bytes:%llu,m_file_length:%llu", length,
           (unsigned long long)m_read_bytes, (unsigned long long)m_file_length);
    confirmData = false;
  }
  acceptStrip((uint32_t)length, confirmData);
  if (!eof) {
    concurrentlyRead();
    return;
  }
  if (recovered) {
    RD_LOG(logInfo, 0, "file unclosed, but eof & recovered, need readingGetFileLength");
    needFileLength = 1;
  }
  if (m_read_bytes % m_object_size == 0) {
    ObjectInfo cur = m_obj_info;
    RD_LOG(logInfo, 0, "read obj end, cur obj_id = %u.", cur.objectId);
    freeCurrentObject();
    // A result of -1 needs no branch, as getObject has already set the error state.
    const int r = getObject();
    if (r == allocUnknown) {
      m_getObjCallBackFlag = true;
    } else if (r == allocSuccess) {
      concurrentlyRead();
    } else if (r == allocNoObject) {
      updateFileWhenSwitch();
      if (!m_is_writing) RD_LOG(logInfo, 0, "alloc no object, read file end.");
    }
    return;
  }
  if (!recovered) {
    RD_LOG(logInfo, 0, "file unclosed, read file end, len = %d, m_read_bytes:%llu,m_file_length:%llu", length,
           (unsigned long long)m_read_bytes, (unsigned long long)m_file_length);
    // The writer stopped inside an object, so the bytes read so far become the final length.
    fileClosedAt(m_read_bytes);
  }
}

void CObjColRead::dealInsufficientStripFileUnclosed(int32_t length, bool eof, bool recovered) {
  confirmData = true;
  if (recovered && m_collection_type == SingleFileCollection && m_read_bytes + (uint32_t)length > m_file_length)
    confirmData = false;
  // Starts the pause that notifyObjectToRead observes before its next request.
  if (length == 0) {
    emptyReadTime = nowMs();
    backoffDone = false;
  }
  // A short strip without eof means that the writer has not filled it yet. It is given back whole
  // and nothing is requested here; the next read that finds the cache empty tries again.
  if (!eof) {
    RD_LOG(logDebug, 0, "file unclosed, len = %d, need to backoff.", length);
    giveBackStrip();
    return;
  }
  acceptStrip((uint32_t)length, confirmData);
  if (!recovered) {
    RD_LOG(logInfo, 0, "file unclosed, read file end, len = %d, m_read_bytes:%llu,m_file_length:%llu", length,
           (unsigned long long)m_read_bytes, (unsigned long long)m_file_length);
    fileClosedAt(m_read_bytes);
  } else {
    RD_LOG(logInfo, 0, "file unclosed, but eof & recovered, need readingGetFileLength");
    needFileLength = 1;
  }
}

// Delivers the answer that getObject left open. The flag is cleared first, because the threads
// woken below check it. An object received here has to be either made current or handed back to
// the manager, whatever the state.
void CObjColRead::getObjectCallback(CObject* object, int result) {
  Infra::CMutexGuard g(m_mutex);
  RD_LOG(logInfo, 0, "obj = %p, result = %d.", (void*)object, result);
  KELM_ASSERT(m_getObjCallBackFlag);
  m_getObjCallBackFlag = false;
  if (m_sync_read_sem) m_sync_read_sem->post();
  if (result == -1) {
    // Kept because changeStateError overwrites m_state, and a seek or close waiting for this
    // answer must still be woken.
    const int was = m_state;
    changeStateError(false);
    if (was == seeking && m_sem) m_sem->post();
    if (was == closing) closeWait.post();
    return;
  }
  switch (m_state) {
  case seeking:
    // The object becomes current even though the seek may lead elsewhere; seek then finds the
    // offset outside it and frees it.
    if (result == allocSuccess) switchObject(object);
    if (m_sem) m_sem->post();
    break;
  case closing:
    if (result == allocSuccess) m_obj_mgr->putObject(object);
    closeWait.post();
    break;
  case reading:
    if (result == allocNoObject) {
      updateFileWhenSwitch();
      if (!m_is_writing) {
        RD_LOG(logInfo, 0, "alloc no object, read file end.");
        if (m_read_bytes < m_file_length) {
          Infra::setLastError(kelmErrTruncated);
          changeStateError(false);
        }
      }
    } else if (result == allocSuccess) {
      switchObject(object);
      concurrentlyRead();
    }
    break;
  // Covers the error state among others: nobody will read from the object, so it goes straight
  // back.
  default:
    if (result == allocSuccess) m_obj_mgr->putObject(object);
    break;
  }
}

void CObjColRead::waitOnSem(const char* what) {
  RD_LOG(logDebug, 0, "seeking wait %s", what);
  waitInSlot(m_sem);
  RD_LOG(logDebug, 0, "seeking wait %s return", what);
}

bool CObjColRead::refuseSeek(int code, int previous) {
  // A refused seek leaves the reader as it was, so later reads are still served.
  m_state = previous;
  Infra::setLastError(code);
  return false;
}

// Compares with the full object size and not the clipped one. With objects of 1000 and a file of
// 2500, offset 2500 still belongs to the object at 2000, so a seek to the end need not fetch
// another.
bool CObjColRead::isOffsetInObject(uint64_t offset) {
  return m_obj && m_obj_info.offsetOfFile <= offset && offset < m_obj_info.offsetOfFile + m_object_size;
}

// Finds the current end of a file being written by asking the data nodes how much of its last
// object exists: an object at 2000 holding 300 bytes gives 2300. On -1 the output is untouched,
// and both callers fall back on the server's length. seek calls this with m_mutex held, stat
// without it.
int CObjColRead::getLastObjectWriteLength(uint64_t* end) {
  ObjectInfo last;
  if (m_mds_client->getObjectCollectionLastObjectInfo(m_bucket_id, m_info.ObjectCollectionId, &last) != 0) {
    RD_LOG_LOCKED(logWarn, Infra::getLastError(), "getFileLastObjectInfo failed");
    return -1;
  }
  const int64_t size = m_obj_mgr->getWrittenSizeOfDataNodes(last);
  if (size < 0) return -1;
  *end = last.offsetOfFile + (uint64_t)size;
  return 0;
}

bool CObjColRead::seek(int64_t offset, int whence) {
  Infra::CMutexGuard g(m_mutex);
  if (m_info.ObjectCollectionId == 0) {
    RD_LOG(logError, kelmErrFailed, "file is not alive");
    Infra::setLastError(kelmErrFailed);
    return false;
  }
  if (m_mode != ObjectCollectionRead) {
    RD_LOG(logError, kelmErrMode, "file mode is not read");
    Infra::setLastError(kelmErrMode);
    return false;
  }
  if (m_state == closed) {
    RD_LOG(logWarn, kelmErrFileInvalid, "seek the state is closed");
    Infra::setLastError(kelmErrFileInvalid);
    return false;
  }
  if (whence != 0 && whence != 1 && whence != 2) {
    Infra::setLastError(kelmErrParameter);
    return false;
  }
  // Already at the target, so the cached strips and running requests are kept. The error state is
  // excluded because read relies on a seek to the same offset to reset the reader.
  if (m_state != error && ((whence == 0 && (uint64_t)offset == m_current_offset && offset >= 0) ||
                           (whence == 1 && offset == 0)))
    return true;
  const int previous = m_state;
  // Set before waiting, so that the callbacks give their strips back and wake this thread instead
  // of requesting more.
  m_state = seeking;
  if (m_concurrent_count > 0) waitOnSem("read");
  KELM_ASSERT(m_concurrent_count == 0);
  if (m_getObjCallBackFlag) waitOnSem("getObject");
  KELM_ASSERT(!m_getObjCallBackFlag);
  if (previous == error) {
    RD_LOG(logInfo, 0, "seek the state is error");
    freeCurrentObject();
    clearObjects();
  }
  // After an error the reader resumes reading once the seek succeeds.
  const int restore = previous == error ? error : previous;

  // Signed, so that a relative seek to before the start shows up as a negative number and can be
  // refused.
  int64_t target = 0;
  if (whence == 0) {
    target = offset;
  } else if (whence == 1) {
    target = (int64_t)m_current_offset + offset;
  } else {
    if (offset > 0) {
      RD_LOG(logWarn, kelmErrOffsetInvalid, "seek end offset > 0");
      return refuseSeek(kelmErrOffsetInvalid, restore);
    }
    uint64_t end = m_file_length;
    // For a growing file the data nodes are asked first, since they know what has been written;
    // the server's record is the fallback and may also reveal that the file has been closed.
    if (m_is_writing && getLastObjectWriteLength(&end) != 0) {
      FileStat st = {};
      if (m_mds_client->getObjectCollectionInfo(m_info.ObjectCollectionId, &st) != 0) {
        RD_LOG(logWarn, Infra::getLastError(), "get stat failed");
        return refuseSeek(kelmErrNetwork, restore);
      }
      end = st.length;
      if (!st.unclosed) {
        fileClosedAt(st.length);
      }
    }
    target = (int64_t)end + offset;
  }
  if (target < 0) {
    RD_LOG(logWarn, kelmErrOffsetInvalid, "after seek offset < 0");
    return refuseSeek(kelmErrOffsetInvalid, restore);
  }
  const uint64_t newOffset = (uint64_t)target;
  RD_LOG(logDebug, 0, "new offset:%llu", (unsigned long long)newOffset);

  bool valid = true;
  // In a closed file the length itself is a valid target, and the next read there returns -2. In a
  // growing file the manager has to confirm that the offset is readable, except for 0 and for
  // targets computed from the end just found.
  if (!m_is_writing) {
    valid = newOffset <= m_file_length;
  } else if (newOffset != 0 && whence != 2) {
    bool readable = false;
    if (m_obj_mgr->checkOffset(newOffset, &readable) != 0) {
      changeStateError(true);
      return false;
    }
    valid = readable;
  }
  if (!valid) {
    RD_LOG(logWarn, kelmErrOffsetInvalid, "offset is inValid, offset=%llu", (unsigned long long)newOffset);
    return refuseSeek(kelmErrOffsetInvalid, restore);
  }

  if (!isOffsetInObject(newOffset)) {
    RD_LOG(logInfo, 0, "offset%llu is not in current object", (unsigned long long)newOffset);
    // Must precede the new allocation, because the manager keeps one pending object and would
    // otherwise answer with the one fetched for the old position.
    dropPrefetch();
    freeCurrentObject();
    // Rounds down, unlike allocObject, because the object containing the offset is wanted: with
    // objects of 1000, 2300 gives 2000.
    const uint64_t at = newOffset / m_object_size * m_object_size;
    // Skips the request when a closed file ends on an object boundary and the target is that end.
    // For a length of 3000 with objects of 1000 no object begins at 3000, but for 2500 the one at
    // 2000 is still fetched.
    if (!(m_is_writing == false && at >= m_file_length && newOffset == m_file_length)) {
      if (m_obj_mgr->allocObject(at) == -1) {
        RD_LOG(logError, Infra::getLastError(), "alloc object falied objCollectionId=%llu,offset=%llu",
               (unsigned long long)m_info.ObjectCollectionId, (unsigned long long)at);
        changeStateError(true);
        return false;
      }
      CObject* obj = nullptr;
      m_switch_start = nowUs();
      const int r = m_obj_mgr->getObject(&obj, CObjectManager::GetObjectProc(&CObjColRead::getObjectCallback, this));
      if (r == -1) {
        changeStateError(true);
        return false;
      }
      // seek does not wait for this object. m_state is set to reading before the lock is released,
      // so getObjectCallback will make the object current and start the requests.
      if (r == allocUnknown) m_getObjCallBackFlag = true;
      else if (r == allocSuccess) switchObject(obj);
      else RD_LOG(logInfo, 0, "no object");
    }
  }
  // Requests work on whole strips, so the target splits into a strip start and a remainder for
  // readFromCache to drop. If the cache keeps strips it already holds, the returned offset lies
  // further on and requests continue from there.
  const uint64_t strip = newOffset / m_strip_size * m_strip_size;
  uint64_t from = m_read_cache->setOffset(strip, false);
  // The reader goes on with the object at the new offset, held or still on its way. Kept strips that
  // reach past it would leave the requests at another object's offsets (or at its end, where nothing
  // more is asked for and no switch follows): read from the strip again instead.
  const uint64_t base = newOffset / m_object_size * m_object_size;
  if ((m_obj || m_getObjCallBackFlag) && from != strip && (from < base || from >= base + m_object_size))
    from = m_read_cache->setOffset(strip, true);
  m_read_offset = from;
  m_read_bytes = from;
  m_syn_bytes = (uint32_t)(newOffset - strip);
  m_current_offset = newOffset;
  m_state = reading;
  needFileLength = 0;
  RD_LOG(logDebug, 0, "seek done, m_read_offset=%llu, m_current_offset=%llu", (unsigned long long)m_read_offset,
         (unsigned long long)m_current_offset);
  return true;
}

// Takes the late answer to a prefetch that is no longer wanted. The object is handed back instead
// of being made current, and the thread waiting in dropPrefetch is woken.
void CObjColRead::clearObjectsCallback(CObject* object, int result) {
  Infra::CMutexGuard g(m_mutex);
  m_getObjCallBackFlag = false;
  if (result == allocSuccess && object) m_obj_mgr->putObject(object);
  else if (result == allocNoObject) RD_LOG(logInfo, 0, "no object");
  else RD_LOG(logInfo, 0, "get object failed");
  if (m_sem) m_sem->post();
}

// The prefetch is settled first, so that no answer is still pending when the manager clears its
// objects.
void CObjColRead::clearObjects() {
  dropPrefetch();
  m_obj_mgr->clearObjects();
  RD_LOG(logInfo, 0, "clean alloc success");
}

// Collects the prefetched object through getObject and returns it to the manager. If the answer is
// still open, this waits for it with m_mutex released, so the caller must hold the lock exactly
// once and m_sem must be free.
void CObjColRead::dropPrefetch() {
  CObject* obj = nullptr;
  // Only a prefetch that was started has an answer to collect.
  if (m_obj_mgr->hasAllocatedNextObject()) {
    const int r =
        m_obj_mgr->getObject(&obj, CObjectManager::GetObjectProc(&CObjColRead::clearObjectsCallback, this));
    if (r == allocUnknown) {
      m_getObjCallBackFlag = true;
      waitInSlot(m_sem);
    } else if (r == allocSuccess) {
      m_obj_mgr->putObject(obj);
    }
  }
}

// Gives the offset of the next byte for the caller, not how far requests have run ahead. After a
// seek it is the new target, even before any data has arrived.
int64_t CObjColRead::tell() {
  Infra::CMutexGuard g(m_mutex);
  if (m_state == closed) {
    RD_LOG(logError, kelmErrFileInvalid, "tell the state is closed or error");
    Infra::setLastError(kelmErrFileInvalid);
    return -1;
  }
  return (int64_t)m_current_offset;
}

bool CObjColRead::stat(FileStat& st) {
  if (m_info.ObjectCollectionId == 0) {
    RD_LOG_LOCKED(logError, kelmErrFileInvalid, "is not alive");
    Infra::setLastError(kelmErrFileInvalid);
    return false;
  }
  // requestText is an input here: with this text the answer comes from the reader's own state,
  // without a call to the server, and may lag behind a file that is still growing.
  if (strncmp(st.requestText, kelmQuickStatusName, sizeof st.requestText) == 0) {
    Infra::CMutexGuard g(m_mutex);
    st.unclosed = m_is_writing ? 1 : 0;
    st.length = m_file_length;
    return true;
  }
  if (m_mds_client->getObjectCollectionInfo(m_info.ObjectCollectionId, &st) != 0) {
    RD_LOG_LOCKED(logWarn, kelmErrNetwork, "stat failed");
    Infra::setLastError(kelmErrNetwork);
    return false;
  }
  st.mode = (uint8_t)m_mode;
  if (st.unclosed) {
    uint64_t end = 0;
    // The data nodes' figure replaces the server's length when it can be had; otherwise the
    // server's length stands and the call still succeeds.
    if (getLastObjectWriteLength(&end) == 0) st.length = end;
    return true;
  }
  Infra::CMutexGuard g(m_mutex);
  // The server reports the file as closed before the reader has noticed, so the final length is
  // taken over now.
  if (m_is_writing) fileClosedAt(st.length);
  return true;
}

// Can be called repeatedly; a reader that is already closed returns true at once. The cache and
// the object manager stay until finish.
bool CObjColRead::close() {
  Infra::CMutexGuard g(m_mutex);
  if (m_info.ObjectCollectionId == 0) {
    RD_LOG(logWarn, 0, "file is not alive");
    return true;
  }
  if (m_state == closed) return true;
  // Set before waiting, so that callbacks return their strips and objects and start nothing new.
  m_state = closing;
  if (m_concurrent_count > 0) {
    RD_LOG(logInfo, 0, "m_concurrent_count = %d", (int)m_concurrent_count);
    pendUnlocked(closeWait);
  }
  KELM_ASSERT(m_concurrent_count == 0);
  // The same semaphore serves both waits. They do not overlap, because a new object is requested
  // for reading only after the old one has been freed with no strips in flight.
  if (m_getObjCallBackFlag) {
    pendUnlocked(closeWait);
  }
  KELM_ASSERT(!m_getObjCallBackFlag);
  freeCurrentObject();
  m_state = closed;
  RD_LOG(logInfo, 0, "m_mode %d successfully closed.", (int)m_mode);
  return true;
}

} // namespace Kelm
} // namespace Orvex
