/*
 * Plays a recorded file from a stream to a session through a transformat channel. initVod creates
 * the stream, its SDP event fills in the file's extent, setPacketAttr builds the channel, and
 * start attaches the session and starts the frames, which onStreamFrame hands to the channel. The
 * play methods turn a request in NPT, clock time or bytes into a range within the file, then set
 * speed, limit and position on the stream. m_play_lock guards the play state, range and file
 * extent that callbacks and callers share. destroy ends the object's life.
 */
#include "StreamSvr/DataSource.h"

#include "StreamSvr/ModuleLog.h"

#include <cstdio>
#include <cstring>

namespace Orvex {
namespace StreamSvr {

namespace {

const char kPlaybackToken[] = "cam/playback?token=";

// Year 0 marks a time that was not given; playByTime relies on this to tell a missing side from a
// real one.
bool isZero(const Infra::CTime& t) { return t.year == 0; }

Infra::CTime fromRecord(const ClockRecord& r) {
  if (r.year == 0) return Infra::CTime();
  return Infra::CTime(r.year, r.month, r.day, r.hour, r.minute, r.second);
}

ClockRecord toRecord(const Infra::CTime& t) {
  ClockRecord r;
  r.year = t.year;
  r.month = t.month;
  r.day = t.day;
  r.hour = t.hour;
  r.minute = t.minute;
  r.second = t.second;
  return r;
}

// The play range within the file. A side not given starts (or, playing backwards, ends) where the
// stream stands when it is playing, else at the file's edge; the far side defaults to the file's
// other edge; given sides are clamped to the file.
template <class T>
void clampRange(float speed, bool playing, const T& cur, bool startGiven, const T& start, bool endGiven, const T& end,
                const T& fileBegin, const T& fileEnd, T& playBegin, T& playEnd) {
  // Take a file from 0 to 100 with the stream at 40 and neither side given: forward play gets 40
  // to 100, backward play 0 to 40. Before the stream has started both get 0 to 100.
  const bool reverse = speed < 0;
  if (!startGiven) {
    playBegin = playing && !reverse ? cur : fileBegin;
  } else {
    // Only the near edge is clamped. A start of 120 in a file ending at 100 stays 120, and the
    // callers' begin > end check then refuses it.
    playBegin = start < fileBegin ? fileBegin : start;
  }
  if (!endGiven) {
    playEnd = playing && reverse ? cur : fileEnd;
  } else {
    playEnd = end > fileEnd ? fileEnd : end;
  }
}

// Holds its own buffer, so several can be used in one log call; each temporary lives until that
// full statement ends.
struct TimeText {
  char text[32];
  explicit TimeText(const Infra::CTime& t) {
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
  }
};

} // namespace

CVodDataSource::CVodDataSource(const char* sourceId)
    : CDataSource(sourceId), m_stream(nullptr), m_transformat_channel(nullptr), m_play_mode(playModeTime) {
  STREAMSVR_LOG(CModuleLog::levelInfo, "create vod data Source ,url =%s\n", m_source_id.c_str());
}

CVodDataSource::~CVodDataSource() { STREAMSVR_LOG(CModuleLog::levelInfo, "destroy vod data Source \n"); }

int CVodDataSource::state() {
  Infra::CMutexGuard g(m_play_lock);
  return m_play_info.state;
}

// Gives a copy taken under the lock, so the begin and end values belong together even if an event
// updates them right after.
CVodDataSource::FileInfo CVodDataSource::fileInfo() {
  Infra::CMutexGuard g(m_play_lock);
  return m_file_info;
}

CVodDataSource::PlayInfo CVodDataSource::playInfo() {
  Infra::CMutexGuard g(m_play_lock);
  return m_play_info;
}

int CVodDataSource::initVod(const VodStreamCreateProc& create) {
  if (create.empty()) {
    STREAMSVR_LOG(CModuleLog::levelError, "stream create proc empty.\n");
    return -1;
  }
  IVodStreamSource* stream = create(m_source_id.c_str());
  if (!stream) {
    STREAMSVR_LOG(CModuleLog::levelError, "create stream failed, stream id:%s\n", m_source_id.c_str());
    return -1;
  }
  // Stored before init, because an SDP event raised during init reads the file's extent through
  // m_stream. If init fails the pointer stays set, and destroy releases the stream.
  m_stream = stream;
  if (stream->init(StreamEventProc(&CVodDataSource::onStreamEvent, this)) < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "init stream failed. stream id:%s\n", m_source_id.c_str());
    return -1;
  }
  return 0;
}

void CVodDataSource::onStreamEvent(int type, const StreamEventData& data) {
  if (type == streamEventInitSdpChange) {
    STREAMSVR_LOG(CModuleLog::levelError, "VOD data source sdp change, need close session.\n");
  } else if (type == streamEventFilePlayComplete) {
    STREAMSVR_LOG(CModuleLog::levelInfo, "VOD data source streamEventFilePlayComplete.\n");
    Infra::CMutexGuard g(m_play_lock);
    m_play_info.state = stateComplete;
  }
  // The file's extent is stored before the sessions learn of the SDP: a PLAY they send on it is
  // checked against that extent.
  if (type == streamEventInitSdpSuccess && m_stream) {
    Infra::CMutexGuard g(m_play_lock);
    // The constructor selects time mode, so the extent is read as times unless playByByte has
    // switched the mode before this event.
    if (m_play_mode == playModeByte) {
      m_stream->getByteRange(m_file_info.fileBeginPos, m_file_info.fileEndPos);
    } else {
      m_stream->getTimeRange(m_file_info.fileBeginTime, m_file_info.fileEndTime);
    }
  }
  // Called with m_play_lock released, so a session that reacts by calling a play or query method
  // here can take the lock itself.
  handleStreamEvent(type, data);
}

void CVodDataSource::onStreamFrame(int mediaIndex, CMediaFrame& frame) {
  if (!frame.valid() || !m_transformat_channel) {
    STREAMSVR_LOG(CModuleLog::levelError, "vod stream invalid frame!\n");
    return;
  }
  m_transformat_channel->putFrame(mediaIndex, frame);
}

// Called once per media. The first call picks the conversion and builds the channel; later ones
// reuse it and only configure their own media index, so a different dstPacketType then no longer
// changes the conversion.
int CVodDataSource::setPacketAttr(const PacketAttr& attr) {
  if (!m_stream) {
    STREAMSVR_LOG(CModuleLog::levelError, "have't init stream source yet\n");
    return -1;
  }
  const int srcType = m_stream->getPacketType();
  const int dstType = attr.dstPacketType;
  m_create_proc = attr.createProc;
  STREAMSVR_LOG(CModuleLog::levelInfo, "CVodDataSource::setPacketAttr, src type=%d, dst type=%d\n", srcType, dstType);
  if (!m_transformat_channel) {
    ITransformat* transformat = nullptr;
    // Token playback keeps its own packets for every type but the QZ interleaved one; the replay
    // adapter makes RTP of them.
    const bool ownPackets = m_source_id.find(kPlaybackToken) != std::string::npos && dstType != packetQzInterleave;
    // With equal types, or with token playback's own packets, transformat stays null and the
    // channel is created without a converter.
    if (srcType != dstType && !ownPackets) {
      transformat = makeTransformat(srcType, dstType, attr.packetSize);
      if (!transformat) return -1;
    }
    m_transformat_channel = CTransformatChannel::create(transformat);
    if (!m_transformat_channel) {
      STREAMSVR_LOG(CModuleLog::levelError, "vod data source create transformat channel failed!\n");
      return -1;
    }
    giveSsrcs(m_stream, m_transformat_channel);
  }
  m_transformat_channel->configure(attr.mediaIndex, static_cast<uint8_t>(attr.interleavedChannel));
  return 0;
}

// What happens depends on the state: a paused stream resumes, a completed one restarts, and a
// started or stopped one is refused. Only the default case attaches proc, so resume and restart go
// on with the session attached earlier.
int CVodDataSource::start(int dstPacketType, const DataSourceProc& proc) {
  if (!m_stream || !m_transformat_channel) {
    STREAMSVR_LOG(CModuleLog::levelError, "invlid param\n");
    return -1;
  }
  Infra::CMutexGuard g(m_play_lock);
  switch (m_play_info.state) {
    case stateStarted:
      STREAMSVR_LOG(CModuleLog::levelError, "vod stream has already been started\n");
      return -1;
    case stateStopped:
      STREAMSVR_LOG(CModuleLog::levelError, "vod stream has already been stopped\n");
      return -1;
    case statePaused:
      if (m_stream->resume() < 0) {
        STREAMSVR_LOG(CModuleLog::levelError, "vod stream resume failed!\n");
        return -1;
      }
      break;
    case stateComplete:
      if (!m_stream->restart()) {
        STREAMSVR_LOG(CModuleLog::levelError, "vod stream Play repeat failed!\n");
        return -1;
      }
      break;
    default: {
      // The channel gets the stream's last event data before a session is attached, so it is set
      // up by the time the first frame arrives.
      const StreamEventData data = lastEventData();
      m_transformat_channel->setParameter(&data);
      // The session is attached first: the stream's first frames may come before start returns.
      if (m_transformat_channel->attach(proc) < 0) {
        STREAMSVR_LOG(CModuleLog::levelError, "attach data proc failed, dstPacketType:%d.\n", dstPacketType);
        return -1;
      }
      if (m_stream->start(StreamFrameProc(&CVodDataSource::onStreamFrame, this)) < 0) {
        STREAMSVR_LOG(CModuleLog::levelError, "vod start streamsource failed.\n");
        // Takes back the attach above, so a failed start leaves no session on the channel. The
        // state is unchanged and start can be tried again.
        m_transformat_channel->detach(proc);
        return -1;
      }
      break;
    }
  }
  m_play_info.state = stateStarted;
  return 0;
}

int CVodDataSource::stop(int dstPacketType, const DataSourceProc& proc) {
  {
    // The lock covers only the state change. The stream is stopped outside it, so an event
    // arriving meanwhile can still take the lock in onStreamEvent.
    Infra::CMutexGuard g(m_play_lock);
    m_play_info.state = stateStopped;
  }
  if (m_stream) m_stream->stop();
  if (!m_transformat_channel || m_transformat_channel->detach(proc) < 0) {
    STREAMSVR_LOG(CModuleLog::levelError,
                  "transformat channel detach failed!m_transformat_channel(%p), dstPacketType:%d\n",
                  static_cast<void*>(m_transformat_channel), dstPacketType);
    return -1;
  }
  return 0;
}

int CVodDataSource::pause() {
  if (!m_stream) {
    STREAMSVR_LOG(CModuleLog::levelError, "invalid process for user!\n");
    return -1;
  }
  if (m_stream->pause() < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "vod stream pause failed\n");
    return -1;
  }
  // The state changes only after the stream has accepted the pause; a refused one leaves it as it
  // was.
  Infra::CMutexGuard g(m_play_lock);
  m_play_info.state = statePaused;
  return 0;
}

