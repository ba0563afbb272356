/*
 * Sends the object layer's synchronous requests to the metadata server: system statistics,
 * buckets, collections and supported layouts. A request method opens a ConnectedScope, which waits
 * out a running login and holds the state lock for reading, then builds a message numbered by
 * nextSeq and passes it through exchange. A missing answer, a server error and, where checked, an
 * answer with unusable fields are each logged and recorded as the last error before the method
 * fails. Output arguments are written only after those checks, and a null one is skipped. Two
 * pieces of state outlive a call: the layout table shared by getRedundanceCaps and findEcRule, and
 * close requests handed to putRequest.
 */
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
// A missing answer is recorded under two codes: creating a collection or container and
// getRedundanceCaps use errResponseTimeout, the other requests errMdsNetwork. Code that tests the
// last error for a silent server has to know both.
enum { errFailed = -10000, errMdsNetwork = -10010, errMetadata = -10015, errResponseTimeout = -20007 };

// Stores the code and yields false, so a bool method can record its error and return in one
// statement.
bool fail(int code) {
  Infra::setLastError(code);
  return false;
}

// The int counterpart of fail: the caller sees -1 and finds the actual code in the last error.
int failed(int code) {
  Infra::setLastError(code);
  return -1;
}
} // namespace

// Checks a located object from the server before anything divides by or indexes with its fields.
bool validObjectRecord(const ObjectInfo& o) {
  // With dataNum 4 and parityNum 2 the record must list exactly 6 blocks; 5 or 7 are refused. A
  // parityNum of 0 is accepted, while a dataNum of 0 is not.
  const unsigned total = (unsigned)o.dataNum + o.parityNum;
  return o.objectId != 0 && o.dataNum != 0 && o.pieceSize != 0 && total <= 128 && o.blocks.size() == total;
}

// Polls the state in 500 ms steps and gives up once the sleeps add up to m_timeout. The lock is
// held for reading on both outcomes, so each call needs one matching leave, which ConnectedScope
// provides.
bool CMDSClient::waitConnected(const char* function) {
  m_stateLock.enterReading();
  uint32_t slept = 0;
  for (;;) {
    const int s = m_state.load();
    // Only these three states can still turn into a connection by waiting. Any other, such as
    // loginFailed or closed, ends the loop at once.
    if (s != disconnected && s != lost && s != loggingIn) break;
    // Tested after the state, so a login that completes during the last sleep still counts. The
    // wait rounds up to whole steps: 10000 ms allows 20 sleeps, 700 ms allows two, and 0 allows
    // none.
    if (slept >= m_timeout) break;
    // The lock must be free while sleeping, or a thread that needs it for writing could not get in
    // during the wait.
    m_stateLock.leave();
    Infra::CThread::sleep(500);
    slept += 500;
    m_stateLock.enterReading();
  }
  const int s = m_state.load();
  // Being connected is not enough, because syncCall dereferences m_stream without a check of its
  // own. The error is recorded here, so callers simply return after a failed wait.
  if (s != connected || !m_stream) {
    MDS_LOG_FN(logError, errMdsNetwork, function, "state %d is not connected", s);
    Infra::setLastError(errMdsNetwork);
    return false; // the lock stays held; the caller leaves it
  }
  return true;
}

// Blocks for up to m_timeout while the caller's scope holds the state lock for reading, so a
// writer of that lock waits until the call ends. Needs a ConnectedScope that tested true, since
// m_stream may be null otherwise.
int CMDSClient::syncCall(PacketPtr request, PacketPtr& response) {
  return m_stream->call(request, &response, m_timeout);
}

// Must be a named local that lives to the end of the request; a temporary would release the lock
// at once. Test it before using the stream, because construction succeeds even when the wait
// failed.
class CMDSClient::ConnectedScope {
public:
  ConnectedScope(CMDSClient& client, const char* function) : m_client(client), m_up(client.waitConnected(function)) {}
  // Runs whether or not the wait succeeded, since waitConnected returns with the lock held either
  // way. A copy would leave the lock a second time, which is why copying is deleted.
  ~ConnectedScope() { m_client.m_stateLock.leave(); }
  ConnectedScope(const ConnectedScope&) = delete;
  ConnectedScope& operator=(const ConnectedScope&) = delete;
  explicit operator bool() const { return m_up; }

private:
  CMDSClient& m_client;
  const bool m_up;
};

