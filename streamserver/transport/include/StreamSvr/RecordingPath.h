// A recording that a client names (the path of a ".dav" URL, a playback file name) resolved
// inside the recordings folder. The recorded stream sources open files only through this: a name
// that climbs out ("..", backslashes, control bytes) or reaches outside through a symbolic link
// is refused, so a request cannot make the server read any other file.
#ifndef ORVEX_STREAMSVR_RECORDINGPATH_H
#define ORVEX_STREAMSVR_RECORDINGPATH_H

#include <string>

namespace Orvex {
namespace StreamSvr {

// The real path of an existing regular file named relative to root (leading slashes are the
// URL's and count from root); false, with a log line, when the name is refused or no such file
// lies inside root.
bool resolveRecordingPath(const std::string& root, const std::string& name, std::string& path);

} // namespace StreamSvr
} // namespace Orvex

#endif
