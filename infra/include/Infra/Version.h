#ifndef ORVEX_INFRA_VERSION_H
#define ORVEX_INFRA_VERSION_H

namespace Orvex {
namespace Infra {

// Version record of a library or component, filled from build values:
// CBuildVersion("Application", 1, 0, 0, "$Rev: 23572 $", __DATE__).
class CBuildVersion {
public:
  CBuildVersion();
  CBuildVersion(const char* name, int major, int minor, int revision, const char* revisionText,
                const char* dateText);

  // Banner at info level: "[*] name major.minor.revision.sourceRevision Built in year/month/day [*]".
  void print() const;

  char name[32];
  int major;
  int minor;
  int revision;
  int sourceRevision;
  int year;
  int month; // 1..12, 13 when the date text's month was not recognised
  int day;
};

} // namespace Infra
} // namespace Orvex

#endif
