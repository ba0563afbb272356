/*
 * Raises the process's soft descriptor limit to the hard one and turns the limit in force into a
 * number of connections. The two functions share no state: the second asks the system afresh, so
 * it counts a raise only when that ran first.
 */
#include "StreamApp/OpenFileLimit.h"

#include "NetFramework/NetHandler.h"
#include "StreamApp/RtspLog.h"

#include <sys/resource.h>

#include <algorithm>
#include <climits>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

namespace {
const long long kReserved = 64;
const long long kPerConnection = 2;
} // namespace

long long raiseOpenFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return -1;
  const rlim_t before = r.rlim_cur;
  if (r.rlim_cur != r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &r) != 0) r.rlim_cur = before;
  }
  // RLIM_INFINITY cast to a signed type could come out as -1, the value returned for failure.
  const long long now = r.rlim_cur == RLIM_INFINITY ? LLONG_MAX : static_cast<long long>(r.rlim_cur);
  if (r.rlim_cur != before) {
    STREAMAPP_LOG(CModuleLog::levelInfo, "open-file limit raised from %llu to %llu\n",
                  static_cast<unsigned long long>(before), static_cast<unsigned long long>(r.rlim_cur));
  } else {
    STREAMAPP_LOG(CModuleLog::levelInfo, "open-file limit %lld (the hard limit)\n", now);
  }
  return now;
}

int connectionsAllowedByOpenFiles() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return INT_MAX;
  const long long n = static_cast<long long>(r.rlim_cur);
  // Each media receiver worker keeps a poll set and its wake-up.
  const long long reserved = kReserved + 2LL * std::max(NetFramework::CNetThread::GetProcessorCount(), 4);
  // With a limit of 1024 and 4 processors, 64 + 8 are reserved and (1024 - 72) / 2 = 476 remain;
  // the result never drops below 1.
  const long long allowed = n > reserved + kPerConnection ? (n - reserved) / kPerConnection : 1;
  return allowed > INT_MAX ? INT_MAX : static_cast<int>(allowed);
}

} // namespace StreamApp
} // namespace Orvex