// The stream goes first because its frames are delivered into the channel. The object deletes
// itself, so it must be on the heap and the caller must drop its pointer after this call.
int CVodDataSource::destroy() {
  if (m_stream) m_stream->release();
  m_stream = nullptr;
  if (m_transformat_channel) m_transformat_channel->destroy();
  m_transformat_channel = nullptr;
  delete this;
  return 0;
}

int CVodDataSource::getTrackInfo(TrackInfo* info, int mediaIndex, int) {
  if (!m_transformat_channel || !info) {
    STREAMSVR_LOG(CModuleLog::levelError, "get srcInfo failed, m_transformat_channel is NULL.\n");
    return -1;
  }
  // A failure here is only logged, since the channel may carry a packet type without track info.
  // The SSRC step still runs and the call returns 0.
  if (m_transformat_channel->getTrackInfo(info, mediaIndex) < 0) {
    STREAMSVR_LOG(CModuleLog::levelInfo, "get track info failed, may not rtpraw packet type\n");
  }
  takeSsrc(m_stream, m_transformat_channel, info, mediaIndex);
  return 0;
}

int CVodDataSource::resetTrack(int mediaIndex) {
  if (!m_transformat_channel) {
    STREAMSVR_LOG(CModuleLog::levelError, "get srcInfo failed, m_transformat_channel is NULL.\n");
    return -1;
  }
  if (m_transformat_channel->resetTrack(mediaIndex) < 0) {
    STREAMSVR_LOG(CModuleLog::levelInfo, "get track info failed, may not rtpraw packet type\n");
  }
  return 0;
}

