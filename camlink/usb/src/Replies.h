// Parsers of the recorder's ok replies. Each fills its output only when it returns true and
// never reads outside the reply nor writes outside the record.
#pragma once

#include <string>

#include "caddow/Caddow.h"

namespace caddow {

int32_t clampInt32(long long v);

// One listing entry "{name size kind y/m/d h:m:s y/m/d h:m:s}" after "ret=ok".
bool parseFileEntry(const std::u16string& reply, DSJ_FileInfo& info);
// "time=" followed by "y/m/d h:m:s ".
bool parseTimeReply(const std::u16string& reply, DSJ_Time& time);
// "{enable|disable id ip remotePort localPort}".
bool parsePlatformInfo(const std::u16string& reply, DSJ_PlatformInfo& info);
// "{vpn authMode dialNumber userName password}".
bool parseNetConnConf(const std::u16string& reply, DSJ_NetConnConf& conf);

// Copies the reply's characters from pos to its end, without a terminator, into at most
// capacity units; returns the count copied.
size_t copyTextFrom(const std::u16string& reply, size_t pos, char16_t* out, size_t capacity);

}  // namespace caddow
