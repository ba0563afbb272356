// Runs the calling thread, and every thread it starts meanwhile, on the one core it is on: the
// orderings a machine of one core gives (a woken thread runs before the one that woke it goes
// on) become the rule instead of a rare chance.
#ifndef ORVEX_TESTKIT_ONECORE_H
#define ORVEX_TESTKIT_ONECORE_H

#include <sched.h>

namespace Testkit {

class OneCore {
public:
  OneCore() {
    if (::sched_getaffinity(0, sizeof before_, &before_) != 0) return;
    int core = ::sched_getcpu();
    for (int c = 0; c < CPU_SETSIZE && (core < 0 || !CPU_ISSET(core, &before_)); ++c) core = c;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OneCore() {
    if (pinned_) ::sched_setaffinity(0, sizeof before_, &before_);
  }
  OneCore(const OneCore&) = delete;
  OneCore& operator=(const OneCore&) = delete;

private:
  cpu_set_t before_;
  bool pinned_ = false;
};

}  // namespace Testkit

#endif
