/*
 * Turns a recording name into the real path of a regular file under a root folder, or fails and
 * leaves the output path empty. The name is first checked as text, component by component, then
 * joined to the resolved root and resolved again on disk, so both its spelling and the links it
 * passes through are checked.
 */
#include "StreamSvr/RecordingPath.h"

#include "StreamSvr/ModuleLog.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace Orvex {
namespace StreamSvr {

namespace {

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// The name's components joined with '/', or false when one of them may leave the folder.
bool cleanName(const std::string& name, std::string& out) {
  out.clear();
  size_t pos = 0;
  // The bound is <= so that a name ending in '/' yields one last empty part, which is skipped.
  // "a//./b/" comes out as "a/b", while "" or "/" leaves nothing and is refused.
  while (pos <= name.size()) {
    size_t end = name.find('/', pos);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    for (unsigned char c : part) {
      if (c < 0x20 || c == 0x7F || c == '\\') return false;
    }
    if (!out.empty()) out += '/';
    out += part;
  }
  return !out.empty();
}

} // namespace

bool resolveRecordingPath(const std::string& root, const std::string& name, std::string& path) {
  path.clear();
  const std::string base = root.empty() ? std::string() : realPath(root);
  if (base.empty()) {
    STREAMSVR_LOG(CModuleLog::levelError, "recordings folder unusable:%s\n", root.c_str());
    return false;
  }
  std::string relative;
  if (name.find('\0') != std::string::npos || !cleanName(name, relative)) {
    STREAMSVR_LOG(CModuleLog::levelError, "recording name refused:%s\n", name.c_str());
    return false;
  }
  // Symbolic links inside the folder may not lead out of it.
  const std::string resolved = realPath(base + "/" + relative);
  struct stat st;
  // The trailing slash makes the match stop at a folder boundary: with base /rec, a file resolved
  // to /rec2/a does not start with "/rec/". The root "/" already ends in one.
  const std::string prefix = base == "/" ? base : base + "/";
  if (resolved.empty() || resolved.compare(0, prefix.size(), prefix) != 0 || ::stat(resolved.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    STREAMSVR_LOG(CModuleLog::levelError, "no recording %s in %s\n", relative.c_str(), base.c_str());
    return false;
  }
  path = resolved;
  return true;
}

} // namespace StreamSvr
} // namespace Orvex
