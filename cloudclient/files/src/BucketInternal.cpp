/*
 * Translates between names inside one bucket and the full "bucket/file" names of the catalog
 * server, and passes the bucket's settings on to the catalog client. The list methods put the
 * bucket name in front of the caller's bounds, run one catalog request and add the results to the
 * caller's list. Nothing is cached, so each call that passes its argument checks costs a round
 * trip. The catalog pointer is borrowed and must outlive this object.
 */
#include "BucketInternal.h"

#include "CatalogClient.h"

#include "common/Log.h"

#include <cinttypes>
#include <cstring>

namespace Orvex {
namespace Kelm {

#define BI_ERROR(text, ...)                                                                                \
  logError("#%d,CBucketInternal::%s%s %d, " text "\n", 0, "Orvex::Kelm::CBucketInternal::", __func__, __LINE__, \
           ##__VA_ARGS__)

// Nothing is written to the buffer unless the whole name fits.
bool CBucketInternal::getName(char* buffer, unsigned size) const {
  if (buffer == nullptr || size == 0) {
    return false;
  }
  if (m_name.empty()) {
    BI_ERROR("bucket name is empty");
    return false;
  }
  // Equality is refused too, because the terminator needs a byte: "logs" has 4 characters, so a
  // size of 4 fails and 5 succeeds.
  if (size <= m_name.size()) {
    return false;
  }
  // The size test leaves room for the terminator; writing it spares callers a zeroed buffer.
  std::memcpy(buffer, m_name.data(), m_name.size());
  buffer[m_name.size()] = 0;
  return true;
}

bool CBucketInternal::list(const char* begin, const char* end, unsigned count, CNameList& names) {
  if (m_catalog == nullptr) {
    return false;
  }
  // In this overload an empty bound counts like a null one and is sent as an empty string.
  // Otherwise "a" in bucket "logs" becomes "logs/a".
  std::string first = begin != nullptr && *begin ? m_name + "/" + begin : std::string();
  std::string last = end != nullptr && *end ? m_name + "/" + end : std::string();
  std::vector<std::string> found;
  if (!m_catalog->listBucketFile(m_name.c_str(), m_bucketId, first.c_str(), last.c_str(), count, found)) {
    BI_ERROR("failed to list bucket(%s)(%" PRIu64 ") fileinfo", m_name.c_str(), m_bucketId);
    return false;
  }
  // For bucket "logs", "logs/a.txt" is added as "a.txt". "logs2/a" fails on the character after
  // the bucket name, and "logs/" fails because no file name is left.
  for (const std::string& full : found) {
    // A name outside this bucket breaks the server's contract: skipped.
    if (full.size() <= m_name.size() + 1 || full.compare(0, m_name.size(), m_name) != 0 || full[m_name.size()] != '/') {
      BI_ERROR("name %s is not of bucket %s", full.c_str(), m_name.c_str());
      continue;
    }
    names.addName(full.substr(m_name.size() + 1));
  }
  return true;
}

bool CBucketInternal::list(const char* begin, const char* end, unsigned count, CFileList& files) {
  if (m_catalog == nullptr) {
    return false;
  }
  // Only a null bound is sent as an empty string here; an empty one becomes the bucket name and a
  // slash.
  std::string first = begin != nullptr ? m_name + "/" + begin : std::string();
  std::string last = end != nullptr ? m_name + "/" + end : std::string();
  std::vector<FileInfo> found;
  if (!m_catalog->listBucketFile(m_name.c_str(), m_bucketId, first.c_str(), last.c_str(), count, found)) {
    BI_ERROR("failed to list bucket(%s)(%" PRIu64 ") fileinfo", m_name.c_str(), m_bucketId);
    return false;
  }
  // The catalog client has already split the bucket name off these records, so the file name is
  // used as it is.
  for (const FileInfo& f : found) {
    files.addFile(f.fileName, f.length, f.createTime, f.modifyTime);
  }
  return true;
}

bool CBucketInternal::list(const char* dir, const char* delimiter, const char* begin, unsigned count,
                           CFileList& files) {
  // The directory must end in a slash, and "/" is the one delimiter accepted. Both are checked
  // before any request is sent.
  if (m_catalog == nullptr || dir == nullptr || *dir == 0 || dir[std::strlen(dir) - 1] != '/' ||
      delimiter == nullptr || std::strcmp(delimiter, "/") != 0) {
    return false;
  }
  std::string first = begin != nullptr && *begin ? m_name + "/" + begin : std::string();
  // The root needs its own case to avoid a double slash: in bucket "logs", "/" gives "logs/" and
  // "a/b/" gives "logs/a/b/".
  std::string path = std::strcmp(dir, "/") == 0 ? m_name + "/" : m_name + "/" + dir;
  std::vector<FileInfo> found;
  if (!m_catalog->listDirFile(m_name.c_str(), m_bucketId, path.c_str(), first.c_str(), count, found)) {
    BI_ERROR("failed to list bucket(%s)(%" PRIu64 ") ,dir (%s) fileinfo", m_name.c_str(), m_bucketId, dir);
    return false;
  }
  for (const FileInfo& f : found) {
    files.addFile(f.fileName, f.length, f.createTime, f.modifyTime);
  }
  return true;
}

// The catalog pointer is used without a test here and in the three methods below, so they need a
// bucket that has one.
bool CBucketInternal::setCapacity(uint64_t capacity) {
  return m_catalog->setCapacity(m_name.c_str(), capacity);
}

bool CBucketInternal::getCapacity(uint64_t& capacity, uint64_t& used) {
  return m_catalog->getCapacity(m_name.c_str(), capacity, used);
}

bool CBucketInternal::setPrivilege(AccessPrivilege privilege) {
  if (!m_catalog->setPrivilege(m_name.c_str(), privilege)) {
    BI_ERROR("failed to set bucket privilege");
    return false;
  }
  return true;
}

bool CBucketInternal::getPrivilege(AccessPrivilege& privilege) {
  if (!m_catalog->getPrivilege(m_name.c_str(), privilege)) {
    BI_ERROR("failed to get bucket privilege");
    return false;
  }
  return true;
}

} // namespace Kelm
} // namespace Orvex
