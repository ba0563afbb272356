#ifndef ORVEX_INFRA_THREADLITE_H
#define ORVEX_INFRA_THREADLITE_H

#include "Infra/Function.h"
#include "Infra/Thread.h"

namespace Orvex {
namespace Infra {

// A thread whose body is a delegate; the delegate gets the thread object and loops while
// isLooping() holds. Started with createThread like any CThread.
class CThreadLite : public CThread {
public:
  typedef TFunction1<void, CThreadLite&> ThreadProc;

  CThreadLite(const ThreadProc& proc, const char* name = nullptr, int priority = 64,
              int policy = threadPolicyNormal, int stackSize = 0);
  // Stops the thread and waits for it when it has not ended.
  ~CThreadLite() override;

protected:
  void threadProc() override;

private:
  ThreadProc m_proc;
};

} // namespace Infra
} // namespace Orvex

#endif