// The returned pointer refers to the packet held by the caller's response, so that variable has to
// stay alive and unchanged for as long as the pointer is used.
template <class Response>
Response* CMDSClient::exchange(PacketPtr request, PacketPtr& response) {
  if (syncCall(request, response) != 0) return nullptr;
  return response.as<Response>();
}

int CMDSClient::getSystemInfo(SystemInfo* info) {
  ConnectedScope up(*this, MDS_FN("getSystemInfo"));
  if (!up) return -1;
  PacketPtr response;
  auto* r = exchange<CResOc2mdsGetSystemStatMessage>(PacketPtr(new COc2mdsGetSystemStatMessage(nextSeq())), response);
  if (!r) {
    MDS_LOG(logWarn, errMdsNetwork, "getSystemInfo", "deal getSystemInfo not get response");
    return failed(errMdsNetwork);
  }
  if (r->isError()) {
    MDS_LOG(logError, r->getErrorCode(), "getSystemInfo", "deal getSystemInfo error");
    r->print();
    return failed(r->getErrorCode());
  }
  if (info) {
    // Clears members that are not assigned below, so no old values of the caller remain. This
    // works only while SystemInfo is a plain structure; a member such as std::string would be
    // corrupted by it.
    std::memset(info, 0, sizeof *info);
    info->totalNodes = r->m_total_nodes;
    info->totalClients = r->m_total_clients;
    info->curWriteFiles = r->m_cur_write_files;
    info->totalFiles = r->m_total_files;
    info->totalSpace = r->m_total_space;
    info->spaceLeft = r->m_space_left;
    info->reservedCapacity = r->m_reserved_capacity;
    copyMdsUuid(*info, r->m_mds_uuid.data(), r->m_mds_uuid.size());
  }
  return 0;
}

// On every failure *bucketId keeps the value the caller had put there.
int CMDSClient::createBucket(uint64_t* bucketId) {
  ConnectedScope up(*this, MDS_FN("createBucket"));
  if (!up) return -1;
  PacketPtr response;
  auto* r = exchange<CResOc2mdsCreateObjectBucketMessage>(PacketPtr(new COc2mdsCreateObjectBucketMessage(nextSeq())),
                                                          response);
  if (!r) {
    MDS_LOG(logError, errMdsNetwork, "createBucket", "not get response");
    return failed(errMdsNetwork);
  }
  if (r->isError()) {
    MDS_LOG(logError, r->getErrorCode(), "createBucket", "error.");
    r->print();
    return failed(r->getErrorCode());
  }
  if (r->getBucketId() == 0) {
    // A bucket id of 0 names no bucket; the server's answer is refused rather than handed on.
    MDS_LOG(logError, errMetadata, "createBucket", "error, bucket id 0 in a successful answer.");
    r->print();
    return failed(errMetadata);
  }
  if (bucketId) *bucketId = r->getBucketId();
  r->print();
  return 0;
}

int CMDSClient::removeBucket(uint64_t bucketId) {
  ConnectedScope up(*this, MDS_FN("removeBucket"));
  if (!up) return -1;
  auto* req = new COc2mdsRemoveObjectBucketMessage(nextSeq());
  req->setBucketId(bucketId);
  PacketPtr response;
  auto* r = exchange<CResOc2mdsRemoveObjectBucketMessage>(PacketPtr(req), response);
  if (!r) {
    MDS_LOG(logError, errMdsNetwork, "removeBucket", "not get response, bucketid=%" PRIu64, bucketId);
    return failed(errMdsNetwork);
  }
  if (r->isError()) {
    MDS_LOG(logError, r->getErrorCode(), "removeBucket", "error, bucketid=%" PRIu64, bucketId);
    return failed(r->getErrorCode());
  }
  r->print();
  return 0;
}

