#ifndef ORVEX_KELM_CATALOG_CLIENT_H
#define ORVEX_KELM_CATALOG_CLIENT_H

#include "FileInfo.h"
#include "Kelm/Kelm.h"

#include "Protocol/Packet.h"
#include "Protocol/Stream.h"

#include "Infra/Function.h"
#include "Infra/Mutex.h"
#include "Infra/ReadWriteMutex.h"
#include "Infra/Semaphore.h"
#include "Infra/Timer.h"
#include "NetFramework/Sock.h"

#include <atomic>
#include <list>
#include <string>
#include <vector>

namespace Orvex {
namespace Kelm {

// What the catalog hands out for the metadata server's login. The token is a credential.
struct MdsLoginInfo {
  std::string addr;
  uint32_t port = 0;
  uint32_t userId = 0;
  std::string token;
};

// The times of the session. Tests shorten them; the defaults are the product's.
struct CatalogTimings {
  uint32_t loginWaitMs = 5000;     // initialize waits this long for the login
  uint32_t stepTimeoutMs = 5000;   // connecting and each login step
  uint32_t heartbeatMs = 2000;     // heartbeat period
  uint32_t connectStepMs = 500;    // waitForConnect polls in steps of this
  bool heartbeatTimer = true;      // false: the owner calls heartbeatTick() itself
};

// The file layer's client of the catalog server: one session with a two-step digest login,
// heartbeats, automatic reconnection and a list of closes to deliver after the next login.
class CCatalogClient {
public:
  enum State {
    stateInit = 0,
    stateReconnecting = 1,
    stateDisconnected = 2,
    stateLogging = 3,
    stateConnected = 4,
    stateLoginFailed = 5,
    stateClosing = 6,
    stateClosed = 7
  };
  enum { heartbeatAllowance = 5 };

  typedef Infra::TFunction1<void, int> StateListener;

  CCatalogClient();
  CCatalogClient(const CCatalogClient&) = delete;
  CCatalogClient& operator=(const CCatalogClient&) = delete;

  // Before initialize.
  void setTimings(const CatalogTimings& timings) { m_timings = timings; }
  StateListener m_stateListener;

  bool initialize(const Config& cfg, uint32_t timeoutMs, MdsLoginInfo& out);
  // Ends the session and deletes the object.
  void close();

  void setTimeout(uint32_t ms) { m_timeout.store(ms); }
  uint32_t getTimeout() const { return m_timeout.load(); }
  int getState() const { return m_state.load(); }
  size_t retryListSize();
  // Heartbeats that may still go unanswered before the link counts as lost.
  int32_t heartbeatsLeft();

  // One heartbeat period's work (the timer's procedure).
  void heartbeatTick();

  // Catalog requests; false with the thread's last error set.
  bool createBucket(const char* name, uint64_t bucketId);
  bool removeBucket(const char* name);
  bool getBucket(const char* name, uint64_t& bucketId);
  bool createBigFile(const char* bucket, const char* file, uint64_t bucketId, uint64_t fileId);
  bool createSmallFile(const char* bucket, const char* file, uint64_t bucketId, uint64_t containerId, uint64_t offset);
  bool openFile(const char* bucket, const char* file, FileInfo& info);
  bool closeFile(const char* bucket, const char* file, uint64_t bucketId, uint64_t fileId, uint64_t length, bool type);
  bool updateAndCloseBigFile(const char* bucket, const char* file, uint64_t bucketId, uint64_t fileId, uint64_t length,
                             uint32_t modifyTime);
  bool removeFile(const char* bucket, const char* file);
  bool rename(const char* bucket, const char* oldFile, const char* newFile);
  bool getFileInfo(const char* bucket, const char* file, FileInfo& info);
  bool listBucket(uint32_t pageIndex, uint32_t pageSize, std::vector<std::string>& names);
  bool listBucketFile(const char* bucket, uint64_t bucketId, const char* begin, const char* end, uint32_t pageSize,
                      std::vector<std::string>& names);
  bool listBucketFile(const char* bucket, uint64_t bucketId, const char* begin, const char* end, uint32_t pageSize,
                      std::vector<FileInfo>& files);
  bool listDirFile(const char* bucket, uint64_t bucketId, const char* dir, const char* begin, uint32_t pageSize,
                   std::vector<FileInfo>& files);
  bool setCapacity(const char* bucket, uint64_t capacity);
  bool getCapacity(const char* bucket, uint64_t& capacity, uint64_t& usedCapacity);
  bool setPrivilege(const char* bucket, AccessPrivilege privilege);
  bool getPrivilege(const char* bucket, AccessPrivilege& privilege);

  // The challenge answer: md5hex(md5hex(user:realm:md5hex(password)):random). Always 0.
  static int encrypt(const std::string& user, const std::string& realm, const std::string& encryType,
                     const std::string& randomKey, const std::string& password, std::string& answer);

private:
  ~CCatalogClient();

  uint32_t nextSeq();
  void waitForConnect(); // under the read lock
  // Steps 1 to 5 of every request: read lock, wait for the session, call. On false the lock is
  // released and the error set; on true the caller holds the read lock.
  bool enterConnected(int logCode, const char* fn, int line);
  bool fail(int code);
  template <class Req>
  Req* newRequest(PacketPtr& request);
  template <class Rsp>
  Rsp* exchange(const PacketPtr& request, PacketPtr& response);
  // The range listing both public forms share; on true the read lock is held and `answer` is
  // the catalog's list.
  bool listBucketFile(const char* bucket, uint64_t bucketId, const char* begin, const char* end, uint32_t pageSize,
                      bool wantAttr, PacketPtr& answer);
  void postLoginSem();
  void putRequest(const PacketPtr& request);
  void resendAllReq();
  int heartBeatToCatalog();
  void onConnectStateChanged(int state);

  void stateProc(int streamState, PacketPtr packet);
  bool loginReqProc(int step, PacketPtr& request);
  bool loginRspProc(int step, PacketPtr& response);
  void handleHeartBeat(PacketPtr request, PacketPtr response);
  void handleRsp(PacketPtr request, PacketPtr response);
  void timerProc(uint32_t argument);

  std::atomic<int32_t> m_state;
  CStream* m_stream;
  Infra::CReadWriteMutex m_lock;
  Infra::CSemaphore* m_loginSem;
  Infra::CMutex m_semMutex; // guards m_loginSem against the login procedures
  Infra::CSemaphore* m_closeSem;
  std::atomic<int32_t> m_loginResult;
  std::atomic<uint32_t> m_retryCount;
  uint32_t m_seq;
  Infra::CMutex m_seqMutex;
  NetFramework::CSockAddrStorage m_addr;
  int32_t m_heartbeatLeft;
  std::atomic<uint32_t> m_timeout;
  Infra::CMutex m_heartbeatMutex;
  Infra::CTimer m_timer;
  std::string m_username;
  std::string m_password;
  std::string m_passwordEncry;
  MdsLoginInfo m_loginInfo;
  std::list<PacketPtr> m_retry_list;
  Infra::CMutex m_retryMutex;
  std::atomic<int32_t> m_connState;
  CatalogTimings m_timings;
};

} // namespace Kelm
} // namespace Orvex

#endif
