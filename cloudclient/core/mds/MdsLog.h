#ifndef ORVEX_KELM_MDSLOG_H
#define ORVEX_KELM_MDSLOG_H

#include "common/Log.h"

// "#code,CMDSClient::<qualified function> <line>, text\n"
#define MDS_LOG(printer, code, func, fmt, ...) \
  printer("#%d,CMDSClient::%s %d, " fmt "\n", (int)(code), "Orvex::Kelm::CMDSClient::" func, __LINE__, ##__VA_ARGS__)

#endif
