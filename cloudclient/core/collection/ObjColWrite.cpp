#include "collection/ObjColWrite.h"

#include "Infra/Error.h"
#include "Infra/Time.h"
#include "Kelm/KelmError.h"
#include "collection/ObjectSystem.h"
#include "common/Log.h"
#include "object/Object.h"
#include "objects/PieceMgr.h"

#include <algorithm>

namespace Orvex {
namespace Kelm {

#define WR_LOG_IN(func, printer, code, fmt, ...)                                                      \
  printer("#%d,CObjColWrite::%s %d, %p:fileId(%llu):state(%d)] " fmt "\n", (int)(code), func, __LINE__, \
          (void*)this, (unsigned long long)m_info.ObjectCollectionId, (int)m_state.load(), ##__VA_ARGS__)
#define WR_LOG(printer, code, fmt, ...) WR_LOG_IN(__FUNCTION__, printer, code, fmt, ##__VA_ARGS__)

// For lines logged where the caller does not hold the lock: the head shows the writer's state.
#define WR_LOG_LOCKED(printer, code, fmt, ...)                                                               \
  do {                                                                                                       \
    Infra::CMutexGuard logGuard(m_mutex);                                                                    \
    WR_LOG(printer, code, fmt, ##__VA_ARGS__);                                                               \
  } while (0)

namespace {
uint64_t nowUs() { return (uint64_t)Infra::CTime::getCurrentMicroSecond(); }
CPieceMgr<16>& pieces() { return CPieceMgr<16>::instance(); }
} // namespace

CObjColBase* newCollectionWriter() { return new CObjColWrite(); }

CObjColWrite::CObjColWrite() {}

CObjColWrite::~CObjColWrite() {
  finish();
  KELM_ASSERT(m_ack_strip == 0 && m_out.empty() && m_retired.empty());
}

void CObjColWrite::setCacheSize(uint32_t size) {
  KELM_ASSERT(m_cache != nullptr);
  m_cache_size = size;
  m_cache->setSize((m_cache_size + m_piece_size - 1) / m_piece_size);
}

void CObjColWrite::createCache() {
  KELM_ASSERT(m_strip_depth != 0 && m_piece_size != 0);
  m_cache = new CWriteBuffer(m_piece_size, m_strip_depth, (m_cache_size + m_piece_size - 1) / m_piece_size);
  m_cache->setOffset(m_file_length);
  if (m_ec_num > 0) {
    m_coder = new CErasureCode();
    // Without a coder of its own the writer leaves the parity to the objects.
    if (!m_coder->init((uint16_t)m_strip_depth, m_ec_num, m_piece_size, CObject::ecAlgorithm)) {
      delete m_coder;
      m_coder = nullptr;
    }
  }
}

void CObjColWrite::destroyCache() {
  dropReadyStrips();
  delete m_coder;
  m_coder = nullptr;
  delete m_cache;
  m_cache = nullptr;
}

bool CObjColWrite::isAlive() {
  const int32_t state = m_state.load();
  return m_alive_id.load() != 0 && state != closed && state != error;
}

bool CObjColWrite::setDataAttr(const char* name, uint16_t nameLength, const char* value, uint16_t valueLength) {
  Infra::CMutexGuard g(m_mutex);
  if (m_state == closed || m_state == error) {
    WR_LOG(logError, kelmErrFailed, "m_state %d is not ok.", (int)m_state.load());
    Infra::setLastError(kelmErrFailed);
    return false;
  }
  if (m_mode != ObjectCollectionWrite) {
    WR_LOG(logError, kelmErrMode, "setDataAttr mode is error.");
    Infra::setLastError(kelmErrMode);
    return false;
  }
  if (!name || (!value && valueLength)) {
    Infra::setLastError(kelmErrParameter);
    return false;
  }
  const bool inserted =
      m_attrs.insert(std::make_pair(std::string(name, nameLength), std::string(value ? value : "", valueLength))).second;
  flushDataAttrs();
  return inserted;
}

void CObjColWrite::flushDataAttrs() {
  if (!m_obj || m_attrs.empty()) return;
  for (auto& a : m_attrs)
    m_obj->setDataAttr(a.first.data(), (uint16_t)a.first.size(), a.second.data(), (uint16_t)a.second.size());
  m_attrs.clear();
}

int32_t CObjColWrite::write(const char* buffer, uint32_t length) {
  if (length == 0) {
    WR_LOG_LOCKED(logWarn, 0, "write param error, len = 0");
    return 0;
  }
  if (!buffer) {
    WR_LOG_LOCKED(logError, kelmErrParameter, "write param error, buffer is null");
    Infra::setLastError(kelmErrParameter);
    return -1;
  }
  {
    // A write that neither starts nor fills a piece only copies into the open tail piece.
    std::lock_guard<CCopyLock> w(m_writer);
    if (m_state.load() == writing && m_cache->putOpen(buffer, length)) {
      putLength += length;
      return (int32_t)length;
    }
  }
  Infra::CMutexGuard g(m_mutex);
  int code = 0;
  if (m_mode != ObjectCollectionWrite) {
    WR_LOG(logError, kelmErrMode, "write mode is error.");
    code = kelmErrMode;
  } else if (m_state == closed) {
    WR_LOG(logError, kelmErrFileInvalid, "write the state is closed.");
    code = kelmErrFileInvalid;
  } else if (m_state == error) {
    WR_LOG(logError, m_last_error, "write the state is error.");
    code = m_last_error;
  } else if (m_state == closing) {
    WR_LOG(logError, kelmErrUnsupported, "write a closing file");
    code = kelmErrUnsupported;
  } else if (m_state == syncing) {
    WR_LOG(logError, kelmErrUnsupported, "write a sysning file");
    code = kelmErrUnsupported;
  }
  if (code != 0) {
    Infra::setLastError(code);
    return -1;
  }
  const int32_t fullBefore = m_cache->noServicePieceCnt();
  uint32_t n;
  {
    std::lock_guard<CCopyLock> w(m_writer);
    n = m_cache->putData(buffer, length);
    putLength += n;
  }
  if (m_state == begin) {
    if (allocObject() == -1)
      enterError();
    else
      m_state = writing;
  } else if (m_state == writing && n > 0 && m_cache->noServicePieceCnt() == fullBefore) {
    // No piece was completed: the pump has nothing new to hand out (acknowledgements and object
    // deliveries run it themselves), and small writes cost only their copy.
    return (int32_t)n;
  }
  takeWholeStrips();
  writeInside();
  return (int32_t)n;
}

void CObjColWrite::takeWholeStrips() {
  if (!m_coder || m_state == error) return;
  std::vector<ReadyStrip*> taken;
  StripPieces strip;
  while (m_cache->noServicePieceCnt() >= (int32_t)m_strip_depth && m_cache->getStrip(strip)) {
    m_ready.push_back(ReadyStrip{std::move(strip), {}, false});
    taken.push_back(&m_ready.back());
    strip.clear();
  }
  if (taken.empty()) return;
  // Meanwhile answers hand out the ready strips before these and take their reports; these wait
  // for this thread. A deque keeps the places of its entries while others come and go.
  m_mutex.leave();
  for (ReadyStrip* r : taken) computeParity(*r);
  m_mutex.enter();
  for (ReadyStrip* r : taken) r->ready = true;
}

void CObjColWrite::computeParity(ReadyStrip& strip) {
  std::vector<ErasureBuffer> data(m_strip_depth), parity(m_ec_num);
  for (uint32_t i = 0; i < m_strip_depth; ++i) data[i] = ErasureBuffer{strip.pieces[i]->buf, bufferValid};
  for (uint32_t j = 0; j < m_ec_num; ++j) {
    char* b = pieces().get(m_piece_size);
    if (!b) break;
    strip.parity.push_back(b);
    parity[j] = ErasureBuffer{b, bufferRepair};
  }
  // A strip without its parity gets it from the object.
  if (strip.parity.size() != m_ec_num || !m_coder->encode(data.data(), parity.data())) {
    for (char* b : strip.parity) pieces().put(b, m_piece_size);
    strip.parity.clear();
  }
}

void CObjColWrite::dropReadyStrips() {
  for (ReadyStrip& r : m_ready)
    for (char* b : r.parity) pieces().put(b, m_piece_size);
  m_ready.clear();
}

void CObjColWrite::writeInside() {
  switch (m_state) {
  case writing:
    writeStrips();
    break;
  case syncing:
    if (writeStrips() == 1 && m_ack_strip == 0) {
      m_state = writing;
      KELM_ASSERT(m_sem != nullptr);
      m_sem->post();
    }
    break;
  case closing:
    if (writeLeft() == 1 && m_ack_strip == 0 && !m_getObjCallBackFlag) {
      KELM_ASSERT(m_sem != nullptr);
      m_sem->post();
    }
    break;
  default:
    break;
  }
  if (m_state == error) handleError();
}

int CObjColWrite::queryObjLeftSpace(uint32_t* left, bool final) {
  *left = m_obj ? m_object_size - objectWritten : 0;
  if (!final) KELM_ASSERT(*left % m_strip_size == 0);
  if (*left != 0) return 0;
  // The next object takes strips while the last ones of the full object are still out, so that
  // no node waits for the slowest at every object's end; a container is one object and waits.
  if (m_ack_strip != 0 && (final || m_collection_type == ContainerCollection || !m_obj)) return 0;
  if (nothingToSend()) return 1;
  if (m_getObjCallBackFlag) return 0;
  if (!getObject()) {
    enterError();
    return -1;
  }
  *left = m_obj ? m_object_size - objectWritten : 0;
  return 0;
}

bool CObjColWrite::getObject() {
  m_switch_start = nowUs();
  if (m_collection_type == ContainerCollection && m_obj) {
    // A container is one object: once it is full the writer refuses more.
    WR_LOG(logError, kelmErrContainerLimit, "container is full");
    Infra::setLastError(kelmErrContainerLimit);
    return false;
  }
  CObject* obj = nullptr;
  // A new allocation for the object after the current one, in case no prefetch ran.
  if (allocObject() == -1) return false;
  const int r = m_obj_mgr->getObject(&obj, CObjectManager::GetObjectProc(&CObjColWrite::getObjectCallback, this));
  if (r == -1) return false;
  if (r == allocNoObject) {
    Infra::setLastError(kelmErrMetadata);
    return false;
  }
  if (!obj) {
    m_getObjCallBackFlag = true;
    return true;
  }
  switchObject(obj);
  return true;
}

int CObjColWrite::writeStrips() {
  for (;;) {
    const uint32_t before = m_ack_strip;
    const int r = writeStripsToObject();
    // The object filled up with strips waiting: the next one is asked for at once (a later
    // delivery pumps again), not at the next acknowledgement.
    if (r != 0 || m_ack_strip == before || !m_obj || objectWritten != m_object_size ||
        m_ack_strip >= m_concurrent_limit || m_getObjCallBackFlag || nothingToSend())
      return r;
  }
}

int CObjColWrite::writeStripsToObject() {
  uint32_t left = 0;
  int r = queryObjLeftSpace(&left, false);
  if (r == -1) return -1;
  uint32_t n = left / m_strip_size;
  const uint32_t room = m_concurrent_limit > m_ack_strip ? m_concurrent_limit - m_ack_strip : 0;
  if (room < n) n = room;
  for (uint32_t i = 0; i < n; ++i) {
    StripPieces strip;
    std::vector<char*> parity;
    if (!m_ready.empty()) {
      // The caller's thread hands it out once its parity is in.
      if (!m_ready.front().ready) break;
      strip = std::move(m_ready.front().pieces);
      parity = std::move(m_ready.front().parity);
      m_ready.pop_front();
    } else if (!m_cache->getStrip(strip)) {
      r = 1;
      break;
    }
    const bool appended = appendObject(strip, &parity);
    // Parity the object did not take goes back to the pool.
    for (char* b : parity) pieces().put(b, m_piece_size);
    if (!appended) {
      enterError();
      return -1;
    }
    ++m_ack_strip;
    m_out.push_back(StripOut{m_obj, false, 0});
    uint32_t len = 0;
    for (PieceInfo* p : strip) len += p->len;
    KELM_ASSERT(len == m_strip_size);
    objectWritten += len;
    sendLength += len;
  }
  allocNextObjectIfNeeded();
  return r;
}

int CObjColWrite::writeLeft() {
  if (m_ack_strip != 0) return 0;
  uint32_t left = 0;
  int r = queryObjLeftSpace(&left, true);
  if (r != 0) return r;
  if (left == 0) return 0;
  m_cache->setEOF();
  StripPieces strip;
  if (!m_cache->getStrip(strip)) return 1;
  if (!appendObject(strip, nullptr)) {
    enterError();
    return -1;
  }
  ++m_ack_strip;
  m_out.push_back(StripOut{m_obj, false, 0});
  uint32_t len = 0;
  for (PieceInfo* p : strip) len += p->len;
  KELM_ASSERT(len > 0 && len < m_strip_size);
  sendLength += len;
  objectWritten += len;
  return 0;
}

bool CObjColWrite::appendObject(StripPieces& strip, std::vector<char*>* parity) {
  flushDataAttrs();
  return m_obj->append(strip, 0, 0, parity) == 0;
}

void CObjColWrite::allocNextObjectIfNeeded() {
  // While the next object is on its way to the callback, the held one is already full: a new
  // allocation now would ask again for the object that is being delivered.
  if (m_collection_type == ContainerCollection || !m_obj || m_getObjCallBackFlag) return;
  if ((double)(m_object_size - objectWritten) / (double)m_object_size < 0.19999999999999996) {
    if (allocObject() == -1) enterError();
  }
}

int32_t CObjColWrite::allocObject() {
  if (m_state == begin) return m_obj_mgr->allocObject(0);
  return m_obj_mgr->allocObject(m_object_offset + m_object_size);
}

void CObjColWrite::switchObject(CObject* object) {
  WR_LOG(logInfo, 0, "switch object.");
  ObjectInfo info;
  m_obj_mgr->objectInfoOf(object, &info);
  // The server's record decides where writing resumes: a first object that does not end at the
  // current length, or one that claims more than an object holds, would put bytes in the wrong place.
  if (info.objectSize > m_object_size || (!m_obj && info.offsetOfFile + info.objectSize != m_file_length)) {
    WR_LOG(logError, kelmErrMetadata, "object(%u) offset %llu size %llu does not continue the file at %llu",
           info.objectId, (unsigned long long)info.offsetOfFile, (unsigned long long)info.objectSize,
           (unsigned long long)m_file_length);
    m_obj_mgr->putObject(object);
    Infra::setLastError(kelmErrMetadata);
    enterError();
    return;
  }
  if (m_obj) {
    ObjectInfo old;
    if (m_obj_mgr->objectInfoOf(m_obj, &old)) m_last_object_id = old.objectId;
    // With strips still out the full object is given back after its last report.
    if (hasStripsOut(m_obj))
      m_retired.push_back(m_obj);
    else
      giveBack(m_obj);
    objectWritten = 0;
  }
  m_obj = object;
  m_object_offset = info.offsetOfFile;
  objectWritten = (uint32_t)info.objectSize;
  m_reports.push_back(ObjectReports{this, object});
  m_obj->start(CObject::IoProc(&ObjectReports::onStrip, &m_reports.back()),
               CObject::StateProc(&CObjColBase::objcStateChangedProc, static_cast<CObjColBase*>(this)),
               m_collection_type);
  const uint64_t cost = nowUs() - m_switch_start;
  if (CObjectLayerGlobals::instance().isTimeCost())
    WR_LOG(logError, 0, "TimeCost[ObjectSwitch]:fileId=%llu,ObjectId=%u, total=%llu",
           (unsigned long long)m_info.ObjectCollectionId, m_last_object_id, (unsigned long long)cost);
}

void CObjColWrite::IOCallback(uint32_t stripOffset, int32_t length, bool, bool, BadBlockList* bad) {
  reportFailedBlocks(bad);
  stripReported(nullptr, stripOffset, length);
}

void CObjColWrite::ObjectReports::onStrip(uint32_t stripOffset, int32_t length, bool, bool, BadBlockList* bad) {
  // The route may go with its object's last report: nothing of it is used after the call.
  CObjColWrite* w = writer;
  CObject* o = object;
  w->reportFailedBlocks(bad);
  w->stripReported(o, stripOffset, length);
}

void CObjColWrite::reportFailedBlocks(const BadBlockList* bad) {
  // Sent before the strip counts as written, so ahead of the file's close on the same channel:
  // a reader that opens the closed file learns of the hole from the block's location record.
  if (!bad) return;
  for (const auto& b : *bad) {
    WR_LOG(logWarn, 0, "block %u of object %u failed its write, reported", (unsigned)b.first.block.blockId,
           (unsigned)b.first.block.objectId);
    m_mds_client->reportBadBlock(b.second, b.first);
  }
}

bool CObjColWrite::hasStripsOut(const CObject* object) const {
  return std::any_of(m_out.begin(), m_out.end(), [object](const StripOut& s) { return s.object == object; });
}

void CObjColWrite::giveBack(CObject* object) {
  m_reports.remove_if([object](const ObjectReports& r) { return r.object == object; });
  m_obj_mgr->putObject(object);
}

void CObjColWrite::stripReported(CObject* object, uint32_t stripOffset, int32_t length) {
  Infra::CMutexGuard g(m_mutex);
  WR_LOG(logDebug, 0, "Io callback, offset:%u, ioLen:%d", stripOffset, length);
  if (!object) object = m_obj;
  // Each object reports its own strips in order: this is its oldest one not yet reported.
  auto it = std::find_if(m_out.begin(), m_out.end(),
                         [object](const StripOut& s) { return s.object == object && !s.reported; });
  KELM_ASSERT(it != m_out.end());
  it->reported = true;
  it->length = length;
  // A newer object's report waits until the older strips before it are in: the buffer releases
  // its pieces, and the file grows, in file order only.
  if (!m_out.front().reported) return;
  while (!m_out.empty() && m_out.front().reported) {
    const StripOut s = m_out.front();
    m_out.pop_front();
    takeReport(s.length);
    auto r = std::find(m_retired.begin(), m_retired.end(), s.object);
    if (r != m_retired.end() && !hasStripsOut(s.object)) {
      m_retired.erase(r);
      giveBack(s.object);
    }
  }
  writeInside();
}

void CObjColWrite::takeReport(int32_t length) {
  --m_ack_strip;
  if (length < 0) {
    enterError();
    return;
  }
  m_file_length += (uint32_t)length;
  m_cache->consume((uint32_t)length);
}

void CObjColWrite::getObjectCallback(CObject* object, int result) {
  Infra::CMutexGuard g(m_mutex);
  KELM_ASSERT(m_getObjCallBackFlag);
  m_getObjCallBackFlag = false;
  if (result == -1 || (result != allocSuccess && m_state != error)) {
    if (result != -1) Infra::setLastError(kelmErrMetadata);
    enterError();
  }
  if (m_state == error) {
    if (result == allocSuccess && object) m_obj_mgr->putObject(object);
    handleError();
    return;
  }
  switchObject(object);
  writeInside();
}

void CObjColWrite::handleError() {
  if (m_obj && m_ack_strip == 0) {
    giveBack(m_obj);
    m_obj = nullptr;
  }
  if (m_ack_strip == 0 && !m_getObjCallBackFlag && m_sem) m_sem->post();
}

int32_t CObjColWrite::read(char*, uint32_t, int) {
  Infra::setLastError(kelmErrMode);
  return -1;
}

int32_t CObjColWrite::sync_read(char*, uint32_t) {
  Infra::setLastError(kelmErrMode);
  return -1;
}

bool CObjColWrite::seek(int64_t, int) {
  Infra::setLastError(kelmErrMode);
  return false;
}

int64_t CObjColWrite::tell() {
  Infra::CMutexGuard g(m_mutex);
  if (m_state == closed) {
    WR_LOG(logError, kelmErrFileInvalid, "tell the state is closed or error");
    Infra::setLastError(kelmErrFileInvalid);
    return -1;
  }
  std::lock_guard<CCopyLock> w(m_writer);
  return (int64_t)putLength;
}

bool CObjColWrite::stat(FileStat& st) {
  if (m_info.ObjectCollectionId == 0) {
    WR_LOG_LOCKED(logError, kelmErrFileInvalid, "is not alive");
    Infra::setLastError(kelmErrFileInvalid);
    return false;
  }
  if (m_mds_client->getObjectCollectionInfo(m_info.ObjectCollectionId, &st) != 0) {
    WR_LOG_LOCKED(logWarn, kelmErrNetwork, "stat failed");
    Infra::setLastError(kelmErrNetwork);
    return false;
  }
  Infra::CMutexGuard g(m_mutex);
  st.mode = (uint8_t)m_mode;
  st.length = m_file_length;
  return true;
}

void CObjColWrite::waitForPost(const char* caller, const char* what, bool drive) {
  Infra::CSemaphore* sem = m_sem = new Infra::CSemaphore(0);
  if (drive) writeInside();
  WR_LOG_IN(caller, logDebug, 0, "%s wait", what);
  pendUnlocked(*sem);
  WR_LOG_IN(caller, logDebug, 0, "%s wait return", what);
  delete m_sem;
  m_sem = nullptr;
}

bool CObjColWrite::sync() {
  if (m_mode != ObjectCollectionWrite) {
    WR_LOG_LOCKED(logError, kelmErrMode, "file mode is not write");
    Infra::setLastError(kelmErrMode);
    return false;
  }
  m_mutex.enter();
  if (m_state == error) {
    WR_LOG(logError, kelmErrFailed, "sync , the state is error.");
    m_mutex.leave();
    Infra::setLastError(kelmErrFailed);
    return false;
  }
  if (m_state == closed || m_state == begin) {
    if (m_state == closed) WR_LOG(logWarn, 0, "sync , the state is closed.");
    else WR_LOG(logInfo, 0, "sync , the state is begin.");
    m_mutex.leave();
    return true;
  }
  KELM_ASSERT(m_sem == nullptr);
  m_state = syncing;
  waitForPost(__FUNCTION__, "sync", true);
  const bool ok = m_state != error;
  if (!ok) Infra::setLastError(kelmErrFailed);
  m_mutex.leave();
  return ok;
}

bool CObjColWrite::close() {
  {
    Infra::CMutexGuard g(m_mutex);
    if (m_info.ObjectCollectionId == 0) {
      WR_LOG(logWarn, 0, "file is not alive");
      return true;
    }
    if (m_state == closed) return true;
    KELM_ASSERT(m_mode == ObjectCollectionWrite);
  }
  sync();
  m_mutex.enter();
  bool ok = true;
  if (m_state == error) {
    ok = false;
    if (m_ack_strip != 0 || m_getObjCallBackFlag) waitForPost(__FUNCTION__, "close error", false);
  } else if (m_state == writing) {
    KELM_ASSERT(m_ack_strip == 0 && m_sem == nullptr);
    m_state = closing;
    {
      // A write copying into the open piece now is part of the file; none comes after it.
      std::lock_guard<CCopyLock> w(m_writer);
      m_cache->settleOpen();
    }
    waitForPost(__FUNCTION__, "close writing", true);
    if (m_state == error) ok = false;
  } else {
    KELM_ASSERT(m_state == begin);
  }
  // An error state has given its object back already; a held object has no strip in flight now.
  if (m_obj && m_state == error) {
    giveBack(m_obj);
    m_obj = nullptr;
  }
  const uint64_t lastObjectId = m_object_size ? (m_file_length + m_object_size - 1) / m_object_size : 0;
  const uint64_t start = nowUs();
  const int rc = m_mds_client->closeObjectCollection(m_bucket_id, m_info.ObjectCollectionId, (uint16_t)lastObjectId,
                                                     (uint16_t)m_mode, m_file_length);
  if (rc == 0) {
    uint64_t put;
    {
      std::lock_guard<CCopyLock> w(m_writer);
      put = putLength;
    }
    WR_LOG(logInfo, 0, "report file(%llu) objectId(%d) file_length(%llu) putlen(%llu) sendlen(%llu)",
           (unsigned long long)m_info.ObjectCollectionId, (int)lastObjectId, (unsigned long long)m_file_length,
           (unsigned long long)put, (unsigned long long)sendLength);
  } else {
    const int code = Infra::getLastError();
    WR_LOG(logError, code, "report file(%llu) error", (unsigned long long)m_info.ObjectCollectionId);
    WR_LOG(logError, code, "report error.");
    // The close of the collection failed on its own: keep the server's code, never report 0.
    if (ok) m_last_error = code != 0 ? code : kelmErrNetwork;
    ok = false;
  }
  if (CObjectLayerGlobals::instance().isTimeCost())
    WR_LOG(logError, 0, "TimeCost[BigFileMDSClose]:fileId=%llu,MDS=%llu", (unsigned long long)m_info.ObjectCollectionId,
           (unsigned long long)(nowUs() - start));
  if (m_obj) {
    giveBack(m_obj);
    m_obj = nullptr;
  }
  KELM_ASSERT(m_out.empty() && m_retired.empty());
  m_state = closed;
  const int lastError = m_last_error;
  if (ok) WR_LOG(logInfo, 0, "m_mode %d successfully closed.", (int)m_mode);
  m_mutex.leave();
  if (!ok) {
    Infra::setLastError(lastError != 0 ? lastError : kelmErrFailed);
    return false;
  }
  return true;
}

} // namespace Kelm
} // namespace Orvex
