/*
 * Sends storage allocations, object lookups and bad-block reports to the metadata server and keeps
 * those that cannot go out in a retry list. An allocation or lookup carries an AllocParam with the
 * caller's callback and start time as its context; handleRsp routes the answer to a handler, which
 * calls back with the result or null. The timer resends the list while heartbeats go out and
 * expires old entries while they do not; close answers the rest. m_stateLock guards the stream and
 * is taken before m_retryMutex where both are needed.
 */
#include "mds/MdsClient.h"

#include "Infra/Error.h"
#include "Infra/Time.h"
#include "mds/MdsLog.h"

#include <cinttypes>

namespace Orvex {
namespace Kelm {

bool validObjectRecord(const ObjectInfo& o);

namespace {

enum { errMdsNetwork = -10010, errMetadata = -10015, errResponseTimeout = -20007 };

uint64_t nowMs() { return Infra::CTime::getCurrentMilliSecond(); }

// The context holds the AllocParam pointer as an integer. Whoever takes it owns it and has to pass
// it to finish or delete it.
AllocParam* takeParam(const PacketPtr& request) {
  return reinterpret_cast<AllocParam*>(request->takeContext());
}

// Reads the request's AllocParam and leaves it attached.
AllocParam* peekParam(const PacketPtr& request) {
  AllocParam* p = takeParam(request);
  request->setContext(reinterpret_cast<uintptr_t>(p));
  return p;
}

// Ends a request: calls back once and frees the param. A null result means failure; any other
// points to a local of the response handler, so the callback must not keep the pointer after it
// returns.
void finish(AllocParam* param, void* result) {
  if (!param) return;
  if (!param->callback.empty()) param->callback(result);
  delete param;
}

struct ReadLock {
  explicit ReadLock(Infra::CReadWriteMutex& m) : mutex(m) { mutex.enterReading(); }
  ~ReadLock() { mutex.leave(); }
  Infra::CReadWriteMutex& mutex;
};

} // namespace

// Refuses only a session that has ended. In the other states that are not connected the request is
// let through, because sendAllocation can park it for a later login.
bool CMDSClient::canAllocate(const char* function, int state) {
  if (state != loginFailed && state != closed && state != closing) return true;
  MDS_LOG_FN(logError, 0, function, "state %d can not work", state);
  return false;
}

// Returns 0 both for a request sent and for one parked in the retry list; the outcome then comes
// through the callback. On -1 the callback is not called. The caller must hold m_stateLock for
// reading, as that keeps stateProc from deleting m_stream during the call.
int CMDSClient::sendAllocation(const char* function, const char* sendFailure, PacketPtr request,
                               const AllocCallback& callback, int state) {
  auto* param = new AllocParam;
  param->callback = callback;
  // Set once and kept over every resend, so the time limits count from the caller's request and
  // not from the last attempt.
  param->start = nowMs();
  request->setContext(reinterpret_cast<uintptr_t>(param));
  if (state != connected || !m_stream) {
    MDS_LOG_FN(logWarn, 0, function, "state %d is not connected", state);
    putRequest(request);
    return 0;
  }
  if (m_stream->call(request, StreamCallProc(&CMDSClient::handleRsp, this), m_timeout) > 0) return 0;
  // The caller learns of the failure from the -1, so the param is freed without a callback;
  // otherwise one request would be answered twice.
  delete takeParam(request);
  MDS_LOG_FN(logError, errMdsNetwork, function, "%s", sendFailure);
  Infra::setLastError(errMdsNetwork);
  return -1;
}

int CMDSClient::objectCollectionAllocStorageForWirte(uint64_t bucketId, uint64_t fileId, uint64_t offset,
                                                     const AllocCallback& callback) {
  ReadLock lock(m_stateLock);
  const int s = m_state.load();
  if (!canAllocate(MDS_FN("objectCollectionAllocStorageForWirte"), s)) return -1;
  auto* req = new COc2mdsAllocStorageMessage(nextSeq());
  req->setFileId(fileId);
  req->setOffset(offset);
  req->setBucketId(bucketId);
  req->setExcludeNodes(std::vector<NodeAddress>());
  return sendAllocation(MDS_FN("objectCollectionAllocStorageForWirte"), "failed to send Message", PacketPtr(req),
                        callback, s);
}

int CMDSClient::objectCollectionAllocStorageForRead(uint64_t bucketId, uint64_t fileId, uint64_t offset,
                                                    uint32_t objectSize, const AllocCallback& callback) {
  ReadLock lock(m_stateLock);
  // Read once and passed on, so that the check and the decision to send or park rest on the same
  // state.
  const int s = m_state.load();
  if (!canAllocate(MDS_FN("objectCollectionAllocStorageForRead"), s)) return -1;
  // Checked before the request is built, so nothing has to be freed on this way out.
  if (objectSize == 0) {
    MDS_LOG(logError, -10003, "objectCollectionAllocStorageForRead", "object size 0");
    Infra::setLastError(-10003);
    return -1;
  }
  auto* req = new COc2mdsGetObjectLocationsMessage(nextSeq());
  req->setBucketId(bucketId);
  req->setFileId(fileId);
  req->setRange((int64_t)offset, (int64_t)objectSize);
  req->setIsFirst(0);
  return sendAllocation(MDS_FN("objectCollectionAllocStorageForRead"), "failed to send", PacketPtr(req), callback, s);
}

// A missing response has two meanings. While connected it is a timeout, which the handlers below
// answer with null; while the session is down the request goes back to the retry list with its
// AllocParam still attached.
void CMDSClient::handleRsp(PacketPtr request, PacketPtr response) {
  {
    ReadLock lock(m_stateLock);
    const int s = m_state.load();
    // Lost while the session was down: sent again after the next login. A client that is closing
    // answers it now instead (close empties the list).
    if (!response && s != connected && s != loginFailed && s != closed && s != closing) {
      putRequest(request);
      return;
    }
  }
  // The state lock has been released by now, so the caller's callback runs without it and may
  // start a new request.
  switch (request->getCmd()) {
  case mdsAllocStorage: onObjectCollectionAllocStorageForWrite(request, response); break;
  case mdsGetObjectLocations: onObjectCollectionAllocStorageForRead(request, response); break;
  case mdsCloseObjectCollection:
    MDS_LOG(logInfo, 0, "handleRsp", "close cmd %d return", (int)request->getCmd());
    break;
  default: break;
  }
}

void CMDSClient::onObjectCollectionAllocStorageForWrite(PacketPtr request, PacketPtr response) {
  // Only looked at, not taken: the request may return to the retry list below and needs the param
  // there.
  AllocParam* param = peekParam(request);
  auto* r = response.as<CResOc2mdsAllocStorageMessage>();
  if (!r) {
    MDS_LOG(logError, errResponseTimeout, "onObjectCollectionAllocStorageForWrite", "Response NULL");
    finish(takeParam(request), nullptr);
    return;
  }
  if (r->isError()) {
    const int code = r->getErrorCode();
    MDS_LOG(logWarn, code, "onObjectCollectionAllocStorageForWrite", "deal CAllocStorageMessage error");
    // The server asks for another try, which is granted until three timeouts after the start. With
    // m_timeout 5000, an answer at 14999 ms goes back to the list and one at 15000 ms ends with
    // null. 3ull makes the product 64 bits wide.
    if ((code == mdsErrAllocAgain || code == mdsErrDnResourceNotReady) && param &&
        nowMs() - param->start < 3ull * m_timeout) {
      MDS_LOG(logWarn, code, "onObjectCollectionAllocStorageForWrite", "ReAllocStorageForWrite errorNum %d", code);
      request->print();
      // Not sent again at once; resendAllReq picks it up after the next heartbeat that goes out.
      putRequest(request);
      return;
    }
    finish(takeParam(request), nullptr);
    return;
  }
  ObjectInfo object;
  r->getObjectInfo(object);
  r->print();
  if (!validObjectRecord(object)) {
    // A record that the object layer would index or divide with is refused here.
    MDS_LOG(logError, errMetadata, "onObjectCollectionAllocStorageForWrite",
            "invalid object in the answer, objectId=%u, dataNum=%u, parityNum=%u, blocks=%u, pieceSize=%u",
            (unsigned)object.objectId, (unsigned)object.dataNum, (unsigned)object.parityNum,
            (unsigned)object.blocks.size(), object.pieceSize);
    finish(takeParam(request), nullptr);
    return;
  }
  std::string printed;
  object.print(printed);
  MDS_LOG(logInfo, 0, "onObjectCollectionAllocStorageForWrite", "LocatedObject:%s", printed.c_str());
  finish(takeParam(request), &object);
}

void CMDSClient::onObjectCollectionAllocStorageForRead(PacketPtr request, PacketPtr response) {
  // Taken right away, since a lookup is not retried after an answer: each way out below passes the
  // param to finish.
  AllocParam* param = takeParam(request);
  auto* r = response.as<CResOc2mdsGetObjectLocationsMessage>();
  if (!r) {
    MDS_LOG(logWarn, errResponseTimeout, "onObjectCollectionAllocStorageForRead", "error, NULL");
    finish(param, nullptr);
    return;
  }
  if (r->isError()) {
    MDS_LOG(logWarn, r->getErrorCode(), "onObjectCollectionAllocStorageForRead", "error.");
    finish(param, nullptr);
    return;
  }
  FileObjects objects;
  r->getObjectLocations(objects);
  r->print();
  // One invalid record refuses the whole answer; the caller gets null and not a partial list.
  for (const ObjectInfo& o : objects.objects) {
    if (!validObjectRecord(o)) {
      MDS_LOG(logError, errMetadata, "onObjectCollectionAllocStorageForRead",
              "invalid object in the answer, objectId=%u, dataNum=%u, parityNum=%u, blocks=%u, pieceSize=%u",
              (unsigned)o.objectId, (unsigned)o.dataNum, (unsigned)o.parityNum, (unsigned)o.blocks.size(),
              o.pieceSize);
      finish(param, nullptr);
      return;
    }
  }
  std::string printed;
  objects.print(printed);
  MDS_LOG(logInfo, 0, "onObjectCollectionAllocStorageForRead", "LocatedObjects:%s", printed.c_str());
  finish(param, &objects);
}

// Returns 0 on every path, because a report that cannot be sent waits in the retry list. It has no
// callback and no time limit: checkAllReq leaves it there, and finishPending drops it with a log
// line.
int CMDSClient::reportBadBlock(uint32_t badType, const BadBlockInfo& block) {
  ReadLock lock(m_stateLock);
  auto* msg = new COc2mdsReportBadBlockNofity(nextSeq());
  msg->setBadType(badType);
  msg->setBadBlocks(std::vector<BadBlockInfo>(1, block));
  PacketPtr notify(msg);
  if (m_state.load() != connected || !m_stream) {
    MDS_LOG(logWarn, 0, "reportBadBlock", "state %d is not connected put to list", m_state.load());
    putRequest(notify);
    return 0;
  }
  if (m_stream->call(notify) <= 0) {
    MDS_LOG(logWarn, 0, "reportBadBlock", "send notify error, file id:%" PRIu64, block.block.fileId);
    putRequest(notify);
  } else {
    MDS_LOG(logWarn, 0, "reportBadBlock", "send bad block notify ok, fild id:%" PRIu64 " objectId:%d blockId:%d",
            block.block.fileId, (int)block.block.objectId, (int)block.block.blockId);
  }
  return 0;
}

// Takes m_retryMutex itself, so it must not be called with that mutex held. Appending keeps the
// requests in the order in which they were parked.
void CMDSClient::putRequest(PacketPtr request) {
  Infra::CMutexGuard guard(m_retryMutex);
  m_retry_list.push_back(request);
  MDS_LOG(logWarn, 0, "putRequest", "retry list size:%u", (unsigned)m_retry_list.size());
}

size_t CMDSClient::retryListSize() {
  Infra::CMutexGuard guard(m_retryMutex);
  return m_retry_list.size();
}

// Goes through the list once and removes what the stream accepts. A request that fails to go out
// stays in its place for a later round, without holding back those behind it.
void CMDSClient::resendAllReq() {
  ReadLock lock(m_stateLock);
  const int s = m_state.load();
  if (s != connected || !m_stream) {
    MDS_LOG(logError, 0, "resendAllReq", "state %d is not connected", s);
    return;
  }
  Infra::CMutexGuard guard(m_retryMutex);
  for (auto it = m_retry_list.begin(); it != m_retry_list.end();) {
    PacketPtr pkt = *it;
    // Each attempt gets a fresh sequence number, while the AllocParam and its start time stay the
    // same.
    pkt->setSeq(nextSeq());
    const bool report = pkt->getCmd() == mdsReportBadBlock;
    // A report is sent without a response handler; the others come back through handleRsp like a
    // first attempt.
    const int r = report ? m_stream->call(pkt) : m_stream->call(pkt, StreamCallProc(&CMDSClient::handleRsp, this), m_timeout);
    if (r <= 0) {
      if (report)
        MDS_LOG(logError, errMdsNetwork, "resendAllReq", "resend notify error");
      else
        MDS_LOG(logError, errMdsNetwork, "resendAllReq", "failed to resend Message");
      MDS_LOG(logError, errMdsNetwork, "resendAllReq", "resend failed cmd %d type %d", (int)pkt->getCmd(),
              (int)pkt->getType());
      ++it;
      continue;
    }
    MDS_LOG(logInfo, 0, "resendAllReq", "resend ok cmd %d type %d", (int)pkt->getCmd(), (int)pkt->getType());
    pkt->print();
    it = m_retry_list.erase(it);
  }
}

// Called by timerProc when no heartbeat went out, so that callers do not wait without end for a
// login.
void CMDSClient::checkAllReq() {
  std::vector<PacketPtr> expired;
  {
    Infra::CMutexGuard guard(m_retryMutex);
    const uint64_t now = nowMs();
    for (auto it = m_retry_list.begin(); it != m_retry_list.end();) {
      PacketPtr pkt = *it;
      pkt->print();
      MDS_LOG(logInfo, 0, "checkAllReq", "check cmd %d type %d", (int)pkt->getCmd(), (int)pkt->getType());
      const uint16_t cmd = pkt->getCmd();
      if (cmd == mdsGetObjectLocations || cmd == mdsAllocStorage) {
        AllocParam* param = peekParam(pkt);
        // Writes get three timeouts and reads one: with m_timeout 5000 that is 15000 and 5000 ms.
        // The write limit matches the one in onObjectCollectionAllocStorageForWrite.
        const uint64_t limit = cmd == mdsAllocStorage ? 3ull * m_timeout : m_timeout;
        // A request without a param counts as expired, as its age is unknown and nobody can be
        // called back; finish accepts the null.
        if (!param || now - param->start >= limit) {
          if (cmd == mdsAllocStorage)
            MDS_LOG(logWarn, 0, "checkAllReq", "alloc object time out");
          else
            MDS_LOG(logWarn, 0, "checkAllReq", "get read objects time out");
          expired.push_back(pkt);
          it = m_retry_list.erase(it);
          continue;
        }
      }
      ++it;
    }
  }
  // Called back without the list lock, so that a callback may make a new request.
  for (PacketPtr& pkt : expired) finish(takeParam(pkt), nullptr);
}

// Removes only the close requests. Nobody waits for them, since handleRsp merely logs their
// answer; allocations and reports stay for finishPending.
void CMDSClient::popAllReq() {
  Infra::CMutexGuard guard(m_retryMutex);
  for (auto it = m_retry_list.begin(); it != m_retry_list.end();) {
    (*it)->print();
    MDS_LOG(logInfo, 0, "popAllReq", "pop out cmd %d type %d", (int)(*it)->getCmd(), (int)(*it)->getType());
    if ((*it)->getCmd() == mdsCloseObjectCollection) {
      MDS_LOG(logWarn, 0, "popAllReq", "pop out close req");
      it = m_retry_list.erase(it);
    } else {
      ++it;
    }
  }
}

void CMDSClient::finishPending() {
  std::list<PacketPtr> left;
  {
    Infra::CMutexGuard guard(m_retryMutex);
    // The list is emptied under the mutex and worked off without it, so that callbacks do not run
    // with m_retryMutex held. close has set the state to closed by then, so a callback asking for
    // a new allocation is refused by canAllocate.
    left.swap(m_retry_list);
  }
  for (PacketPtr& pkt : left) {
    const uint16_t cmd = pkt->getCmd();
    if (cmd == mdsAllocStorage || cmd == mdsGetObjectLocations) {
      MDS_LOG(logWarn, errMdsNetwork, "close", "client closed, allocation cmd %d called back with null", (int)cmd);
      finish(takeParam(pkt), nullptr);
    } else {
      MDS_LOG(logWarn, 0, "close", "client closed, request cmd %d dropped", (int)cmd);
    }
  }
}

} // namespace Kelm
} // namespace Orvex
