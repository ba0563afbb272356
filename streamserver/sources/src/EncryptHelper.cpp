/*
 * Keeps one TEK per source id in a process-wide table, so that the code that sets a key and the
 * code that encrypts with it need to share just the id. Both accessors work under one lock and
 * copy the key, so no caller holds a pointer into the table.
 */
#include "StreamApp/EncryptHelper.h"

#include "StreamApp/RtspLog.h"

#include <cstring>
#include <openssl/crypto.h>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

QZEncryptHelper* QZEncryptHelper::instance() {
  static QZEncryptHelper helper;
  return &helper;
}

QZEncryptHelper::~QZEncryptHelper() {
  for (auto& entry : m_teks) OPENSSL_cleanse(entry.second.key, sizeof entry.second.key);
}

// Replaces the key of an existing id. A length of 0 is accepted, even with a null key, and stores
// an empty key.
int QZEncryptHelper::setTek(int length, const char* srcId, const char* key) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (length > maxTekLength) {
    STREAMAPP_LOG(CModuleLog::levelError, "lower tek buffer size, need:%d actual:%d\n", length,
                  static_cast<int>(maxTekLength));
    return -1;
  }
  if (!srcId || length < 0 || (length > 0 && !key)) {
    STREAMAPP_LOG(CModuleLog::levelError, "invalid parameter\n");
    return -1;
  }
  TekRecord record;
  std::memset(record.key, 0, sizeof record.key);
  if (length > 0) std::memcpy(record.key, key, static_cast<size_t>(length));
  record.length = length;
  TekRecord& slot = m_teks[srcId];
  // Wipes the old key before the new one goes in; the local copy is wiped afterwards.
  OPENSSL_cleanse(slot.key, sizeof slot.key);
  slot = record;
  OPENSSL_cleanse(record.key, sizeof record.key);
  return 0;
}

// length is the capacity of out on entry and the key length on success. A failure leaves both
// untouched.
int QZEncryptHelper::getTek(const char* srcId, char* out, int* length) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!srcId || !out || !length) {
    STREAMAPP_LOG(CModuleLog::levelError, "invalid parameter\n");
    return -1;
  }
  auto it = m_teks.find(srcId);
  if (it == m_teks.end()) {
    STREAMAPP_LOG(CModuleLog::levelError, "can find srcid:%s for encrypt helper!\n", redactSecrets(srcId).c_str());
    return -1;
  }
  if (it->second.length > *length) {
    STREAMAPP_LOG(CModuleLog::levelError, "lower tek buffer size, need:%d actual:%d\n", it->second.length, *length);
    return -1;
  }
  *length = it->second.length;
  std::memcpy(out, it->second.key, static_cast<size_t>(it->second.length));
  return 0;
}

} // namespace StreamApp
} // namespace Orvex
