/*
 * Keeps a last error code in a CThreadSpecific slot and a process-wide table of texts for error
 * codes. The two are independent: setting a code does not touch the texts, and a text is looked up
 * by passing its code. The table is created on first use under a creation mutex, and its own mutex
 * then guards lookups and changes.
 */
#include "Infra/Error.h"
#include "Infra/AtExit.h"
#include "Infra/Log.h"
#include "Infra/Mutex.h"
#include "Infra/ThreadSlot.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace Orvex {
namespace Infra {

namespace {

CThreadSpecific& lastErrorSlot() {
  static CThreadSpecific slot;
  return slot;
}
// Runs lastErrorSlot() during static initialisation, so the slot normally exists before threads
// ask for it.
const bool lastErrorSlotReady = (lastErrorSlot(), true);

// Code -> text, shared by every thread; one per process, made on first use.
class CErrorMessageManager {
public:
  static CErrorMessageManager* instance();

  // A null text is stored as an empty string, and setting a code again replaces its text.
  void set(int code, const char* text, std::size_t length) {
    CMutexGuard guard(m_mutex);
    m_texts[code].assign(text ? text : "", text ? length : 0);
  }
  const char* get(int code) {
    CMutexGuard guard(m_mutex);
    std::map<int, std::string>::const_iterator it = m_texts.find(code);
    return it == m_texts.end() ? "" : it->second.c_str();
  }
  void get(int code, flex_string<char>& out) {
    CMutexGuard guard(m_mutex);
    std::map<int, std::string>::const_iterator it = m_texts.find(code);
    if (it == m_texts.end()) {
      out.clear();
    } else {
      out.assign(it->second.data(), it->second.size());
    }
  }

private:
  static void destroy();

  CMutex m_mutex;
  std::map<int, std::string> m_texts;
  static std::atomic<CErrorMessageManager*> s_instance;
};

std::atomic<CErrorMessageManager*> CErrorMessageManager::s_instance{nullptr};

CMutex& errorManagerCreationMutex() {
  static CMutex mutex;
  return mutex;
}
const bool errorManagerCreationMutexReady = (errorManagerCreationMutex(), true);

// The acquire load pairs with the release store, so a caller that sees the pointer sees a fully
// built table. The second load, under the mutex, stops two first callers from each making one.
CErrorMessageManager* CErrorMessageManager::instance() {
  CErrorMessageManager* p = s_instance.load(std::memory_order_acquire);
  if (p) {
    return p;
  }
  CMutexGuard guard(errorManagerCreationMutex());
  p = s_instance.load(std::memory_order_relaxed);
  if (!p) {
    p = new CErrorMessageManager;
    s_instance.store(p, std::memory_order_release);
    if (atModuleExit(&CErrorMessageManager::destroy) != 0) {
      logInfo("%s:%s atexit failed, line : %d\n", __FILE__, "CErrorMessageManager::instance", __LINE__);
    }
  }
  return p;
}

void CErrorMessageManager::destroy() {
  CMutexGuard guard(errorManagerCreationMutex());
  delete s_instance.exchange(nullptr);
}

} // namespace

bool setLastError(int code) { return lastErrorSlot().setValue(static_cast<uint32_t>(code)); }

// Starting from 0 gives callers 0 if the slot writes nothing.
int getLastError() {
  uint32_t code = 0;
  lastErrorSlot().getValue(code);
  return static_cast<int>(code);
}

void setErrorMessage(int code, const char* text) {
  CErrorMessageManager::instance()->set(code, text, text ? std::strlen(text) : 0);
}

void setErrorMessage(int code, const flex_string<char>& text) {
  CErrorMessageManager::instance()->set(code, text.data(), text.size());
}

const char* getErrorMessage(int code) { return CErrorMessageManager::instance()->get(code); }

void getErrorMessage(int code, flex_string<char>& text) { CErrorMessageManager::instance()->get(code, text); }

} // namespace Infra
} // namespace Orvex
