// Failures a test asks of the stand-in libraries.
#ifndef AUDIOCODECS_FAILSWITCH_H
#define AUDIOCODECS_FAILSWITCH_H

namespace audiocodecs {

// True when VIDREL_STANDIN_FAIL lists "<library>:<what>" (what: open, throw), comma-separated.
bool failRequested(const char* library, const char* what);

} // namespace audiocodecs

#endif
