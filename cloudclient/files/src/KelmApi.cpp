// The exported classes: thin handles over the implementation objects.
#include "BucketInternal.h"
#include "FileInternal.h"
#include "Kelm/Kelm.h"
#include "KelmFileSystemInternal.h"

#include "Kelm/KelmError.h"

#include "Infra/Error.h"

#include <cstring>
#include <new>

namespace Orvex {
namespace Kelm {

// Callers are compiled against the size of these classes, so each one holds a single pointer and
// keeps its real state behind it. A second data member or a virtual function would change the
// layout and stop the build here.
static_assert(sizeof(CKelmFileSystem) == sizeof(void*), "exported classes hold one pointer");
static_assert(sizeof(CBucket) == sizeof(void*), "exported classes hold one pointer");
static_assert(sizeof(CFile) == sizeof(void*), "exported classes hold one pointer");
static_assert(sizeof(CNameList) == sizeof(void*), "exported classes hold one pointer");
static_assert(sizeof(CFileList) == sizeof(void*), "exported classes hold one pointer");
static_assert(sizeof(CToken) == sizeof(void*), "exported classes hold one pointer");
static_assert(sizeof(CRedundanceCaps) == sizeof(void*), "exported classes hold one pointer");

namespace {
// Sets the last error and passes the value through, so a check can report and return in one
// statement. T is deduced from the value, which is why callers pass a result of the method's own
// return type, such as -1 or an empty CBucket.
template <class T>
T failWith(int code, T value) {
  Infra::setLastError(code);
  return value;
}
} // namespace

// ---- CNameList ----

CNameList::CNameList() : m_names(new std::vector<std::string>) {}
// Copies are deep: each list owns its own vector, so changing or destroying one leaves the other
// alone.
CNameList::CNameList(const CNameList& other) : m_names(new std::vector<std::string>(*other.m_names)) {}
CNameList& CNameList::operator=(const CNameList& other) {
  if (this != &other) {
    *m_names = *other.m_names;
  }
  return *this;
}
CNameList::~CNameList() {
  delete m_names;
}
int CNameList::size() const {
  return int(m_names->size());
}
// The index is not checked and must lie between 0 and size() - 1. The pointer belongs to the list:
// addName, clear, assignment or destruction can invalidate it, so copy the text to keep it longer.
const char* CNameList::getName(int index) const {
  return (*m_names)[size_t(index)].c_str();
}
void CNameList::addName(const std::string& name) {
  m_names->push_back(name);
}
void CNameList::clear() {
  m_names->clear();
}

// ---- CFileList ----

struct CFileList::Entry {
  std::string name;
  unsigned long long fileSize;
  unsigned int cTime;
  unsigned int mTime;
};

CFileList::CFileList() : m_files(new std::vector<Entry>) {}
CFileList::CFileList(const CFileList& other) : m_files(new std::vector<Entry>(*other.m_files)) {}
CFileList& CFileList::operator=(const CFileList& other) {
  if (this != &other) {
    *m_files = *other.m_files;
  }
  return *this;
}
CFileList::~CFileList() {
  delete m_files;
}
int CFileList::size() const {
  return int(m_files->size());
}
// As in CNameList, the index is unchecked and the text lives only until the list changes; the
// other getters share the index rule.
const char* CFileList::getName(int index) const {
  return (*m_files)[size_t(index)].name.c_str();
}
unsigned long long CFileList::getFileSize(int index) const {
  return (*m_files)[size_t(index)].fileSize;
}
unsigned int CFileList::getCTime(int index) const {
  return (*m_files)[size_t(index)].cTime;
}
unsigned int CFileList::getMTime(int index) const {
  return (*m_files)[size_t(index)].mTime;
}
void CFileList::addFile(const std::string& name, unsigned long long fileSize, unsigned int cTime, unsigned int mTime) {
  m_files->push_back(Entry{name, fileSize, cTime, mTime});
}
void CFileList::clear() {
  m_files->clear();
}

// ---- CToken ----

struct CToken::Data {
  std::string beginBucketName;
  // A fresh token starts at index 1 with an empty begin name.
  unsigned int beginBucketIndex = 1;
};

CToken::CToken() : m_data(new Data) {}
CToken::CToken(const CToken& other) : m_data(new Data(*other.m_data)) {}
CToken& CToken::operator=(const CToken& other) {
  if (this != &other) {
    *m_data = *other.m_data;
  }
  return *this;
}
CToken::~CToken() {
  delete m_data;
}
void CToken::setBeginBucketName(const std::string& name) {
  m_data->beginBucketName = name;
}
void CToken::setBeginBucketIndex(unsigned int index) {
  m_data->beginBucketIndex = index;
}
std::string CToken::beginBucketName() const {
  return m_data->beginBucketName;
}
unsigned int CToken::beginBucketIndex() const {
  return m_data->beginBucketIndex;
}

// ---- CRedundanceCaps ----

CRedundanceCaps::CRedundanceCaps() : m_layouts(new (std::nothrow) std::vector<unsigned int>) {}
CRedundanceCaps::CRedundanceCaps(const CRedundanceCaps& other)
    : m_layouts(other.m_layouts ? new (std::nothrow) std::vector<unsigned int>(*other.m_layouts) : nullptr) {}
// The contents are copied only when both sides have a vector; otherwise this object stays as it
// is.
CRedundanceCaps& CRedundanceCaps::operator=(const CRedundanceCaps& other) {
  if (this != &other && m_layouts != nullptr && other.m_layouts != nullptr) {
    *m_layouts = *other.m_layouts;
  }
  return *this;
}
CRedundanceCaps::~CRedundanceCaps() {
  delete m_layouts;
}
int CRedundanceCaps::size() const {
  return m_layouts ? int(m_layouts->size()) : 0;
}
// One layout packs two numbers into 32 bits, the data count in the upper half and the parity count
// in the lower. For 0x00040002 the shift gives 4 here and the mask in getParityNum gives 2. There
// is no null or range check, so the index must be below size().
unsigned short CRedundanceCaps::getDataNum(int index) const {
  return (unsigned short)((*m_layouts)[size_t(index)] >> 16);
}
unsigned short CRedundanceCaps::getParityNum(int index) const {
  return (unsigned short)((*m_layouts)[size_t(index)] & 0xFFFF);
}
// Takes the vector by value and moves it in, replacing the old layouts as a whole. False means
// that the constructor got no memory, and the argument is then dropped.
bool CRedundanceCaps::setMap(std::vector<unsigned int> layouts) {
  if (m_layouts == nullptr) {
    return false;
  }
  *m_layouts = std::move(layouts);
  return true;
}

// ---- CBucket ----

namespace {
// fetch_sub returns the count before the subtraction, so 1 means that this was the last handle.
// The acquire-release order makes what other threads did through their handles visible before the
// delete. Null is accepted, since empty handles come through here too.
void releaseBucket(CBucketInternal* bucket) {
  if (bucket != nullptr && bucket->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete bucket;
  }
}
void releaseFile(CFileInternal* file) {
  if (file != nullptr && file->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // Unlike a bucket, a file must not be deleted directly: destroy() first closes one that is
    // still valid, then deletes it.
    file->destroy();
  }
}
} // namespace

CBucket::CBucket() : m_internal(nullptr) {}
// Takes over a reference the caller already holds and adds none. Only copying a handle raises the
// count.
CBucket::CBucket(CBucketInternal* bucket) : m_internal(bucket) {}
CBucket::CBucket(const CBucket& other) : m_internal(other.m_internal) {
  if (m_internal != nullptr) {
    // Relaxed order is enough for an increment, because the source handle already keeps the object
    // alive.
    m_internal->refCount.fetch_add(1, std::memory_order_relaxed);
  }
}
CBucket& CBucket::operator=(const CBucket& other) {
  if (this == &other) {
    return *this;
  }
  if (other.m_internal != nullptr) {
    // The new reference is taken before the old one is released. If both handles already share one
    // object, its count goes 2, 3, 2 and it cannot be destroyed in between.
    other.m_internal->refCount.fetch_add(1, std::memory_order_relaxed);
  }
  releaseBucket(m_internal);
  m_internal = other.m_internal;
  return *this;
}
CBucket::~CBucket() {
  releaseBucket(m_internal);
}

bool CBucket::isValid() const {
  return m_internal != nullptr && m_internal->isValid();
}

// Contains a return, so it leaves the calling method with false and kelmErrBucketInvalid as the
// last error. It covers both an empty handle and an object that reports itself invalid, and fits
// only methods returning bool.
#define BUCKET_CHECK()                                                                                     \
  if (!isValid()) {                                                                                        \
    return failWith(kelmErrBucketInvalid, false);                                                          \
  }

bool CBucket::getName(char* buffer, unsigned size) const {
  BUCKET_CHECK();
  return m_internal->getName(buffer, size);
}
bool CBucket::setCapacity(unsigned long long capacity) {
  BUCKET_CHECK();
  return m_internal->setCapacity(capacity);
}
bool CBucket::getCapacity(unsigned long long& capacity, unsigned long long& usedCapacity) {
  BUCKET_CHECK();
  // Locals are needed because uint64_t and unsigned long long can be distinct types, and a
  // reference to one does not bind to the other. They also leave the caller's values untouched on
  // failure.
  uint64_t c = 0;
  uint64_t u = 0;
  if (!m_internal->getCapacity(c, u)) {
    return false;
  }
  capacity = c;
  usedCapacity = u;
  return true;
}
bool CBucket::setPrivilege(AccessPrivilege privilege) {
  BUCKET_CHECK();
  return m_internal->setPrivilege(privilege);
}
bool CBucket::getPrivilege(AccessPrivilege& privilege) {
  BUCKET_CHECK();
  return m_internal->getPrivilege(privilege);
}
bool CBucket::list(const char* begin, const char* end, unsigned count, CNameList& names) {
  BUCKET_CHECK();
  return m_internal->list(begin, end, count, names);
}
bool CBucket::list(const char* begin, const char* end, unsigned count, CFileList& files) {
  BUCKET_CHECK();
  return m_internal->list(begin, end, count, files);
}
bool CBucket::list(const char* dir, const char* delimiter, const char* begin, unsigned count, CFileList& files) {
  BUCKET_CHECK();
  return m_internal->list(dir, delimiter, begin, count, files);
}

// ---- CFile ----

CFile::CFile() : m_internal(nullptr) {}
// Adds no reference: CFileInternal starts with a count of 1, and that one becomes this handle's.
CFile::CFile(CFileInternal* file) : m_internal(file) {}
CFile::CFile(const CFile& other) : m_internal(other.m_internal) {
  if (m_internal != nullptr) {
    m_internal->refCount.fetch_add(1, std::memory_order_relaxed);
  }
}
CFile& CFile::operator=(const CFile& other) {
  if (this == &other) {
    return *this;
  }
  if (other.m_internal != nullptr) {
    other.m_internal->refCount.fetch_add(1, std::memory_order_relaxed);
  }
  releaseFile(m_internal);
  m_internal = other.m_internal;
  return *this;
}
CFile::~CFile() {
  releaseFile(m_internal);
}

bool CFile::isValid() const {
  return m_internal != nullptr && m_internal->isValid();
}

// Passes the address of this very handle along with the listener; copies of the handle have other
// addresses. An empty handle returns false without setting the last error, unlike the methods that
// use the check macros.
bool CFile::setListener(IFileListener* listener) {
  if (m_internal == nullptr) {
    return false;
  }
  return m_internal->setListener(listener, this);
}

// Asks only for an object, not for a valid one, so tell, stat, close and getFileName still reach a
// file that another handle has closed. Methods that move data or change options use the stricter
// FILE_CHECK_VALID below.
#define FILE_CHECK_NULL(result)                                                                            \
  if (m_internal == nullptr) {                                                                             \
    return failWith(kelmErrFileInvalid, result);                                                           \
  }
#define FILE_CHECK_VALID(result)                                                                           \
  if (m_internal == nullptr || !m_internal->isValid()) {                                                   \
    return failWith(kelmErrFileInvalid, result);                                                           \
  }

bool CFile::setOption(KelmOption id, const void* value, unsigned size) {
  FILE_CHECK_VALID(false);
  return m_internal->setOption(id, value, size);
}
bool CFile::getOption(KelmOption id, void* value, unsigned size) {
  FILE_CHECK_VALID(false);
  return m_internal->getOption(id, value, size);
}
int CFile::write(const char* buffer, unsigned length) {
  FILE_CHECK_VALID(-1);
  return m_internal->write(buffer, length);
}
int CFile::read(char* buffer, unsigned length) {
  FILE_CHECK_VALID(-1);
  return m_internal->read(buffer, length);
}
bool CFile::seek(long long offset, FileLocation whence) {
  FILE_CHECK_VALID(false);
  return m_internal->seek(offset, whence);
}
long long CFile::tell() {
  // An empty handle yields 0 here and not -1, so the last error has to be consulted to recognise
  // that case.
  FILE_CHECK_NULL(0LL);
  return m_internal->tell();
}
bool CFile::stat(FileStat& status) {
  FILE_CHECK_NULL(false);
  return m_internal->stat(status);
}

bool CFile::close() {
  FILE_CHECK_NULL(false);
  // The result is saved first, because releasing the reference below may delete the object. The
  // shared object is closed even when other handles still refer to it.
  bool result = m_internal->close();
  // Other handles of this object now see a file without names.
  m_internal->m_info = FileInfo();
  CFileInternal* file = m_internal;
  // The handle is detached whether or not the close succeeded, so a second close() on it fails
  // with kelmErrFileInvalid. Clearing the member before the release keeps the destructor from
  // giving up the same reference twice.
  m_internal = nullptr;
  releaseFile(file);
  return result;
}

// Builds "bucket/file" in the caller's buffer. With bucket "abc" and file "d/e" the text takes 3 +
// 1 + 3 = 7 bytes, so a size of 7 is refused and 8 is enough. A missing name, as after close(), or
// a small buffer returns false without setting the last error.
bool CFile::getFileName(char* buffer, unsigned size) {
  FILE_CHECK_NULL(false);
  const FileInfo& info = m_internal->m_info;
  if (buffer == nullptr || size == 0 || info.bucketName.empty() || info.fileName.empty() ||
      size <= info.bucketName.size() + info.fileName.size() + 1) {
    return false;
  }
  size_t n = info.bucketName.size();
  std::memcpy(buffer, info.bucketName.data(), n);
  buffer[n] = '/';
  std::memcpy(buffer + n + 1, info.fileName.data(), info.fileName.size());
  // The size test leaves room for the terminator; writing it spares callers a zeroed buffer.
  buffer[n + 1 + info.fileName.size()] = 0;
  return true;
}

// ---- CKelmFileSystem ----

CKelmFileSystem::CKelmFileSystem() : m_internal(new (std::nothrow) CKelmFileSystemInternal) {
  Infra::setLastError(0);
}

CKelmFileSystem::~CKelmFileSystem() {
  if (m_internal != nullptr) {
    // The internal object is closed before it is deleted, even if the caller has already called
    // close().
    m_internal->close();
    delete m_internal;
  }
}

// Tests only that the internal object exists, not that initialize() has run; that question is left
// to the internal object.
#define FS_CHECK(result)                                                                                   \
  if (m_internal == nullptr) {                                                                             \
    return failWith(kelmErrFailed, result);                                                                \
  }

bool CKelmFileSystem::initialize(const Config& config) {
  if (m_internal == nullptr) {
    return false;
  }
  return m_internal->initialize(config);
}

bool CKelmFileSystem::close() {
  if (m_internal == nullptr) {
    // With no internal object there is nothing to close, so this counts as success, while
    // initialize() reports false in the same case.
    return true;
  }
  return m_internal->close();
}

bool CKelmFileSystem::setListener(IKelmListener* listener) {
  FS_CHECK(false);
  m_internal->setListener(this, listener);
  return true;
}
bool CKelmFileSystem::setOption(KelmOption id, const void* value, unsigned size) {
  FS_CHECK(false);
  return m_internal->setOption(id, value, size);
}
bool CKelmFileSystem::getOption(KelmOption id, void* value, unsigned size) {
  FS_CHECK(false);
  return m_internal->getOption(id, value, size);
}
bool CKelmFileSystem::getSystemInfo(SystemInfo& info) {
  FS_CHECK(false);
  return m_internal->getSystemInfo(info);
}
bool CKelmFileSystem::getRedundanceCaps(CRedundanceCaps& caps) {
  FS_CHECK(false);
  return m_internal->getRedundanceCaps(caps);
}
CBucket CKelmFileSystem::createBucket(const char* name) {
  FS_CHECK(CBucket());
  // The returned pointer goes straight into the handle, which takes over its reference without
  // raising the count.
  return CBucket(m_internal->createBucketInternal(name));
}
bool CKelmFileSystem::removeBucket(const char* name) {
  FS_CHECK(false);
  return m_internal->removeBucket(name);
}
CBucket CKelmFileSystem::getBucket(const char* name) {
  FS_CHECK(CBucket());
  return CBucket(m_internal->getBucketInternal(name));
}
bool CKelmFileSystem::listBucket(CToken& token, unsigned count, CNameList& names) {
  FS_CHECK(false);
  return m_internal->listBucket(token, count, names);
}
CFile CKelmFileSystem::create(const char* path, unsigned short dataNum, unsigned short parityNum, bool bigFile) {
  FS_CHECK(CFile());
  // As with buckets, the handle adopts the pointer as it comes; when the last copy of it goes, the
  // file is closed if still valid and then deleted.
  return CFile(m_internal->create(path, dataNum, parityNum, bigFile));
}
CFile CKelmFileSystem::open(const char* path, FileMode mode) {
  FS_CHECK(CFile());
  return CFile(m_internal->open(path, mode));
}
bool CKelmFileSystem::remove(const char* path) {
  FS_CHECK(false);
  return m_internal->remove(path);
}
bool CKelmFileSystem::rename(const char* oldPath, const char* newPath) {
  FS_CHECK(false);
  return m_internal->rename(oldPath, newPath);
}

} // namespace Kelm
} // namespace Orvex
