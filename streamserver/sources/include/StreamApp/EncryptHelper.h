// The talkback keys of encrypting live sources, by source id: the source stores the key of its
// back channel when it starts, the talk sink fetches it to decrypt what the client sends back.
// Records are added or replaced, never removed; keys are copied in and out under the lock.
#ifndef ORVEX_STREAMAPP_ENCRYPTHELPER_H
#define ORVEX_STREAMAPP_ENCRYPTHELPER_H

#include <map>
#include <mutex>
#include <string>

namespace Orvex {
namespace StreamApp {

class QZEncryptHelper {
public:
  enum { maxTekLength = 128 };

  static QZEncryptHelper* instance();

  // 0 stored (an earlier key of the source id replaced), -1 refused (the table left as it was).
  int setTek(int length, const char* srcId, const char* key);
  // On entry *length is the room in out; 0 with the key copied and *length set to its length, -1
  // when there is no key for the source id or it does not fit.
  int getTek(const char* srcId, char* out, int* length);

  ~QZEncryptHelper();

private:
  QZEncryptHelper() = default;
  struct TekRecord {
    char key[maxTekLength];
    int length;
  };
  std::mutex m_lock;
  std::map<std::string, TekRecord> m_teks;
};

} // namespace StreamApp
} // namespace Orvex

#endif