int CVodDataSource::enableMedia(int mediaIndex) { return m_stream ? m_stream->enableOneMedia(mediaIndex) : -1; }

int CVodDataSource::disableMedia(int mediaIndex) { return m_stream ? m_stream->disableOneMedia(mediaIndex) : -1; }

int CVodDataSource::playByNpt(int64_t startUs, int64_t endUs, float speed, bool) {
  Infra::CTime begin;
  {
    // Copied in a scope of its own, so the lock is free again when playByTime takes it.
    Infra::CMutexGuard g(m_play_lock);
    begin = m_file_info.fileBeginTime;
  }
  // -1 means the side was not given. Microseconds are cut to whole seconds: 12500000 gives the
  // file's beginning plus 12 seconds.
  const Infra::CTime start = startUs != -1 ? begin + startUs / 1000000 : Infra::CTime();
  const Infra::CTime end = endUs != -1 ? begin + endUs / 1000000 : Infra::CTime();
  if (playByTime(start, end, speed) < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "process play failed!\n");
    return -1;
  }
  return 0;
}

int CVodDataSource::playByAbsTime(const ClockRecord& start, const ClockRecord& end, float speed, bool) {
  if (playByTime(fromRecord(start), fromRecord(end), speed) < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "process play failed!\n");
    return -1;
  }
  return 0;
}

