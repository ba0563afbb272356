/*
 * Reads and writes one small file as a window of a shared collection that starts at m_offset.
 * Positions and lengths are counted from the file's own start, and only seeking adds m_offset;
 * reads and writes go on from wherever the collection stands, so one file at a time may use the
 * container. A file becomes usable with setup, and close settles the bytes, then the catalog, then
 * hands the container back. After that its calls fail as invalid.
 */
#include "SmallFile.h"

#include "CatalogClient.h"
#include "Kelm/KelmError.h"
#include "SmallFileContainer.h"
#include "SmallFileContainerMgr.h"

#include "common/Log.h"

#include "Infra/Error.h"
#include "Infra/Time.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace Orvex {
namespace Kelm {

#define SF_LOG(printer, code, text, ...)                                                                   \
  printer("#%d,CSmallFile::%s%s %d, " text, int(code), "Orvex::Kelm::CSmallFile::", __func__,              \
          __LINE__, ##__VA_ARGS__)

namespace {

uint64_t nowMicro() { return uint64_t(Infra::CTime::getCurrentMicroSecond()); }

} // namespace

// Catalog and manager stay null here, so isValid is false until setup has supplied them.
CSmallFile::CSmallFile(CSmallFileContainer* container, FileMode mode, uint64_t offset, uint64_t length)
    : CRoutedFile("CSmallFile"), m_mode(int32_t(mode)), m_dataNum(0), m_parityNum(0), m_catalog(nullptr),
      m_syncFlag(0), m_timeCost(false), m_length(length), m_position(0), m_offset(offset), m_container(container),
      m_manager(nullptr) {}

CSmallFile::~CSmallFile() { stopListening(); }

void CSmallFile::setup(CCatalogClient* catalog, const FileInfo& info, uint8_t dataNum, uint8_t parityNum,
                       CSmallFileContainerMgr* manager, uint32_t syncFlag, bool timeCost) {
  m_catalog = catalog;
  m_info = info;
  m_dataNum = dataNum;
  m_parityNum = parityNum;
  m_manager = manager;
  // Only the value 1 turns syncing on; other values count as off.
  m_syncFlag = syncFlag == 1 ? 1 : 0;
  m_timeCost = timeCost;
}

bool CSmallFile::isValid() { return m_container != nullptr && m_catalog != nullptr && m_manager != nullptr; }

// Returns false every time so that bool methods can return its result directly; methods with a
// numeric result ignore it and return -1. Only read and write ask for the log line.
bool CSmallFile::invalid(const char* fn, int line, bool logIt) {
  if (logIt) {
    logError("#%d,CSmallFile::Orvex::Kelm::CSmallFile::%s %d, Invalid small file\n", int(kelmErrFileInvalid), fn,
             line);
  }
  Infra::setLastError(kelmErrFileInvalid);
  return false;
}

std::string CSmallFile::text() const {
  char line[768];
  // Long names are cut to fit the buffer. The length shown is the live m_length, not the one in
  // m_info, and no pointer is followed, so this also works once the container has been given up.
  std::snprintf(line, sizeof line,
                "mode:%dbucket:%s name:%s bucket id:%" PRIu64 " collection id:%" PRIu64 " offset:%" PRIu64
                " length:%" PRIu64,
                int(m_mode), m_info.bucketName.c_str(), m_info.fileName.c_str(), m_info.bucketId, m_info.fileId,
                m_info.offset, m_length);
  return line;
}

bool CSmallFile::setListener(IFileListener* listener, CFile* owner) {
  if (!isValid()) {
    return invalid(__func__, __LINE__, false);
  }
  // Files of a container share its collection: the one registered last hears its reports.
  return listenTo(m_container->collection.collection(), listener, owner);
}

bool CSmallFile::setOption(KelmOption, const void*, unsigned) {
  if (!isValid()) {
    return invalid(__func__, __LINE__, false);
  }
  // The sync flag is the one the file got from the file system.
  Infra::setLastError(kelmErrUnsupported);
  return false;
}

bool CSmallFile::getOption(KelmOption id, void* value, unsigned size) {
  if (!isValid()) {
    return invalid(__func__, __LINE__, false);
  }
  return syncOption(id, value, size, m_syncFlag);
}

// Appends to the file and returns the number of bytes taken, which may be less than asked; the
// caller must then offer the rest again. Zero length is no error and returns 0, even with a null
// buffer.
int CSmallFile::write(const char* buffer, unsigned length) {
  if (!isValid()) {
    invalid(__func__, __LINE__, true);
    return -1;
  }
  if (m_mode != FileModeWrite) {
    SF_LOG(logError, kelmErrMode, "write mode is error.\n");
    Infra::setLastError(kelmErrMode);
    return -1;
  }
  if (length == 0) {
    SF_LOG(logWarn, 0, "write param error, len = 0\n");
    return 0;
  }
  if (buffer == nullptr) {
    SF_LOG(logError, 0, "write param error, buf = NULL\n");
    Infra::setLastError(kelmErrParameter);
    return -1;
  }
  if (m_length >= maxLength) {
    SF_LOG(logError, kelmErrSmallFileLimit, "small file can not write more than 100MB\n");
    Infra::setLastError(kelmErrSmallFileLimit);
    return -1;
  }
  // Cuts the write at the file limit: with 104857000 bytes written and 1000 offered, 600 are
  // passed on. The check above ensures that this difference is above 0.
  uint64_t n = std::min<uint64_t>(length, maxLength - m_length);
  // The container holds one object: bytes past its end would never be stored, and the
  // collection would wait for room that never comes.
  const uint64_t end = m_offset + m_length;
  // The comparison comes first because the values are unsigned: with end beyond the limit, the
  // subtraction would wrap to a huge room.
  const uint64_t room = m_container->m_limit_length > end ? m_container->m_limit_length - end : 0;
  if (room == 0) {
    SF_LOG(logError, kelmErrSmallFileLimit, "container is full at %" PRIu64 ", %s\n", end, text().c_str());
    Infra::setLastError(kelmErrSmallFileLimit);
    return -1;
  }
  n = std::min(n, room);
  const int32_t r = m_container->collection.write(buffer, uint32_t(n));
  if (r > 0) {
    m_length += uint64_t(r);
  }
  // With the sync flag on, a write flushes before it returns, and a failed flush turns the result
  // into -1.
  if (m_syncFlag == 1 && !sync()) {
    return -1;
  }
  return r;
}

// Returns the bytes read, -1 for a refused call and -2 at the end of the file. A result below 1
// from the collection is passed through and leaves the position unchanged.
int CSmallFile::read(char* buffer, unsigned length) {
  if (!isValid()) {
    invalid(__func__, __LINE__, true);
    return -1;
  }
  if (m_mode != FileModeRead) {
    SF_LOG(logError, kelmErrMode, "read mode is error.\n");
    Infra::setLastError(kelmErrMode);
    return -1;
  }
  if (length == 0) {
    SF_LOG(logWarn, 0, "read param error, len = 0\n");
    return 0;
  }
  if (buffer == nullptr) {
    SF_LOG(logError, kelmErrParameter, "read param error, buf = NULL\n");
    Infra::setLastError(kelmErrParameter);
    return -1;
  }
  if (m_position >= m_length) {
    return -2;
  }
  // Stops at the file's end, since the collection goes on with padding and other files. With
  // length 1000 and position 900, a request for 4096 bytes becomes 100.
  const uint32_t n = uint32_t(std::min<uint64_t>(length, m_length - m_position));
  const int32_t r = m_syncFlag != 0 ? m_container->collection.readEx(buffer, n) : m_container->collection.read(buffer, n);
  if (r < 1) {
    return r;
  }
  m_position += uint64_t(r);
  return r;
}

// Works out a target from the file's start and accepts 0 up to and including m_length; at m_length
// the next read returns -2.
bool CSmallFile::seek(long long offset, FileLocation whence) {
  if (!isValid()) {
    return invalid(__func__, __LINE__, false);
  }
  long long base;
  switch (whence) {
  case FileLocationBegin:
    base = 0;
    break;
  case FileLocationCurrent:
    base = (long long)m_position;
    break;
  case FileLocationEnd:
    base = (long long)m_length;
    break;
  default:
    Infra::setLastError(kelmErrUnsupported);
    return false;
  }
  long long target = 0;
  // An offset that overflows the sum is out of the file as well.
  if (__builtin_add_overflow(base, offset, &target) || target < 0 || uint64_t(target) > m_length) {
    SF_LOG(logError, kelmErrOutOfRange,
           "small seek out of offset(%" PRIu64 ") where(%d) current(%" PRIu64 "), length(%" PRIu64 ")\n",
           uint64_t(offset), int(whence), m_position, m_length);
    Infra::setLastError(kelmErrOutOfRange);
    return false;
  }
  if (uint64_t(target) == m_position) {
    return true;
  }
  // The collection counts from its own start, so the file's offset is added. For a file at 524288
  // with length 1000, seeking -100 from the end gives target 900 and collection position 525188.
  // m_position changes only after this succeeds, which keeps the two in step.
  if (!m_container->collection.seek(int64_t(m_offset + uint64_t(target)), 0)) {
    return false;
  }
  m_position = uint64_t(target);
  return true;
}

long long CSmallFile::tell() {
  if (!isValid()) {
    invalid(__func__, __LINE__, false);
    return -1;
  }
  // Writing only appends and never moves m_position, so the length is the write position.
  return (long long)(m_mode == FileModeWrite ? m_length : m_position);
}

bool CSmallFile::sync() {
  if (!isValid()) {
    return invalid(__func__, __LINE__, false);
  }
  return m_container->collection.flush();
}

bool CSmallFile::stat(FileStat& status) {
  if (!isValid()) {
    return invalid(__func__, __LINE__, false);
  }
  FileInfo record;
  if (!m_catalog->getFileInfo(m_info.bucketName.c_str(), m_info.fileName.c_str(), record)) {
    SF_LOG(logError, 0, "failed to stat catalog file, bucketname=%sfilename=%s.\n", m_info.bucketName.c_str(),
           m_info.fileName.c_str());
    return false;
  }
  status.mode = uint8_t(m_mode);
  status.unclosed = record.closedState == 0 ? 1 : 0;
  status.dataNum = m_dataNum;
  status.parityNum = m_parityNum;
  status.createTime = record.createTime;
  status.modifyTime = record.modifyTime;
  status.length = record.length;
  // A reader takes over the catalog's length, which moves the end its reads and seeks respect. A
  // writer must keep its own count, because the write limits and the final catalog entry depend on
  // it.
  if (m_mode == FileModeRead) {
    m_length = record.length;
  }
  return true;
}

// Ends the file even when a step fails; the result only tells whether both the container and the
// catalog succeeded. A second call is refused as invalid.
bool CSmallFile::close() {
  if (!isValid()) {
    return invalid(__func__, __LINE__, false);
  }
  const uint64_t t0 = nowMicro();
  // Must run while m_length still holds the bytes written, because the container advances its
  // offset by that amount. Setting it to 0 after a failure therefore comes later.
  const int r = m_container->closeFile(this);
  const uint64_t t1 = nowMicro();
  bool catalogOk = true;
  uint64_t catalogTime = 0;
  if (m_mode == FileModeWrite) {
    if (r < 0) {
      // The bytes may not be stored: the catalog records an empty file.
      m_length = 0;
    }
    catalogOk = m_catalog->closeFile(m_info.bucketName.c_str(), m_info.fileName.c_str(), m_info.bucketId,
                                     m_info.fileId, m_length, false);
    if (!catalogOk) {
      SF_LOG(logError, 0, "failed to close catalog file, bucketname=%sfilename=%s\n", m_info.bucketName.c_str(),
             m_info.fileName.c_str());
    }
    catalogTime = nowMicro() - t1;
  }
  // From here on the container's collection reports to whichever file uses it next.
  stopListening();
  // The container goes back under the key by which it is looked up: bucket and counts for writing,
  // bucket and collection id for reading. Another file may use it from then on, so m_container
  // must not be touched below.
  if (m_mode == FileModeWrite) {
    m_manager->addWriteContainer(m_info.bucketName, m_dataNum, m_parityNum, m_container);
  } else {
    m_manager->addReadContainer(m_info.bucketName, m_info.fileId, m_container);
  }
  const uint64_t total = nowMicro() - t0;
  if (m_timeCost) {
    SF_LOG(logError, 0, "TimeCost[SmallFileClose]:bucketName=%s,fileName=%s,fileId=%" PRIu64 ",SYNC=%" PRIu64
           ",CS=%" PRIu64 ",total=%" PRIu64 "\n", m_info.bucketName.c_str(), m_info.fileName.c_str(), m_info.fileId,
           t1 - t0, catalogTime, total);
  }
  SF_LOG(logInfo, 0, "close %s\n", text().c_str());
  m_container = nullptr;
  m_catalog = nullptr;
  m_manager = nullptr;
  return r >= 0 && catalogOk;
}

} // namespace Kelm
} // namespace Orvex
