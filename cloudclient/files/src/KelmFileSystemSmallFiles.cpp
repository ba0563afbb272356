// The small-file paths of the file-system core: files written one after another into shared
// container collections, and read back from them.
#include "KelmFileSystemInternal.h"
#include "FsLog.h"

#include "Kelm/KelmError.h"
#include "SmallFile.h"
#include "SmallFileContainer.h"
#include "SmallFileContainerMgr.h"

#include "common/Log.h"

#include "Infra/Error.h"
#include "Infra/Time.h"

#include <cinttypes>

namespace Orvex {
namespace Kelm {

namespace {

// The cap on one small file, 104857600 bytes. Here it only feeds the warning in getWriteContainer;
// the limit itself is kept by CSmallFile::write.
const uint64_t maxSmallFileLen = CSmallFile::maxLength;

uint64_t nowMicro() { return uint64_t(Infra::CTime::getCurrentMicroSecond()); }

bool timeCost() { return CKelmFileSystemInternal::timeCostEnabled(); }

} // namespace

// Reserves the place before any byte is written: it takes a write container, enters the file in
// the catalog under the container's id and current offset, and then has the container make the
// file object. On success the container stays with the file until its close. Once a container has
// been obtained, a failure must either hand it back to the manager or delete it, or it would be
// lost to later files.
CFileInternal* CKelmFileSystemInternal::createSmallFile(const char* path, const std::string& bucket,
                                                        const std::string& file, unsigned short dataNum,
                                                        unsigned short parityNum) {
  const uint64_t t0 = nowMicro();
  CObjectBucket objectBucket = getObjectBucket(bucket.c_str());
  if (!objectBucket.isValid()) {
    return nullptr;
  }
  const uint64_t t1 = nowMicro();
  CSmallFileContainer* container = m_containerMgr != nullptr ? getWriteContainer(bucket, dataNum, parityNum) : nullptr;
  if (container == nullptr) {
    // The error is read before the bucket check and the logging and set again afterwards, so the
    // caller gets the reason for the failure whatever those calls do to the last error.
    const int code = Infra::getLastError();
    checkOldBucketAndUpdate(bucket.c_str());
    FS_LOG(logError, 0, "get write container error\n");
    Infra::setLastError(code);
    return nullptr;
  }
  const uint64_t t2 = nowMicro();
  KELM_ASSERT(m_catalog != 0);
  const uint64_t bucketId = objectBucket.getId();
  // The id and offset entered here must equal those put into info below, because a later open
  // finds the bytes by them. A container with id 7 whose next free byte is 524288 gives an entry
  // with fileId 7 and offset 524288.
  if (!m_catalog->createSmallFile(bucket.c_str(), file.c_str(), bucketId, container->id, container->m_current_offset)) {
    const int code = Infra::getLastError();
    checkOldBucketAndUpdate(bucket.c_str());
    // Only this code condemns the container: it is deleted, so no later create can be handed it
    // again. After another error the container goes back with its offset unmoved, since nothing
    // was written to it.
    if (code == -80002) {
      FS_LOG(logError, 0, "failed to create small file from catalog, pathName=%s, remove invalid container\n", path);
      m_containerMgr->deleteContainer(container, CSmallFileContainer::modeWrite);
    } else {
      FS_LOG(logError, 0, "failed to create small file from catalog, pathName=%s,\n", path);
      m_containerMgr->addWriteContainer(bucket, dataNum, parityNum, container);
    }
    Infra::setLastError(code);
    return nullptr;
  }
  const uint64_t t3 = nowMicro();
  FileInfo info;
  info.bucketName = bucket;
  info.fileName = file;
  info.bucketId = bucketId;
  info.fileId = container->id;
  info.offset = container->m_current_offset;
  info.bigFile = 0;
  CSmallFile* created = container->createFile();
  if (created == nullptr) {
    FS_LOG(logError, 0, "create small file null\n");
    // The entry would name bytes that are never written.
    if (!m_catalog->removeFile(bucket.c_str(), file.c_str())) {
      FS_LOG(logWarn, 0, "failed to remove(revert) small file %s\n", path);
    }
    m_containerMgr->addWriteContainer(bucket, dataNum, parityNum, container);
    // Set after the removal and the hand-back, so that neither can replace the code the caller
    // sees.
    Infra::setLastError(kelmErrInternal);
    return nullptr;
  }
  created->setup(m_catalog, info, uint8_t(dataNum), uint8_t(parityNum), m_containerMgr, m_syncOption, timeCost());
  if (timeCost()) {
    FS_LOG(logError, 0, "TimeCost[SmallFileCreate]:bucketName=%s,fileName=%s,fileId=%" PRIu64 ",bucket=%" PRIu64
           ",MDS=%" PRIu64 ",CS=%" PRIu64 ", total=%" PRIu64 "\n", bucket.c_str(), file.c_str(), info.fileId, t1 - t0,
           t2 - t1, t3 - t2, nowMicro() - t0);
  }
  FS_LOG(logInfo, 0, "create small file is success, bucketName=%s, bucketID=%" PRIu64 ",fileName=%s, objCollectionID=%" PRIu64
         "\n", bucket.c_str(), bucketId, path, info.fileId);
  return created;
}

// Opens a file for reading from its catalog record, with at most two tries. The times t0 to t2
// were taken by the caller and serve only the timing line at the end.
CFileInternal* CKelmFileSystemInternal::openSmallFile(const std::string& bucket, const std::string& file,
                                                      const FileInfo& info, uint64_t t0, uint64_t t1, uint64_t t2) {
  // The first round may reuse an idle container kept by the manager, whose collection handle may
  // no longer work. The second skips the manager's containers and opens the collection afresh. A
  // missing container ends the open at once; only a failed openFile leads to another round.
  for (unsigned n = 0; n < 2; ++n) {
    CSmallFileContainer* container =
        n == 0 ? getReadContainer(bucket, info.fileId) : openReadContainer(bucket, info.fileId);
    if (container == nullptr) {
      const int code = Infra::getLastError();
      checkOldBucketAndUpdate(bucket.c_str());
      FS_LOG(logError, 0, "get read container error\n");
      Infra::setLastError(code);
      return nullptr;
    }
    CSmallFile* opened = container->openFile(info.offset, info.length);
    if (opened == nullptr) {
      const int code = Infra::getLastError();
      // A container that could not be positioned is deleted rather than handed back, otherwise a
      // later open of the same collection could receive it again.
      m_containerMgr->deleteContainer(container, CSmallFileContainer::modeRead);
      FS_LOG(logError, 0, "open small file null retry count %u\n", n);
      Infra::setLastError(code);
      continue;
    }
    const uint64_t t3 = nowMicro();
    // These start at 0 because getLayout leaves them untouched when it fails; the open goes on all
    // the same, and stat then reports 0 for both counts.
    uint16_t dataNum = 0;
    uint16_t parityNum = 0;
    uint32_t pieceSize = 0;
    container->getLayout(dataNum, parityNum, pieceSize);
    opened->setup(m_catalog, info, uint8_t(dataNum), uint8_t(parityNum), m_containerMgr, m_syncOption, timeCost());
    FS_LOG(logInfo, 0, "open SmallFile %u ok %s\n", n, opened->text().c_str());
    if (timeCost()) {
      FS_LOG(logError, 0, "TimeCost[SmallFileOpen]:bucketName=%s,fileName=%s,fileId=%" PRIu64 ",bucket=%" PRIu64
             ",MDS=%" PRIu64 ",CS=%" PRIu64 ",total=%" PRIu64 "\n", bucket.c_str(), file.c_str(), info.fileId,
             t1 - t0, t3 - t2, t2 - t1, nowMicro() - t0);
    }
    return opened;
  }
  // Both rounds failed in openFile; the last error is the one kept from the second.
  return nullptr;
}

// Prefers a container the manager already holds for this bucket and these two counts, and creates
// a new collection only when there is none. Null means failure, and then nothing is left for the
// caller to release.
CSmallFileContainer* CKelmFileSystemInternal::getWriteContainer(const std::string& bucketName, unsigned short dataNum,
                                                                unsigned short parityNum) {
  CSmallFileContainer* container = nullptr;
  if (m_containerMgr->getWriteContainer(bucketName, dataNum, parityNum, container)) {
    return container;
  }
  // Checked only after the manager had no container to give, so a full list still lets existing
  // containers be reused but stops new collections from being created.
  if (m_containerMgr->isWriteListFull()) {
    FS_LOG(logError, kelmErrContainerLimit, "containters is full\n");
    Infra::setLastError(kelmErrContainerLimit);
    return nullptr;
  }
  CObjectBucket objectBucket = getObjectBucket(bucketName.c_str());
  if (!objectBucket.isValid()) {
    return nullptr;
  }
  CObjectCollection collection = objectBucket.createObjectCollection(dataNum, parityNum, ContainerCollection);
  if (!collection.isValid()) {
    return nullptr;
  }
  ObjectCollectionLayout layout;
  if (!collection.getInfo(layout)) {
    // Closing the collection could change the last error, so the code from getInfo is saved around
    // it.
    const int code = Infra::getLastError();
    collection.close();
    Infra::setLastError(code);
    return nullptr;
  }
  // Not fatal: files in this container just get less room. With an object size of 67108864, a file
  // starting at offset 0 can hold 67108864 bytes instead of 104857600, because write stops at
  // m_limit_length.
  if (layout.objectSize < maxSmallFileLen) {
    FS_LOG(logWarn, 0, "object_size %u < maxSmallFileLen %" PRIu64 "\n", layout.objectSize, maxSmallFileLen);
  }
  container = m_containerMgr->newContainer(CSmallFileContainer::modeWrite);
  container->mode = CSmallFileContainer::modeWrite;
  container->catalog = m_catalog;
  container->m_limit_length = layout.objectSize;
  container->id = collection.getId();
  // The first file starts where the collection says its data ends, which need not be taken as 0.
  container->m_current_offset = collection.getOffset();
  container->collection = collection;
  return container;
}

// Returns an idle container for the collection or opens a new one. The null check here also covers
// openReadContainer, which uses the manager without testing it.
CSmallFileContainer* CKelmFileSystemInternal::getReadContainer(const std::string& bucketName, uint64_t collectionId) {
  if (m_containerMgr == nullptr) {
    return nullptr;
  }
  CSmallFileContainer* container = nullptr;
  if (m_containerMgr->getReadContainer(bucketName, collectionId, container)) {
    return container;
  }
  return openReadContainer(bucketName, collectionId);
}

CSmallFileContainer* CKelmFileSystemInternal::openReadContainer(const std::string& bucketName, uint64_t collectionId) {
  CObjectBucket objectBucket = getObjectBucket(bucketName.c_str());
  if (!objectBucket.isValid()) {
    return nullptr;
  }
  CObjectCollection collection = objectBucket.openObjectCollection(collectionId, ObjectCollectionRead);
  if (!collection.isValid()) {
    return nullptr;
  }
  // The limit and the current offset keep their initial 0: reading does not use the limit, and
  // openFile sets the offset for each file.
  CSmallFileContainer* container = m_containerMgr->newContainer(CSmallFileContainer::modeRead);
  container->mode = CSmallFileContainer::modeRead;
  container->catalog = m_catalog;
  container->id = collectionId;
  container->collection = collection;
  return container;
}

} // namespace Kelm
} // namespace Orvex
