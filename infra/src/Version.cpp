/*
 * Turns the name, revision text and date text of a build into plain fields once, in the
 * constructor, and writes them out as one log line. Null or unreadable text is not an error: the
 * fields it would have filled keep their starting values.
 */
#include "Infra/Version.h"
#include "Infra/Log.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Orvex {
namespace Infra {

CBuildVersion::CBuildVersion()
    : name{}, major(0), minor(0), revision(0), sourceRevision(0), year(0), month(0), day(0) {}

// Month starts at 13 and stays there when no abbreviation matches; the default constructor gives
// 0.
CBuildVersion::CBuildVersion(const char* name_, int major_, int minor_, int revision_, const char* revisionText,
                             const char* dateText)
    : name{}, major(major_), minor(minor_), revision(revision_), sourceRevision(0), year(0), month(13), day(0) {
  if (name_) {
    std::strncpy(name, name_, sizeof(name) - 1);
    name[sizeof(name) - 1] = '\0';
  }
  if (revisionText) {
    if (std::isdigit(static_cast<unsigned char>(revisionText[0]))) {
      sourceRevision = static_cast<int>(std::strtol(revisionText, nullptr, 10));
    } else if (std::sscanf(revisionText, "%*[$a-zA-Z:]%d", &sourceRevision) != 1) {
      sourceRevision = 0;
    }
  }
  if (dateText && std::strlen(dateText) >= 3) {
    static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i) {
      if (std::strncmp(dateText, months[i], 3) == 0) {
        month = i + 1;
        break;
      }
    }
    int d = 0;
    int y = 0;
    // The length check keeps the offset inside the string; "Jan  5 2024" gives 5 and 2024.
    const int got = std::sscanf(dateText + 3, "%d %d", &d, &y);
    if (got >= 1) {
      day = d;
    }
    if (got >= 2) {
      year = y;
    }
  }
}

void CBuildVersion::print() const {
  logInfo("[*] %s %d.%d.%d.%d Built in %d/%2d/%2d [*]\n", name, major, minor, revision, sourceRevision, year,
          month, day);
}

} // namespace Infra
} // namespace Orvex
