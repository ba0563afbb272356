#ifndef ORVEX_KELM_KELM_ERROR_H
#define ORVEX_KELM_KELM_ERROR_H

#include <cstdint>

namespace Orvex {
namespace Kelm {

// Error codes of the cloud client. Every failure leaves one of them (negative) in the calling
// thread's last-error slot; peers send the same codes in the prefix of their responses.
enum KelmErrorCode : int32_t {
  kelmErrFailed = -10000,
  kelmErrFileEnd = -10001,
  kelmErrFileInvalid = -10002,
  kelmErrParameter = -10003,
  kelmErrMode = -10004,
  kelmErrUnsupported = -10005,
  kelmErrOffsetInvalid = -10006,
  kelmErrClientLimit = -10007,
  kelmErrNotEmpty = -10008,
  kelmErrBucketInvalid = -10009,
  kelmErrMdsNetwork = -10010,
  kelmErrInternal = -10011,
  kelmErrDnErrorLimit = -10012,
  kelmErrNotReady = -10013,
  kelmErrErasureCode = -10014,
  kelmErrMetadata = -10015,
  kelmErrCatalogServer = -10016,
  kelmErrSmallFileLimit = -10017,
  kelmErrTruncated = -10018,
  kelmErrOutOfRange = -10019,
  kelmErrContainerLimit = -10020,
  kelmErrDnNetwork = -10021,
  kelmErrFdLimit = -10022,

  kelmErrAddress = -20000,
  kelmErrNetwork = -20001,
  kelmErrBind = -20002,
  kelmErrAccept = -20003,
  kelmErrConnect = -20004,
  kelmErrConnectTimeout = -20005,
  kelmErrMessageParse = -20006,
  kelmErrResponseTimeout = -20007,
  kelmErrMessageUnsupported = -20008,

  kelmErrEcRuleUnsupported = -40003,
  kelmErrBucketExists = -80005
};

// Text of an error code; the empty string for a code that is not in the table. The text lives
// until the process ends.
const char* getErrorMsg(int code);

// The calling thread's last error (0 when none was set on this thread).
int getLastError();

} // namespace Kelm
} // namespace Orvex

#endif
