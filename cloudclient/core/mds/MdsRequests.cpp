#include "mds/MdsClient.h"

#include "Infra/Error.h"
#include "Infra/Thread.h"
#include "Infra/Time.h"
#include "mds/MdsLog.h"

#include <cinttypes>
#include <cstring>

namespace Orvex {
namespace Kelm {

namespace {
enum { errFailed = -10000, errMdsNetwork = -10010, errMetadata = -10015, errResponseTimeout = -20007 };

bool fail(int code) {
  Infra::setLastError(code);
  return false;
}
} // namespace

// Checks a located object from the server before anything divides by or indexes with its fields.
bool validObjectRecord(const ObjectInfo& o) {
  const unsigned total = (unsigned)o.dataNum + o.parityNum;
  return o.objectId != 0 && o.dataNum != 0 && o.pieceSize != 0 && total <= 128 && o.blocks.size() == total;
}

bool CMDSClient::waitConnected(const char* function) {
  m_stateLock.enterReading();
  uint32_t slept = 0;
  for (;;) {
    const int s = m_state.load();
    if (s != disconnected && s != lost && s != loggingIn) break;
    if (slept >= m_timeout) break;
    m_stateLock.leave();
    Infra::CThread::sleep(500);
    slept += 500;
    m_stateLock.enterReading();
  }
  const int s = m_state.load();
  if (s != connected || !m_stream) {
    logError("#%d,CMDSClient::%s %d, state %d is not connected\n", errMdsNetwork, function, __LINE__, s);
    Infra::setLastError(errMdsNetwork);
    return false; // the lock stays held; the caller leaves it
  }
  return true;
}

int CMDSClient::syncCall(PacketPtr request, PacketPtr& response) {
  return m_stream->call(request, &response, m_timeout);
}

#define FN(name) "Orvex::Kelm::CMDSClient::" name

int CMDSClient::getSystemInfo(SystemInfo* info) {
  if (!waitConnected(FN("getSystemInfo"))) {
    m_stateLock.leave();
    return -1;
  }
  PacketPtr response;
  int result = -1;
  if (syncCall(PacketPtr(new COc2mdsGetSystemStatMessage(nextSeq())), response) != 0) {
    MDS_LOG(logWarn, errMdsNetwork, "getSystemInfo", "deal getSystemInfo not get response");
    fail(errMdsNetwork);
  } else if (auto* r = response.as<CResOc2mdsGetSystemStatMessage>()) {
    if (r->isError()) {
      MDS_LOG(logError, r->getErrorCode(), "getSystemInfo", "deal getSystemInfo error");
      r->print();
      fail(r->getErrorCode());
    } else if (info) {
      std::memset(info, 0, sizeof *info);
      info->totalNodes = r->m_total_nodes;
      info->totalClients = r->m_total_clients;
      info->curWriteFiles = r->m_cur_write_files;
      info->totalFiles = r->m_total_files;
      info->totalSpace = r->m_total_space;
      info->spaceLeft = r->m_space_left;
      info->reservedCapacity = r->m_reserved_capacity;
      copyMdsUuid(*info, r->m_mds_uuid.data(), r->m_mds_uuid.size());
      result = 0;
    } else {
      result = 0;
    }
  } else {
    MDS_LOG(logWarn, errMdsNetwork, "getSystemInfo", "deal getSystemInfo not get response");
    fail(errMdsNetwork);
  }
  m_stateLock.leave();
  return result;
}

int CMDSClient::createBucket(uint64_t* bucketId) {
  if (!waitConnected(FN("createBucket"))) {
    m_stateLock.leave();
    return -1;
  }
  PacketPtr response;
  int result = -1;
  CResOc2mdsCreateObjectBucketMessage* r = nullptr;
  if (syncCall(PacketPtr(new COc2mdsCreateObjectBucketMessage(nextSeq())), response) != 0 ||
      !(r = response.as<CResOc2mdsCreateObjectBucketMessage>())) {
    MDS_LOG(logError, errMdsNetwork, "createBucket", "not get response");
    fail(errMdsNetwork);
  } else if (r->isError()) {
    MDS_LOG(logError, r->getErrorCode(), "createBucket", "error.");
    r->print();
    fail(r->getErrorCode());
  } else if (r->getBucketId() == 0) {
    // A bucket id of 0 names no bucket; the server's answer is refused rather than handed on.
    MDS_LOG(logError, errMetadata, "createBucket", "error, bucket id 0 in a successful answer.");
    r->print();
    fail(errMetadata);
  } else {
    if (bucketId) *bucketId = r->getBucketId();
    r->print();
    result = 0;
  }
  m_stateLock.leave();
  return result;
}

int CMDSClient::removeBucket(uint64_t bucketId) {
  if (!waitConnected(FN("removeBucket"))) {
    m_stateLock.leave();
    return -1;
  }
  auto* req = new COc2mdsRemoveObjectBucketMessage(nextSeq());
  req->setBucketId(bucketId);
  PacketPtr response;
  int result = -1;
  CResOc2mdsRemoveObjectBucketMessage* r = nullptr;
  if (syncCall(PacketPtr(req), response) != 0 || !(r = response.as<CResOc2mdsRemoveObjectBucketMessage>())) {
    MDS_LOG(logError, errMdsNetwork, "removeBucket", "not get response, bucketid=%" PRIu64, bucketId);
    fail(errMdsNetwork);
  } else if (r->isError()) {
    MDS_LOG(logError, r->getErrorCode(), "removeBucket", "error, bucketid=%" PRIu64, bucketId);
    fail(r->getErrorCode());
  } else {
    r->print();
    result = 0;
  }
  m_stateLock.leave();
  return result;
}

int CMDSClient::findBucket(uint64_t bucketId) {
  if (bucketId == 0) {
    MDS_LOG(logError, -10003, "findBucket", "bucket id 0");
    fail(-10003);
    return -1;
  }
  if (!waitConnected(FN("findBucket"))) {
    m_stateLock.leave();
    return -1;
  }
  auto* req = new COc2mdsFindObjectBucketMessage(nextSeq());
  req->setBucketId(bucketId);
  PacketPtr response;
  int result = -1;
  CResOc2mdsFindObjectBucketMessage* r = nullptr;
  if (syncCall(PacketPtr(req), response) != 0 || !(r = response.as<CResOc2mdsFindObjectBucketMessage>())) {
    MDS_LOG(logError, errMdsNetwork, "findBucket", "not get response");
    fail(errMdsNetwork);
  } else if (r->isError()) {
    MDS_LOG(logError, r->getErrorCode(), "findBucket", "error.");
    fail(r->getErrorCode());
  } else {
    r->print();
    result = 0;
  }
  m_stateLock.leave();
  return result;
}

int CMDSClient::createObjectCollection(uint64_t bucketId, uint32_t type, uint16_t rule, ObjectCollectionInfo* info) {
  const uint64_t start = Infra::CTime::getCurrentMilliSecond();
  for (;;) {
    int r;
    if (type == SingleFileCollection)
      r = createObjectCollectionWithTimeOut(bucketId, rule, info);
    else if (type == ContainerCollection)
      r = createContainerWithTimeOut(bucketId, rule, info);
    else
      return -1;
    if (r != mdsErrDnResourceNotReady) return r;
    MDS_LOG(logWarn, r, "createObjectCollection", "kelmDNResourceNotReady");
    Infra::CThread::sleep(2000);
    if (Infra::CTime::getCurrentMilliSecond() - start > m_timeout) return -1;
  }
}

int CMDSClient::createObjectCollectionWithTimeOut(uint64_t bucketId, uint16_t rule, ObjectCollectionInfo* info) {
  if (bucketId == 0) {
    MDS_LOG(logError, -10003, "createObjectCollectionWithTimeOut", "bucket id 0");
    fail(-10003);
    return -1;
  }
  if (!waitConnected(FN("createObjectCollectionWithTimeOut"))) {
    m_stateLock.leave();
    return -1;
  }
  auto* req = new COc2mdsCreateObjectCollectionMessage(nextSeq());
  req->setBucketId(bucketId);
  req->setRule(rule);
  req->setCollectionType(0);
  PacketPtr response;
  int result = -1;
  CResOc2mdsCreateObjectCollectionMessage* r = nullptr;
  if (syncCall(PacketPtr(req), response) != 0 || !(r = response.as<CResOc2mdsCreateObjectCollectionMessage>())) {
    MDS_LOG(logError, errResponseTimeout, "createObjectCollectionWithTimeOut",
            "deal CreateObjectMessage not get response, bucketid=%" PRIu64 "rule:%d", bucketId, (int)rule);
    fail(errResponseTimeout);
  } else if (r->isError()) {
    if (r->getErrorCode() == mdsErrDnResourceNotReady) {
      result = mdsErrDnResourceNotReady;
    } else {
      MDS_LOG(logError, r->getErrorCode(), "createObjectCollectionWithTimeOut",
              "deal CreateObjectMessage error, bucketid=%" PRIu64, bucketId);
      r->print();
    }
    fail(r->getErrorCode());
  } else if (r->getFileId() == 0 || r->getPieceType() == 0 || r->getObjectSize() == 0) {
    MDS_LOG(logError, errMetadata, "createObjectCollectionWithTimeOut",
            "invalid collection in a successful answer, fileId=%" PRIu64 ", pieceSize=%u, objectSize=%u",
            r->getFileId(), r->getPieceType(), r->getObjectSize());
    r->print();
    fail(errMetadata);
  } else {
    if (info) {
      info->ObjectCollectionId = r->getFileId();
      info->ClusterId = r->m_clusterId;
      info->bucketId = bucketId;
      info->type = SingleFileCollection;
      info->mode = ObjectCollectionWrite;
      info->objectSize = r->getObjectSize();
      info->pieceSize = r->getPieceType();
    }
    MDS_LOG(logInfo, 0, "createObjectCollectionWithTimeOut", "pieceSize=%u, objectSize=%u", r->getPieceType(),
            r->getObjectSize());
    r->print();
    result = 0;
  }
  m_stateLock.leave();
  return result;
}

int CMDSClient::createContainerWithTimeOut(uint64_t bucketId, uint16_t rule, ObjectCollectionInfo* info) {
  if (bucketId == 0) {
    MDS_LOG(logError, -10003, "createContainerWithTimeOut", "bucket id 0");
    fail(-10003);
    return -1;
  }
  if (!waitConnected(FN("createContainerWithTimeOut"))) {
    m_stateLock.leave();
    return -1;
  }
  auto* req = new COc2mdsAllocContainerMessage(nextSeq());
  req->setBucketId(bucketId);
  req->setRule(rule);
  req->setCollectionType(0);
  PacketPtr response;
  int result = -1;
  CResOc2mdsAllocContainerMessage* r = nullptr;
  if (syncCall(PacketPtr(req), response) != 0 || !(r = response.as<CResOc2mdsAllocContainerMessage>())) {
    MDS_LOG(logError, errResponseTimeout, "createContainerWithTimeOut",
            "deal CreateContainerMessage not get response, bucketid=%" PRIu64 "rule:%d", bucketId, (int)rule);
    fail(errResponseTimeout);
  } else if (r->isError()) {
    if (r->getErrorCode() == mdsErrDnResourceNotReady) {
      result = mdsErrDnResourceNotReady;
    } else {
      MDS_LOG(logError, r->getErrorCode(), "createContainerWithTimeOut",
              "deal CreateContainerMessage error, bucketid=%" PRIu64, bucketId);
      r->print();
    }
    fail(r->getErrorCode());
  } else if (r->getFileId() == 0 || r->getPieceType() == 0 || r->getObjectSize() == 0) {
    MDS_LOG(logError, errMetadata, "createContainerWithTimeOut",
            "invalid container in a successful answer, fileId=%" PRIu64 ", pieceSize=%u, objectSize=%u",
            r->getFileId(), r->getPieceType(), r->getObjectSize());
    r->print();
    fail(errMetadata);
  } else {
    if (info) {
      info->ObjectCollectionId = r->getFileId();
      info->ClusterId = r->m_clusterId;
      info->bucketId = bucketId;
      info->type = ContainerCollection;
      info->mode = ObjectCollectionWrite;
      info->objectSize = r->getObjectSize();
      info->pieceSize = r->getPieceType();
      info->beginOffset = r->getContainerLength();
    }
    MDS_LOG(logInfo, 0, "createContainerWithTimeOut", "pieceSize=%u, objectSize=%u", r->getPieceType(),
            r->getObjectSize());
    r->print();
    result = 0;
  }
  m_stateLock.leave();
  return result;
}

int CMDSClient::openObjectCollection(uint64_t bucketId, uint64_t fileId, FileObjects* objects,
                                     ObjectCollectionInfo* info) {
  if (!waitConnected(FN("openObjectCollection"))) {
    m_stateLock.leave();
    return -1;
  }
  auto* req = new COc2mdsGetObjectLocationsMessage(nextSeq());
  req->setBucketId(bucketId);
  req->setFileId(fileId);
  req->setRange(0, (int64_t)4294967296LL);
  req->setIsFirst(1);
  PacketPtr response;
  int result = -1;
  CResOc2mdsGetObjectLocationsMessage* r = nullptr;
  if (syncCall(PacketPtr(req), response) != 0 || !(r = response.as<CResOc2mdsGetObjectLocationsMessage>())) {
    MDS_LOG(logError, errMdsNetwork, "openObjectCollection",
            "not get response id(%" PRIu64 ") bucket(%" PRIu64 "), file(%" PRIu64 ")", fileId, bucketId, fileId);
    fail(errMdsNetwork);
  } else if (r->isError()) {
    MDS_LOG(logError, r->getErrorCode(), "openObjectCollection",
            "error id(%" PRIu64 "), bucket(%" PRIu64 "), file(%" PRIu64 ")", fileId, bucketId, fileId);
    fail(r->getErrorCode());
  } else {
    bool valid = r->m_dataNum != 0 && r->m_pieceSize != 0 && r->m_objectSize != 0 &&
                 (unsigned)r->m_dataNum + r->m_parityNum <= 128;
    for (const ObjectInfo& o : r->m_locations.objects) valid = valid && validObjectRecord(o);
    if (!valid) {
      MDS_LOG(logError, errMetadata, "openObjectCollection",
              "invalid layout or object in the answer, dataNum=%u, ecNum=%u, pieceSize=%u, objectSize=%u",
              (unsigned)r->m_dataNum, (unsigned)r->m_parityNum, r->m_pieceSize, r->m_objectSize);
      r->print();
      fail(errMetadata);
    } else {
      if (objects) r->getObjectLocations(*objects);
      if (info) {
        info->ObjectCollectionId = fileId;
        info->bucketId = bucketId;
        info->type = r->m_fileType == 1 ? SingleFileCollection : ContainerCollection;
        info->mode = ObjectCollectionRead;
        info->objectSize = r->m_objectSize;
        info->pieceSize = r->m_pieceSize;
        info->dataNum = r->m_dataNum;
        info->parityNum = r->m_parityNum;
      }
      MDS_LOG(logInfo, 0, "openObjectCollection", "dataNum=%u, ecNum=%u, pieceSize=%u, objectSize=%u, type:%d",
              (unsigned)r->m_dataNum, (unsigned)r->m_parityNum, r->m_pieceSize, r->m_objectSize, (int)r->m_fileType);
      std::string printed;
      r->m_locations.print(printed);
      MDS_LOG(logInfo, 0, "openObjectCollection", "objects:%s,fileId:%" PRIu64, printed.c_str(), fileId);
      r->print();
      result = 0;
    }
  }
  m_stateLock.leave();
  return result;
}

int CMDSClient::getObjectCollectionInfo(uint64_t fileId, FileStat* stat) {
  if (!waitConnected(FN("getObjectCollectionInfo"))) {
    m_stateLock.leave();
    return -1;
  }
  auto* req = new COc2mdsGetObjectCollectionInfoMessage(nextSeq());
  req->setFileId(fileId);
  PacketPtr response;
  int result = -1;
  CResOc2mdsGetObjectCollectionInfoMessage* r = nullptr;
  if (syncCall(PacketPtr(req), response) != 0 || !(r = response.as<CResOc2mdsGetObjectCollectionInfoMessage>())) {
    MDS_LOG(logError, errMdsNetwork, "getObjectCollectionInfo", "get file status failed, fileId:%" PRIu64, fileId);
    fail(errMdsNetwork);
  } else if (r->isError()) {
    MDS_LOG(logError, r->getErrorCode(), "getObjectCollectionInfo", "get file status failed");
    fail(r->getErrorCode());
  } else {
    FileAttr attr;
    r->getCollectionInfo(attr);
    if (stat) {
      stat->unclosed = attr.isWriting;
      stat->createTime = attr.createTime;
      stat->modifyTime = attr.modifyTime;
      stat->length = attr.fileLength;
    }
    result = 0;
  }
  m_stateLock.leave();
  return result;
}

int CMDSClient::getObjectCollectionLastObjectInfo(uint64_t bucketId, uint64_t fileId, ObjectInfo* object) {
  if (!waitConnected(FN("getObjectCollectionLastObjectInfo"))) {
    m_stateLock.leave();
    return -1;
  }
  auto* req = new COc2mdsGetObjectLocationsMessage(nextSeq());
  req->setBucketId(bucketId);
  req->setFileId(fileId);
  req->setRange(-1, 0);
  req->setIsFirst(0);
  PacketPtr response;
  int result = -1;
  CResOc2mdsGetObjectLocationsMessage* r = nullptr;
  if (syncCall(PacketPtr(req), response) != 0 || !(r = response.as<CResOc2mdsGetObjectLocationsMessage>())) {
    MDS_LOG(logWarn, errMdsNetwork, "getObjectCollectionLastObjectInfo",
            "failed to send bucketGetObjectLocationsMessage");
    fail(errMdsNetwork);
  } else if (r->isError()) {
    MDS_LOG(logError, r->getErrorCode(), "getObjectCollectionLastObjectInfo",
            "deal bucketGetObjectLocationsMessage error.");
    fail(r->getErrorCode());
  } else if (r->m_locations.objects.size() != 1) {
    MDS_LOG(logError, errFailed, "getObjectCollectionLastObjectInfo", "get file last object info size(%u) is not 1",
            (unsigned)r->m_locations.objects.size());
    fail(errFailed);
  } else if (!validObjectRecord(r->m_locations.objects[0])) {
    MDS_LOG(logError, errMetadata, "getObjectCollectionLastObjectInfo", "invalid last object in the answer");
    r->print();
    fail(errMetadata);
  } else {
    if (object) *object = r->m_locations.objects[0];
    result = 0;
  }
  m_stateLock.leave();
  return result;
}

int CMDSClient::closeObjectCollection(uint64_t bucketId, uint64_t fileId, uint16_t lastObjectId, uint16_t fileMode,
                                      uint64_t fileLength) {
  const bool up = waitConnected(FN("closeObjectCollection"));
  auto* req = new COc2mdsCloseObjectCollectionMessage(nextSeq());
  req->setBucketId(bucketId);
  req->setFileId(fileId);
  req->setLastObjectId(lastObjectId);
  req->setFileMode(fileMode);
  req->setFileLength((int64_t)fileLength);
  PacketPtr request(req);
  if (!up) {
    // Kept and sent again after the next login; its answer is then only logged.
    putRequest(request);
    m_stateLock.leave();
    return -1;
  }
  PacketPtr response;
  int result = -1;
  CResOc2mdsCloseObjectCollectionMessage* r = nullptr;
  if (syncCall(request, response) != 0 || !(r = response.as<CResOc2mdsCloseObjectCollectionMessage>())) {
    MDS_LOG(logError, errMdsNetwork, "closeObjectCollection", "not get response, file id:%" PRIu64, fileId);
    putRequest(request);
    fail(errMdsNetwork);
  } else if (r->isError()) {
    MDS_LOG(logError, r->getErrorCode(), "closeObjectCollection", "error.");
    fail(r->getErrorCode());
  } else {
    r->print();
    result = 0;
  }
  m_stateLock.leave();
  return result;
}

int CMDSClient::deleteObjectCollection(uint64_t bucketId, uint64_t fileId) {
  if (!waitConnected(FN("deleteObjectCollection"))) {
    m_stateLock.leave();
    return -1;
  }
  auto* req = new COc2mdsDeleteObjectCollectionMessage(nextSeq());
  req->setBucketId(bucketId);
  req->setFileId(fileId);
  PacketPtr response;
  int result = -1;
  CResOc2mdsDeleteObjectCollectionMessage* r = nullptr;
  if (syncCall(PacketPtr(req), response) != 0 || !(r = response.as<CResOc2mdsDeleteObjectCollectionMessage>())) {
    MDS_LOG(logError, errMdsNetwork, "deleteObjectCollection", "not get response");
    fail(errMdsNetwork);
  } else if (r->isError()) {
    MDS_LOG(logError, r->getErrorCode(), "deleteObjectCollection", "error.");
    fail(r->getErrorCode());
  } else {
    r->print();
    result = 0;
  }
  m_stateLock.leave();
  return result;
}

bool CMDSClient::getRedundanceCaps(CObjectRedundanceCaps* caps) {
  if (!waitConnected(FN("getRedundanceCaps"))) {
    m_stateLock.leave();
    return false;
  }
  PacketPtr response;
  bool result = false;
  CResOc2mdsGetSupportECMessage* r = nullptr;
  if (syncCall(PacketPtr(new COc2mdsGetSupportECMessage(nextSeq())), response) != 0 ||
      !(r = response.as<CResOc2mdsGetSupportECMessage>())) {
    MDS_LOG(logError, errResponseTimeout, "getRedundanceCaps", "deal GetSupportEC not get response");
    fail(errResponseTimeout);
  } else if (r->isError()) {
    MDS_LOG(logError, r->getErrorCode(), "getRedundanceCaps", "deal GetSupportEC error");
    r->print();
    fail(r->getErrorCode());
  } else {
    std::vector<ShortTriple> layouts;
    r->getEcLayouts(layouts);
    std::vector<uint32_t> keys;
    {
      Infra::CMutexGuard guard(m_rulesMutex);
      m_ecRules.clear();
      for (const ShortTriple& t : layouts) {
        const uint32_t key = ((uint32_t)t.first << 16) + t.second;
        m_ecRules[key] = t.third;
        keys.push_back(key);
        MDS_LOG(logInfo, 0, "getRedundanceCaps", "support %u %u", (unsigned)t.first, (unsigned)t.second);
      }
    }
    result = caps ? caps->setMap(keys) : true;
  }
  m_stateLock.leave();
  return result;
}

bool CMDSClient::findEcRule(uint16_t dataNum, uint16_t parityNum, uint16_t* rule) {
  Infra::CMutexGuard guard(m_rulesMutex);
  auto it = m_ecRules.find(((uint32_t)dataNum << 16) + parityNum);
  if (it == m_ecRules.end()) return false;
  if (rule) *rule = it->second;
  return true;
}

} // namespace Kelm
} // namespace Orvex
