#ifndef ORVEX_KELM_MDSLOG_H
#define ORVEX_KELM_MDSLOG_H

#include "common/Log.h"

#define MDS_FN(func) "Orvex::Kelm::CMDSClient::" func

// "#code,CMDSClient::<qualified function> <line>, text\n"
#define MDS_LOG(printer, code, func, fmt, ...) MDS_LOG_FN(printer, code, MDS_FN(func), fmt, ##__VA_ARGS__)

// The same line where the qualified function name is only known at run time.
#define MDS_LOG_FN(printer, code, qualified, fmt, ...) \
  printer("#%d,CMDSClient::%s %d, " fmt "\n", (int)(code), (const char*)(qualified), __LINE__, ##__VA_ARGS__)

#endif
