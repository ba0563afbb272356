/*
 * Reads a container from its single object, strip by strip, with several requests under way at
 * once. A read is served from the cache, and when that is empty it sends requests for further
 * strips; their answers arrive in IOCallback, which files the data and sends the next ones. The
 * object is fetched on the first read or seek, not at construction. One mutex guards the offsets,
 * the request count and the state, and the state decides what happens to an answer. Seeking and
 * closing change the state first and then wait until no request is under way.
 */
#include "collection/MutiFileColRead.h"

#include "Infra/Error.h"
#include "Infra/Time.h"
#include "Kelm/KelmError.h"
#include "common/Log.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace Orvex {
namespace Kelm {

// Uses members of the surrounding object, so it works only inside member functions. The casts give
// the variable arguments the types that the format names.
#define MF_LOG(printer, code, fmt, ...)                                                                        \
  printer("#%d,MutiFileColRead::%s %d, %p:fileId(%llu):state(%d)] " fmt "\n", (int)(code), __FUNCTION__, __LINE__, \
          (void*)this, (unsigned long long)m_info.ObjectCollectionId, (int)m_state.load(), ##__VA_ARGS__)

CMutiFileColRead::CMutiFileColRead() : CObjColReadBase("MutiFileColRead") {}

CMutiFileColRead::~CMutiFileColRead() { finish(); }

bool CMutiFileColRead::stat(FileStat&) {
  Infra::setLastError(kelmErrUnsupported);
  return false;
}

int32_t CMutiFileColRead::allocObject() {
  if (m_obj_mgr->allocObject(0) == -1) {
    changeStateError(false);
    return -1;
  }
  return 0;
}

// Fetches the object at once or, on allocUnknown, waits for getObjectCallback. The caller must
// hold the collection lock, which the wait gives up so that the callback can do its work.
bool CMutiFileColRead::getObject() {
  if (allocObject() == -1) return false;
  CObject* obj = nullptr;
  const int r = m_obj_mgr->getObject(&obj, CObjectManager::GetObjectProc(&CMutiFileColRead::getObjectCallback, this));
  if (r == -1) {
    changeStateError(false);
    return false;
  }
  if (r == allocUnknown) {
    m_getObjCallBackFlag = true;
    pendUnlocked(m_object_wait);
    m_getObjCallBackFlag = false;
    // The callback reports a failure through the state alone, so the state is what tells whether
    // the wait ended well.
    return m_state != error;
  }
  if (r == allocNoObject || !obj) {
    // A container always has its object at offset 0.
    Infra::setLastError(kelmErrMetadata);
    changeStateError(false);
    return false;
  }
  switchObject(obj);
  return true;
}

// Expects that no object is held yet, and connects the object's read answers and state changes to
// this reader.
void CMutiFileColRead::switchObject(CObject* object) {
  KELM_ASSERT(m_obj == nullptr);
  m_obj = object;
  m_obj->start(CObject::IoProc(&CMutiFileColRead::IOCallback, this),
               CObject::StateProc(&CObjColBase::objcStateChangedProc, static_cast<CObjColBase*>(this)),
               m_collection_type);
}

void CMutiFileColRead::getObjectCallback(CObject* object, int result) {
  // The requesting caller waits with the collection lock released and holds it again only after the post.
  if (result == allocSuccess && object) {
    switchObject(object);
  } else {
    // For -1 the last error is left as it stands; other failures have none of their own and get
    // the metadata error.
    if (result != -1) Infra::setLastError(kelmErrMetadata);
    changeStateError(false);
  }
  // Posted on failure too, or the caller waiting in getObject would not wake up.
  m_object_wait.post();
}

// Returns the number of bytes copied, 0 when nothing is ready yet, or -1 on error. A 0 is not the
// end of the data.
int32_t CMutiFileColRead::read(char* buffer, uint32_t length, int wait) {
  if (length == 0) return 0;
  if (!buffer) {
    Infra::setLastError(kelmErrParameter);
    return -1;
  }
  Infra::CMutexGuard g(m_mutex);
  if (m_state == begin) {
    // Set before the object is fetched, because a failure there changes the state to error and a
    // later assignment would hide it. That is also why the result can be ignored: the state is
    // checked below.
    m_state = reading;
    getObject();
  }
  // After a seek into the middle of a strip, the bytes before the wanted offset are thrown away
  // first. This may take several calls, and no data is handed out until it is done.
  while (m_syn_bytes > 0) {
    const uint32_t skipped = m_read_cache->getData(nullptr, m_syn_bytes);
    if (skipped == 0) break;
    m_syn_bytes -= skipped;
  }
  if (m_syn_bytes == 0) {
    const uint32_t n = m_read_cache->getData(buffer, length);
    m_current_offset += n;
    if (n > 0) return (int32_t)n;
  }
  // Checked after the cache, so data that arrived before the error is still delivered.
  if (m_state == error) {
    MF_LOG(logError, m_last_error, "read the state is error.");
    Infra::setLastError(m_last_error);
    return -1;
  }
  if (m_state != reading) {
    Infra::setLastError(kelmErrFileInvalid);
    return -1;
  }
  concurrentlyRead();
  // Waits only while a request is under way, since otherwise no answer would come to wake it. Even
  // then 0 is returned, and the caller has to read again for the data.
  if (wait && m_concurrent_count > 0) waitInSlot(m_sync_read_sem);
  return 0;
}

// Repeats read until the length is reached. When the time budget for the whole call is used up it
// returns the shorter count, and on an error -1, even if some bytes were already copied.
int32_t CMutiFileColRead::sync_read(char* buffer, uint32_t length) {
  const uint64_t start = Infra::CTime::getCurrentMilliSecond();
  uint32_t done = 0;
  while (done < length) {
    const int32_t r = read(buffer + done, length - done, 1);
    if (r == -1) return -1;
    done += (uint32_t)r;
    if (done < length && Infra::CTime::getCurrentMilliSecond() - start > m_sync_budget) {
      MF_LOG(logWarn, 0, "read timeout");
      return (int32_t)done;
    }
    bool idle = false;
    if (r == 0) {
      Infra::CMutexGuard g(m_mutex); // the answers change the count under the lock
      idle = m_concurrent_count == 0;
    }
    if (idle) {
      // Nothing requested and nothing arrived: past the data, or waiting for a writer.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return (int32_t)length;
}

// Sends as many strip requests as the remaining data and the limit allow. Callers hold the lock.
void CMutiFileColRead::concurrentlyRead() {
  if (!m_obj) return;
  // A closed container ends at its length; reading further would only ask for nothing.
  const uint64_t end = m_is_writing ? m_object_size : std::min<uint64_t>(m_object_size, m_file_length);
  if (m_read_offset >= end) return;
  // Rounds up so that a partial strip at the end is asked for too: 10 bytes left with strips of 4
  // give (10 + 3) / 4 = 3.
  const uint64_t strips = (end - m_read_offset + m_strip_size - 1) / m_strip_size;
  // The comparison keeps the unsigned subtraction from wrapping when the count has reached the
  // limit or passed it.
  const uint32_t room = m_concurrent_limit > m_concurrent_count ? m_concurrent_limit - m_concurrent_count : 0;
  const uint32_t count = (uint32_t)(strips < room ? strips : room);
  MF_LOG(logDebug, 0, "read_count = %u.", count);
  for (uint32_t i = 0; i < count; ++i)
    if (notifyObjectToRead() != 0) break;
}

// Returns 0 when a request went out, 1 when the cache has no strip to give, and -1 when the object
// refused the read. The last also puts the reader into the error state.
int CMutiFileColRead::notifyObjectToRead() {
  StripPieces strip;
  if (!m_read_cache->getStrip(strip)) {
    MF_LOG(logDebug, 0, "get strip failed from CReadBuffer.");
    return 1;
  }
  MF_LOG(logDebug, 0, "get strip success from CReadBuffer, piece count=%u", (unsigned)strip.size());
  if (m_obj->read((uint32_t)(m_read_offset % m_object_size), strip) != 0) {
    changeStateError(false);
    MF_LOG(logError, m_last_error, "read strip failed at %llu", (unsigned long long)m_read_offset);
    // No request went out for this strip, so it is handed back here.
    m_read_cache->putStrip(0, true);
    return -1;
  }
  // Moved on only after a successful start, so the offset and the count match the requests really
  // under way.
  m_read_offset += m_strip_size;
  ++m_concurrent_count;
  return 0;
}

void CMutiFileColRead::IOCallback(uint32_t, int32_t length, bool, bool, BadBlockList* bad) {
  // Damaged blocks are reported before the lock is taken, and whatever the state of the reader is.
  if (bad)
    for (auto& b : *bad) m_mds_client->reportBadBlock(b.second, b.first);
  Infra::CMutexGuard g(m_mutex);
  // Done before the state is looked at, so the count is right on each of the paths below.
  --m_concurrent_count;
  if (m_sync_read_sem) m_sync_read_sem->post();
  if (m_state == error) {
    giveBackStrip();
    return;
  }
  // A seek or close is waiting, so the data is dropped. Just the last answer posts, when the count
  // has reached 0.
  if (m_state == closing || m_state == seeking) {
    giveBackStrip();
    if (m_concurrent_count == 0) m_object_wait.post();
    return;
  }
  if (length < 0) {
    changeStateError(false);
    giveBackStrip();
    return;
  }
  // The last strip of a closed container may be short: it ends at the container's length.
  const bool lastOfClosed = !m_is_writing && m_read_bytes + (uint32_t)length >= m_file_length && length > 0;
  if ((uint32_t)length == m_strip_size || lastOfClosed) {
    uint32_t len = (uint32_t)length;
    // Cuts off what lies beyond the container's end: with 8 of 10 bytes read, a strip of 4 is
    // accepted as 2.
    if (!m_is_writing && m_read_bytes + len > m_file_length) len = (uint32_t)(m_file_length - m_read_bytes);
    acceptStrip(len, true);
    // An accepted answer sends the next requests itself, so reading ahead goes on without a
    // caller.
    concurrentlyRead();
    return;
  }
  // A short strip that does not end a closed container is not accepted, and no further requests
  // are sent from here.
  giveBackStrip();
}

// Takes absolute offsets only (whence 0), up to the object's size and, once writing has ended, up
// to the container's length. Works before the first read by fetching the object itself.
bool CMutiFileColRead::seek(int64_t offset, int whence) {
  Infra::CMutexGuard g(m_mutex);
  if (m_state == closed) {
    MF_LOG(logWarn, kelmErrFileInvalid, "seek the state is %d", (int)m_state.load());
    Infra::setLastError(kelmErrFileInvalid);
    return false;
  }
  if (whence != 0 || offset < 0 || (uint64_t)offset > m_object_size) {
    Infra::setLastError(kelmErrOffsetInvalid);
    return false;
  }
  if (m_state == begin) {
    m_state = reading;
    if (!getObject()) {
      MF_LOG(logError, m_last_error, "seek init object error");
      Infra::setLastError(m_last_error);
      return false;
    }
  }
  if (m_state == error) MF_LOG(logWarn, m_last_error, "seek the state is %d", (int)m_state.load());
  // Kept and put back at the end, so a seek on a reader in error does not clear the error.
  const int previous = m_state;
  // Must come before the wait: in this state the answers drop their data and the last one wakes
  // this call.
  m_state = seeking;
  if (m_concurrent_count > 0) pendUnlocked(m_object_wait);
  KELM_ASSERT(m_concurrent_count == 0);
  if (!m_is_writing && (uint64_t)offset > m_file_length) {
    MF_LOG(logError, kelmErrOffsetInvalid, "seek offset valid offset %lld fileLength %lld", (long long)offset,
           (long long)m_file_length);
    // A refused seek leaves the reader as it was.
    m_state = previous;
    Infra::setLastError(kelmErrOffsetInvalid);
    return false;
  }
  MF_LOG(logDebug, 0, "new offset:%llu", (unsigned long long)offset);
  // Requests start at strip boundaries, so the offset is rounded down and the rest is left for
  // read to skip. With strips of 4, offset 10 gives a start of 8 and 2 bytes to skip.
  const uint64_t b = (uint64_t)offset / m_strip_size * m_strip_size;
  m_read_offset = m_read_bytes = m_read_cache->setOffset(b, false);
  m_syn_bytes = (uint32_t)((uint64_t)offset - b);
  // Holds the offset asked for, so tell is right at once although the skipping happens in the next
  // read.
  m_current_offset = (uint64_t)offset;
  m_state = previous;
  MF_LOG(logDebug, 0, "seek ok, state %d m_read_offset=%llu,m_read_bytes=%llu, m_syn_bytes=%u, m_current_offset=%llu",
         (int)m_state.load(), (unsigned long long)m_read_offset, (unsigned long long)m_read_bytes, m_syn_bytes,
         (unsigned long long)m_current_offset);
  return true;
}

int64_t CMutiFileColRead::tell() {
  Infra::CMutexGuard g(m_mutex);
  if (m_state == closed) {
    Infra::setLastError(kelmErrFileInvalid);
    return -1;
  }
  return (int64_t)m_current_offset;
}

// Returns true for a reader without a collection id and for one already closed, so it can be
// called again.
bool CMutiFileColRead::close() {
  Infra::CMutexGuard g(m_mutex);
  if (m_info.ObjectCollectionId == 0) {
    MF_LOG(logWarn, 0, "file is not alive");
    return true;
  }
  if (m_state == closed) return true;
  // Set before waiting, so that answers still to come are dropped and the last of them posts the
  // semaphore.
  m_state = closing;
  if (m_concurrent_count > 0) {
    MF_LOG(logInfo, 0, "m_concurrent_count = %d", (int)m_concurrent_count);
    pendUnlocked(m_object_wait);
  }
  KELM_ASSERT(m_concurrent_count == 0);
  if (m_obj) {
    // Given back only after the wait, because the requests under way still answer to this reader
    // through the object.
    m_obj_mgr->putObject(m_obj);
    m_obj = nullptr;
  }
  m_state = closed;
  return true;
}

} // namespace Kelm
} // namespace Orvex
