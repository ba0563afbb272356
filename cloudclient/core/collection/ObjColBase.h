#ifndef ORVEX_KELM_OBJCOLBASE_H
#define ORVEX_KELM_OBJCOLBASE_H

#include "Infra/Function.h"
#include "Infra/Mutex.h"
#include "Infra/Semaphore.h"
#include "Kelm/KelmRecords.h"
#include "mds/MdsClient.h"
#include "object/Metrics.h"
#include "object/Object.h"

#include <atomic>
#include <cstdint>
#include <map>

namespace Orvex {
namespace Kelm {

// Results of the object manager's getObject.
enum ObjectAllocResult { allocFailed = -1, allocSuccess = 0, allocNoObject = 1, allocUnknown = 2 };

// Receives the object states (1 good, 2 some pieces failed, 3 a strip lost) of a collection.
class IObjectCollectionListener {
public:
  virtual ~IObjectCollectionListener() {}
  virtual void onObjcStateChanged(void* owner, int state) = 0;
};

// Obtains the objects of one collection from the metadata server, one ahead of need.
class CObjectManager {
public:
  // (object or null, result)
  typedef Infra::TFunction2<void, CObject*, int> GetObjectProc;

  explicit CObjectManager(uint32_t objectSize);
  ~CObjectManager();
  CObjectManager(const CObjectManager&) = delete;
  CObjectManager& operator=(const CObjectManager&) = delete;

  void setMDSClient(CMDSClient* client);
  void setSDKMetrics(CSDKMetrics* metrics);
  void setIds(uint64_t collectionId, uint64_t bucketId, uint32_t mode);
  void setBlockTimeout(uint32_t ms);
  bool isFileClosed();
  uint64_t getFileLength();

  // 0 started (or nothing to start), 1 an allocation is already pending, -1 failed.
  int allocObject(uint64_t offset);
  int getObject(CObject** object, const GetObjectProc& callback);
  bool hasAllocatedNextObject();
  void putObject(CObject* object);
  // The record an object was made from, while the object is live.
  bool objectInfoOf(CObject* object, ObjectInfo* info);
  // False when the record fails validation (nothing is stored then).
  bool setLocatedObjects(const FileObjects& objects);
  int checkOffset(uint64_t offset, bool* readable);
  int64_t getWrittenSizeOfDataNodes(const ObjectInfo& object);
  void clearObjects();
  void waitingForAllCallback();

  // Record checks shared with the readers.
  bool isLocatedObjectsValid(FileObjects* objects);

  // Metadata-server and object callbacks.
  void allocObjectForWriteCallback(void* answer);
  void allocObjectForReadCallback(void* answer);
  void objectInitCallback(uint16_t objectId, uint64_t offset, bool ok);

private:
  struct PendingObject {
    uint16_t objId = 0;
    int64_t offset = 0;
    CObject* object = nullptr;
    int allocatedFlag = 0; // 0 none, 1 initialising, 2 allocated
  };
  enum { flagNone = 0, flagInitialising = 1, flagAllocated = 2 };

  int allocObjectForWrite(uint64_t offset);
  int allocObjectForRead(uint64_t offset);
  CObject* initObject(const ObjectInfo& info);
  void failAllocation(); // with the lock held; calls a waiter with the lock released
  // With the lock held: calls the waiting getObject's callback with the lock released.
  void callWaiter(CObject* object, int result);
  int checkOffsetViaMDS(int64_t objectOffset, ObjectInfo* out, int* flag);
  int checkOffsetViaDataNodes(uint64_t offset, const ObjectInfo& object, bool* readable);

  CMDSClient* m_mds_client = nullptr;
  PendingObject m_obj;
  std::map<uint64_t, ObjectInfo> m_located;
  std::map<CObject*, ObjectInfo> m_records;
  GetObjectProc m_pending_callback;
  bool m_waiting = false;
  bool m_mdsUnackFlag = false;
  int32_t m_dnUnackedCnt = 0;
  int32_t m_waiterCalls = 0; // pending callbacks running with the lock released
  int m_result = -2;
  Infra::CSemaphore* m_check_sem = nullptr;
  uint32_t m_mode = 0;
  Infra::CMutex m_mutex;
  uint32_t m_block_timeout = 10000;
  uint64_t m_collection_id = 0;
  uint32_t m_object_size;
  uint64_t m_bucket_id = 0;
  int32_t m_last_error = 0;
  CSDKMetrics* m_metrics = nullptr;
  bool m_has_allocated_next_obj = false;
  bool m_file_closed = false;
  uint64_t m_file_length = 0;
};

// The object layer's handle on one stored file while it is written or read.
class CObjColBase {
public:
  enum State { begin = 0, writing = 1, syncing = 2, closing = 3, reading = 4, seeking = 5, error = 6, closed = 7 };

