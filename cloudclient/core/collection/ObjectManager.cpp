/*
 * Prepares the storage objects of one collection ahead of their use and hands them over one at a
 * time. allocObject asks the metadata server for the object at a file offset, the answer builds
 * and starts a CObject, and objectInitCallback records how that went. getObject then takes the
 * outcome, or leaves a callback to be run when it arrives. The pending object and its outcome form
 * a single slot under m_mutex, so one allocation is under way at a time. checkOffset borrows the
 * same metadata answer through a semaphore to learn whether a file offset can be read yet.
 */
#include "collection/ObjColBase.h"

#include "Infra/Error.h"
#include "Kelm/KelmError.h"
#include "common/Log.h"
#include "object/DataNodeClient.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace Orvex {
namespace Kelm {

#define OM_LOG(printer, code, fmt, ...)                                                                      \
  printer("#%d,CObjectManager::%s %d, %p:fileId(%llu)] " fmt "\n", (int)(code), __FUNCTION__, __LINE__,       \
          (void*)this, (unsigned long long)m_collection_id, ##__VA_ARGS__)

CObjectManager::CObjectManager(uint32_t objectSize) : m_object_size(objectSize) {}

CObjectManager::~CObjectManager() { clearObjects(); }

void CObjectManager::setMDSClient(CMDSClient* client) {
  KELM_ASSERT(client != nullptr);
  Infra::CMutexGuard g(m_mutex);
  m_mds_client = client;
}

void CObjectManager::setSDKMetrics(CSDKMetrics* metrics) {
  KELM_ASSERT(metrics != nullptr);
  Infra::CMutexGuard g(m_mutex);
  m_metrics = metrics;
}

// The mode decides which request allocObject sends; with a mode other than write or read it
// returns 0 without starting anything.
void CObjectManager::setIds(uint64_t collectionId, uint64_t bucketId, uint32_t mode) {
  Infra::CMutexGuard g(m_mutex);
  m_collection_id = collectionId;
  m_bucket_id = bucketId;
  m_mode = mode;
}

// Passed to CObject::init, so a new value reaches objects started after this call, not those
// already running.
void CObjectManager::setBlockTimeout(uint32_t ms) {
  Infra::CMutexGuard g(m_mutex);
  m_block_timeout = ms;
}

bool CObjectManager::isFileClosed() {
  Infra::CMutexGuard g(m_mutex);
  return m_file_closed;
}

uint64_t CObjectManager::getFileLength() {
  Infra::CMutexGuard g(m_mutex);
  return m_file_length;
}

// Starts preparing the object at this file offset and returns before it is ready. The result is 1
// when the next object is already requested, 0 when a request is under way or the slot is filled,
// and -1 when it failed at once.
int CObjectManager::allocObject(uint64_t offset) {
  Infra::CMutexGuard g(m_mutex);
  if (m_has_allocated_next_obj) return 1;
  if (m_obj.allocatedFlag != flagNone) {
    OM_LOG(logInfo, 0, "offset=%lld,objId=%d, objFlag=%d, objOffset=%lld", (long long)offset, m_obj.objId,
           m_obj.allocatedFlag, (long long)m_obj.offset);
    return 0;
  }
  // Drops the outcome of an earlier allocation, such as a failure, before the new request can set
  // its own.
  m_result = allocUnknown;
  int rc = 0;
  bool started = false;
  if (m_mode == ObjectCollectionWrite) {
    rc = allocObjectForWrite(offset);
    started = true;
  } else if (m_mode == ObjectCollectionRead) {
    rc = allocObjectForRead(offset);
    started = true;
  }
  if (!started) return 0;
  if (rc == 0) {
    // A read allocation answered from the located objects may have failed already in initObject.
    if (m_result != -1) m_has_allocated_next_obj = true;
    return m_result == -1 ? -1 : 0;
  }
  // The emptied slot lets a later allocObject try again; until then getObject reports the code
  // saved here.
  m_has_allocated_next_obj = false;
  m_result = -1;
  m_obj = PendingObject();
  m_last_error = Infra::getLastError();
  return -1;
}

int CObjectManager::allocObjectForWrite(uint64_t offset) {
  KELM_ASSERT(!m_mdsUnackFlag);
  int rc = m_mds_client->objectCollectionAllocStorageForWirte(
      m_bucket_id, m_collection_id, offset, AllocCallback(&CObjectManager::allocObjectForWriteCallback, this));
  if (rc != 0) {
    OM_LOG(logError, Infra::getLastError(), "allocate object for write failed, offset=%lld.", (long long)offset);
    return -1;
  }
  // allocObject holds m_mutex across the request and the callback takes it first, so an answer on
  // another thread cannot clear the flag before it is set.
  m_mdsUnackFlag = true;
  return 0;
}

// An object located by an earlier answer or by setLocatedObjects is started without another trip
// to the metadata server.
int CObjectManager::allocObjectForRead(uint64_t offset) {
  auto it = m_located.find(offset);
  if (it != m_located.end()) {
    OM_LOG(logInfo, 0, "located object is alreay allocated for read, offset = %lld.", (long long)offset);
    // Copied because initObject may erase this map entry while its argument still refers to the
    // record.
    ObjectInfo info = it->second;
    return initObject(info) ? 0 : -1;
  }
  m_mdsUnackFlag = true;
  int rc = m_mds_client->objectCollectionAllocStorageForRead(
      m_bucket_id, m_collection_id, offset, m_object_size,
      AllocCallback(&CObjectManager::allocObjectForReadCallback, this));
  if (rc != 0) {
    m_mdsUnackFlag = false;
    return -1;
  }
  return 0;
}

// Common end of a failed allocation, entered with m_mutex held. Without a waiter the -1 stays in
// m_result for the next getObject. With one, the slot is emptied first, because callWaiter
// releases the lock and the woken collection may start another allocation.
void CObjectManager::failAllocation() {
  m_last_error = Infra::getLastError();
  // A failure that left no code gets a general one, so it is not reported as error zero.
  if (m_last_error == 0) m_last_error = kelmErrFailed;
  m_obj = PendingObject();
  m_result = -1;
  m_has_allocated_next_obj = false;
  if (m_waiting) {
    m_waiting = false;
    Infra::setLastError(m_last_error);
    callWaiter(nullptr, -1);
  }
}

void CObjectManager::callWaiter(CObject* object, int result) {
  // Copied while locked, since a new getObject may replace m_pending_callback during the call.
  GetObjectProc cb = m_pending_callback;
  // Counted until the callback has returned and the lock is taken again: the collection may be
  // torn down as soon as the callback has woken it, and this thread still comes back here.
  ++m_waiterCalls;
  m_mutex.leave();
  cb(object, result);
  m_mutex.enter();
  --m_waiterCalls;
}

void CObjectManager::allocObjectForWriteCallback(void* answer) {
  Infra::CMutexGuard g(m_mutex);
  m_mdsUnackFlag = false;
  ObjectInfo* lo = static_cast<ObjectInfo*>(answer);
  if (!lo) {
    OM_LOG(logError, Infra::getLastError(), "NULL == lo, alloc failed.");
    failAllocation();
    return;
  }
  // Success here ends just the first half: the object has been started, and objectInitCallback
  // completes the allocation.
  if (!initObject(*lo)) failAllocation();
}

// Serves two askers. With m_check_sem set, the answer belongs to checkOffsetViaMDS: the records
// are stored, the semaphore is posted and no object is started. Otherwise the first record becomes
// the next object and the rest stay in m_located for later allocations.
void CObjectManager::allocObjectForReadCallback(void* answer) {
  Infra::CMutexGuard g(m_mutex);
  FileObjects* fo = static_cast<FileObjects*>(answer);
  m_mdsUnackFlag = false;
  // A list that breaks the layout rules is handled as a failed answer, so none of its records
  // reach m_located.
  if (fo && !isLocatedObjectsValid(fo)) {
    Infra::setLastError(kelmErrMetadata);
    fo = nullptr;
  }
  if (!fo) {
    if (m_check_sem) {
      m_last_error = Infra::getLastError();
      m_result = -1;
      m_check_sem->post();
      return;
    }
    failAllocation();
    return;
  }
  m_file_length = fo->fileLength;
  m_file_closed = fo->underConstruction == 0;
  if (fo->objects.empty()) {
    OM_LOG(logInfo, 0, "allocObjectForReadCallback, mode:%d, no object.", (int)m_mode);
    if (m_check_sem) {
      m_check_sem->post();
      return;
    }
    // Having no object at the offset is an outcome, not an error. It stays in m_result for
    // getObject or goes straight to a waiter, and the cleared flag lets a later allocObject ask
    // again.
    m_result = allocNoObject;
    m_has_allocated_next_obj = false;
    m_obj = PendingObject();
    if (m_waiting) {
      m_waiting = false;
      m_result = allocUnknown;
      callWaiter(nullptr, allocNoObject);
    }
    return;
  }
  for (auto& o : fo->objects) m_located.insert(std::make_pair(o.offsetOfFile, o));
  OM_LOG(logInfo, 0, "mode = %d, obj count = %u.", (int)m_mode, (unsigned)fo->objects.size());
  if (m_check_sem) {
    m_check_sem->post();
    return;
  }
  ObjectInfo first = fo->objects.front();
  if (!initObject(first)) failAllocation();
}

// Creates the object, puts it in the slot and starts it, with m_mutex held by the caller. On a
// null return the slot, the record and the located entry are already cleared and the object is
// closed; setting m_result is left to the caller.
CObject* CObjectManager::initObject(const ObjectInfo& info) {
  CObject* obj = new CObject(m_metrics);
  // The share of one data block: an object size of 1200 with 4 data blocks gives 300. A record
  // with no data blocks gives 0 instead of a division by zero.
  const uint64_t blockSize = info.dataNum ? (uint64_t)m_object_size / info.dataNum : 0;
  m_obj = PendingObject{info.objectId, (int64_t)info.offsetOfFile, obj, flagInitialising};
  m_records[obj] = info;
  // Counted before init is given the callback that takes the count down; a refused init takes it
  // back below.
  ++m_dnUnackedCnt;
  if (!obj->init(info, CObject::InitProc(&CObjectManager::objectInitCallback, this), (int)m_mode, m_block_timeout,
                 blockSize)) {
    --m_dnUnackedCnt;
    m_obj = PendingObject();
    OM_LOG(logError, Infra::getLastError(), "init object failed, fileId = %llu, objectId = %u, offset = %lld.",
           (unsigned long long)m_collection_id, info.objectId, (long long)info.offsetOfFile);
    OM_LOG(logError, Infra::getLastError(), "mode = %d, initObject failed, erase from map, obj_id = %u", (int)m_mode,
           info.objectId);
    m_located.erase(info.offsetOfFile);
    m_records.erase(obj);
    obj->close(CObject::CloseProc());
    return nullptr;
  }
  OM_LOG(logInfo, 0, "init object ok, fileId = %llu, objectId = %u, offset = %lld, mode = %d, m_dnUnackedCnt = %d",
         (unsigned long long)m_collection_id, info.objectId, (long long)info.offsetOfFile, (int)m_mode,
         m_dnUnackedCnt);
  return obj;
}

void CObjectManager::objectInitCallback(uint16_t objectId, uint64_t offset, bool ok) {
  Infra::CMutexGuard g(m_mutex);
  KELM_ASSERT(m_obj.object != nullptr && (uint64_t)m_obj.offset == offset && objectId != 0);
  m_obj.objId = objectId;
  // The located record is used up whether or not the start succeeded, so a later allocation at
  // this offset asks the server afresh.
  m_located.erase(offset);
  --m_dnUnackedCnt;
  OM_LOG(logInfo, 0, "m_dnUnackedCnt = %d.", m_dnUnackedCnt);
  if (!ok) {
    CObject* obj = m_obj.object;
    // Kept across close, which may change the last error that failAllocation reads.
    const int code = Infra::getLastError();
    m_records.erase(obj);
    obj->close(CObject::CloseProc());
    Infra::setLastError(code);
    failAllocation();
    return;
  }
  // With nobody waiting, the object is parked in the slot, and m_has_allocated_next_obj stays set
  // until getObject takes it.
  if (!m_waiting) {
    m_result = allocSuccess;
    m_obj.allocatedFlag = flagAllocated;
    return;
  }
  CObject* obj = m_obj.object;
  m_has_allocated_next_obj = false;
  m_result = allocUnknown;
  m_obj = PendingObject();
  m_waiting = false;
  callWaiter(obj, allocSuccess);
}

// Takes the outcome of the last allocObject. A return of allocUnknown means the callback is stored
// and will be run later with the object or the failure; after another return value this callback
// is not used.
int CObjectManager::getObject(CObject** object, const GetObjectProc& callback) {
  Infra::CMutexGuard g(m_mutex);
  *object = nullptr;
  int r = m_result;
  switch (m_result) {
  case allocUnknown:
    OM_LOG(logInfo, 0, "allocUnknown, wait for callback.");
    m_pending_callback = callback;
    m_waiting = true;
    return allocUnknown;
  case allocSuccess:
    KELM_ASSERT(m_obj.allocatedFlag == flagAllocated);
    m_has_allocated_next_obj = false;
    *object = m_obj.object;
    m_obj = PendingObject();
    break;
  case allocNoObject:
    OM_LOG(logInfo, 0, "allocNoObject.");
    break;
  default:
    OM_LOG(logError, m_last_error,
           "this allocation is failed, callback indicate error from MDS , or failed to connect to DataNode.");
    Infra::setLastError(m_last_error);
    r = -1;
    break;
  }
  // An outcome is handed out once: a second getObject without a new allocObject stores its
  // callback and waits.
  m_result = allocUnknown;
  return r;
}

// True from the moment the request is sent, so getObject may still answer allocUnknown after this
// returns true.
bool CObjectManager::hasAllocatedNextObject() {
  Infra::CMutexGuard g(m_mutex);
  return m_has_allocated_next_obj;
}

void CObjectManager::putObject(CObject* object) {
  if (!object) return;
  {
    Infra::CMutexGuard g(m_mutex);
    m_records.erase(object);
  }
  object->close(CObject::CloseProc());
}

// A record lives from initObject until putObject, so objects already handed out are found too.
bool CObjectManager::objectInfoOf(CObject* object, ObjectInfo* info) {
  Infra::CMutexGuard g(m_mutex);
  auto it = m_records.find(object);
  if (it == m_records.end()) return false;
  *info = it->second;
  return true;
}

// Checks the server's records and also rewrites their size and status. Object ids start at 1 and
// fix the position in the file: with an object size of 100, id 3 must lie at offset 200.
bool CObjectManager::isLocatedObjectsValid(FileObjects* fo) {
  if (!fo) return true;
  const uint64_t S = m_object_size;
  const uint64_t L = fo->fileLength;
  if (S == 0) return false;
  for (auto& o : fo->objects) {
    std::string text;
    o.print(text);
    OM_LOG(logInfo, 0, "TheObjectInfo: %s", text.c_str());
    if (o.offsetOfFile % S != 0 || o.objectSize > S || o.objectId == 0 ||
        o.offsetOfFile != (uint64_t)(o.objectId - 1) * S) {
      OM_LOG(logError, kelmErrMetadata, "check object(%d) LocatedObjects error", o.objectId);
      return false;
    }
    // In an open file the status follows the file length. With objects of 100 and a length of 250,
    // those at 0 and 100 become status 1, and the one at 200 becomes status 0.
    if (fo->underConstruction) {
      o.objectSize = S;
      if (o.offsetOfFile + S <= L && o.status == 0) {
        o.status = 1;
        OM_LOG(logInfo, 0, "change object status to 1");
      } else if (o.offsetOfFile + S > L && o.status == 1) {
        o.status = 0;
        OM_LOG(logInfo, 0, "change object status to 0");
      }
    } else {
      o.status = 1;
      if (o.objectSize == 0 || o.offsetOfFile + o.objectSize > L) {
        OM_LOG(logError, kelmErrMetadata, "check LocatedObjects error id (%d) offset %lld, size %lld, fileLength %llu",
               o.objectId, (long long)o.offsetOfFile, (long long)o.objectSize, (unsigned long long)L);
        return false;
      }
      // In a closed file a short object must end the file: at length 250, the object at 200 passes
      // with size 50 and fails with size 40.
      if (o.objectSize < S && o.offsetOfFile + o.objectSize != L) {
        OM_LOG(logError, kelmErrMetadata,
               "closed file, object(%d) size(%lld < m_object_size) + object offset(%llu) != fileLength(%llu)",
               o.objectId, (long long)o.objectSize, (unsigned long long)o.offsetOfFile, (unsigned long long)L);
        return false;
      }
    }
  }
  return true;
}

bool CObjectManager::setLocatedObjects(const FileObjects& objects) {
  // The check rewrites the records, so it works on a copy, which is merged after the whole list
  // has passed.
  FileObjects copy = objects;
  Infra::CMutexGuard g(m_mutex);
  if (!isLocatedObjectsValid(&copy)) {
    Infra::setLastError(kelmErrMetadata);
    return false;
  }
  m_file_length = copy.fileLength;
  m_file_closed = copy.underConstruction == 0;
  for (auto& o : copy.objects) m_located.insert(std::make_pair(o.offsetOfFile, o));
  return true;
}

// Asks the data nodes how much of an object is written. It makes network calls, so checkOffset
// releases m_mutex before coming here.
int64_t CObjectManager::getWrittenSizeOfDataNodes(const ObjectInfo& object) {
  std::vector<uint32_t> sizes;
  const uint32_t piece = object.pieceSize ? object.pieceSize : 1;
  for (auto& b : object.blocks) {
    CDataNodeClient dn(b.node.addr, (uint16_t)b.node.port);
    uint32_t n = 0;
    BlockId id;
    id.fileId = object.fileId;
    id.objectId = object.objectId;
    id.blockId = b.blockId;
    if (!dn.connectDataNode() || dn.getBlockInfo(id, &n) != 0) {
      OM_LOG(logWarn, 0, "get block info failed:%s, %d", b.node.addr.c_str(), (int)b.node.port);
      continue;
    }
    sizes.push_back(n / piece * piece);
  }
  if (object.dataNum == 0 || sizes.size() < object.dataNum) {
    Infra::CMutexGuard g(m_mutex);
    m_last_error = kelmErrDnErrorLimit;
    Infra::setLastError(kelmErrDnErrorLimit);
    return -1;
  }
  // The length that at least dataNum blocks have reached counts. With 3 data blocks, pieces of 10
  // and answers of 47, 40, 35, 20 and 20, rounding and sorting give 40, 40, 30, 20, 20; the third
  // is 30, so 90 bytes are written.
  std::sort(sizes.begin(), sizes.end(), [](uint32_t a, uint32_t b) { return a > b; });
  return (int64_t)object.dataNum * sizes[object.dataNum - 1];
}

int CObjectManager::checkOffsetViaDataNodes(uint64_t offset, const ObjectInfo& object, bool* readable) {
  const int64_t size = getWrittenSizeOfDataNodes(object);
  if (size < 0) return -1;
  Infra::CMutexGuard g(m_mutex);
  // The end itself counts as readable: an object at 200 with 90 bytes written accepts offset 290
  // and refuses 291.
  const uint64_t total = object.offsetOfFile + (uint64_t)size;
  *readable = offset <= total;
  if (!*readable)
    OM_LOG(logWarn, 0, "offset %llu > total_size %llu", (unsigned long long)offset, (unsigned long long)total);
  return 0;
}

// Entered with m_mutex held, which it releases while it waits for the server. The flag becomes 0
// for an object with status 1, 1 for one whose length the data nodes must tell, and 2 when there
// is no object.
int CObjectManager::checkOffsetViaMDS(int64_t objectOffset, ObjectInfo* out, int* flag) {
  auto it = m_located.find((uint64_t)objectOffset);
  if (it == m_located.end()) {
    m_check_sem = new Infra::CSemaphore(0);
    m_mdsUnackFlag = true;
    int rc = m_mds_client->objectCollectionAllocStorageForRead(
        m_bucket_id, m_collection_id, (uint64_t)objectOffset, m_object_size,
        AllocCallback(&CObjectManager::allocObjectForReadCallback, this));
    if (rc != 0) {
      m_mdsUnackFlag = false;
      delete m_check_sem;
      m_check_sem = nullptr;
      m_result = -1;
      m_has_allocated_next_obj = false;
      m_obj = PendingObject();
      m_last_error = Infra::getLastError();
      return -1;
    }
    Infra::CSemaphore* sem = m_check_sem;
    m_mutex.leave();
    sem->pend();
    m_mutex.enter();
    // The callback posts while holding m_mutex, so once the lock is taken again it has left post
    // and the semaphore can be deleted.
    delete m_check_sem;
    m_check_sem = nullptr;
    if (m_result == -1) {
      Infra::setLastError(m_last_error);
      return -1;
    }
    it = m_located.find((uint64_t)objectOffset);
  }
  if (it == m_located.end()) {
    OM_LOG(logWarn, 0, "no object, offset = %lld.", (long long)objectOffset);
    *flag = 2;
    return 0;
  }
  *out = it->second;
  *flag = it->second.status == 1 ? 0 : 1;
  return 0;
}

int CObjectManager::checkOffset(uint64_t offset, bool* readable) {
  // Outstanding answers must be in first, or an allocation's answer would find m_check_sem set and
  // be taken for the check's own.
  waitingForAllCallback();
  *readable = false;
  ObjectInfo info;
  int flag = 2;
  {
    Infra::CMutexGuard g(m_mutex);
    const int64_t S = m_object_size;
    // The byte before the offset is what must exist. With objects of 100, offset 200 gives 199 and
    // so checks the object at 100, not one at 200 that may not exist yet.
    const int64_t o = (int64_t)offset - 1;
    // Floor division, so offset 0 checks the object at 0.
    const int64_t objectOffset = (o >= 0 ? o / S : (o - S + 1) / S) * S;
    if (checkOffsetViaMDS(objectOffset < 0 ? 0 : objectOffset, &info, &flag) != 0) return -1;
  }
  if (flag == 0) {
    *readable = true;
    return 0;
  }
  if (flag == 2) return 0;
  return checkOffsetViaDataNodes(offset, info, readable);
}

// Polls until no metadata answer, object start or waiter callback is outstanding. It must be
// called without m_mutex, which those callbacks need in order to finish.
void CObjectManager::waitingForAllCallback() {
  for (;;) {
    {
      Infra::CMutexGuard g(m_mutex);
      if (!m_mdsUnackFlag && m_dnUnackedCnt == 0 && m_waiterCalls == 0) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void CObjectManager::clearObjects() {
  waitingForAllCallback();
  Infra::CMutexGuard g(m_mutex);
  // An object still in the slot was not handed out, so it is closed here; those handed out come
  // back through putObject.
  if (m_obj.object) {
    m_records.erase(m_obj.object);
    m_obj.object->close(CObject::CloseProc());
    m_obj = PendingObject();
  }
  m_has_allocated_next_obj = false;
  m_located.clear();
}

} // namespace Kelm
} // namespace Orvex
