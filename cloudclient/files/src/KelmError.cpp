/*
 * Turns numeric error codes into texts and provides the run-once helper that the lookup itself
 * depends on. The first lookup builds a map from a constant array, guarded by a control word;
 * later lookups read the finished map without a lock. The helper serializes first runs with one
 * mutex, which is itself created on first use, so none of this waits for static constructors. The
 * map and the mutex stay allocated until the process ends. A separate function fills the UUID
 * field of the system information.
 */
#include "Kelm/KelmError.h"
#include "Kelm/KelmRecords.h"
#include "Kelm/ThreadOnce.h"

#include "Infra/Error.h"
#include "common/Log.h"
#include "Infra/Mutex.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace Orvex {
namespace Kelm {

namespace {

// A plain aggregate of a number and a literal, so the array below is constant data that exists
// before any constructor runs.
struct ErrorRow {
  int32_t code;
  const char* text;
};

// Codes are grouped in blocks of ten thousand, with gaps such as -60004 and -60005 that have no
// text. Codes must be unique, but texts need not be: -80002 and -80008 read the same, so a text
// cannot be mapped back to its code.
const ErrorRow errorRows[] = {
    {-10000, "Kelm is failed"},
    {-10001, "File is end"},
    {-10002, "File is invalid"},
    {-10003, "parameter is error"},
    {-10004, "Mode is error"},
    {-10005, "operation is unsupported"},
    {-10006, "Offset is invalid"},
    {-10007, "The number of client exceeds the limit"},
    {-10008, "Kelm is not empty"},
    {-10009, "bucket is not invalid"},
    {-10010, "Network error, client communicate with mds exception"},
    {-10011, "Client internal error"},
    {-10012, "dn error limit"},
    {-10013, "client not ready"},
    {-10014, "erasure code error"},
    {-10015, "metadata error"},
    {-10016, "communicate catalogserver error"},
    {-10017, "small file size limited"},
    {-10018, "file have been truncated"},
    {-10019, "outof file range"},
    {-10020, "containers limited"},
    {-10021, "Network error, client communicate with datanode exception"},
    {-10022, "local system fd limited"},
    {-20000, "address error"},
    {-20001, "network error"},
    {-20002, "bind failed"},
    {-20003, "accept error"},
    {-20004, "connect error"},
    {-20005, "connect time out"},
    {-20006, "message parse error"},
    {-20007, "wait response time out"},
    {-20008, "message not support"},
    {-30000, "open file error"},
    {-30001, "read file error"},
    {-30002, "write file error"},
    {-30003, "file already used"},
    {-30004, "link file error"},
    {-30005, "unlink file error"},
    {-30006, "close file error"},
    {-30007, "file system error"},
    {-30008, "stat file error"},
    {-30009, "make dir error"},
    {-30010, "access dir error"},
    {-30011, "mount error"},
    {-30012, "invalid fd"},
    {-30013, "seek file error"},
    {-30014, "sync file error"},
    {-30015, "Too many open files"},
    {-40000, "object collections num limited"},
    {-40001, "The size of ObjectCollection is too large"},
    {-40002, "object collection type not support"},
    {-40003, "ECRlue is not supported"},
    {-40004, "object collection mode not support"},
    {-40005, "object collection busy"},
    {-40006, "object collection not writing"},
    {-40007, "object collection exists"},
    {-40008, "object collection not exists"},
    {-40009, "object collection lease not exists"},
    {-40010, "object number limited"},
    {-40011, "handling objects limited"},
    {-40012, "object construction timeout"},
    {-40013, "File doesn't exist"},
    {-40014, "The resource of datanode is poor"},
    {-40015, "object bucket not exists"},
    {-40016, "object bucket not empty"},
    {-40017, "Bucket is busy"},
    {-40018, "The number of kelmFiles exceeds the limit"},
    {-40019, "system capacity poor"},
    {-40020, "object bucket exists"},
    {-40021, "DN resource not ready"},
    {-40022, "DN iptable is not set"},
    {-40023, "Too many open files"},
    {-50000, "version not support"},
    {-50001, "parse image error"},
    {-50002, "parse editlog error"},
    {-50003, "session exists"},
    {-50004, "cluster id error"},
    {-50005, "datanode id error"},
    {-50006, "system info broken"},
    {-50007, "exec shell error"},
    {-50008, "parse shell error"},
    {-50009, "parse system resource error"},
    {-50010, "pointer null"},
    {-50011, "HAX id error"},
    {-50012, "HA open file error"},
    {-50013, "HA offset error"},
    {-50014, "HA read error"},
    {-50015, "HA write error"},
    {-50016, "HA get file error"},
    {-50017, "HA rename error"},
    {-50018, "HA subscibe editlog error"},
    {-50019, "HA resubscibe editlog error"},
    {-50020, "Parse config error"},
    {-50021, "Config item not exist"},
    {-50022, "Config item invalid"},
    {-50023, "Datanode deleting"},
    {-60000, "The user is not exists"},
    {-60001, "The password is wrong"},
    {-60002, "DN permission denied"},
    {-60003, "Client name invalid"},
    {-60006, "Mds state unallowed"},
    {-60007, "The user is exists already"},
    {-60008, "The user name is not correct"},
    {-60009, "The permission is denied"},
    {-60010, "The bucket num is limited"},
    {-60011, "The bucket num is more than quota"},
    {-60012, "The bucket capacity is more than quota"},
    {-60013, "Can not remove the user before clear user bucket"},
    {-60014, "Net Band width limited"},
    {-60015, "Disk IO Band width limited"},
    {-70000, "block already prepared"},
    {-70001, "block not prepared"},
    {-70002, "block index exists"},
    {-70003, "block index not exists"},
    {-70004, "block size limited"},
    {-70005, "write offset error"},
    {-70006, "read offset error"},
    {-70007, "alloc block error"},
    {-70008, "block index invalid"},
    {-70009, "volume list empty"},
    {-70010, "all volume space poor"},
    {-70011, "datanode is exiting"},
    {-70012, "update block stat error"},
    {-70013, "block size not allowed"},
    {-70014, "block exception closed"},
    {-70015, "attribute key not exists"},
    {-70016, "blocks num limited"},
    {-70017, "volume is initializing"},
    {-70018, "Block recovery error"},
    {-70019, "Block checksum error"},
    {-80001, "file name is invalid"},
    {-80002, "file does not exist"},
    {-80003, "file exists"},
    {-80004, "bucket does not exist"},
    {-80005, "bucket exists"},
    {-80006, "Bucket is not empty"},
    {-80007, "bucket name invalid"},
    {-80008, "file does not exist"},
    {-80009, "catalogServer is error"},
    {-80010, "meta service not matching"},
    {-80011, "file num limited"},
};

typedef std::map<int32_t, std::string> ErrorTable;

// 0 means that the table is not built yet; kelm_pthread_once sets it to 1 after buildTable
// returns.
uint32_t tableOnce = 0;
ErrorTable* table = nullptr;

void buildTable() {
  // Never destroyed: texts handed out must stay valid while other static destructors still log.
  ErrorTable* t = new ErrorTable;
  for (const ErrorRow& row : errorRows) {
    // emplace keeps an existing entry, so if a code were listed twice the first row would win.
    t->emplace(row.code, row.text);
  }
  // Published only when complete: an exception while filling leaves the pointer null and the
  // control word 0, and the next lookup builds again.
  table = t;
}

// Starts as a constant null, so it can be used from other files' static constructors, whatever
// order they run in.
std::atomic<Infra::CMutex*> onceLock{nullptr};

// Creates the mutex without a lock. Several threads may each make one, but a single exchange from
// null succeeds. If A and B both see null and A stores first, B's exchange fails, B deletes its
// own mutex and uses A's.
Infra::CMutex& getOnceLock() {
  Infra::CMutex* lock = onceLock.load(std::memory_order_acquire);
  if (lock == nullptr) {
    Infra::CMutex* made = new Infra::CMutex;
    Infra::CMutex* expected = nullptr;
    if (onceLock.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
      lock = made;
    } else {
      delete made;
      // A failed exchange has written the winner's pointer into expected, so no second load is
      // needed.
      lock = expected;
    }
  }
  return *lock;
}

} // namespace

// An unknown code gives an empty string, not null, so the result can be passed straight to a
// printing function. Callers must not free the text, which stays valid for the rest of the
// process.
const char* getErrorMsg(int code) {
  kelm_pthread_once(&tableOnce, &buildTable);
  ErrorTable::const_iterator it = table->find(code);
  return it == table->end() ? "" : it->second.c_str();
}

int getLastError() {
  return Infra::getLastError();
}

// Runs the function once per control word, which must start at 0. All control words share one
// mutex, so a slow function also delays first runs for other words. Callers that arrive meanwhile
// wait and return after it has finished. The return value is 0 on each path; a null control aborts
// the process.
int kelm_pthread_once(uint32_t* control, void (*function)()) {
  if (control == nullptr) {
    logFatal("Assert fail:%s, file %s, function %s, line %d\n", "0", "ThreadOnce", "kelm_pthread_once", 12);
    std::abort();
  }
  // A nonzero control is final, so the first look needs no lock.
  if (__atomic_load_n(control, __ATOMIC_ACQUIRE) != 0) {
    return 0;
  }
  Infra::CMutex& lock = getOnceLock();
  lock.enter();
  // Looked at again under the lock, because another thread may have finished the function between
  // the first look and enter(). Relaxed order suffices here, as the mutex provides the ordering.
  if (__atomic_load_n(control, __ATOMIC_RELAXED) == 0) {
    try {
      function();
    } catch (...) {
      // The lock is released before the exception travels on, otherwise the next first run would
      // block. The control stays 0, so a later call tries the function again.
      lock.leave();
      throw;
    }
    // Set only after the function has returned, so that no thread takes the short path above while
    // the work is half done.
    __atomic_store_n(control, 1u, __ATOMIC_RELEASE);
  }
  lock.leave();
  return 0;
}

// The field is cleared first, so a shorter text is followed by zeros and nothing of an earlier
// value remains. A longer text is cut to the field's size, and a null text leaves the field all
// zero whatever the length says.
void copyMdsUuid(SystemInfo& info, const char* text, uint64_t length) {
  std::memset(info.mdsUuid, 0, sizeof info.mdsUuid);
  if (text != nullptr) {
    std::memcpy(info.mdsUuid, text, length < sizeof info.mdsUuid ? length : sizeof info.mdsUuid);
  }
}

} // namespace Kelm
} // namespace Orvex
