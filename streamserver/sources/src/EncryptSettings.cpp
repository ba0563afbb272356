/*
 * Holds the process-wide KTRB encryption settings and tells attached observers when they change. A
 * set stores the new value and then calls the observers in the order they attached, on the
 * caller's thread and with the lock held.
 */
#include "StreamApp/EncryptSettings.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <openssl/crypto.h>
#include <vector>

namespace Orvex {
namespace StreamApp {

namespace {

struct Settings {
  // Observers run under the lock so that a detach waits for a call in progress; an observer may
  // itself attach or detach (the lock is recursive).
  std::recursive_mutex lock;
  RtspSvrConfigKTRBEncrypt value;
  std::vector<KtrbEncryptObserver> observers;

  Settings() { initKtrbEncryptConfig(value); }
  ~Settings() { OPENSSL_cleanse(value.psk, sizeof value.psk); }
};

Settings& settings() {
  static Settings s;
  return s;
}

// Compares the whole psk array, so bytes behind psklen count as a difference too.
bool sameSettings(const RtspSvrConfigKTRBEncrypt& a, const RtspSvrConfigKTRBEncrypt& b) {
  return a.Level == b.Level && a.Alg == b.Alg && a.keyType == b.keyType && a.psklen == b.psklen &&
         a.dataUnvarnished == b.dataUnvarnished && std::memcmp(a.psk, b.psk, sizeof a.psk) == 0;
}

} // namespace

void getRtspSvrConfigKTRBEncrypt(RtspSvrConfigKTRBEncrypt& out) {
  Settings& s = settings();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  out = s.value;
}

void setRtspSvrConfigKTRBEncrypt(const RtspSvrConfigKTRBEncrypt& config) {
  Settings& s = settings();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  // Setting the same values again calls no observer.
  if (sameSettings(s.value, config)) return;
  s.value = config;
  // Forces a terminator, so code that reads the key as a string stops inside the array.
  s.value.psk[sizeof s.value.psk - 1] = 0;
  // Works on a copy, because an observer that attaches or detaches would invalidate the loop over
  // the real list. One attached during the round is first called at the next change.
  const std::vector<KtrbEncryptObserver> observers = s.observers;
  for (const KtrbEncryptObserver& o : observers) {
    // Skip one detached by an earlier observer of this round.
    if (std::find(s.observers.begin(), s.observers.end(), o) != s.observers.end()) o(s.value);
  }
}

// Returns -1 for an empty observer or one already attached, so none is called twice per change.
int attachKtrbEncryptConfig(const KtrbEncryptObserver& observer) {
  if (observer.empty()) return -1;
  Settings& s = settings();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  if (std::find(s.observers.begin(), s.observers.end(), observer) != s.observers.end()) return -1;
  s.observers.push_back(observer);
  return 0;
}

int detachKtrbEncryptConfig(const KtrbEncryptObserver& observer) {
  Settings& s = settings();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  auto it = std::find(s.observers.begin(), s.observers.end(), observer);
  if (it == s.observers.end()) return -1;
  s.observers.erase(it);
  return 0;
}

} // namespace StreamApp
} // namespace Orvex
