#ifndef ORVEX_KELM_STATE_ROUTER_H
#define ORVEX_KELM_STATE_ROUTER_H

#include "Kelm/Kelm.h"
#include "collection/ObjColBase.h"

#include "Infra/Mutex.h"

#include <map>

namespace Orvex {
namespace Kelm {

// A file that hears the states of a collection: records a report and says whom to tell.
class IStateSink {
public:
  virtual ~IStateSink() {}
  // True when the state changed, with the listener to tell (outside every lock).
  virtual bool noteState(int state, IFileListener*& listener, CFile*& owner) = 0;
};

// Collections report their state on object-layer threads and call their listener after leaving
// their own lock, so a report can still be on its way while the file closes and is deleted.
// Collections therefore report to this router, which lives as long as the process and passes a
// report only to the file attached now: once detach returns, the file never hears from the
// collection again. A container's collection outlives the small files that use it one after
// another; the one attached last hears its reports.
class CStateRouter : public IObjectCollectionListener {
public:
  static CStateRouter& instance();

  void attach(CObjColBase* collection, IStateSink* file);
  void detach(CObjColBase* collection, IStateSink* file);
  void onObjcStateChanged(void* owner, int state) override;

private:
  CStateRouter() {}
  Infra::CMutex m_lock;
  std::map<CObjColBase*, IStateSink*> m_files;
};

} // namespace Kelm
} // namespace Orvex

#endif
