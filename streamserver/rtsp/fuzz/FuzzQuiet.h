// Fuzz inputs fail on purpose all the time: their log lines would only slow the run down.
#ifndef STREAMAPP_FUZZ_FUZZQUIET_H
#define STREAMAPP_FUZZ_FUZZQUIET_H

#include "Infra/Log.h"
#include "StreamSvr/ModuleLog.h"

inline void quietLogs() {
  static const bool quiet = [] {
    Orvex::StreamSvr::CModuleLog::instance()->setConsoleOutput(false);
    Orvex::Infra::setLogLevel(0);
    return true;
  }();
  (void)quiet;
}

#endif
