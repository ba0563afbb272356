#ifndef ORVEX_KELM_MDSCLIENT_H
#define ORVEX_KELM_MDSCLIENT_H

#include "Infra/Function.h"
#include "Infra/Mutex.h"
#include "Infra/ReadWriteMutex.h"
#include "Infra/Semaphore.h"
#include "Infra/Timer.h"
#include "Kelm/KelmRecords.h"
#include "NetFramework/Sock.h"
#include "Protocol/MdsMessages.h"
#include "Protocol/Stream.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace Orvex {
namespace Kelm {

// What the object system hands the metadata-server client (the caller keeps it).
struct ObjectSystemConfig {
  const char* host = nullptr;
  uint32_t port = 0;
  const char* user = nullptr;
  const char* password = nullptr;
  uint32_t userId = 0;
  const char* token = nullptr;
};

enum ObjectCollectionType { SingleFileCollection = 1, ContainerCollection = 2 };
enum ObjectCollectionMode { ObjectCollectionRead = 1, ObjectCollectionWrite = 2 };

// One opened or created collection.
struct ObjectCollectionInfo {
  uint64_t ObjectCollectionId = 0;
  uint8_t ClusterId = 0;
  uint64_t bucketId = 0;
  uint32_t type = 0;
  uint32_t mode = 0;
  uint32_t objectSize = 0;
  uint32_t pieceSize = 0;
  uint16_t dataNum = 0;
  uint16_t parityNum = 0;
  uint64_t beginOffset = 0;
};

// Supported layouts, each key (data num << 16) + parity num.
class CObjectRedundanceCaps {
public:
  CObjectRedundanceCaps();
  ~CObjectRedundanceCaps();
  CObjectRedundanceCaps(const CObjectRedundanceCaps&) = delete;
  CObjectRedundanceCaps& operator=(const CObjectRedundanceCaps&) = delete;
  bool setMap(const std::vector<uint32_t>& keys);
  std::vector<uint32_t> getMap() const;

private:
  std::vector<uint32_t>* m_keys;
};

// The allocation callback gets an ObjectInfo* (write) or FileObjects* (read), or null on failure.
typedef Infra::TFunction1<void, void*> AllocCallback;

struct AllocParam {
  AllocCallback callback;
  uint64_t start = 0; // ms, when the request was first made
};

enum MdsServerError { mdsErrAllocAgain = -40011, mdsErrDnResourceNotReady = -40021 };

// The object layer's one session with the metadata server.
class CMDSClient {
public:
  enum State { init = 0, disconnected = 1, lost = 2, loggingIn = 3, connected = 4, loginFailed = 5, closing = 6, closed = 7 };
  typedef Infra::TFunction1<void, int> StateListener;

  CMDSClient();
  void setListener(const StateListener& listener);
  bool initialize(const ObjectSystemConfig* config, uint32_t timeout);
  // Closes the session and destroys the client.
  void close();

  static int encrypt(uint32_t userId, const std::string& realm, const std::string& encryType,
                     const std::string& randomKey, const std::string& token, std::string& out);

  // Channel and timer procedures.
  void stateProc(int event, PacketPtr pkt);
  bool loginReqProc(int step, PacketPtr& out);
  bool loginRspProc(int step, PacketPtr& response);
  void timerProc(uint32_t param);
  void renewProc(uint32_t param);
  int heartBeatToMds();
  void handleHeartBeat(PacketPtr request, PacketPtr response);
  void onConnectStateChanged(int state);

  // Synchronous requests.
  int getSystemInfo(SystemInfo* info);
  int createBucket(uint64_t* bucketId);
  int removeBucket(uint64_t bucketId);
  int findBucket(uint64_t bucketId);
  int createObjectCollection(uint64_t bucketId, uint32_t type, uint16_t rule, ObjectCollectionInfo* info);
  int createObjectCollectionWithTimeOut(uint64_t bucketId, uint16_t rule, ObjectCollectionInfo* info);
  int createContainerWithTimeOut(uint64_t bucketId, uint16_t rule, ObjectCollectionInfo* info);
  int openObjectCollection(uint64_t bucketId, uint64_t fileId, FileObjects* objects, ObjectCollectionInfo* info);
  int getObjectCollectionInfo(uint64_t fileId, FileStat* stat);
  int getObjectCollectionLastObjectInfo(uint64_t bucketId, uint64_t fileId, ObjectInfo* object);
  int closeObjectCollection(uint64_t bucketId, uint64_t fileId, uint16_t lastObjectId, uint16_t fileMode,
                            uint64_t fileLength);
  int deleteObjectCollection(uint64_t bucketId, uint64_t fileId);
  bool getRedundanceCaps(CObjectRedundanceCaps* caps);
  bool findEcRule(uint16_t dataNum, uint16_t parityNum, uint16_t* rule);