int CVodDataSource::playByByte(int64_t start, int64_t end, float speed, bool iFrameOnly) {
  STREAMSVR_LOG(CModuleLog::levelInfo, "startByte(file offset):%lld bytes, endByte:%lld, speed:%f, IFrameOnly:%s\n",
                static_cast<long long>(start), static_cast<long long>(end), static_cast<double>(speed),
                iFrameOnly ? "TRUE" : "FALSE");
  {
    Infra::CMutexGuard g(m_play_lock);
    m_play_mode = playModeByte;
  }
  return playByBytes(start, end, speed);
}

// Sets the range, speed, limit and position for a play request, all under m_play_lock. It does not
// start the stream or change the state; that is left to start.
int CVodDataSource::playByTime(const Infra::CTime& start, const Infra::CTime& end, float speed) {
  if (!m_stream) return -1;
  Infra::CMutexGuard g(m_play_lock);
  const int state = m_play_info.state;
  Infra::CTime cur;
  // Before the first start the position is not asked for, and cur keeps its default value.
  if (state != stateInitial && m_stream->getCurTime(cur) == -1) {
    STREAMSVR_LOG(CModuleLog::levelError, "vod stream get curTime failed!\n");
    return -1;
  }
  PlayInfo& p = m_play_info;
  const FileInfo& f = m_file_info;
  // A play that fails leaves the stream as it was: same range, speed and limit.
  const PlayInfo before = p;
  // The old speed is read before setSpeed changes it. If the stream cannot tell it, undo leaves
  // the speed alone.
  float speedBefore = speed;
  const bool knowSpeed = m_stream->getSpeed(speedBefore) >= 0;
  bool limited = false;
  // Returns -1 so that a failing step can end with return undo(). The old limit is put back only
  // if a new one was tried and an earlier play had set a range; otherwise there is none to
  // restore.
  auto undo = [&] {
    if (limited && !isZero(before.playBeginTime)) m_stream->limitByTime(before.playBeginTime, before.playEndTime);
    if (knowSpeed && speedBefore != speed) m_stream->setSpeed(speedBefore);
    p = before;
    return -1;
  };
  // Writes straight into m_play_info through p, which is why the failures below have to go through
  // undo.
  clampRange(speed, state != stateInitial, cur, !isZero(start), start, !isZero(end), end, f.fileBeginTime, f.fileEndTime,
             p.playBeginTime, p.playEndTime);
  if (m_stream->setSpeed(speed) < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "vod stream setSpeed failed!\n");
    return undo();
  }
  STREAMSVR_LOG(CModuleLog::levelInfo,
                "\nm_play_info.playBeginTime %s\nm_file_info.fileBeginTime %s\nm_play_info.playEndTime "
                "%s\nm_file_info.fileEndTime %s\n",
                TimeText(p.playBeginTime).text, TimeText(f.fileBeginTime).text, TimeText(p.playEndTime).text,
                TimeText(f.fileEndTime).text);
  if (p.playBeginTime > p.playEndTime || p.playBeginTime < f.fileBeginTime || p.playEndTime > f.fileEndTime) {
    STREAMSVR_LOG(CModuleLog::levelError, "out of file range\n");
    return undo();
  }
  // Set before the call, so undo restores the old limit even if this one was refused. A refusal by
  // itself is only logged and the play goes on.
  limited = true;
  if (m_stream->limitByTime(p.playBeginTime, p.playEndTime) < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "limit Fail\n");
  }
  STREAMSVR_LOG(CModuleLog::levelInfo, "curtime : %s\n", TimeText(cur).text);
  // No seek is needed at speed 0 or when the stream already stands at the edge it plays from. A
  // speed change during forward play with no start given ends here, as playBeginTime was set to
  // cur.
  if (speed == 0 || (speed > 0 && p.playBeginTime == cur) || (speed < 0 && p.playEndTime == cur)) return 0;
  // Forward play begins at the range's start, backward play at its end.
  if (m_stream->seekByTime(speed > 0 ? p.playBeginTime : p.playEndTime) < 0) {
    // A stream not started yet starts at the file's beginning: a refused seek to there moves nothing.
    if (state == stateInitial && speed > 0 && p.playBeginTime == f.fileBeginTime) return 0;
    STREAMSVR_LOG(CModuleLog::levelError, "seekByTime failed!\n");
    return undo();
  }
  return 0;
}