int CMDSClient::findBucket(uint64_t bucketId) {
  // Refused before the scope is opened, so a zero id costs neither a wait for the login nor a
  // message.
  if (bucketId == 0) {
    MDS_LOG(logError, -10003, "findBucket", "bucket id 0");
    return failed(-10003);
  }
  ConnectedScope up(*this, MDS_FN("findBucket"));
  if (!up) return -1;
  auto* req = new COc2mdsFindObjectBucketMessage(nextSeq());
  req->setBucketId(bucketId);
  PacketPtr response;
  auto* r = exchange<CResOc2mdsFindObjectBucketMessage>(PacketPtr(req), response);
  if (!r) {
    MDS_LOG(logError, errMdsNetwork, "findBucket", "not get response");
    return failed(errMdsNetwork);
  }
  if (r->isError()) {
    MDS_LOG(logError, r->getErrorCode(), "findBucket", "error.");
    return failed(r->getErrorCode());
  }
  r->print();
  return 0;
}

// Repeats the creation while the server answers that its resources are not ready. It opens no
// scope itself: each attempt takes and releases the state lock, which is therefore free during the
// pauses.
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
    // Success and every other failure end the loop here; only the not-ready code, which
    // createCollection returns as itself instead of -1, leads to another attempt.
    if (r != mdsErrDnResourceNotReady) return r;
    MDS_LOG(logWarn, r, "createObjectCollection", "kelmDNResourceNotReady");
    Infra::CThread::sleep(2000);
    // Checked after the pause, against the time since the first attempt. With a timeout of 5000 ms
    // and instant answers the checks fall at about 2000, 4000 and 6000 ms, so the third one gives
    // up after three attempts. The attempts themselves count too, as each may wait for a login and
    // for an answer.
    if (Infra::CTime::getCurrentMilliSecond() - start > m_timeout) return -1;
  }
}

namespace {
// Only a container answer carries the offset where writing begins.
void takeBeginOffset(ObjectCollectionInfo&, const CResOc2mdsCreateObjectCollectionMessage&) {}
// The overload is chosen at compile time by the answer type of createCollection. For a single-file
// collection the empty one is taken and beginOffset keeps the caller's value.
void takeBeginOffset(ObjectCollectionInfo& info, const CResOc2mdsAllocContainerMessage& r) {
  info.beginOffset = r.getContainerLength();
}
} // namespace

// A single-file collection and a container are made alike; they differ in the message pair and the texts.
template <class Request, class Response>
int CMDSClient::createCollection(const char* function, uint32_t type, uint64_t bucketId, uint16_t rule,
                                 ObjectCollectionInfo* info) {
  if (bucketId == 0) {
    MDS_LOG_FN(logError, -10003, function, "bucket id 0");
    return failed(-10003);
  }
  ConnectedScope up(*this, function);
  if (!up) return -1;
  auto* req = new Request(nextSeq());
  req->setBucketId(bucketId);
  req->setRule(rule);
  req->setCollectionType(0);
  const bool single = type == SingleFileCollection;
  const char* message = single ? "CreateObjectMessage" : "CreateContainerMessage";
  const char* what = single ? "collection" : "container";
  PacketPtr response;
  auto* r = exchange<Response>(PacketPtr(req), response);
  if (!r) {
    MDS_LOG_FN(logError, errResponseTimeout, function, "deal %s not get response, bucketid=%" PRIu64 "rule:%d",
               message, bucketId, (int)rule);
    return failed(errResponseTimeout);
  }
  if (r->isError()) {
    // Not-ready is quiet: the caller waits and asks again.
    if (r->getErrorCode() == mdsErrDnResourceNotReady) {
      // The code is returned as well as recorded, because createObjectCollection compares the
      // return value. Those who call the two WithTimeOut methods directly must expect this value
      // besides 0 and -1.
      fail(mdsErrDnResourceNotReady);
      return mdsErrDnResourceNotReady;
    }
    MDS_LOG_FN(logError, r->getErrorCode(), function, "deal %s error, bucketid=%" PRIu64, message, bucketId);
    r->print();
    return failed(r->getErrorCode());
  }
  // getPieceType supplies the piece size, as the assignment to pieceSize below shows. A zero id or
  // size is refused here, before info is touched.
  if (r->getFileId() == 0 || r->getPieceType() == 0 || r->getObjectSize() == 0) {
    MDS_LOG_FN(logError, errMetadata, function,
               "invalid %s in a successful answer, fileId=%" PRIu64 ", pieceSize=%u, objectSize=%u", what,
               r->getFileId(), r->getPieceType(), r->getObjectSize());
    r->print();
    return failed(errMetadata);
  }
  // dataNum and parityNum are not filled in, so they keep whatever the caller's structure held.
  if (info) {
    info->ObjectCollectionId = r->getFileId();
    info->ClusterId = r->m_clusterId;
    info->bucketId = bucketId;
    info->type = type;
    info->mode = ObjectCollectionWrite;
    info->objectSize = r->getObjectSize();
    info->pieceSize = r->getPieceType();
    takeBeginOffset(*info, *r);
  }
  MDS_LOG_FN(logInfo, 0, function, "pieceSize=%u, objectSize=%u", r->getPieceType(), r->getObjectSize());
  r->print();
  return 0;
}

