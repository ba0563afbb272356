#include "BigFile.h"

#include "CatalogClient.h"
#include "Kelm/KelmError.h"

#include "common/Log.h"

#include "Infra/Error.h"
#include "Infra/Time.h"

#include <cinttypes>
#include <cstring>

namespace Orvex {
namespace Kelm {

#define BF_LOG(printer, code, text, ...)                                                                   \
  printer("#%d,CBigFile::%s%s %d, " text, int(code), "Orvex::Kelm::CBigFile::", __func__, __LINE__,        \
          ##__VA_ARGS__)

CBigFile::CBigFile(const FileInfo& info, FileMode mode, uint8_t dataNum, uint8_t parityNum, CCatalogClient* catalog,
                   uint32_t syncFlag, const CObjectCollection& collection, bool timeCost)
    : CRoutedFile("CBigFile"), m_mode(int32_t(mode)), m_dataNum(dataNum), m_parityNum(parityNum), m_catalog(catalog),
      m_syncFlag(syncFlag == 1 ? 1 : 0), m_timeCost(timeCost), m_collection(collection) {
  m_info = info;
}

CBigFile::~CBigFile() {
  // The collection must not call back into a file that is gone.
  stopListening();
}

bool CBigFile::isValid() {
  return m_catalog != nullptr && !m_info.bucketName.empty() && !m_info.fileName.empty() && m_collection.isValid();
}

bool CBigFile::setListener(IFileListener* listener, CFile* owner) {
  return listenTo(m_collection.collection(), listener, owner);
}

bool CBigFile::setOption(KelmOption id, const void* value, unsigned size) {
  if (value == nullptr || size == 0) {
    Infra::setLastError(kelmErrParameter);
    return false;
  }
  if (id != KelmOptionSync) {
    Infra::setLastError(kelmErrUnsupported);
    return false;
  }
  // A shorter value would be read past its end.
  if (size < 4) {
    Infra::setLastError(kelmErrParameter);
    return false;
  }
  uint32_t v;
  std::memcpy(&v, value, 4);
  m_syncFlag = v == 0 || v == 1 ? v : 0;
  return true;
}

bool CBigFile::getOption(KelmOption id, void* value, unsigned size) {
  return syncOption(id, value, size, m_syncFlag);
}

int64_t CBigFile::putLength() {
  return m_collection.collection() != nullptr && m_mode == FileModeWrite ? m_collection.tell() : m_closedPutLength;
}

int CBigFile::write(const char* buffer, unsigned length) {
  // The collection counts what it takes, for writers on any thread: nothing more to keep here.
  const int32_t n = m_collection.write(buffer, length);
  if (m_syncFlag == 1 && !sync()) {
    return -1;
  }
  return n;
}

int CBigFile::read(char* buffer, unsigned length) {
  return m_syncFlag != 0 ? m_collection.readEx(buffer, length) : m_collection.read(buffer, length);
}

bool CBigFile::seek(long long offset, FileLocation whence) {
  if (uint32_t(whence) > FileLocationEnd) {
    Infra::setLastError(kelmErrUnsupported);
    return false;
  }
  return m_collection.seek(offset, int(whence));
}

long long CBigFile::tell() { return m_collection.tell(); }

bool CBigFile::sync() { return m_collection.flush(); }

bool CBigFile::stat(FileStat& status) {
  FileStat got;
  std::memset(&got, 0, sizeof got);
  if (!m_collection.stat(got)) {
    return false;
  }
  status.mode = uint8_t(m_mode);
  status.unclosed = got.unclosed;
  status.dataNum = m_dataNum;
  status.parityNum = m_parityNum;
  status.createTime = got.createTime;
  status.modifyTime = got.modifyTime;
  status.length = got.length;
  return true;
}

bool CBigFile::close() {
  if (m_collection.collection() == nullptr) {
    Infra::setLastError(kelmErrFileInvalid);
    return false;
  }
  const uint64_t t0 = uint64_t(Infra::CTime::getCurrentMicroSecond());
  // The collection counts only whole strips that reached the data nodes; a new file's bytes are
  // all that was written to it, and the buffered tail is stored by a successful close below.
  uint64_t length = m_collection.getLength();
  const int64_t put = putLength();
  m_closedPutLength = put;
  // From here on no report of the collection reaches this file.
  stopListening();
  const bool collectionOk = m_collection.close();
  m_collection = CObjectCollection();
  if (!collectionOk) {
    BF_LOG(logError, 0, "failed to close objCollection,bucketname=%s, filename=%s.\n", m_info.bucketName.c_str(),
           m_info.fileName.c_str());
  } else if (m_mode == FileModeWrite && put > 0 && uint64_t(put) > length) {
    // Only then: a failed close stored no more than the strips counted, and the catalog must not
    // announce bytes that are not there.
    length = uint64_t(put);
  }
  const uint64_t t1 = uint64_t(Infra::CTime::getCurrentMicroSecond());
  bool catalogOk = true;
  uint64_t catalogTime = 0;
  if (m_mode == FileModeWrite) {
    catalogOk = m_catalog != nullptr && m_catalog->closeFile(m_info.bucketName.c_str(), m_info.fileName.c_str(),
                                                             m_info.bucketId, m_info.fileId, length, true);
    catalogTime = uint64_t(Infra::CTime::getCurrentMicroSecond()) - t1;
    if (!catalogOk) {
      BF_LOG(logError, 0, "failed to close catalog file, bucketname=%sfilename=%s, putlen=%" PRId64
             ",filelength=%" PRId64 ".\n", m_info.bucketName.c_str(), m_info.fileName.c_str(), put,
             int64_t(length));
    }
  }
  const uint64_t total = uint64_t(Infra::CTime::getCurrentMicroSecond()) - t0;
  if (m_timeCost) {
    BF_LOG(logError, 0, "TimeCost[BigFileClose]:bucketName=%s,fileName=%s,fileId=%" PRIu64 ",SYNC=%" PRIu64
           ",CS=%" PRIu64 ",Total=%" PRIu64 "\n", m_info.bucketName.c_str(), m_info.fileName.c_str(),
           m_info.fileId, t1 - t0, catalogTime, total);
  }
  BF_LOG(logInfo, 0, "bucketName=%s,fileName=%s,fileId=%" PRIu64 ", putlen=%" PRId64 ", filelength=%" PRId64 ".\n",
         m_info.bucketName.c_str(), m_info.fileName.c_str(), m_info.fileId, put, int64_t(length));
  return collectionOk && catalogOk;
}

} // namespace Kelm
} // namespace Orvex