  // Storage allocation, bad blocks and the retry list.
  int objectCollectionAllocStorageForWirte(uint64_t bucketId, uint64_t fileId, uint64_t offset,
                                           const AllocCallback& callback);
  int objectCollectionAllocStorageForRead(uint64_t bucketId, uint64_t fileId, uint64_t offset, uint32_t objectSize,
                                          const AllocCallback& callback);
  int reportBadBlock(uint32_t badType, const BadBlockInfo& block);
  void handleRsp(PacketPtr request, PacketPtr response);
  void onObjectCollectionAllocStorageForWrite(PacketPtr request, PacketPtr response);
  void onObjectCollectionAllocStorageForRead(PacketPtr request, PacketPtr response);
  void putRequest(PacketPtr request);
  void resendAllReq();
  void checkAllReq();
  void popAllReq();

  // Observers for the owner and tests.
  int state() const { return m_state.load(); }
  const std::string& clientName() const { return m_clientName; }
  size_t retryListSize();
  int reportedState() const { return m_reportedState.load(); }
  // Test aids: shorter keep-alive and renewal periods, and the first login's wait (defaults
  // 2000, 60000 and 5000 ms).
  void setPeriods(uint32_t keepAliveMs, uint32_t renewMs, uint32_t loginWaitMs);
  void setTimeout(uint32_t ms) { m_timeout = ms; }

private:
  ~CMDSClient();
  CMDSClient(const CMDSClient&) = delete;
  CMDSClient& operator=(const CMDSClient&) = delete;

  uint32_t nextSeq();
  // Step 2 of every synchronous request: waits for a running login with the state lock released.
  // Returns with the lock held for reading.
  bool waitConnected(const char* function);
  // Holds the state lock taken by waitConnected for one synchronous request and leaves it at scope end.
  class ConnectedScope;
  int syncCall(PacketPtr request, PacketPtr& response);
  // Sends a request and hands back its typed answer, or null when none came.
  template <class Response>
  Response* exchange(PacketPtr request, PacketPtr& response);
  // Creates a single-file collection or a container, as the message pair says.
  template <class Request, class Response>
  int createCollection(const char* function, uint32_t type, uint64_t bucketId, uint16_t rule,
                       ObjectCollectionInfo* info);
  // The first check of both allocation requests; logs and refuses when the session cannot work.
  bool canAllocate(const char* function, int state);
  // Attaches the callback and sends an allocation request, or keeps it for the next login.
  int sendAllocation(const char* function, const char* sendFailure, PacketPtr request, const AllocCallback& callback,
                     int state);
  void sendRenewal();
  void finishPending(); // close: calls back waiting allocations, drops reports

  std::atomic<int> m_state{init};
  CStream* m_stream = nullptr;
  std::atomic<CStream*> m_channel{nullptr}; // the same channel, for the network-thread procedures
  Infra::CReadWriteMutex m_stateLock{Infra::priorityWriter};
  Infra::CSemaphore* m_loginSem = nullptr;
  Infra::CMutex m_semMutex;
  Infra::CSemaphore* m_closeSem = nullptr;
  std::atomic<int> m_loginResult{-10010};
  std::atomic<uint32_t> m_reconnectCount{0};
  uint32_t m_seq = 0;
  Infra::CMutex m_seqMutex;
  NetFramework::CSockAddrStorage m_mdsAddr;
  int m_heartbeatCredit = 5;
  Infra::CMutex m_creditMutex;
  uint32_t m_timeout = 10000;
  std::list<PacketPtr> m_retry_list;
  Infra::CMutex m_retryMutex;
  Infra::CTimer m_keepAliveTimer{"keepAliveTimer"};
  Infra::CTimer m_renewTimer{"renewTimer"};
  std::string m_clientName;
  uint32_t m_userId = 0;
  std::string m_token;
  std::string m_tokenEncry;
  std::map<uint32_t, uint16_t> m_ecRules;
  Infra::CMutex m_rulesMutex;
  std::atomic<int> m_reportedState{0};
  StateListener m_listener;
  Infra::CMutex m_listenerMutex;
  uint32_t m_keepAliveMs = 2000, m_renewMs = 60000, m_loginWaitMs = 5000;
  std::string m_host;
  uint32_t m_port = 0;
};

} // namespace Kelm
} // namespace Orvex

#endif
