/*
 * Maps each collection to the file that hears it now; attach, detach and the lookup of a report
 * share one lock.
 */
#include "StateRouter.h"

namespace Orvex {
namespace Kelm {

CStateRouter& CStateRouter::instance() {
  static CStateRouter* router = new CStateRouter(); // never destroyed: reports may come late
  return *router;
}

void CStateRouter::attach(CObjColBase* collection, IStateSink* file) {
  Infra::CMutexGuard guard(m_lock);
  m_files[collection] = file;
  collection->setListener(collection, this);
}

void CStateRouter::detach(CObjColBase* collection, IStateSink* file) {
  Infra::CMutexGuard guard(m_lock);
  auto it = m_files.find(collection);
  // A later file may have taken the collection over, and its entry must survive the earlier file's
  // detach.
  if (it != m_files.end() && it->second == file) {
    m_files.erase(it);
  }
}

void CStateRouter::onObjcStateChanged(void* owner, int state) {
  IFileListener* listener = nullptr;
  CFile* handle = nullptr;
  {
    Infra::CMutexGuard guard(m_lock);
    auto it = m_files.find(static_cast<CObjColBase*>(owner));
    if (it == m_files.end() || !it->second->noteState(state, listener, handle)) {
      return;
    }
  }
  // Called after the lock is left, so the listener may itself cause an attach or detach.
  if (listener != nullptr) {
    listener->onFileStateChanged(handle, state);
  }
}

} // namespace Kelm
} // namespace Orvex
