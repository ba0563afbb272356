#ifndef ORVEX_INFRA_LOG_H
#define ORVEX_INFRA_LOG_H

#include "Infra/Function.h"

namespace Orvex {
namespace Infra {

// Levels: 0 none, 1 fatal, 2 error, 3 warn, 4 info, 5 trace, 6 debug. The level starts at 3.
enum LogLevel {
  logLevelNone = 0,
  logLevelFatal = 1,
  logLevelError = 2,
  logLevelWarn = 3,
  logLevelInfo = 4,
  logLevelTrace = 5,
  logLevelDebug = 6
};

struct PrintOptions {
  bool hideTime = false;
  bool noColour = false;
  bool hideModule = false;
  bool hideLevelWord = false;
};

// Receives each finished piece of log text (a whole line, or the start or rest of one).
typedef TFunction1<void, const char*> PrintProc;

// No range check: 0 silences every printer, above 6 lets every printer through.
void setLogLevel(int level);
int getLogLevel();
void setPrintOptions(PrintOptions options);
PrintOptions getPrintOptions();

// The lines of the programs that link the short form: time and level word only
// (module and thread id parts off). Such a program or library calls it once as it starts.
void useShortLogForm();

// Each prints when the current level is at least its own and returns the length of the line
// (prefix and message, at most 8191), 0 when the message was dropped. A dropped call reads no clock.
int logFatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
int logError(const char* format, ...) __attribute__((format(printf, 1, 2)));
int logWarn(const char* format, ...) __attribute__((format(printf, 1, 2)));
int logInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
int logTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
int logDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Level 1..6 with the module name and the level's word and colour from the level table.
int logPrint(int level, const char* module, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The full line form with source position, subject to the module filter ("-logmodule").
int logModulePrint(int level, const char* module, const char* file, const char* function, int line,
                   const char* version, const char* format, ...) __attribute__((format(printf, 7, 8)));

// Hex dump at trace level, 16 bytes a row.
void dumpHex(const unsigned char* data, int length);

// Hooks and observers run while the log's lock is held, one line at a time; they may log themselves
// but must not wait for a lock whose holder may be logging.
// The hook takes the lines in place of standard output; an empty delegate removes it. Returns 0.
int setPrintHook(const PrintProc& hook);
// Observers get every line too, in the order of attachment. Once detachPrint has returned, the
// observer is not called again.
bool attachPrint(const PrintProc& observer);
bool detachPrint(const PrintProc& observer);

// Closes the log file; the next line opens it again (on the current path).
void closeLogFile();

// The console command "logfilter"; argv holds the arguments after the command word.
void logFilterCommand(int argc, char** argv);

} // namespace Infra
} // namespace Orvex

#endif
