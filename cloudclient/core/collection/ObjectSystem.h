#ifndef ORVEX_KELM_OBJECTSYSTEM_H
#define ORVEX_KELM_OBJECTSYSTEM_H

#include "Infra/Mutex.h"
#include "collection/ObjColBase.h"
#include "mds/MdsClient.h"
#include "object/Metrics.h"
#include "object/Utilities.h"

#include <cstdint>
#include <string>

namespace Orvex {
namespace Kelm {

enum KosOption { kelmOptConcurrency = 0, kelmOptCacheSize = 1, kelmOptTimeout = 2, kelmOptLogDir = 3, kelmOptLogLevel = 4 };

// The library start-up of the object layer: once per process, on first use.
class CObjectLayerGlobals {
public:
  static CObjectLayerGlobals& instance();
  int acquireClientSlot();
  void releaseClientSlot();
  bool isPoolReady() const { return m_pool_ready; }
  bool isTimeCost() const { return m_time_cost; }
  enum { maxClients = 128 };

private:
  CObjectLayerGlobals();
  ~CObjectLayerGlobals();
  bool m_time_cost = false;
  bool m_pool_ready = false;
  int32_t m_clients = 0;
  Infra::CMutex m_mutex;
};

// Receives the metadata server's connection state (1 connected, 2 disconnected).
class IKosListener {
public:
  virtual ~IKosListener() {}
  virtual void onKosStateChanged(void* source, int state) = 0;
};

class CObjectCollection;

struct CObjectBucketInternal {
  CMDSClient* client = nullptr;
  CSDKMetrics* metrics = nullptr;
  uint64_t bucketId = 0;
  uint32_t blockTimeout = 10000;
  uint32_t cacheSize = 0;
  uint32_t stripsPerCache = 5;
  uint32_t concurrency = 1;

  bool isValid() const { return client != nullptr && bucketId != 0; }
  CObjColBase* create(uint16_t dataNum, uint16_t parityNum, uint32_t type);
  CObjColBase* open(uint64_t collectionId, int mode);
  bool remove(uint64_t collectionId);
};

// What getInfo reports of a collection.
struct ObjectCollectionLayout {
  uint16_t dataNum = 0;
  uint16_t parityNum = 0;
  uint32_t pieceSize = 0;
  uint32_t reserved1 = 0;
  uint32_t reserved2 = 0;
  uint32_t objectSize = 0;
};

// Counted handle on one collection.
class CObjectCollection {
public:
  CObjectCollection() {}
  // Takes over the reference the collection was created with.
  explicit CObjectCollection(CObjColBase* collection) : m_col(collection) {}
  CObjectCollection(const CObjectCollection& other);
  CObjectCollection& operator=(const CObjectCollection& other);
  ~CObjectCollection();

  bool isValid() const;
  bool setListener(IObjectCollectionListener* listener);
  uint64_t getId() const;
  uint64_t getOffset() const;
  int32_t write(const char* data, uint32_t length);
  bool flush();
  int32_t read(char* buffer, uint32_t length);
  int32_t readEx(char* buffer, uint32_t length);
  bool seek(int64_t offset, int whence);
  int64_t tell();
  uint64_t getLength();
  bool close();
  bool stat(FileStat& stat);
  bool getInfo(ObjectCollectionLayout& out);

  CObjColBase* collection() const { return m_col; }

private:
  bool present() const;
  bool alive() const;
  CObjColBase* m_col = nullptr;
};

// Value handle on one bucket.
class CObjectBucket {
public:
  CObjectBucket() {}
  explicit CObjectBucket(CObjectBucketInternal* record) : m_rec(record) {}
  CObjectBucket(const CObjectBucket& other);
  CObjectBucket& operator=(const CObjectBucket& other);
  ~CObjectBucket();

  bool isValid() const;
  uint64_t getId() const;
  CObjectCollection createObjectCollection(uint16_t dataNum, uint16_t parityNum, uint32_t type);
  CObjectCollection openObjectCollection(uint64_t collectionId, int mode);
  bool removeObjectCollection(uint64_t collectionId);

private:
  CObjectBucketInternal* m_rec = nullptr;
};

class CKelmObjectSystemInternal;

// Front of the object layer for the file layer.
class CKelmObjectSystem {
public:
  CKelmObjectSystem();
  ~CKelmObjectSystem();
  CKelmObjectSystem(const CKelmObjectSystem&) = delete;
  CKelmObjectSystem& operator=(const CKelmObjectSystem&) = delete;

  bool initialize(const ObjectSystemConfig* config);
  bool setListener(IKosListener* listener);
  bool setOption(KosOption id, const void* value, uint32_t size);
  bool getOption(KosOption id, void* value, uint32_t size);
  bool getSystemInfo(SystemInfo& info);
  bool close();
  CObjectBucket createObjectBucket();
  bool removeObjectBucket(uint64_t bucketId);
  CObjectBucket getObjectBucket(uint64_t bucketId);
  bool getRedundanceCaps(CObjectRedundanceCaps& caps);

  // Test aid: the metadata-server client (null after close).
  CMDSClient* clientForTest();

private:
  CKelmObjectSystemInternal* m_internal;
};

// The concrete forms; a null result with the last error set when a form cannot be made.
CObjColBase* newCollectionWriter();
CObjColBase* newCollectionReader(uint32_t type);

} // namespace Kelm
} // namespace Orvex

#endif
