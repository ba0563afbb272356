/*
 * Opens the reader component behind a recorded source and drives it. parsePlaybackContent() turns
 * a URL into key information, and openPlaybackReader() uses that to request a reader by channel
 * and time or by file name. CReaderControls then forwards the playback calls; it refers to its
 * owner's reader pointer without copying it, so a reader set or dropped later counts from the next
 * call, and the owner must outlive the controls.
 */
#include "PlaybackReader.h"

#include "Component/Factory.h"
#include "StreamApp/LocalFileStream.h"
#include "StreamApp/LocalVodStreamSource.h"
#include "StreamApp/RtspLog.h"
#include "StreamSvr/RecordingPath.h"

#include <json/value.h>

namespace Orvex {
namespace StreamApp {

// Every control asks this first, because m_reader is used after it without a further check.
int CReaderControls::need() {
  if (m_reader) return 0;
  STREAMAPP_LOG_ID(m_owner, StreamSvr::CModuleLog::levelError, "invalid streamsource ptr!\n");
  return -1;
}

int CReaderControls::pause() { return need() < 0 ? -1 : m_reader->pause() ? 1 : 0; }
int CReaderControls::resume() { return need() < 0 ? -1 : m_reader->play() ? 1 : 0; }
int CReaderControls::setSpeed(float speed) { return need() < 0 ? -1 : m_reader->setSpeed(speed) ? 1 : 0; }
// A seek the reader refuses is a failure: answering 0 would let a PLAY acknowledge a position the
// frames never come from.
int CReaderControls::seekByTime(const Infra::CTime& time) {
  if (need() < 0) return -1;
  if (m_reader->seekByTime(time)) return 1;
  STREAMAPP_LOG_ID(m_owner, StreamSvr::CModuleLog::levelError, "reader cannot seek to %s\n", readerTimeText(time).c_str());
  return -1;
}
int CReaderControls::stepFrame(int count, int direction) {
  return need() < 0 ? -1 : m_reader->stepFrame(count, direction) ? 1 : 0;
}
// No time is a failure: 0 would hand the caller a time never written.
int CReaderControls::getCurTime(Infra::CTime& time) { return need() < 0 ? -1 : m_reader->getCurrentTime(time) ? 1 : -1; }
int CReaderControls::getSpeed(float& speed) { return need() < 0 ? -1 : m_reader->getSpeed(speed) ? 1 : 0; }

// The checks run from cheap to specific, and info is handed out for writing only in the last one,
// so the earlier refusals leave the caller's value untouched.
bool parsePlaybackContent(const char* content, UrlKeyInfo& info, bool refuseOnvif) {
  using StreamSvr::CModuleLog;
  if (!content) {
    STREAMAPP_LOG(CModuleLog::levelError, "%s:%d,invalid content!\n", __FILE__, __LINE__);
    return false;
  }
  CRtspUrlParser parser;
  if (!parser.parse(content)) {
    STREAMAPP_LOG(CModuleLog::levelError, "%s:%d,parser url content failed!\n", __FILE__, __LINE__);
    return false;
  }
  if (parser.getUrlType() != urlTypeVod) {
    STREAMAPP_LOG(CModuleLog::levelError, "%s %d, invalid url type:%d\n", __FILE__, __LINE__, parser.getUrlType());
    return false;
  }
  if (refuseOnvif && parser.getExpandFlag() == urlExpandOnvif) {
    STREAMAPP_LOG(CModuleLog::levelError, "%s %d, LocalVodStreamSource don't implement Onvif Playback!\n", __FILE__,
                  __LINE__);
    return false;
  }
  if (parser.getUrlInfo(info) < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "%s:%d get playback info failed!\n", __FILE__, __LINE__);
    return false;
  }
  return true;
}

bool isUnsetTime(const Infra::CTime& t) { return t == Infra::CTime(static_cast<int64_t>(0)) || t == Infra::CTime(); }

std::string readerTimeText(const Infra::CTime& t) {
  // The text takes 19 characters for a four-digit year, such as 2015-07-17 08:05:09, so the buffer
  // has room to spare.
  char buf[64];
  t.format(buf, "yyyy-MM-dd HH:mm:ss", Infra::CTime::fmtKeepSeparators | Infra::CTime::fmtOrderFromFormat);
  return buf;
}

Component::TComPtr<Stream::IStreamSource> openPlaybackReader(const void* owner, const UrlKeyInfo& info,
                                                             const std::string& endText) {
  // Indexed by subtype: 0 is Main, 1 is Extra1, 4 is Snapshot. The range check below must follow
  // when a name is added.
  static const char* const streamTypeNames[] = {"Main", "Extra1", "Extra2", "Extra3", "Snapshot"};
  static const char* const maker = "Orvex";
  const Component::ClassID cid(Media::CLocalFileStream::className());
  Component::TComPtr<Stream::IStreamSource> reader;
  if (info.keyType == urlKeyTime) {
    if (info.subtype < 0 || info.subtype > 4) {
      STREAMAPP_LOG_ID(owner, StreamSvr::CModuleLog::levelError, "invalid stream type:%d\n", info.subtype);
      // An empty pointer is the one sign of failure for the caller, here as well as when the
      // component cannot be created or the key type is neither time nor file.
      return reader;
    }
    Json::Value request(Json::objectValue);
    // The URL counts channels from 1, the reader from the configured start channel: channel 3 is
    // requested as 2 with start 0 and as 3 with start 1.
    request["Channel"] = info.channel - 1 + getRtspSvrConfigStartChannel();
    request["VideoStream"] = streamTypeNames[info.subtype];
    request["StartTime"] = readerTimeText(info.startTime);
    request["EndTime"] = endText;
    if (info.countFlag) request["Count"] = 1;
    reader = Component::createComponentObject<Stream::IStreamSource>(static_cast<const Json::Value&>(request), maker,
                                                                     cid, Component::localServerInfo);
  } else if (info.keyType == urlKeyFile) {
    STREAMAPP_LOG_ID(owner, StreamSvr::CModuleLog::levelInfo, "get_data_source, filename=%s\n", info.fileName.c_str());
    // A client names the file: it must lie inside the media root.
    std::string path;
    if (StreamSvr::resolveRecordingPath(getMediaRoot(), info.fileName, path)) {
      // A recording by name is requested with a string argument, one by time with the JSON object
      // above. The resolved path is passed on, not the name as the client wrote it.
      reader = Component::createComponentObject<Stream::IStreamSource>(Infra::flex_string<char>(path.c_str()), maker,
                                                                       cid, Component::localServerInfo);
    }
  }
  return reader;
}

} // namespace StreamApp
} // namespace Orvex
