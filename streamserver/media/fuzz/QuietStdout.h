// The parsers print their messages on standard output; fuzzing runs do without them.
#ifndef STREAMSVR_FUZZ_QUIETSTDOUT_H
#define STREAMSVR_FUZZ_QUIETSTDOUT_H

#include <cstdio>

inline void quietStdout() {
  static bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
}

#endif
