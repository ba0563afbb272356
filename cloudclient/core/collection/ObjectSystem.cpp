/*
 * Implements the public entry points of the SDK: the object system, its buckets and the collection
 * handles. The first system object brings up the process-wide state (thread pool, log, timers,
 * protocol tables), and initialize then logs a metadata client in. Buckets carry a copy of the
 * system's settings together with its client and metrics, and use them to create writers or open
 * readers. A collection handle shares a reference-counted collection and forwards calls to it
 * after checking that it is there or alive. Failures come back as false, -1, zero or an empty
 * handle, with the reason in the last error.
 */
#include "collection/ObjectSystem.h"

#include "Infra/Error.h"
#include "Kelm/KelmError.h"
#include "NetFramework/NetHandler.h"
#include "Protocol/DnMessages.h"
#include "Protocol/MdsMessages.h"
#include "common/Log.h"
#include "common/Timer.h"
#include "objects/Buffer.h"
#include "objects/ErasureCode.h"
#include "objects/PieceMgr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace Orvex {
namespace Kelm {

#define SYS_LOG(printer, code, fmt, ...) \
  printer("#%d,CKelmObjectSystemInternal::%s %d, " fmt, (int)(code), __FUNCTION__, __LINE__, ##__VA_ARGS__)
#define BKT_LOG(printer, code, fmt, ...) \
  printer("#%d,CObjectBucketInternal::%s %d, " fmt, (int)(code), __FUNCTION__, __LINE__, ##__VA_ARGS__)

namespace {

void configureLog(const std::string& dir, int level, int maxSizeMB, int keep) {
  CLog::Config c;
  c.dir = dir;
  c.name = "SDK";
  c.level = level;
  c.console = false;
  c.rolling = true;
  c.maxSizeMB = maxSizeMB;
  c.keep = keep;
  c.cacheSize = 4194304;
  c.viaInfra = false;
  CLog::instance().configure(c);
  // Every log configuration ends with the protocol library's banner.
  logWarn("[libProtocol] [*] %s V%d.%03d.%04d.%04d Built in %s %s[*]\n", "Kelm-PROTOCOL", 0, 0, 0, 0, __DATE__,
          __TIME__);
  logWarn("[libProtocol] [*] %s not compiled by Jenkins, Maybe some files are not commit to SVN.\n", "Kelm-PROTOCOL");
}

void banner() {
  logInfo("[libStowen] [*] %s V%d.%03d.%04d.%04d Built in %s %s[*]\n", "KELM-SDK", 0, 0, 0, 14206, __DATE__, __TIME__);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Library start-up

CObjectLayerGlobals& CObjectLayerGlobals::instance() {
  // Built on first use, and the language makes concurrent first calls wait until the one
  // construction is done.
  static CObjectLayerGlobals globals;
  return globals;
}

// A failed thread pool does not stop the start-up; it is remembered in m_pool_ready, and
// CKelmObjectSystemInternal::initialize refuses to go on without it.
CObjectLayerGlobals::CObjectLayerGlobals() {
  if (NetFramework::CNetThread::CreateThreadPool(4, false) != 0)
    logWarn("failed to create thread pool!");
  else
    m_pool_ready = true;
  configureLog("./log", 4, 10, 2);
  srand((unsigned)time(nullptr));
  banner();
  fflush(stdout);
  registerMdsResponses();
  registerDnResponses();
  CPieceMgr<16>::instance();
  StripNodeMgr::instance();
  CTimer::instance();
  chooseErasureBackend();
  // The presence of the variable counts, not its value, so setting it to 0 turns the timing on as
  // well.
  m_time_cost = getenv("GET_TIME_COST") != nullptr;
  CBaseBuffer::setTimeCost(m_time_cost);
}

CObjectLayerGlobals::~CObjectLayerGlobals() {
  if (m_pool_ready) NetFramework::CNetThread::DestroyThreadPool();
}

// Limits the initialized systems of the process. A slot taken here is given back when initialize
// fails later on or when the system is closed.
int CObjectLayerGlobals::acquireClientSlot() {
  Infra::CMutexGuard g(m_mutex);
  if (m_clients >= maxClients) return -1;
  ++m_clients;
  return 0;
}

void CObjectLayerGlobals::releaseClientSlot() {
  Infra::CMutexGuard g(m_mutex);
  // The test keeps a surplus release from taking the count below zero.
  if (m_clients > 0) --m_clients;
}

// ---------------------------------------------------------------------------------------------
// Object system

class CKelmObjectSystemInternal {
public:
  // The facade pointer is kept as the context that a listener receives with a state change.
  // Touching the globals first makes sure that the pool and the log are set up before the client
  // is made.
  explicit CKelmObjectSystemInternal(void* facade) : m_context(facade) {
    CObjectLayerGlobals::instance();
    m_client = new CMDSClient();
    KELM_ASSERT(m_client != nullptr);
    m_metrics = new CSDKMetrics();
    Infra::setLastError(0);
  }
  ~CKelmObjectSystemInternal() {
    close();
    delete m_metrics;
    // Reached with a client when close() refused: the system was not initialized or collections
    // were still open. After a successful close() the pointer is already null.
    if (m_client) m_client->close();
    m_client = nullptr;
  }

  // Works once per system: m_initialized stays set after close(), so a closed system cannot be
  // initialized again. After a failed attempt the call may be repeated, because the slot is given
  // back on the failure paths that follow its acquisition.
  bool initialize(const ObjectSystemConfig* config) {
    if (m_initialized) {
      Infra::setLastError(kelmErrUnsupported);
      return false;
    }
    CObjectLayerGlobals& g = CObjectLayerGlobals::instance();
    if (g.acquireClientSlot() != 0) {
      SYS_LOG(logError, kelmErrClientLimit,
              "The count of MDS client that single process connected exceeded the max number \n");
      Infra::setLastError(kelmErrClientLimit);
      return false;
    }
    if (!g.isPoolReady()) {
      SYS_LOG(logError, kelmErrInternal, "failed to create thread pool!\n");
      Infra::setLastError(kelmErrInternal);
      g.releaseClientSlot();
      return false;
    }
    // Set before the login, so that state changes during it are reported too.
    m_client->setListener(CMDSClient::StateListener(&CKelmObjectSystemInternal::mdsStateChangedProc, this));
    if (!m_client->initialize(config, m_timeout)) {
      // Saved because closing the client and making a new one may change the last error that the
      // caller is to see.
      const int code = Infra::getLastError();
      SYS_LOG(logError, 0, "failed to init MDSClient!\n");
      g.releaseClientSlot();
      // A refused first login leaves the client closed; a fresh one serves the next attempt.
      m_client->close();
      m_client = new CMDSClient();
      Infra::setLastError(code);
      return false;
    }
    if (!m_watchdog) m_watchdog = new CTestNetFramework();
    m_initialized = true;
    m_closed = false;
    {
      Infra::CMutexGuard l(m_mutex);
      m_state = 1;
    }
    return true;
  }

  // Passes a change of the connection state on to the listener. A report that repeats the current
  // state is dropped.
  void mdsStateChangedProc(int state) {
    m_mutex.enter();
    if (state == m_state) {
      m_mutex.leave();
      return;
    }
    SYS_LOG(logWarn, 0, "mds state: %d -> %d.\n", m_state, state);
    m_state = state;
    // Listener and context are copied under the lock and the call is made after its release, so a
    // slow listener does not hold up setListener, and a listener may call it itself.
    IKosListener* listener = m_listener;
    void* context = m_context;
    m_mutex.leave();
    if (listener) listener->onKosStateChanged(context, state);
  }

  bool setListener(IKosListener* listener) {
    Infra::CMutexGuard g(m_mutex);
    m_listener = listener;
    return true;
  }

  // Takes the value as raw bytes: a string for the log directory, and the first four bytes as a
  // number for the other options. Numbers out of range are moved to the nearest limit instead of
  // refused. A bucket copies the settings when it is obtained, so later changes to concurrency,
  // cache size or timeout do not reach its new collections.
  bool setOption(KosOption id, const void* value, uint32_t size) {
    if (!value || size == 0) {
      Infra::setLastError(kelmErrParameter);
      return false;
    }
    uint32_t v = 0;
    if (id != kelmOptLogDir) {
      if (size < 4) {
        Infra::setLastError(kelmErrParameter);
        return false;
      }
      // Copied byte by byte, since the caller's pointer need not be aligned for a 32-bit number.
      memcpy(&v, value, 4);
    }
    switch (id) {
    case kelmOptConcurrency: {
      // Compared as a signed number: 2^31 and above count as negative and become 1.
      const int32_t n = int32_t(v);
      m_concurrency = uint32_t(n < 1 ? 1 : (n > 10 ? 10 : n));
      return true;
    }
    case kelmOptCacheSize:
      // Stored unchecked, because the limits depend on the strip size, which is known when a
      // collection is created or opened. Zero selects the default worked out there.
      m_cache_size = v;
      return true;
    case kelmOptTimeout:
      // Kept between 2000 and 20000: 500 becomes 2000 and 30000 becomes 20000. The client gets the
      // new value at once.
      m_timeout = v < 2000 ? 2000 : (v > 20000 ? 20000 : v);
      if (m_client) m_client->setTimeout(m_timeout);
      return true;
    case kelmOptLogDir:
      // The string may come without a terminator; the copy stops at size bytes or at the first
      // zero byte.
      m_log_dir.assign(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), size));
      configureLog(m_log_dir, (int)m_log_level, 50, 30);
      banner();
      return true;
    case kelmOptLogLevel:
      // Kept between 1 and 4: level 0 becomes 1 and level 9 becomes 4.
      m_log_level = v > 4 ? 4 : (v == 0 ? 1 : v);
      CLog::setLevel((int)m_log_level);
      return true;
    default:
      Infra::setLastError(kelmErrUnsupported);
      return false;
    }
  }

  // Numbers need a size of exactly 4, while setOption also takes more. The log directory needs
  // room for its terminator: "./log" has 5 characters, so a size of 5 is refused and 6 is enough.
  bool getOption(KosOption id, void* value, uint32_t size) {
    if (!value || (id == kelmOptLogDir ? size <= m_log_dir.size() : size != 4)) {
      Infra::setLastError(kelmErrParameter);
      return false;
    }
    uint32_t v = 0;
    switch (id) {
    case kelmOptConcurrency: v = m_concurrency; break;
    case kelmOptCacheSize: v = m_cache_size; break;
    case kelmOptTimeout: v = m_timeout; break;
    case kelmOptLogLevel: v = m_log_level; break;
    case kelmOptLogDir:
      // The size check leaves room for the terminator; a caller's buffer need not be zeroed.
      memcpy(value, m_log_dir.c_str(), m_log_dir.size() + 1);
      return true;
    default:
      Infra::setLastError(kelmErrUnsupported);
      return false;
    }
    memcpy(value, &v, 4);
    return true;
  }

  bool getSystemInfo(SystemInfo& info) {
    KELM_ASSERT(m_client != 0);
    return m_client->getSystemInfo(&info) == 0;
  }

  // Fails when the system is not initialized or already closed, and changes nothing in that case.
  bool close() {
    if (!m_initialized || m_closed) {
      Infra::setLastError(kelmErrNotReady);
      return false;
    }
    // Collections are entered in the metrics when they are created or opened; while entries
    // remain, the client they use must stay, so the close is refused and can be tried again.
    if (!m_metrics->isEmpty()) {
      SYS_LOG(logError, kelmErrNotEmpty, "the files have not been closed.\n");
      Infra::setLastError(kelmErrNotEmpty);
      return false;
    }
    m_metrics->releaseMetrics();
    m_client->close();
    // Dropped so that the destructor does not close the client a second time. Calls that need the
    // client, such as createObjectBucket, assert from here on.
    m_client = nullptr;
    CObjectLayerGlobals::instance().releaseClientSlot();
    m_closed = true;
    if (m_watchdog) {
      m_watchdog->stop();
      delete m_watchdog;
      m_watchdog = nullptr;
    }
    return true;
  }

  // A snapshot of the current settings for one bucket. The caller owns it, and the CObjectBucket
  // built from it deletes it.
  CObjectBucketInternal* record(uint64_t id) {
    CObjectBucketInternal* r = new CObjectBucketInternal();
    r->client = m_client;
    r->metrics = m_metrics;
    r->bucketId = id;
    r->blockTimeout = m_timeout;
    r->cacheSize = m_cache_size;
    r->stripsPerCache = m_strips_per_cache;
    r->concurrency = m_concurrency;
    return r;
  }

  CObjectBucket createObjectBucket() {
    KELM_ASSERT(m_client != 0);
    uint64_t id = 0;
    if (m_client->createBucket(&id) != 0) {
      SYS_LOG(logError, 0, "failed to create bucket\n");
      return CObjectBucket();
    }
    if (id == 0) {
      // A server that reports success without an id gave us nothing usable.
      SYS_LOG(logError, kelmErrMetadata, "failed to create bucket\n");
      Infra::setLastError(kelmErrMetadata);
      return CObjectBucket();
    }
    return CObjectBucket(record(id));
  }

  bool removeObjectBucket(uint64_t id) {
    KELM_ASSERT(m_client != 0);
    if (m_client->removeBucket(id) == 0) return true;
    SYS_LOG(logError, 0, "failed to remove bucket id %lld\n", (long long)id);
    return false;
  }

  CObjectBucket getObjectBucket(uint64_t id) {
    KELM_ASSERT(m_client != 0);
    if (m_client->findBucket(id) != 0) {
      SYS_LOG(logError, 0, "failed to get bucket id %llu\n", (unsigned long long)id);
      // An empty handle tells the caller of the failure; the last error is left as the client call
      // set it.
      return CObjectBucket();
    }
    return CObjectBucket(record(id));
  }

  bool getRedundanceCaps(CObjectRedundanceCaps& caps) {
    KELM_ASSERT(m_client != 0);
    return m_client->getRedundanceCaps(&caps);
  }

  CMDSClient* m_client = nullptr;
  CSDKMetrics* m_metrics = nullptr;
  bool m_initialized = false;
  bool m_closed = true;
  uint32_t m_timeout = 10000;
  uint32_t m_cache_size = 0;
  uint32_t m_concurrency = 1;
  std::string m_log_dir = "./log";
  uint32_t m_log_level = 4;
  uint32_t m_strips_per_cache = 5;
  void* m_context = nullptr;
  IKosListener* m_listener = nullptr;
  int m_state = 0;
  Infra::CMutex m_mutex;
  CTestNetFramework* m_watchdog = nullptr;
};

// Every public method below goes straight to the internal object, which the facade owns.
CKelmObjectSystem::CKelmObjectSystem() : m_internal(new CKelmObjectSystemInternal(this)) {}
CKelmObjectSystem::~CKelmObjectSystem() { delete m_internal; }

// The comma expression first asserts that the pointer is set and then yields it, so the macro can
// stand wherever the pointer could.
#define INTERNAL (KELM_ASSERT(m_internal != 0), m_internal)
bool CKelmObjectSystem::initialize(const ObjectSystemConfig* config) { return INTERNAL->initialize(config); }
bool CKelmObjectSystem::setListener(IKosListener* listener) { return INTERNAL->setListener(listener); }
bool CKelmObjectSystem::setOption(KosOption id, const void* value, uint32_t size) {
  return INTERNAL->setOption(id, value, size);
}
bool CKelmObjectSystem::getOption(KosOption id, void* value, uint32_t size) {
  return INTERNAL->getOption(id, value, size);
}
bool CKelmObjectSystem::getSystemInfo(SystemInfo& info) { return INTERNAL->getSystemInfo(info); }
bool CKelmObjectSystem::close() { return INTERNAL->close(); }
CObjectBucket CKelmObjectSystem::createObjectBucket() { return INTERNAL->createObjectBucket(); }
bool CKelmObjectSystem::removeObjectBucket(uint64_t id) { return INTERNAL->removeObjectBucket(id); }
CObjectBucket CKelmObjectSystem::getObjectBucket(uint64_t id) { return INTERNAL->getObjectBucket(id); }
bool CKelmObjectSystem::getRedundanceCaps(CObjectRedundanceCaps& caps) { return INTERNAL->getRedundanceCaps(caps); }
CMDSClient* CKelmObjectSystem::clientForTest() { return INTERNAL->m_client; }
#undef INTERNAL

// ---------------------------------------------------------------------------------------------
// Buckets

CObjColBase* CObjectBucketInternal::create(uint16_t n, uint16_t m, uint32_t type) {
  uint16_t rule = 0;
  if (!client->findEcRule(n, m, &rule)) {
    // The capabilities themselves are not read here. The call serves to bring the client up to
    // date, after which the same rule is looked up once more.
    CObjectRedundanceCaps caps;
    if (!client->getRedundanceCaps(&caps)) {
      BKT_LOG(logError, 0, "failed to getRedundanceCaps\n");
      BKT_LOG(logError, kelmErrEcRuleUnsupported, "createObjectCollection param is error n %d, m %d.\n", n, m);
      Infra::setLastError(kelmErrEcRuleUnsupported);
      return nullptr;
    }
    if (!client->findEcRule(n, m, &rule)) {
      BKT_LOG(logError, kelmErrEcRuleUnsupported, "createObjectCollection param is error n %d, m %d.\n", n, m);
      Infra::setLastError(kelmErrEcRuleUnsupported);
      return nullptr;
    }
  }
  ObjectCollectionInfo info;
  if (client->createObjectCollection(bucketId, type, rule, &info) != 0) {
    BKT_LOG(logError, 0, "create ObjectCollection error\n");
    return nullptr;
  }
  BKT_LOG(logInfo, 0, "create ObjectCollection success, ClusterId:%u, ObjectCollectionId:%llu,beginOffset=%llu\n",
          (unsigned)info.ClusterId, (unsigned long long)info.ObjectCollectionId,
          (unsigned long long)info.beginOffset);
  if (info.ObjectCollectionId == 0 || info.pieceSize == 0 || info.objectSize == 0 || n == 0) {
    // The server's record would leave a collection that divides by zero or is never alive.
    BKT_LOG(logError, kelmErrMetadata, "create ObjectCollection error\n");
    Infra::setLastError(kelmErrMetadata);
    return nullptr;
  }
  // The layout the caller asked for is written into the record, so the writer does not depend on
  // the server filling in these two counts.
  info.dataNum = n;
  info.parityNum = m;
  info.mode = ObjectCollectionWrite;
  CObjColBase* col = newCollectionWriter();
  if (!col) return nullptr;
  col->setRecord(info, client, metrics);
  col->setMetricsKey(metrics->addObjectCollection(info));
  // Every whole strip of a writer's buffer is in flight, and the buffer frees its strips in file
  // order only: by default it holds twice a reader's strips, so that nodes ahead of a slower one
  // keep work while the caller fills the next strips.
  uint64_t cache = cacheSize ? cacheSize : (uint64_t)n * 2 * stripsPerCache * info.pieceSize;
  // For strips of 4000, a configured size of 5000 is raised to 8000. Unlike in open, there is no
  // upper limit.
  const uint64_t strip = (uint64_t)n * info.pieceSize;
  // A writer fills one strip while another is on the wire: with a single strip every write would
  // wait out the round trip of the one before, and no concurrency above 1 could take effect.
  if (cache < 2 * strip) cache = 2 * strip;
  col->init((uint32_t)cache, concurrency, blockTimeout);
  return col;
}

// Opens an existing collection for reading; writers come from create alone, so another mode is
// refused before the server is asked.
CObjColBase* CObjectBucketInternal::open(uint64_t collectionId, int mode) {
  if (mode != ObjectCollectionRead) {
    BKT_LOG(logError, kelmErrMode, "mode is error\n");
    Infra::setLastError(kelmErrMode);
    return nullptr;
  }
  FileObjects objects;
  ObjectCollectionInfo info;
  if (client->openObjectCollection(bucketId, collectionId, &objects, &info) != 0) {
    BKT_LOG(logError, 0, "failed to open bucket file, bucketId = %llu objectCollectionId = %llu\n",
            (unsigned long long)bucketId, (unsigned long long)collectionId);
    return nullptr;
  }
  BKT_LOG(logInfo, 0, "open file success, ClusterId:%d ObjectCollectionId:%llu\n", (int)info.ClusterId,
          (unsigned long long)info.ObjectCollectionId);
  // A zero in one of these fields is refused early: the strip size and the object offsets are
  // worked out from them.
  if (info.ObjectCollectionId == 0 || info.pieceSize == 0 || info.objectSize == 0 || info.dataNum == 0) {
    BKT_LOG(logError, kelmErrMetadata, "failed to open bucket file, bucketId = %llu objectCollectionId = %llu\n",
            (unsigned long long)bucketId, (unsigned long long)collectionId);
    Infra::setLastError(kelmErrMetadata);
    return nullptr;
  }
  info.mode = ObjectCollectionRead;
  CObjColBase* col = newCollectionReader(info.type);
  if (!col) return nullptr;
  col->setRecord(info, client, metrics);
  col->setMetricsKey(metrics->addObjectCollection(info));
  const uint64_t strip = (uint64_t)info.dataNum * info.pieceSize;
  // The buffer holds between one and ten strips. With strips of 4000 the default of 5 strips gives
  // 20000, a configured 1000 is raised to 4000, and 100000 is cut to 40000.
  uint64_t cache = cacheSize ? cacheSize : strip * stripsPerCache;
  if (cache < strip) cache = strip;
  if (cache > 10 * strip) cache = 10 * strip;
  col->init((uint32_t)cache, concurrency, blockTimeout);
  if (!col->setLocatedObjects(objects)) {
    // A record that fails the checks would have the reader fetch wrong bytes.
    const int code = Infra::getLastError();
    col->release();
    Infra::setLastError(code);
    return nullptr;
  }
  return col;
}

bool CObjectBucketInternal::remove(uint64_t collectionId) {
  if (client->deleteObjectCollection(bucketId, collectionId) == 0) return true;
  BKT_LOG(logError, 0, "failed to remove file bucketId = %lld fileId = %lld\n", (long long)bucketId,
          (long long)collectionId);
  return false;
}

// Copies get a record of their own, so each handle can delete its record without regard to the
// others.
CObjectBucket::CObjectBucket(const CObjectBucket& other)
    : m_rec(other.m_rec ? new CObjectBucketInternal(*other.m_rec) : nullptr) {}

CObjectBucket& CObjectBucket::operator=(const CObjectBucket& other) {
  // The test is needed: on self-assignment the record would be deleted before it is copied.
  if (this != &other) {
    delete m_rec;
    m_rec = other.m_rec ? new CObjectBucketInternal(*other.m_rec) : nullptr;
  }
  return *this;
}

CObjectBucket::~CObjectBucket() { delete m_rec; }

bool CObjectBucket::isValid() const { return m_rec && m_rec->isValid(); }

// Leaves the calling method with the given value when the handle has no usable record, so m_rec
// can be used freely after it.
#define BUCKET_REQUIRED(ret)                    \
  if (!isValid()) {                             \
    Infra::setLastError(kelmErrBucketInvalid);  \
    return ret;                                 \
  }

uint64_t CObjectBucket::getId() const {
  BUCKET_REQUIRED(0);
  return m_rec->bucketId;
}

// A failed creation gives a handle without a collection, whose isValid is false; the last error
// holds the reason.
CObjectCollection CObjectBucket::createObjectCollection(uint16_t dataNum, uint16_t parityNum, uint32_t type) {
  BUCKET_REQUIRED(CObjectCollection());
  return CObjectCollection(m_rec->create(dataNum, parityNum, type));
}

CObjectCollection CObjectBucket::openObjectCollection(uint64_t collectionId, int mode) {
  BUCKET_REQUIRED(CObjectCollection());
  return CObjectCollection(m_rec->open(collectionId, mode));
}

bool CObjectBucket::removeObjectCollection(uint64_t collectionId) {
  BUCKET_REQUIRED(false);
  return m_rec->remove(collectionId);
}

// ---------------------------------------------------------------------------------------------
// Collection handles

CObjectCollection::CObjectCollection(const CObjectCollection& other) : m_col(other.m_col) {
  // Handles share one collection, which counts them; the destructor gives this reference back.
  if (m_col) m_col->addRef();
}

CObjectCollection& CObjectCollection::operator=(const CObjectCollection& other) {
  // The new reference is taken before the old one is released. On self-assignment with a single
  // reference, the other order would destroy the collection while it is still in use.
  if (other.m_col) other.m_col->addRef();
  if (m_col) m_col->release();
  m_col = other.m_col;
  return *this;
}

CObjectCollection::~CObjectCollection() {
  if (m_col) m_col->release();
}

// The weaker of the two checks: the handle has a collection, alive or not. It guards close and the
// queries, which can still be asked of a collection that has failed.
bool CObjectCollection::present() const {
  if (m_col) return true;
  Infra::setLastError(kelmErrFileInvalid);
  return false;
}

// The stronger check, used before data is moved, the position is changed or the layout is read. An
// empty handle and a dead collection give the same error.
bool CObjectCollection::alive() const {
  if (m_col && m_col->isAlive()) return true;
  Infra::setLastError(kelmErrFileInvalid);
  return false;
}

bool CObjectCollection::isValid() const { return m_col && m_col->isAlive(); }

// Registers the address of this very handle with the listener; copies of the handle have other
// addresses. An empty handle returns false without setting an error.
bool CObjectCollection::setListener(IObjectCollectionListener* listener) {
  if (!m_col) return false;
  m_col->setListener(this, listener);
  return true;
}

// An id of 0 marks a collection without a valid record, so it is returned together with an error.
uint64_t CObjectCollection::getId() const {
  if (!present()) return 0;
  if (m_col->collectionId() == 0) {
    logError("#%d,CObjectCollection::%s %d, file not alive\n", kelmErrFileInvalid, __FUNCTION__, __LINE__);
    Infra::setLastError(kelmErrFileInvalid);
  }
  return m_col->collectionId();
}

uint64_t CObjectCollection::getOffset() const {
  if (!present()) return 0;
  if (m_col->collectionId() == 0) {
    logError("#%d,CObjectCollection::%s %d, file not alive\n", kelmErrFileInvalid, __FUNCTION__, __LINE__);
    Infra::setLastError(kelmErrFileInvalid);
    return 0;
  }
  return m_col->currentOffset();
}

int32_t CObjectCollection::write(const char* data, uint32_t length) { return alive() ? m_col->write(data, length) : -1; }
bool CObjectCollection::flush() { return alive() ? m_col->sync() : false; }
// Passes 0 as the wait argument; readEx goes through the collection's sync_read instead.
int32_t CObjectCollection::read(char* buffer, uint32_t length) { return alive() ? m_col->read(buffer, length, 0) : -1; }
int32_t CObjectCollection::readEx(char* buffer, uint32_t length) {
  return alive() ? m_col->sync_read(buffer, length) : -1;
}
bool CObjectCollection::seek(int64_t offset, int whence) { return alive() ? m_col->seek(offset, whence) : false; }
int64_t CObjectCollection::tell() { return present() ? m_col->tell() : 0; }
uint64_t CObjectCollection::getLength() { return present() ? m_col->getLength() : 0; }
bool CObjectCollection::stat(FileStat& st) { return present() ? m_col->stat(st) : false; }

// Gives up the collection even when closing it fails, so a false result cannot be followed by a
// second try on this handle. Copies of the handle keep their references, but to a collection whose
// info has been cleared.
bool CObjectCollection::close() {
  if (!present()) return false;
  const bool ok = m_col->close();
  // Saved across clearInfo and release, which may change it, so that the caller sees the outcome
  // of close itself.
  const int code = Infra::getLastError();
  m_col->clearInfo();
  m_col->release();
  // Keeps the destructor from releasing the same reference again.
  m_col = nullptr;
  Infra::setLastError(code);
  return ok;
}

// Copies the layout out of the collection's record. The two reserved fields get fixed values that
// do not depend on the collection.
bool CObjectCollection::getInfo(ObjectCollectionLayout& out) {
  if (!alive()) return false;
  const ObjectCollectionInfo& i = m_col->info();
  out.dataNum = i.dataNum;
  out.parityNum = i.parityNum;
  out.pieceSize = i.pieceSize;
  out.reserved1 = 2147483648u;
  out.reserved2 = 4294967295u;
  out.objectSize = i.objectSize;
  return true;
}

} // namespace Kelm
} // namespace Orvex