  CObjColBase();
  virtual ~CObjColBase();
  CObjColBase(const CObjColBase&) = delete;
  CObjColBase& operator=(const CObjColBase&) = delete;

  virtual void setCacheSize(uint32_t size) = 0;
  virtual void createCache() = 0;
  virtual void destroyCache() = 0;
  virtual bool isAlive() = 0;
  virtual bool setDataAttr(const char* name, uint16_t nameLength, const char* value, uint16_t valueLength) = 0;
  virtual int32_t write(const char* buffer, uint32_t length) = 0;
  virtual bool sync() = 0;
  virtual int32_t read(char* buffer, uint32_t length, int wait) = 0;
  virtual int32_t sync_read(char* buffer, uint32_t length) = 0;
  virtual bool seek(int64_t offset, int whence) = 0;
  virtual int64_t tell() = 0;
  // The file length as the collection knows it.
  virtual uint64_t getLength();
  virtual bool close() = 0;
  virtual bool stat(FileStat& stat) = 0;
  virtual int32_t allocObject() = 0;
  virtual void getObjectCallback(CObject* object, int result) = 0;
  virtual void switchObject(CObject* object) = 0;
  virtual void IOCallback(uint32_t stripOffset, int32_t length, bool eof, bool recovered, BadBlockList* bad) = 0;

  // The located objects of an open; false when the record fails the checks.
  virtual bool setLocatedObjects(const FileObjects& objects) { return m_obj_mgr->setLocatedObjects(objects); }

  // Called once by the bucket after it filled the record, the client, the registry and the key.
  void init(uint32_t cacheSize, uint32_t concurrency, uint32_t blockTimeout);
  void objcStateChangedProc(int state);
  void changeStateError(bool publish);
  void setListener(void* owner, IObjectCollectionListener* listener);

  // Filled by the bucket before init.
  void setRecord(const ObjectCollectionInfo& info, CMDSClient* client, CSDKMetrics* metrics);
  void setMetricsKey(uint64_t key) { m_metrics_key = key; }
  const ObjectCollectionInfo& info() const { return m_info; }
  void clearInfo();
  uint64_t collectionId() const { return m_info.ObjectCollectionId; }
  uint64_t currentOffset();
  int state();
  uint32_t cacheSize() const { return m_cache_size; }
  CObjectManager* objectManager() const { return m_obj_mgr; }

  void addRef() { m_ref.fetch_add(1); }
  // Destroys the collection when the last reference goes.
  void release() {
    if (m_ref.fetch_sub(1) == 1) delete this;
  }

protected:
  // With the lock held: waits for a post with the lock released, so the answers can come in.
  void pendUnlocked(Infra::CSemaphore& sem) {
    m_mutex.leave();
    sem.pend();
    m_mutex.enter();
  }
  // The same on a semaphore of its own, parked in `slot` (where the answers find it) for the wait.
  void waitInSlot(Infra::CSemaphore*& slot);

  // Teardown shared by the destructors of the forms (they call it while their vtable is alive).
  void finish();

  uint32_t m_mode = ObjectCollectionRead;
  ObjectCollectionInfo m_info;
  CMDSClient* m_mds_client = nullptr;
  std::atomic<int32_t> m_ref{1};
  CSDKMetrics* m_metrics = nullptr;
  uint64_t m_metrics_key = 0;
  // Written under m_mutex; atomic so that isAlive, on every write of the caller, takes no lock.
  std::atomic<int32_t> m_state{begin};
  // The collection's id as isAlive reads it: set with the record, cleared with it.
  std::atomic<uint64_t> m_alive_id{0};
  int32_t m_last_error = 0;
  Infra::CMutex m_mutex;
  CObjectManager* m_obj_mgr = nullptr;
  CObject* m_obj = nullptr;
  uint64_t m_file_length = 0;
  uint32_t m_strip_depth = 0;
  uint32_t m_piece_size = 0;
  uint32_t m_strip_size = 0;
  Infra::CSemaphore* m_sem = nullptr;
  uint32_t m_concurrent_limit = 1;
  uint32_t m_cache_size = 0;
  uint32_t m_block_timeout = 10000;
  bool m_getObjCallBackFlag = false;
  uint64_t m_current_offset = 0;
  uint16_t m_ec_num = 0;
  uint32_t m_object_size = 0;
  uint64_t m_bucket_id = 0;
  uint16_t m_collection_type = SingleFileCollection;
  void* m_listener_owner = nullptr;
  IObjectCollectionListener* m_listener = nullptr;
  int32_t m_objc_state = 0;
  Infra::CMutex m_listener_mutex;
  uint64_t m_switch_start = 0;
  bool m_finished = false;
};

} // namespace Kelm
} // namespace Orvex

#endif
