/*
 * Connects a file to the state reports of its collection. listenTo stores the listener and
 * registers with the router; a report enters at onObjcStateChanged, noteState records it under the
 * lock, and the listener is told only of a change. stopListening ends this and may be called
 * repeatedly.
 */
#include "RoutedFile.h"

#include "common/Log.h"

namespace Orvex {
namespace Kelm {

#define RF_LOG(printer, code, text, ...)                                                                   \
  printer("#%d,%s::%s%s::%s %d, " text, int(code), m_className, "Orvex::Kelm::", m_className, __func__,     \
          __LINE__, ##__VA_ARGS__)

CRoutedFile::CRoutedFile(const char* className)
    : m_className(className), m_owner(nullptr), m_listener(nullptr), m_collectionState(0), m_registered(nullptr) {}

CRoutedFile::~CRoutedFile() { stopListening(); }

bool CRoutedFile::listenTo(CObjColBase* collection, IFileListener* listener, CFile* owner) {
  {
    Infra::CMutexGuard guard(m_lock);
    m_listener = listener;
    m_owner = owner;
  }
  if (collection == nullptr) {
    return false;
  }
  m_registered = collection;
  CStateRouter::instance().attach(collection, this);
  return true;
}

void CRoutedFile::stopListening() {
  if (m_registered != nullptr) {
    CStateRouter::instance().detach(m_registered, this);
    m_registered = nullptr;
  }
}

bool CRoutedFile::noteState(int state, IFileListener*& listener, CFile*& owner) {
  Infra::CMutexGuard guard(m_lock);
  // An unknown state is only logged; it is still compared and stored like the others.
  if (state < 1 || state > 3) {
    RF_LOG(logWarn, 0, "Unsupported objCol state: %d\n", state);
  }
  // The stored state starts at 0, so a first report of 1 counts as a change, while a second 1 is
  // dropped. The outputs are then left unset.
  if (state == m_collectionState) {
    return false;
  }
  RF_LOG(logWarn, 0, "ObjCol state changed: %d -> %d\n", m_collectionState, state);
  m_collectionState = state;
  listener = m_listener;
  owner = m_owner;
  return true;
}

void CRoutedFile::onObjcStateChanged(void*, int state) {
  IFileListener* listener = nullptr;
  CFile* owner = nullptr;
  // The listener is called after noteState has released m_lock, so it may set a listener from its
  // callback without blocking on that lock.
  if (noteState(state, listener, owner) && listener != nullptr) {
    listener->onFileStateChanged(owner, state);
  }
}

} // namespace Kelm
} // namespace Orvex
