/*
 * Joins two services into one file store: a catalog that maps bucket and file names to ids, and an
 * object layer that keeps the collections behind those ids. Path operations check that the store
 * is open, split and check the path, find the object bucket through a name cache, then work on
 * collection and catalog entry. Failures return false or null with the reason in the last-error
 * value, so cleanup steps save and restore it. Buckets and files need a successful initialize
 * first, and after a successful close the object cannot be initialized again. Both links report
 * into stateChanged, which merges their states under the lock.
 */
#include "KelmFileSystemInternal.h"
#include "FsLog.h"

#include "BigFile.h"
#include "BucketInternal.h"
#include "CatalogMessages.h"
#include "FileInternal.h"
#include "SmallFile.h"
#include "SmallFileContainerMgr.h"
#include "Kelm/KelmError.h"

#include "common/Log.h"

#include "Infra/Error.h"
#include "Infra/Log.h"
#include "Protocol/MdsMessages.h"
#include "Infra/String.h"
#include "Infra/Time.h"
#include "NetFramework/NetHandler.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace Orvex {
namespace Kelm {

namespace {

// The slash must stay last: bucket names are checked against the whole array, file names only
// against the first seven entries, which is what lets a file name contain slashes.
const char refusedChars[] = {'\\', '*', '?', '"', '<', '>', '|', '/'};

// Set once at start-up: whether the file operations write their time-cost lines.
std::atomic<bool> timeCostSwitch(false);

// Process start-up of the library: the network pool, the catalog responses, the random seed,
// the time-cost switch.
void libraryStartup() {
  // Both the constructor and timeCostEnabled come here, so the first caller does the work and
  // callers on other threads wait until it has finished.
  static std::once_flag once;
  std::call_once(once, [] {
    // The library's copy of the infrastructure log prints time and level word only.
    Infra::useShortLogForm();
    // A failed pool creation is only logged; the rest of the start-up still runs and constructing
    // the file system goes on.
    if (NetFramework::CNetThread::CreateThreadPool(4, false) < 0) {
      logWarn("failed to create thread pool!\n");
    }
    // The pool is torn down at process exit whatever the framework answered.
    std::atexit([] { NetFramework::CNetThread::DestroyThreadPool(); });
    registerCatalogResponses();
    registerMdsResponses();
    // This seeds the C library's generator for the whole process, so it also changes the sequence
    // that rand gives the host application.
    std::srand(unsigned(std::time(nullptr)));
    // Only the variable's presence counts, not its value.
    timeCostSwitch = std::getenv("GET_TIME_COST") != nullptr;
  });
}

uint64_t nowMicro() { return uint64_t(Infra::CTime::getCurrentMicroSecond()); }

} // namespace

// Start-up runs first because the switch holds false until the environment has been read; a caller
// that asks before any file system exists still gets the real setting.
bool CKelmFileSystemInternal::timeCostEnabled() {
  libraryStartup();
  return timeCostSwitch;
}

// ---- names ----

bool CKelmFileSystemInternal::CNameChecker::isUtf8(const char* text) {
  // Null is refused, but an empty string passes, since the loop below then has nothing to decode.
  // Callers that need a non-empty name test that themselves.
  if (text == nullptr) {
    return false;
  }
  const char* p = text;
  while (*p) {
    int count = 0;
    // A decoded value of 0 marks a bad sequence here, as the loop has already stopped at the
    // terminator. The test on count also guarantees that the pointer advances, so the loop ends.
    if (Infra::decodeUtf8Char(p, count) == 0 || count <= 0) {
      return false;
    }
    p += count;
  }
  return true;
}

bool CKelmFileSystemInternal::CNameChecker::checkBucketName(const std::string& name) {
  // The limit counts bytes, not characters: 21 characters of three bytes each make 63 and pass, 22
  // make 66 and are refused.
  if (name.empty() || name.size() > 63) {
    FS_LOG(logWarn, kelmErrParameter, "bucketName length error %d %s\n", int(name.size()), name.c_str());
    return false;
  }
  for (char c : refusedChars) {
    if (name.find(c) != std::string::npos) {
      FS_LOG(logWarn, kelmErrParameter, "bucketName invalid char %c %s\n", c, name.c_str());
      return false;
    }
  }
  // A std::string can carry a zero byte in the middle, and isUtf8 stops at the first one. Without
  // the find, whatever follows that byte would go unchecked.
  if (name.find('\0') != std::string::npos || !isUtf8(name.c_str())) {
    FS_LOG(logWarn, kelmErrParameter, "bucketName is not utf8 %s\n", name.c_str());
    return false;
  }
  return true;
}

bool CKelmFileSystemInternal::CNameChecker::checkBucketFileName(const std::string& bucketName,
                                                                 const std::string& fileName) {
  if (!checkBucketName(bucketName)) {
    return false;
  }
  // The whole path, with one byte for the separator, may take 255 bytes. A bucket name of 10 bytes
  // leaves room for 244: 10 + 244 + 1 is 255, while a file name of 245 is refused.
  if (fileName.empty() || bucketName.size() + fileName.size() + 1 > 255) {
    FS_LOG(logWarn, kelmErrParameter, "bucketFileName length error %d %d %s %s\n", int(bucketName.size()),
           int(fileName.size()), bucketName.c_str(), fileName.c_str());
    return false;
  }
  // Seven entries, not eight: the slash at the end of the array is left out, so "dir/a.mp4" is a
  // valid file name inside a bucket.
  for (size_t i = 0; i < 7; ++i) {
    if (fileName.find(refusedChars[i]) != std::string::npos) {
      FS_LOG(logWarn, kelmErrParameter, "fileName invalid char %c %s\n", refusedChars[i], fileName.c_str());
      return false;
    }
  }
  if (fileName.find('\0') != std::string::npos || !isUtf8(fileName.c_str())) {
    FS_LOG(logWarn, kelmErrParameter, "fileName is not utf8 %s\n", fileName.c_str());
    return false;
  }
  return true;
}

// Splits at the first separator. "b/x/y" gives bucket "b" and file "x/y". The path must not be
// null, and the two outputs may already be overwritten when the result is false. No last error is
// set here; checkPath does that.
bool CKelmFileSystemInternal::parseAndCheckBucketFileName(const char* path, std::string& bucketName,
                                                          std::string& fileName) {
  const char* sep = std::strchr(path, '/');
  if (sep == nullptr) {
    // A backslash separates only when the path has no slash at all. "b\x" gives "b" and "x", but
    // "b\x/y" splits at the slash and then fails, because the bucket name "b\x" holds a refused
    // character.
    sep = std::strchr(path, '\\');
  }
  if (sep == nullptr) {
    FS_LOG(logWarn, kelmErrParameter, "parse pathName error %s\n", path);
    return false;
  }
  bucketName.assign(path, size_t(sep - path));
  fileName.assign(sep + 1);
  if (!CNameChecker::checkBucketFileName(bucketName, fileName)) {
    FS_LOG(logWarn, kelmErrParameter, "bucketFileName error %s %s\n", bucketName.c_str(), fileName.c_str());
    return false;
  }
  return true;
}

// ---- core ----

CKelmFileSystemInternal::CKelmFileSystemInternal()
    : m_closed(true), m_initialised(false), m_syncOption(0),
      m_owner(nullptr), m_listener(nullptr), m_kelmState(0), m_csState(0), m_mdsState(0), m_catalog(nullptr),
      m_kos(nullptr) {
  // Start-up comes before the clients are created, so the network pool has been set up and the
  // response types registered by the time they exist.
  libraryStartup();
  m_kos = new CKelmObjectSystem();
  m_catalog = new CCatalogClient();
  m_containerMgr = new CSmallFileContainerMgr();
  // A new object starts with a clear last error, whatever start-up or the clients left in it.
  Infra::setLastError(0);
}

// close does nothing on a store that was never opened, and it stops early when the object layer
// refuses to close. In both cases the catalog client is still there and is closed here.
CKelmFileSystemInternal::~CKelmFileSystemInternal() {
  close();
  if (m_catalog != nullptr) {
    m_catalog->close();
    m_catalog = nullptr;
  }
  delete m_kos;
  delete m_containerMgr;
}

// Returns false so that bool methods can return the call directly; methods that give a pointer
// call it and then return null. logCode changes only the number in the log line, the last error is
// kelmErrNotReady either way.
bool CKelmFileSystemInternal::notOpen(const char* fn, int line, int logCode) {
  logError("#%d,CKelmFileSystemInternal:Orvex::Kelm::CKelmFileSystemInternal::%s %d, client not contect!\n", logCode,
           fn, line);
  Infra::setLastError(kelmErrNotReady);
  return false;
}

bool CKelmFileSystemInternal::initialize(const Config& config) {
  if (config.host == nullptr || !*config.host || config.user == nullptr || !*config.user ||
      config.password == nullptr || !*config.password || config.port == 0) {
    FS_LOG(logError, kelmErrParameter, "param error");
    Infra::setLastError(kelmErrParameter);
    return false;
  }
  // m_initialised stays set after close, so a closed object is turned away here too. That matters
  // below, because close has set m_catalog to null.
  if (m_initialised) {
    Infra::setLastError(kelmErrUnsupported);
    return false;
  }
  KELM_ASSERT(m_catalog != nullptr);
  FS_LOG(logInfo, 0, "kelm cfg: %s@%s:%d.", config.user, config.host, config.port);
  uint32_t timeout = 0;
  // The catalog takes its timeout from the object layer's option, so a timeout set through
  // setOption before the login applies to both links.
  m_kos->getOption(kelmOptTimeout, &timeout, sizeof timeout);
  KELM_ASSERT(timeout > 0);
  // The state callback is tied to this object before the login starts, so changes reported from
  // then on arrive in csStateChangedProc.
  m_catalog->m_stateListener = CCatalogClient::StateListener(&CKelmFileSystemInternal::csStateChangedProc, this);
  m_catalog->setTimings(m_timings);
  if (!m_catalog->initialize(config, timeout, m_loginInfo)) {
    FS_LOG(logError, 0, "init catalog error");
    // A failed login leaves the client good only for close; a later initialize needs a new one.
    int code = Infra::getLastError();
    m_catalog->close();
    m_catalog = new CCatalogClient();
    // Closing the old client and making the new one may change the last error; the caller must see
    // why the login failed.
    Infra::setLastError(code);
    return false;
  }
  ObjectSystemConfig kos;
  // The catalog login has to come first: it fills m_loginInfo with the address, port, user id and
  // token used here. The pointers refer to strings in m_loginInfo and in the caller's config,
  // which both outlive the call below.
  kos.host = m_loginInfo.addr.c_str();
  kos.port = m_loginInfo.port;
  kos.user = config.user;
  kos.password = config.password;
  kos.userId = m_loginInfo.userId;
  kos.token = m_loginInfo.token.c_str();
  m_kos->setListener(this);
  if (!m_kos->initialize(&kos)) {
    int code = Infra::getLastError();
    // The catalog session does not run on without the metadata server; a later initialize
    // starts again with a new catalog client.
    m_catalog->close();
    m_catalog = new CCatalogClient();
    FS_LOG(logError, 0, "init kos error");
    Infra::setLastError(code);
    return false;
  }
  Infra::CMutexGuard guard(m_lock);
  m_initialised = true;
  m_closed = false;
  // The states are set directly and not through stateChanged, so this step does not itself call
  // the listener; the caller learns of the success from the return value.
  m_kelmState = m_csState = m_mdsState = 1;
  return true;
}

bool CKelmFileSystemInternal::close() {
  if (!isOpen()) {
    Infra::setLastError(kelmErrNotReady);
    return false;
  }
  // Idle containers hold open collections, which would keep the object layer from closing.
  m_containerMgr->releaseAllContainers();
  // The object layer closes before the catalog. When it refuses, m_closed stays false and the
  // catalog session keeps running, so open files can still finish and close can be called again.
  if (!m_kos->close()) {
    // Files still open close through both links: the store stays open until they are closed.
    FS_LOG(logError, Infra::getLastError(), "close kos error");
    return false;
  }
  if (m_catalog != nullptr) {
    m_catalog->close();
    m_catalog = nullptr;
  }
  m_closed = true;
  return true;
}

// Owner and listener change together under the lock, so stateChanged cannot pair the new listener
// with the old owner.
void CKelmFileSystemInternal::setListener(CKelmFileSystem* owner, IKelmListener* listener) {
  Infra::CMutexGuard guard(m_lock);
  m_owner = owner;
  m_listener = listener;
}

void CKelmFileSystemInternal::csStateChangedProc(int state) { stateChanged(true, state); }

void CKelmFileSystemInternal::onKosStateChanged(void*, int state) { stateChanged(false, state); }

int CKelmFileSystemInternal::kelmState() {
  Infra::CMutexGuard guard(m_lock);
  return m_kelmState;
}

// The store is up when both links are, lost when either is lost; the listener hears changes only,
// and is called outside the lock so that it may call back into the file system.
void CKelmFileSystemInternal::stateChanged(bool fromCatalog, int state) {
  m_lock.enter();
  if (fromCatalog) {
    FS_LOG(logWarn, 0, "cs state: %d -> %d (mds: %d).\n", m_csState, state, m_mdsState);
    m_csState = state;
  } else {
    FS_LOG(logWarn, 0, "mds state: %d -> %d (cs: %d).\n", m_mdsState, state, m_csState);
    m_mdsState = state;
  }
  // State 1 needs both links at 1, and a single 2 is enough for 2; anything else is 0. Catalog 1
  // with metadata server 2 gives 2, and 1 with 0 gives 0.
  int s = m_csState == 1 && m_mdsState == 1 ? 1 : (m_csState == 2 || m_mdsState == 2 ? 2 : 0);
  if (s == m_kelmState) {
    m_lock.leave();
    return;
  }
  FS_LOG(logWarn, 0, "kelm state: %d -> %d (mds: %d, cs: %d).\n", m_kelmState, s, m_mdsState, m_csState);
  m_kelmState = s;
  // Both pointers are copied while the lock is held, because setListener may replace them once it
  // is released.
  CKelmFileSystem* owner = m_owner;
  IKelmListener* listener = m_listener;
  m_lock.leave();
  if (listener != nullptr) {
    listener->onStateChanged(owner, s);
  }
}

bool CKelmFileSystemInternal::setOption(KelmOption id, const void* value, unsigned size) {
  // Options may be set before initialize, since the constructor makes both clients, but not after
  // a successful close, which drops the catalog client.
  if (m_kos == nullptr || m_catalog == nullptr) {
    Infra::setLastError(kelmErrNotReady);
    return false;
  }
  if (value == nullptr || size == 0) {
    Infra::setLastError(kelmErrParameter);
    return false;
  }
  if (id == KelmOptionSync) {
    // A shorter value would be read past its end.
    if (size < 4) {
      Infra::setLastError(kelmErrParameter);
      return false;
    }
    uint32_t v;
    std::memcpy(&v, value, 4);
    // Values other than 0 and 1 are stored as 0 and still count as success: setting 5 and reading
    // the option back gives 0. Files receive the value when they are created or opened, so a later
    // change does not reach them from here.
    m_syncOption = v == 0 || v == 1 ? v : 0;
    return true;
  }
  // The cast turns a negative id into a very large number, so this one comparison refuses ids
  // below and above the range.
  if (uint32_t(id) > KelmOptionLogLevel) {
    Infra::setLastError(kelmErrUnsupported);
    return false;
  }
  // The id is passed on by its number alone, so the two option enumerations must keep the same
  // values up to KelmOptionLogLevel.
  const bool result = m_kos->setOption(KosOption(id), value, size);
  // The catalog's requests wait as long as the metadata server's.
  uint32_t timeout = 0;
  // The error of setOption is kept aside because reading the timeout and passing it on may replace
  // it. The refresh runs after each forwarded option, whether or not the option was accepted.
  const int code = Infra::getLastError();
  if (m_kos->getOption(kelmOptTimeout, &timeout, sizeof timeout)) {
    m_catalog->setTimeout(timeout);
  }
  Infra::setLastError(code);
  return result;
}

// Needs only the object layer, so options can still be read after close, when setOption already
// refuses.
bool CKelmFileSystemInternal::getOption(KelmOption id, void* value, unsigned size) {
  if (m_kos == nullptr) {
    Infra::setLastError(kelmErrNotReady);
    return false;
  }
  if (id == KelmOptionSync) {
    // The size must be exactly 4 here, while setOption accepts a longer buffer and reads its first
    // four bytes.
    if (size != 4 || value == nullptr) {
      Infra::setLastError(kelmErrParameter);
      return false;
    }
    std::memcpy(value, &m_syncOption, 4);
    return true;
  }
  if (uint32_t(id) > KelmOptionLogLevel) {
    Infra::setLastError(kelmErrUnsupported);
    return false;
  }
  return m_kos->getOption(KosOption(id), value, size);
}

bool CKelmFileSystemInternal::getSystemInfo(SystemInfo& info) {
  if (!isOpen()) {
    return notOpen(__func__, __LINE__, 0);
  }
  // The answer is gathered in a local copy, so the caller's structure stays as it was when the
  // request fails.
  SystemInfo got;
  std::memset(&got, 0, sizeof got);
  if (!m_kos->getSystemInfo(got)) {
    return false;
  }
  info = got;
  return true;
}

bool CKelmFileSystemInternal::getRedundanceCaps(CRedundanceCaps& caps) {
  if (!isOpen()) {
    return notOpen(__func__, __LINE__, 0);
  }
  CObjectRedundanceCaps layouts;
  if (!m_kos->getRedundanceCaps(layouts)) {
    return false;
  }
  std::vector<uint32_t> keys = layouts.getMap();
  if (!caps.setMap(std::vector<unsigned int>(keys.begin(), keys.end()))) {
    Infra::setLastError(kelmErrInternal);
    return false;
  }
  return true;
}

CBucketInternal* CKelmFileSystemInternal::createBucketInternal(const char* name) {
  if (!isOpen()) {
    notOpen(__func__, __LINE__);
    return nullptr;
  }
  // The null test must come before the name check: checkBucketName takes a std::string, and
  // building one from a null pointer is undefined behaviour.
  if (name == nullptr) {
    FS_LOG(logError, kelmErrParameter, "failed to create bucket, name is NULL\n");
    Infra::setLastError(kelmErrParameter);
    return nullptr;
  }
  if (!CNameChecker::checkBucketName(name)) {
    FS_LOG(logError, kelmErrParameter, "failed to create bucket(%s), name is illegal\n", name);
    Infra::setLastError(kelmErrParameter);
    return nullptr;
  }
  // The object bucket is made first because the catalog entry records its id.
  CObjectBucket objectBucket = m_kos->createObjectBucket();
  if (!objectBucket.isValid()) {
    return nullptr;
  }
  const uint64_t id = objectBucket.getId();
  if (!m_catalog->createBucket(name, id)) {
    FS_LOG(logError, 0, "failed to create bucket(%s).\n", name);
    // The object bucket is given back; the catalog's error stays the one the caller sees.
    int code = Infra::getLastError();
    if (!m_kos->removeObjectBucket(id)) {
      FS_LOG(logWarn, 0, "failed to revert objBucket(%s:%" PRIu64 ").\n", name, id);
    }
    Infra::setLastError(code);
    return nullptr;
  }
  return new CBucketInternal(name, m_catalog, id);
}

bool CKelmFileSystemInternal::removeBucket(const char* name) {
  if (!isOpen()) {
    return notOpen(__func__, __LINE__);
  }
  if (name == nullptr) {
    FS_LOG(logError, kelmErrParameter, "failed to removeBucket, name is NULL\n");
    Infra::setLastError(kelmErrParameter);
    return false;
  }
  if (!CNameChecker::checkBucketName(name)) {
    FS_LOG(logError, kelmErrParameter, "failed to removeBucket(%s), name is illegal\n", name);
    Infra::setLastError(kelmErrParameter);
    return false;
  }
  if (!m_catalog->removeBucket(name)) {
    FS_LOG(logError, 0, "failed to remove bucket(%s).\n", name);
    return false;
  }
  // Drops the cached handle, so a bucket created later under the same name is looked up again and
  // found with its own id.
  delObjectBucket(name);
  return true;
}

CBucketInternal* CKelmFileSystemInternal::getBucketInternal(const char* name) {
  if (!isOpen()) {
    notOpen(__func__, __LINE__);
    return nullptr;
  }
  if (name == nullptr) {
    FS_LOG(logError, kelmErrParameter, "failed to getBucket name is NULL\n");
    Infra::setLastError(kelmErrParameter);
    return nullptr;
  }
  if (!CNameChecker::checkBucketName(name)) {
    FS_LOG(logError, kelmErrParameter, "failed to getBucket(%s), name is illegal\n", name);
    Infra::setLastError(kelmErrParameter);
    return nullptr;
  }
  uint64_t id = 0;
  if (!m_catalog->getBucket(name, id)) {
    FS_LOG(logError, 0, "getbucket error %s from catalog, id=%" PRIu64 "\n", name, id);
    FS_LOG(logError, 0, "failed to get bucketId %s\n", name);
    return nullptr;
  }
  // This method asks both servers each time instead of trusting the cache, and then stores the
  // fresh handle for the path operations.
  CObjectBucket objectBucket = m_kos->getObjectBucket(id);
  if (!objectBucket.isValid()) {
    FS_LOG(logError, 0, "getbucket error %s from mds, id =%" PRIu64 "\n", name, id);
    FS_LOG(logError, 0, "failed to get bucketId %s\n", name);
    // An id of 0 from the catalog is reported as an invalid bucket; for other ids the object
    // layer's own error stands.
    if (id == 0) {
      Infra::setLastError(kelmErrBucketInvalid);
    }
    return nullptr;
  }
  m_bucketCache.set(name, objectBucket);
  return new CBucketInternal(name, m_catalog, id);
}

CObjectBucket CKelmFileSystemInternal::getObjectBucket(const char* name) {
  if (!isOpen()) {
    notOpen(__func__, __LINE__);
    return CObjectBucket();
  }
  CObjectBucket cached;
  // A hit is returned without asking either server, so the handle may belong to a bucket that has
  // since been replaced. Callers pass a failed collection call to checkOldBucketAndUpdate for that
  // reason.
  if (m_bucketCache.find(name, cached)) {
    return cached;
  }
  uint64_t id = 0;
  if (!m_catalog->getBucket(name, id)) {
    FS_LOG(logError, 0, "getbucket error %s from catalog, id=%" PRIu64 "\n", name, id);
    return CObjectBucket();
  }
  CObjectBucket objectBucket = m_kos->getObjectBucket(id);
  if (!objectBucket.isValid()) {
    FS_LOG(logError, 0, "getbucket error %s from mds, id =%" PRIu64 "\n", name, id);
    return CObjectBucket();
  }
  m_bucketCache.insert(name, objectBucket);
  return objectBucket;
}

void CKelmFileSystemInternal::delObjectBucket(const char* name) {
  // A closed store is logged but does not stop the removal: the cache entry goes either way.
  if (!isOpen()) {
    notOpen(__func__, __LINE__);
  }
  m_bucketCache.remove(name);
}

// Call this straight after the failing operation, since it decides by the last error. The failed
// operation is not repeated; the next one picks up the new handle. The lookups here can change the
// last error, so a caller that must report the first one saves it beforehand.
void CKelmFileSystemInternal::checkOldBucketAndUpdate(const char* name) {
  const int code = Infra::getLastError();
  if (code != -40015 && code != -80004) {
    return;
  }
  // The old entry goes before the lookups, so when one of them fails the cache is left without the
  // name rather than with the outdated handle.
  m_bucketCache.remove(name);
  if (!isOpen()) {
    return;
  }
  uint64_t id = 0;
  if (!m_catalog->getBucket(name, id)) {
    FS_LOG(logError, 0, "getbucket error %s from catalog, id=%" PRIu64 "\n", name, id);
    return;
  }
  CObjectBucket objectBucket = m_kos->getObjectBucket(id);
  if (!objectBucket.isValid()) {
    FS_LOG(logError, 0, "getbucket error %s from mds, id =%" PRIu64 "\n", name, id);
    return;
  }
  m_bucketCache.set(name, objectBucket);
}

bool CKelmFileSystemInternal::listBucket(CToken& token, unsigned count, CNameList& names) {
  if (!isOpen()) {
    return notOpen(__func__, __LINE__);
  }
  std::vector<std::string> page;
  if (!m_catalog->listBucket(token.beginBucketIndex(), count, page)) {
    FS_LOG(logError, 0, "failed to list bucket, beginBucketName is empty.\n");
    return false;
  }
  // The token moves on by one for a page with names, however many there are, so index 3 becomes 4.
  // An empty page leaves it where it is.
  if (!page.empty()) {
    token.setBeginBucketIndex(token.beginBucketIndex() + 1);
  }
  for (const std::string& n : page) {
    names.addName(n);
  }
  return true;
}

// Common start of the path operations: an open store and a well-formed path.
bool CKelmFileSystemInternal::checkPath(const char* path, std::string& bucket, std::string& file, const char* fn) {
  if (!isOpen()) {
    // The log names the calling operation through fn, but the line number is the one of this
    // check.
    return notOpen(fn, __LINE__);
  }
  if (path == nullptr) {
    FS_LOG(logWarn, kelmErrParameter, "pathName is NULL\n");
    Infra::setLastError(kelmErrParameter);
    return false;
  }
  if (!parseAndCheckBucketFileName(path, bucket, file)) {
    Infra::setLastError(kelmErrParameter);
    return false;
  }
  return true;
}

// Creates the collection first and the catalog entry second, since the collection's id becomes the
// file id. If the entry fails, the collection is removed again. Small files take their own route
// through createSmallFile.
CFileInternal* CKelmFileSystemInternal::create(const char* path, unsigned short dataNum, unsigned short parityNum,
                                               bool bigFile) {
  std::string bucket;
  std::string file;
  if (!checkPath(path, bucket, file, __func__)) {
    return nullptr;
  }
  if (!bigFile) {
    return createSmallFile(path, bucket, file, dataNum, parityNum);
  }
  const uint64_t t0 = nowMicro();
  CObjectBucket objectBucket = getObjectBucket(bucket.c_str());
  if (!objectBucket.isValid()) {
    return nullptr;
  }
  const uint64_t t1 = nowMicro();
  CObjectCollection collection = objectBucket.createObjectCollection(dataNum, parityNum, SingleFileCollection);
  // Nothing has to be undone at this point: no catalog entry exists yet, and only the cached
  // bucket may need refreshing.
  if (!collection.isValid()) {
    checkOldBucketAndUpdate(bucket.c_str());
    return nullptr;
  }
  const uint64_t t2 = nowMicro();
  KELM_ASSERT(m_catalog != 0);
  if (!m_catalog->createBigFile(bucket.c_str(), file.c_str(), objectBucket.getId(), collection.getId())) {
    FS_LOG(logError, 0, "failed to create file from catalog, pathName=%s,\n", path);
    // Saved first, because the cache refresh, the close and the removal below can each replace the
    // catalog's error.
    const int code = Infra::getLastError();
    checkOldBucketAndUpdate(bucket.c_str());
    // The collection is given back so that no nameless collection stays behind.
    const uint64_t id = collection.getId();
    // The handle is closed before its collection is removed, and the id was read while the handle
    // was still open.
    collection.close();
    if (!objectBucket.removeObjectCollection(id)) {
      FS_LOG(logWarn, 0, "failed to remove(revert) objectCollection Id(%" PRIu64 ")\n", id);
    }
    Infra::setLastError(code);
    return nullptr;
  }
  FileInfo info;
  info.bucketName = bucket;
  info.fileName = file;
  info.bucketId = objectBucket.getId();
  info.fileId = collection.getId();
  info.bigFile = 1;
  const uint64_t t3 = nowMicro();
  CBigFile* created = new CBigFile(info, FileModeWrite, uint8_t(dataNum), uint8_t(parityNum), m_catalog,
                                   m_syncOption, collection, timeCostEnabled());
  // The times are in microseconds: bucket lookup, then collection creation as MDS, then the
  // catalog entry as CS. The total also covers building the file object.
  if (timeCostEnabled()) {
    FS_LOG(logError, 0, "TimeCost[BigFileCreate]:bucketName=%s,fileName=%s,fileId=%" PRIu64 ",bucket=%" PRIu64
           ",MDS=%" PRIu64 ",CS=%" PRIu64 ", total=%" PRIu64 "\n", bucket.c_str(), file.c_str(), info.fileId, t1 - t0,
           t2 - t1, t3 - t2, nowMicro() - t0);
  }
  FS_LOG(logInfo, 0, "create big file is success, bucketname=%s, bucketid=%" PRIu64 "filename=%s, objCollectionID=%" PRIu64
         "\n", bucket.c_str(), info.bucketId, path, info.fileId);
  return created;
}

CFileInternal* CKelmFileSystemInternal::open(const char* path, FileMode mode) {
  // checkPath tests this as well, but testing here first makes a closed store report
  // kelmErrNotReady even when the mode is wrong too.
  if (!isOpen()) {
    notOpen(__func__, __LINE__);
    return nullptr;
  }
  if (mode != FileModeRead) {
    FS_LOG(logError, kelmErrMode, "mode is error.\n");
    Infra::setLastError(kelmErrMode);
    return nullptr;
  }
  std::string bucket;
  std::string file;
  if (!checkPath(path, bucket, file, __func__)) {
    return nullptr;
  }
  const uint64_t t0 = nowMicro();
  CObjectBucket objectBucket = getObjectBucket(bucket.c_str());
  if (!objectBucket.isValid()) {
    return nullptr;
  }
  const uint64_t t1 = nowMicro();
  FS_LOG(logInfo, 0, "bucket name is %s, file name is %s\n", bucket.c_str(), file.c_str());
  KELM_ASSERT(m_catalog != 0);
  FileInfo info;
  if (!m_catalog->openFile(bucket.c_str(), file.c_str(), info)) {
    FS_LOG(logError, 0, "failed to open file from catalog,path=%s\n", path);
    return nullptr;
  }
  const uint64_t t2 = nowMicro();
  // The catalog entry decides which kind of file this is. The time marks go along so that the
  // small-file path can account for the lookups already done.
  if (!info.bigFile) {
    return openSmallFile(bucket, file, info, t0, t1, t2);
  }
  // For a big file the file id is the id of its collection, as create stored it.
  CObjectCollection collection = objectBucket.openObjectCollection(info.fileId, ObjectCollectionRead);
  if (!collection.isValid()) {
    checkOldBucketAndUpdate(bucket.c_str());
    FS_LOG(logError, 0, "failed to open file from kos, objCollectionId=%" PRIu64 "\n", info.fileId);
    return nullptr;
  }
  // A closed collection whose length the catalog does not know missed its catalog close: the
  // entry is brought up to date before the file is read.
  FileStat status;
  std::memset(&status, 0, sizeof status);
  std::strncpy(status.requestText, kelmQuickStatusName, sizeof status.requestText - 1);
  // Acts only when the collection is closed and the lengths differ. With 0 in the catalog and 4096
  // in the collection, the entry is set to 4096; a collection still being written is left alone.
  // If this first request fails, the file is opened with what the catalog said.
  if (collection.stat(status) && status.unclosed == 0 && status.length != info.length) {
    // The entry is set from the metadata server's own record of the collection.
    std::memset(&status, 0, sizeof status);
    if (!collection.stat(status)) {
      FS_LOG(logError, 0, "sync file info stat failed\n");
      return nullptr;
    }
    if (!m_catalog->updateAndCloseBigFile(bucket.c_str(), file.c_str(), info.bucketId, info.fileId, status.length,
                                          status.modifyTime)) {
      FS_LOG(logError, 0, "sync update failed\n");
      return nullptr;
    }
    // The entry is read again because the file object below is built from info, which still holds
    // the old length.
    if (!m_catalog->openFile(bucket.c_str(), file.c_str(), info)) {
      FS_LOG(logError, 0, "sync failed to open file from catalog,path=%s\n", path);
      return nullptr;
    }
    // The calls themselves succeeded, so no error has been set for an entry that is still open or
    // has another length; kelmErrMetadata is set here for that case.
    if (info.closedState == 0 || info.length != status.length) {
      FS_LOG(logWarn, 0, "sync catalog and mds info failed %s %s\n", bucket.c_str(), file.c_str());
      Infra::setLastError(kelmErrMetadata);
      return nullptr;
    }
    FS_LOG(logWarn, 0, "sync catalog and mds info ok %s %s\n", bucket.c_str(), file.c_str());
  }
  ObjectCollectionLayout layout;
  // open takes no data and parity counts from the caller, so they come from the collection's own
  // layout.
  collection.getInfo(layout);
  const uint64_t t3 = nowMicro();
  CBigFile* opened = new CBigFile(info, FileModeRead, uint8_t(layout.dataNum), uint8_t(layout.parityNum), m_catalog,
                                  m_syncOption, collection, timeCostEnabled());
  FS_LOG(logInfo, 0, "open bigFile ok %s\n", path);
  if (timeCostEnabled()) {
    // The catalog is asked before the collection is opened, so CS is t2 - t1 and MDS is t3 - t2,
    // the reverse of create. MDS also includes any catalog update made above.
    FS_LOG(logError, 0, "TimeCost[BigFileOpen]:bucketName=%s,fileName=%s,fileId=%" PRIu64 ",bucket=%" PRIu64
           ",MDS=%" PRIu64 ",CS=%" PRIu64 ",total=%" PRIu64 "\n", bucket.c_str(), file.c_str(), info.fileId, t1 - t0,
           t3 - t2, t2 - t1, nowMicro() - t0);
  }
  return opened;
}

bool CKelmFileSystemInternal::remove(const char* path) {
  std::string bucket;
  std::string file;
  if (!checkPath(path, bucket, file, __func__)) {
    return false;
  }
  // The removal goes through the catalog alone, by name, so big and small files need no separate
  // handling here.
  if (!m_catalog->removeFile(bucket.c_str(), file.c_str())) {
    FS_LOG(logError, 0, "failed to remove file(%s)\n", path);
    return false;
  }
  return true;
}

bool CKelmFileSystemInternal::rename(const char* oldPath, const char* newPath) {
  std::string oldBucket;
  std::string oldFile;
  std::string newBucket;
  std::string newFile;
  if (!checkPath(oldPath, oldBucket, oldFile, __func__) || !checkPath(newPath, newBucket, newFile, __func__)) {
    return false;
  }
  // A rename stays inside one bucket and must change the name: "b/x" to "b/y" goes on, while "b/x"
  // to "c/x" and "b/x" to "b/x" are both refused as unsupported before the catalog is asked.
  if (oldBucket != newBucket || oldFile == newFile) {
    FS_LOG(logError, 0, "failed to rename bucket file, old = %s, new = %s\n", oldPath, newPath);
    Infra::setLastError(kelmErrUnsupported);
    return false;
  }
  if (!m_catalog->rename(oldBucket.c_str(), oldFile.c_str(), newFile.c_str())) {
    FS_LOG(logError, 0, "failed to rename bucket file, old = %s, new = %s\n", oldPath, newPath);
    return false;
  }
  return true;
}

} // namespace Kelm
} // namespace Orvex
