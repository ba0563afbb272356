// The reader component of a recorded source: opening it for a playback URL, and the playback
// controls passed on to it (1 or 0 as the reader answers, -1, logged for the source, without one;
// a refused seek or a current time the reader cannot give is -1 too).
#ifndef ORVEX_STREAMAPP_PLAYBACKREADER_H
#define ORVEX_STREAMAPP_PLAYBACKREADER_H

#include <string>

#include "Component/ComPtr.h"
#include "Infra/Time.h"
#include "Stream/StreamSourceComponent.h"
#include "StreamApp/RtspUrlParser.h"

namespace Orvex {
namespace StreamApp {

class CReaderControls {
public:
  CReaderControls(const void* owner, Component::TComPtr<Stream::IStreamSource>& reader)
      : m_owner(owner), m_reader(reader) {}

  int pause();
  int resume();
  int setSpeed(float speed);
  int seekByTime(const Infra::CTime& time);
  int stepFrame(int count, int direction);
  int getCurTime(Infra::CTime& time);
  int getSpeed(float& speed);
  // 0 when there is a reader, else -1 (logged).
  int need();

private:
  const void* m_owner;
  Component::TComPtr<Stream::IStreamSource>& m_reader;
};

// The key information of a playback URL; false (logged) for a null content, an unreadable URL, one
// that is no playback, and, when refuseOnvif is set, an ONVIF playback.
bool parsePlaybackContent(const char* content, UrlKeyInfo& info, bool refuseOnvif);

// The "Local.MediaFileStream" reader of a playback: by channel and time, asking for the stream
// type's recording from the start time to endText (and "Count" when countFlag is set), or by a
// file name, which must lie inside the media root. Empty when none can be had.
Component::TComPtr<Stream::IStreamSource> openPlaybackReader(const void* owner, const UrlKeyInfo& info,
                                                             const std::string& endText);

// A time the URL left unset: second 0 (as the URL parser leaves it) or empty fields.
bool isUnsetTime(const Infra::CTime& time);

// Times of a playback request as the reader reads them.
std::string readerTimeText(const Infra::CTime& time);

} // namespace StreamApp
} // namespace Orvex

#endif