int CVodDataSource::playByBytes(int64_t start, int64_t end, float speed) {
  if (!m_stream) return -1;
  Infra::CMutexGuard g(m_play_lock);
  const int state = m_play_info.state;
  int64_t cur = 0;
  if (state != stateInitial && m_stream->getPosition(cur) == -1) {
    STREAMSVR_LOG(CModuleLog::levelError, "vod stream get curTime failed!\n");
    return -1;
  }
  PlayInfo& p = m_play_info;
  const FileInfo& f = m_file_info;
  // A side counts as given only when above 0, so 0 and negative values both mean the default: the
  // current position or the file's edge, by direction and state.
  clampRange(speed, state != stateInitial, cur, start > 0, start, end > 0, end, f.fileBeginPos, f.fileEndPos, p.beginPos,
             p.endPos);
  if (m_stream->setSpeed(speed) < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "vod stream setSpeed failed!\n");
    return -1;
  }
  STREAMSVR_LOG(CModuleLog::levelInfo,
                "\nm_play_info.beginPos %lld\nm_file_info.fileBeginPos %lld\nm_play_info.endPos "
                "%lld\nm_file_info.fileEndPos %lld\n",
                static_cast<long long>(p.beginPos), static_cast<long long>(f.fileBeginPos),
                static_cast<long long>(p.endPos), static_cast<long long>(f.fileEndPos));
  if (p.beginPos > p.endPos || p.beginPos < f.fileBeginPos || p.endPos > f.fileEndPos) {
    STREAMSVR_LOG(CModuleLog::levelError, "out of file range\n");
    return -1;
  }
  if (m_stream->limitByByte(p.beginPos, p.endPos) < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "limit Fail\n");
  }
  // As in playByTime, a stream already at the edge it plays from is not moved.
  if (speed == 0 || (speed > 0 && p.beginPos == cur) || (speed < 0 && p.endPos == cur)) return 0;
  STREAMSVR_LOG(CModuleLog::levelInfo, "cur_pos %lld\n", static_cast<long long>(cur));
  if (m_stream->seekByByte(speed > 0 ? p.beginPos : p.endPos) < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "seekByByte failed!\n");
    return -1;
  }
  return 0;
}

// Both results are microseconds from the file's beginning, as playByNpt takes them. In a file
// starting at 10:00:00, a position of 10:05:00 gives 300000000. Before the first start, or with
// fromPlayStart, the beginning of the play range stands in for the stream's position.
int CVodDataSource::getCurTime(int64_t& position, int64_t& end, bool fromPlayStart) {
  Infra::CMutexGuard g(m_play_lock);
  Infra::CTime cur;
  if (m_play_info.state == stateInitial || fromPlayStart) {
    cur = m_play_info.playBeginTime;
  } else if (!m_stream || m_stream->getCurTime(cur) == -1) {
    STREAMSVR_LOG(CModuleLog::levelError, "vod stream get curTime failed!\n");
    return -1;
  }
  position = (cur - m_file_info.fileBeginTime) * 1000000;
  end = (m_play_info.playEndTime - m_file_info.fileBeginTime) * 1000000;
  return 0;
}

int CVodDataSource::getTimeRange(ClockRecord& start, ClockRecord& end) {
  Infra::CMutexGuard g(m_play_lock);
  // This is the range after clamping, so it can be narrower than the one the client asked for.
  start = toRecord(m_play_info.playBeginTime);
  end = toRecord(m_play_info.playEndTime);
  return 0;
}

int CVodDataSource::getByteRange(int64_t& start, int64_t& end) {
  Infra::CMutexGuard g(m_play_lock);
  start = m_play_info.beginPos;
  end = m_play_info.endPos;
  STREAMSVR_LOG(CModuleLog::levelInfo, "startpos:%llu, endpos:%llu\n", static_cast<unsigned long long>(start),
                static_cast<unsigned long long>(end));
  return 0;
}

} // namespace StreamSvr
} // namespace Orvex