int CMDSClient::createObjectCollectionWithTimeOut(uint64_t bucketId, uint16_t rule, ObjectCollectionInfo* info) {
  return createCollection<COc2mdsCreateObjectCollectionMessage, CResOc2mdsCreateObjectCollectionMessage>(
      MDS_FN("createObjectCollectionWithTimeOut"), SingleFileCollection, bucketId, rule, info);
}

int CMDSClient::createContainerWithTimeOut(uint64_t bucketId, uint16_t rule, ObjectCollectionInfo* info) {
  return createCollection<COc2mdsAllocContainerMessage, CResOc2mdsAllocContainerMessage>(
      MDS_FN("createContainerWithTimeOut"), ContainerCollection, bucketId, rule, info);
}

// Asks for the collection's object locations and accepts the answer as a whole or not at all: one
// invalid object fails the open, and neither objects nor info is changed.
int CMDSClient::openObjectCollection(uint64_t bucketId, uint64_t fileId, FileObjects* objects,
                                     ObjectCollectionInfo* info) {
  ConnectedScope up(*this, MDS_FN("openObjectCollection"));
  if (!up) return -1;
  auto* req = new COc2mdsGetObjectLocationsMessage(nextSeq());
  req->setBucketId(bucketId);
  req->setFileId(fileId);
  // The upper bound is 2 to the power of 32, one more than 32 bits can hold, so it has to stay a
  // 64-bit constant.
  req->setRange(0, (int64_t)4294967296LL);
  req->setIsFirst(1);
  PacketPtr response;
  auto* r = exchange<CResOc2mdsGetObjectLocationsMessage>(PacketPtr(req), response);
  if (!r) {
    MDS_LOG(logError, errMdsNetwork, "openObjectCollection",
            "not get response id(%" PRIu64 ") bucket(%" PRIu64 "), file(%" PRIu64 ")", fileId, bucketId, fileId);
    return failed(errMdsNetwork);
  }
  if (r->isError()) {
    MDS_LOG(logError, r->getErrorCode(), "openObjectCollection",
            "error id(%" PRIu64 "), bucket(%" PRIu64 "), file(%" PRIu64 ")", fileId, bucketId, fileId);
    return failed(r->getErrorCode());
  }
  // The layout of the collection is checked apart from its objects, so an answer with an empty
  // object list passes when the layout itself is valid.
  bool valid = r->m_dataNum != 0 && r->m_pieceSize != 0 && r->m_objectSize != 0 &&
               (unsigned)r->m_dataNum + r->m_parityNum <= 128;
  for (const ObjectInfo& o : r->m_locations.objects) valid = valid && validObjectRecord(o);
  if (!valid) {
    MDS_LOG(logError, errMetadata, "openObjectCollection",
            "invalid layout or object in the answer, dataNum=%u, ecNum=%u, pieceSize=%u, objectSize=%u",
            (unsigned)r->m_dataNum, (unsigned)r->m_parityNum, r->m_pieceSize, r->m_objectSize);
    r->print();
    return failed(errMetadata);
  }
  if (objects) r->getObjectLocations(*objects);
  if (info) {
    info->ObjectCollectionId = fileId;
    info->bucketId = bucketId;
    // File type 1 means a single file; every other value is reported as a container.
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
  return 0;
}

int CMDSClient::getObjectCollectionInfo(uint64_t fileId, FileStat* stat) {
  ConnectedScope up(*this, MDS_FN("getObjectCollectionInfo"));
  if (!up) return -1;
  auto* req = new COc2mdsGetObjectCollectionInfoMessage(nextSeq());
  req->setFileId(fileId);
  PacketPtr response;
  auto* r = exchange<CResOc2mdsGetObjectCollectionInfoMessage>(PacketPtr(req), response);
  if (!r) {
    MDS_LOG(logError, errMdsNetwork, "getObjectCollectionInfo", "get file status failed, fileId:%" PRIu64, fileId);
    return failed(errMdsNetwork);
  }
  if (r->isError()) {
    MDS_LOG(logError, r->getErrorCode(), "getObjectCollectionInfo", "get file status failed");
    return failed(r->getErrorCode());
  }
  // The attributes are unpacked into a local first and then copied, so stat changes only after a
  // successful answer.
  FileAttr attr;
  r->getCollectionInfo(attr);
  if (stat) {
    stat->unclosed = attr.isWriting;
    stat->createTime = attr.createTime;
    stat->modifyTime = attr.modifyTime;
    stat->length = attr.fileLength;
  }
  return 0;
}

int CMDSClient::getObjectCollectionLastObjectInfo(uint64_t bucketId, uint64_t fileId, ObjectInfo* object) {
  ConnectedScope up(*this, MDS_FN("getObjectCollectionLastObjectInfo"));
  if (!up) return -1;
  auto* req = new COc2mdsGetObjectLocationsMessage(nextSeq());
  req->setBucketId(bucketId);
  req->setFileId(fileId);
  // This uses the same message as openObjectCollection, but with start -1, length argument 0 and
  // the first flag off. The answer is then expected to hold exactly one object.
  req->setRange(-1, 0);
  req->setIsFirst(0);
  PacketPtr response;
  auto* r = exchange<CResOc2mdsGetObjectLocationsMessage>(PacketPtr(req), response);
  if (!r) {
    MDS_LOG(logWarn, errMdsNetwork, "getObjectCollectionLastObjectInfo",
            "failed to send bucketGetObjectLocationsMessage");
    return failed(errMdsNetwork);
  }
  if (r->isError()) {
    MDS_LOG(logError, r->getErrorCode(), "getObjectCollectionLastObjectInfo",
            "deal bucketGetObjectLocationsMessage error.");
    return failed(r->getErrorCode());
  }
  // An empty list fails here too, which also makes the access to element 0 below valid.
  if (r->m_locations.objects.size() != 1) {
    MDS_LOG(logError, errFailed, "getObjectCollectionLastObjectInfo", "get file last object info size(%u) is not 1",
            (unsigned)r->m_locations.objects.size());
    return failed(errFailed);
  }
  if (!validObjectRecord(r->m_locations.objects[0])) {
    MDS_LOG(logError, errMetadata, "getObjectCollectionLastObjectInfo", "invalid last object in the answer");
    r->print();
    return failed(errMetadata);
  }
  if (object) *object = r->m_locations.objects[0];
  return 0;
}

// Unlike the other requests, a close that could not be delivered is kept: a return of -1 may mean
// it is still queued. The last error alone does not tell the two cases apart.
int CMDSClient::closeObjectCollection(uint64_t bucketId, uint64_t fileId, uint16_t lastObjectId, uint16_t fileMode,
                                      uint64_t fileLength) {
  ConnectedScope up(*this, MDS_FN("closeObjectCollection"));
  auto* req = new COc2mdsCloseObjectCollectionMessage(nextSeq());
  req->setBucketId(bucketId);
  req->setFileId(fileId);
  req->setLastObjectId(lastObjectId);
  req->setFileMode(fileMode);
  req->setFileLength((int64_t)fileLength);
  // Wrapped before the connection test and kept under a name, because the same packet may go to
  // putRequest either without being sent or after exchange got no answer.
  PacketPtr request(req);
  if (!up) {
    // Kept and sent again after the next login; its answer is then only logged.
    putRequest(request);
    return -1;
  }
  PacketPtr response;
  auto* r = exchange<CResOc2mdsCloseObjectCollectionMessage>(request, response);
  if (!r) {
    MDS_LOG(logError, errMdsNetwork, "closeObjectCollection", "not get response, file id:%" PRIu64, fileId);
    putRequest(request);
    return failed(errMdsNetwork);
  }
  // The server did answer, so the request is not queued again; its error code goes to the caller.
  if (r->isError()) {
    MDS_LOG(logError, r->getErrorCode(), "closeObjectCollection", "error.");
    return failed(r->getErrorCode());
  }
  r->print();
  return 0;
}

int CMDSClient::deleteObjectCollection(uint64_t bucketId, uint64_t fileId) {
  ConnectedScope up(*this, MDS_FN("deleteObjectCollection"));
  if (!up) return -1;
  auto* req = new COc2mdsDeleteObjectCollectionMessage(nextSeq());
  req->setBucketId(bucketId);
  req->setFileId(fileId);
  PacketPtr response;
  auto* r = exchange<CResOc2mdsDeleteObjectCollectionMessage>(PacketPtr(req), response);
  if (!r) {
    MDS_LOG(logError, errMdsNetwork, "deleteObjectCollection", "not get response");
    return failed(errMdsNetwork);
  }
  if (r->isError()) {
    MDS_LOG(logError, r->getErrorCode(), "deleteObjectCollection", "error.");
    return failed(r->getErrorCode());
  }
  r->print();
  return 0;
}

// Replaces the layout table with the server's list and passes the keys to caps. With caps null it
// still refreshes the table and returns true; otherwise the result is that of setMap. A failed
// request leaves the former table in place.
bool CMDSClient::getRedundanceCaps(CObjectRedundanceCaps* caps) {
  ConnectedScope up(*this, MDS_FN("getRedundanceCaps"));
  if (!up) return false;
  PacketPtr response;
  auto* r = exchange<CResOc2mdsGetSupportECMessage>(PacketPtr(new COc2mdsGetSupportECMessage(nextSeq())), response);
  if (!r) {
    MDS_LOG(logError, errResponseTimeout, "getRedundanceCaps", "deal GetSupportEC not get response");
    return fail(errResponseTimeout);
  }
  if (r->isError()) {
    MDS_LOG(logError, r->getErrorCode(), "getRedundanceCaps", "deal GetSupportEC error");
    r->print();
    return fail(r->getErrorCode());
  }
  std::vector<ShortTriple> layouts;
  r->getEcLayouts(layouts);
  std::vector<uint32_t> keys;
  {
    // Clearing and refilling happen under one lock, so findEcRule cannot see a half-filled table.
    // The guard ends before setMap is called.
    Infra::CMutexGuard guard(m_rulesMutex);
    m_ecRules.clear();
    for (const ShortTriple& t : layouts) {
      // Data count 4 and parity count 2 give 4 * 65536 + 2 = 262146. findEcRule builds its key in
      // the same way, so both must change together. If a layout is listed twice, the later rule
      // wins in the table, while keys holds the entry twice.
      const uint32_t key = ((uint32_t)t.first << 16) + t.second;
      m_ecRules[key] = t.third;
      keys.push_back(key);
      MDS_LOG(logInfo, 0, "getRedundanceCaps", "support %u %u", (unsigned)t.first, (unsigned)t.second);
    }
  }
  return caps ? caps->setMap(keys) : true;
}

// Answers from the table alone, without the state lock or a message, so it also works while
// disconnected. A layout that is not in the table yields false, leaves *rule as it was and records
// no last error.
bool CMDSClient::findEcRule(uint16_t dataNum, uint16_t parityNum, uint16_t* rule) {
  Infra::CMutexGuard guard(m_rulesMutex);
  auto it = m_ecRules.find(((uint32_t)dataNum << 16) + parityNum);
  if (it == m_ecRules.end()) return false;
  if (rule) *rule = it->second;
  return true;
}

} // namespace Kelm
} // namespace Orvex
