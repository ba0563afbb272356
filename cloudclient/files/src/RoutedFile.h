#ifndef ORVEX_KELM_ROUTED_FILE_H
#define ORVEX_KELM_ROUTED_FILE_H

#include "FileInternal.h"
#include "StateRouter.h"
#include "collection/ObjectSystem.h"

#include "Infra/Mutex.h"

namespace Orvex {
namespace Kelm {

// A file that hears the states of the collection its bytes live in, through the router, and
// tells its listener of a change.
class CRoutedFile : public CFileInternal, public IObjectCollectionListener, public IStateSink {
public:
  ~CRoutedFile() override;

  void onObjcStateChanged(void* handle, int state) override;
  bool noteState(int state, IFileListener*& listener, CFile*& owner) override;

protected:
  // The class name goes into the log lines.
  explicit CRoutedFile(const char* className);

  // Keeps the listener and has the router pass the collection's reports to this file; false
  // without a collection (the listener is kept all the same).
  bool listenTo(CObjColBase* collection, IFileListener* listener, CFile* owner);
  // Withdraws the registration: once it returns, no report of the collection reaches this file.
  // A file calls it first in its destructor, while the whole object is still there.
  void stopListening();

private:
  const char* m_className;
  CFile* m_owner;
  IFileListener* m_listener;
  int m_collectionState;
  Infra::CMutex m_lock;
  // The collection this file registered with, kept so that the registration can be withdrawn.
  CObjColBase* m_registered;
};

} // namespace Kelm
} // namespace Orvex

#endif
