#ifndef ORVEX_KELM_FILE_SYSTEM_INTERNAL_H
#define ORVEX_KELM_FILE_SYSTEM_INTERNAL_H

#include "CatalogClient.h"
#include "Kelm/Kelm.h"
#include "Kelm/KelmError.h"
#include "ObjectBucketCache.h"
#include "collection/ObjectSystem.h"

#include "Infra/Mutex.h"

#include <atomic>
#include <string>

namespace Orvex {
namespace Kelm {

class CBucketInternal;
class CFileInternal;
class CSmallFileContainerMgr;
struct CSmallFileContainer;

typedef TObjectBucketCache<CObjectBucket> CObjectBucketCache;

// The file-system core behind CKelmFileSystem: catalog and metadata-server logins, the store's
// state, options and buckets; file operations that need object collections answer -10005.
class CKelmFileSystemInternal : public IKosListener {
public:
  // Name rules of buckets and files; they work on bytes that must be UTF-8.
  class CNameChecker {
  public:
    static bool checkBucketName(const std::string& name);
    static bool checkBucketFileName(const std::string& bucketName, const std::string& fileName);
    static bool isUtf8(const char* text);
  };

  // The time-cost switch: set at library start-up when GET_TIME_COST is in the environment.
  static bool timeCostEnabled();

  static bool parseAndCheckBucketFileName(const char* path, std::string& bucketName, std::string& fileName);

  CKelmFileSystemInternal();
  ~CKelmFileSystemInternal() override;
  CKelmFileSystemInternal(const CKelmFileSystemInternal&) = delete;
  CKelmFileSystemInternal& operator=(const CKelmFileSystemInternal&) = delete;

  // Test aid: the catalog session's times (before initialize).
  void setCatalogTimings(const CatalogTimings& timings) { m_timings = timings; }

  bool initialize(const Config& config);
  bool close();
  void setListener(CKelmFileSystem* owner, IKelmListener* listener);
  bool setOption(KelmOption id, const void* value, unsigned size);
  bool getOption(KelmOption id, void* value, unsigned size);
  bool getSystemInfo(SystemInfo& info);
  bool getRedundanceCaps(CRedundanceCaps& caps);
  CBucketInternal* createBucketInternal(const char* name);
  bool removeBucket(const char* name);
  CBucketInternal* getBucketInternal(const char* name);
  bool listBucket(CToken& token, unsigned count, CNameList& names);
  CFileInternal* create(const char* path, unsigned short dataNum, unsigned short parityNum, bool bigFile);
  CFileInternal* open(const char* path, FileMode mode);
  bool remove(const char* path);
  bool rename(const char* oldPath, const char* newPath);
  // Containers of small files: from the manager, or made anew (null on failure).
  CSmallFileContainer* getWriteContainer(const std::string& bucketName, unsigned short dataNum,
                                         unsigned short parityNum);
  CSmallFileContainer* getReadContainer(const std::string& bucketName, uint64_t collectionId);
  CSmallFileContainer* openReadContainer(const std::string& bucketName, uint64_t collectionId);
  // Test aid: the container manager.
  CSmallFileContainerMgr* containerMgr() { return m_containerMgr; }

  const MdsLoginInfo& loginInfo() const { return m_loginInfo; }
  int kelmState();

  // Shared with the file operations: the object layer's bucket of a bucket name (invalid on
  // failure), dropping it from the cache, and refreshing it after a bucket-missing error.
  CObjectBucket getObjectBucket(const char* name);
  void delObjectBucket(const char* name);
  void checkOldBucketAndUpdate(const char* name);
  CObjectBucketCache& bucketCache() { return m_bucketCache; }
  // Test aid: the metadata-server client (null when not logged in).
  CMDSClient* mdsClient() { return m_kos->clientForTest(); }
  // Test aid: the catalog client (null after close).
  CCatalogClient* catalogClient() { return m_catalog; }
  void onKosStateChanged(void* source, int state) override;

private:
  bool isOpen() const { return m_initialised && !m_closed; }
  // "client not contect!" with the given log code; sets -10013.
  bool notOpen(const char* fn, int line, int logCode = kelmErrNotReady);
  bool checkPath(const char* path, std::string& bucket, std::string& file, const char* fn);
  void csStateChangedProc(int state);
  void stateChanged(bool fromCatalog, int state);

  std::atomic<bool> m_closed;
  std::atomic<bool> m_initialised;
  uint32_t m_syncOption;
  CKelmFileSystem* m_owner;
  IKelmListener* m_listener;
  int m_kelmState;
  int m_csState;
  int m_mdsState;
  Infra::CMutex m_lock;
  CCatalogClient* m_catalog;
  CatalogTimings m_timings;
  MdsLoginInfo m_loginInfo;
  CKelmObjectSystem* m_kos;
  CObjectBucketCache m_bucketCache;
  CSmallFileContainerMgr* m_containerMgr = nullptr;

  CFileInternal* createSmallFile(const char* path, const std::string& bucket, const std::string& file,
                                 unsigned short dataNum, unsigned short parityNum);
  CFileInternal* openSmallFile(const std::string& bucket, const std::string& file, const FileInfo& info,
                               uint64_t t0, uint64_t t1, uint64_t t2);
};

} // namespace Kelm
} // namespace Orvex

#endif
