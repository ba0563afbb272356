/*
 * Holds the read buffer of a collection reader and keeps its offset and byte count in step with
 * the strips answered. Piece size and strip depth must be set before the buffer is created, and
 * the buffer must exist before it is resized or a strip is settled. Calls that would modify the
 * collection fail with kelmErrMode.
 */
#include "collection/ObjColReadBase.h"

#include "Infra/Error.h"
#include "Kelm/KelmError.h"
#include "common/Log.h"

namespace Orvex {
namespace Kelm {

bool CObjColReadBase::setLocatedObjects(const FileObjects& objects) {
  {
    Infra::CMutexGuard g(m_mutex);
    m_is_writing = objects.underConstruction == 1;
    m_file_length = objects.fileLength;
    if (m_is_writing)
      m_concurrent_limit = 1;
    else
      fileLengthFinal();
  }
  // Runs after the guard's scope has ended, so m_mutex is no longer held by it here.
  return m_obj_mgr->setLocatedObjects(objects);
}

void CObjColReadBase::setCacheSize(uint32_t size) {
  KELM_ASSERT(m_read_cache != nullptr);
  m_cache_size = size;
  // Rounds up to whole pieces: 10 bytes with 4-byte pieces gives 13 / 4 = 3.
  m_read_cache->setSize((m_cache_size + m_piece_size - 1) / m_piece_size);
}

void CObjColReadBase::createCache() {
  if (m_read_cache) return;
  KELM_ASSERT(m_strip_depth != 0 && m_piece_size != 0);
  logInfo("#0,%s::%s %d, %p:fileId(%llu):state(%d)] time to construct CReadBuffer, m_piece_size = %u, dataNum = %u.\n",
          m_log_name, __FUNCTION__, __LINE__, (void*)this, (unsigned long long)m_info.ObjectCollectionId, (int)m_state.load(),
          m_piece_size, m_strip_depth);
  m_read_cache = new CReadBuffer(m_piece_size, m_strip_depth, (m_cache_size + m_piece_size - 1) / m_piece_size);
}

void CObjColReadBase::destroyCache() {
  delete m_read_cache;
  // Null lets createCache build a new buffer; otherwise it returns early.
  m_read_cache = nullptr;
}

bool CObjColReadBase::isAlive() {
  return m_alive_id.load() != 0 && m_state.load() != closed;
}

bool CObjColReadBase::setDataAttr(const char*, uint16_t, const char*, uint16_t) {
  Infra::setLastError(kelmErrMode);
  return false;
}

int32_t CObjColReadBase::write(const char*, uint32_t) {
  Infra::setLastError(kelmErrMode);
  return -1;
}

bool CObjColReadBase::sync() {
  Infra::setLastError(kelmErrMode);
  return false;
}

void CObjColReadBase::giveBackStrip() {
  m_read_cache->putStrip(0, true);
  m_read_offset -= m_strip_size;
}

void CObjColReadBase::acceptStrip(uint32_t length, bool confirmed) {
  m_read_cache->putStrip(length, confirmed);
  m_read_bytes += length;
  // Counts on the request having advanced the offset by a full strip: with strip 4096 and length
  // 1000 it steps back 3096.
  m_read_offset -= (m_strip_size - length);
}

} // namespace Kelm
} // namespace Orvex
