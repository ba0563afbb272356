/*
 * Ties one client's media together: it sends frames from a data source to a transport channel,
 * hands packets arriving on that channel to a data sink, and exchanges RTCP for both directions.
 * Outgoing frames run through onFrame, incoming ones through onPacket, and a timer drives
 * reportAll. CMediaSession is the handle; CMediaSessionImpl holds the state that the threads share
 * under one lock. Calls run in the order create, setTransport, init, configMedia for each track,
 * startStreaming and playMedia. stopMedia has to come before destroy, because it is what releases
 * and stops the source.
 */
#include "StreamSvr/MediaSession.h"

#include "StreamSvr/DataSink.h"
#include "StreamSvr/FrameState.h"
#include "StreamSvr/ModuleLog.h"
#include "StreamSvr/RtcpParser.h"
#include "StreamSvr/TrackRandom.h"
#include "StreamSvr/TransportChannel.h"

#include <atomic>
#include <cstring>

namespace Orvex {
namespace StreamSvr {

namespace {

const int kReportFrameSize = 1500;
// A '$', one channel byte and a 16-bit length: the framing RTSP uses to interleave packets on its
// connection.
const int kInterleaveHeader = 4;
const char kByeReason[] = "End of Stream";

std::atomic<int> g_next_user_id(1);

// A direction of -1 means not set. Without the sign test it would match every bit, since -1 has
// them all.
bool hasBit(int direction, int bit) { return direction >= 0 && (direction & bit) != 0; }

} // namespace

// What configMedia set up for one track. configured lets onFrame and onPacket use the track, while
// enabled records that playMedia switched it on and stopMedia still has to switch it off.
struct MediaRecord {
  bool configured = false;
  int data_direction = -1;
  int dataChannel = -1;
  int rtcpChannel = -1;
  bool enabled = false;
};

class CMediaSessionImpl {
public:
  explicit CMediaSessionImpl(IMediaEventObserver* observer)
      : observer(observer), m_transport(nullptr), source(nullptr), sink(nullptr), sourceType(2), need_rtcp(true),
        pkttype(-1), direction(0), timer(nullptr), keyFrameSeen(false), paused(false),
        frameState(new CFrameState(observer)), userId(g_next_user_id++) {
    for (CRtcpParser*& r : rtcp) r = nullptr;
  }
  ~CMediaSessionImpl() {
    if (timer) {
      // The timer goes first because a running report uses the parsers and the source given up
      // below. cleanup may already have stopped it, and then only close is left.
      if (timerRunning) timer->stop(); // waits for a report in progress
      timer->close();
    }
    for (CRtcpParser*& r : rtcp) delete r;
    // userId is the key under which release parked a live source, so both calls must pass the same
    // number.
    if (source) CDataSourceManager::instance()->destroy(sourceType, source, userId);
    delete frameState;
    STREAMSVR_LOG(CModuleLog::levelInfo, "destory MediaSession\n");
  }

  void onFrame(int index, CMediaFrame& frame);
  int onPacket(int channel, CMediaFrame& frame);
  void onEvent(int type, const StreamEventData& data);
  void report(int index, bool bye);
  void reportAll() {
    for (int i = 0; i < mediaSessionTracks; ++i) report(i, false);
  }
  void cleanup();
  void otherEvent(int type, int index, const void* data, int length) {
    // The record lives on the stack, so the observer has to copy what it wants to keep after the
    // call.
    MediaEventRecord record;
    record.mediaIndex = index;
    // An RTCP compound longer than the record is cut; the owner gets its first 1032 bytes.
    record.length = length > MediaEventRecord::maxData ? int(MediaEventRecord::maxData) : length;
    if (record.length > 0) std::memcpy(record.data, data, static_cast<size_t>(record.length));
    observer->handleOtherEvent(type, &record);
  }
  DataSourceProc frameProc() { return DataSourceProc(&CMediaSessionImpl::onFrame, this); }
  StreamEventProc eventProc() { return StreamEventProc(&CMediaSessionImpl::onEvent, this); }

  IMediaEventObserver* observer;
  // Guards m_transport, the media records, the RTCP objects and the key-frame gate against the
  // source, receive and timer threads.
  Infra::CMutex lock;
  CTransportChannel* m_transport;
  CDataSource* source;
  CDataSink* sink;
  int sourceType;
  bool need_rtcp;
  int pkttype;
  int direction;
  CMediaSession::FrameHook hook;
  MediaRecord media[mediaSessionTracks];
  CSessionTimer* timer;
  bool timerRunning = false;
  bool sourceReleased = false;
  CRtcpParser* rtcp[mediaSessionTracks];
  bool keyFrameSeen;
  bool paused;
  CFrameState* frameState;
  // Drawn from a process-wide counter, so that sessions parking sources at the manager do not
  // share a key.
  const int userId;
};

void CMediaSessionImpl::onFrame(int index, CMediaFrame& frame) {
  if (index < 0 || index >= mediaSessionTracks) return;
  CMediaSession::FrameHook h;
  {
    Infra::CMutexGuard g(lock);
    if (!media[index].configured) return;
    if (!keyFrameSeen) {
      const char type = frame.getType();
      if (type == 'I' || type == 'J')
        keyFrameSeen = true;
      else if (type != 'A' && index != 4)
        return;
    }
    // Copied here and called without the lock, so a slow hook does not hold up the other threads
    // and startStreaming can replace the stored one meanwhile.
    h = hook;
  }
  if (!frame.valid()) {
    static const char text[] = "connect was reset";
    otherEvent(streamEventInternalError, index, text, sizeof text);
    return;
  }
  if (!h.empty()) h(index, frame);
  // The transport is tested only now because stopMedia or destroy may clear it while the hook
  // runs. Sending under the lock means that once they have cleared it, no send from here is still
  // using it.
  Infra::CMutexGuard g(lock);
  if (m_transport && m_transport->sendMedia(frame, media[index].dataChannel) < 0)
    STREAMSVR_LOG(CModuleLog::levelError, "send media data failed, media index=%d \n", index);
}

int CMediaSessionImpl::onPacket(int channel, CMediaFrame& frame) {
  // Raised for every packet before its channel is matched, and with a null record, so the observer
  // must not dereference the record for this event.
  observer->handleOtherEvent(streamEventDataReceived, nullptr);
  int index = -1;
  bool isData = false;
  int dir = -1;
  {
    Infra::CMutexGuard g(lock);
    for (int i = 0; i < mediaSessionTracks; ++i) {
      if (!media[i].configured) continue;
      // With data channel 2 and RTCP channel 3, a packet on 3 selects this track with isData
      // false. The first configured track that matches wins.
      if (media[i].dataChannel == channel || media[i].rtcpChannel == channel) {
        index = i;
        isData = media[i].dataChannel == channel;
        dir = media[i].data_direction;
        break;
      }
    }
  }
  if (index < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "sendChannel:%d, frame leak!\n", channel);
    return 0;
  }
  if (isData) {
    if (sink && sink->putPacket(index, frame) < 0)
      STREAMSVR_LOG(CModuleLog::levelError, "put packet failed, media index=%d \n", index);
    return 0;
  }
  if (!frame.valid()) return 0;
  const uint8_t* data = frame.getBuffer();
  int length = static_cast<int>(frame.size());
  // An RTCP packet starts with the version bits 10, a first byte of 0x80 to 0xBF, so '$' (0x24)
  // can only be the interleave header. With it, 32 bytes leave 28 to parse.
  if (length > 0 && data[0] == '$') {
    data += kInterleaveHeader;
    length -= kInterleaveHeader;
  }
  if (length <= 0) return 0;
  bool bye = false;
  {
    // report uses the same parser from the timer thread, hence the lock. It is let go before the
    // observer is told.
    Infra::CMutexGuard g(lock);
    if (!rtcp[index]) return 0;
    rtcp[index]->parseData(data, length, bye, true);
  }
  if (bye) {
    STREAMSVR_LOG(CModuleLog::levelInfo, "receive rtcp BYE, notify to upper .\n");
    static const char text[] = "receive rtcp bye packet";
    otherEvent(streamEventReceiveRtcpBYE, index, text, sizeof text);
  } else {
    otherEvent(hasBit(dir, dataIn) ? streamEventRtcpOfReceiver : streamEventRtcpOfSender, index, data, length);
  }
  return 0;
}

void CMediaSessionImpl::onEvent(int type, const StreamEventData& data) {
  switch (type) {
    case streamEventInitSdpSuccess:
    case streamEventInitSdpChange:
    case streamEventEncryptChange: observer->handleEvent(type, &data); break;
    case streamEventInternalError:
    case streamEventPlayOver:
      if (need_rtcp) {
        // The observer hears beforeBye first and the event itself last, after the BYE packets have
        // been handed to the transport. Tracks without a parser send no BYE.
        observer->beforeBye();
        for (int i = 0; i < mediaSessionTracks; ++i) report(i, true);
      }
      observer->handleEvent(type, nullptr);
      break;
    case streamEventInitFailed:
    case streamEventFilePlayComplete: observer->handleEvent(type, nullptr); break;
    default: break;
  }
}

// Sends one RTCP packet for a track: a receiver report, a sender report or, when asked, a BYE. The
// track's record is copied under the lock, the counters are fetched, and the packet is then built
// and sent under the lock again.
void CMediaSessionImpl::report(int index, bool bye) {
  CMediaFrame frame(kReportFrameSize, 0);
  if (!frame.valid()) {
    STREAMSVR_LOG(CModuleLog::levelError, "msg is invalid, insufficient memory frame \n");
    return;
  }
  MediaRecord m;
  {
    Infra::CMutexGuard g(lock);
    m = media[index];
    if (!m.configured || !rtcp[index]) return;
  }
  // The source and the sink are asked without the session's lock: a live source calls the frame
  // procedure, which takes that lock, while it holds its own.
  const bool receiver = hasBit(m.data_direction, dataIn);
  CDataSink::RecvInfo recv;
  TrackInfo track;
  std::memset(&track, 0, sizeof track);
  // dataIn is tested first, so a track with both direction bits reports as a receiver.
  if (receiver) {
    if (!sink || sink->getRecvInfo(index, recv) < 0) return;
  } else if (hasBit(m.data_direction, dataOut)) {
    if (!source || source->getTrackInfo(&track, index, pkttype) < 0) return;
  } else {
    STREAMSVR_LOG(CModuleLog::levelError, "invalid m_data_info.media_info[%d].data_direction: %d\n", index,
                  m.data_direction);
    return;
  }
  Infra::CMutexGuard g(lock);
  // Needs no second null test: playMedia sets a parser once, and only the destructor deletes it,
  // after the timer has stopped.
  CRtcpParser* parser = rtcp[index];
  parser->reset();
  if (receiver) {
    CRtcpParser::ReceiverInfo info;
    info.ssrc = recv.ssrc;
    info.lostSinceLastReport = recv.lostSinceLastReport;
    info.cumulativeLost = recv.cumulativeLost;
    info.highestSequence = recv.lastSequence;
    parser->setReceiverInfo(&info);
  } else {
    CRtcpParser::SenderInfo info;
    info.packetCount = track.packetCount;
    info.octetCount = track.byteCount;
    info.rtpTimestamp = track.rtpTimestamp;
    parser->setSenderInfo(&info);
  }
  uint8_t* buf = frame.getBuffer();
  // 1496 bytes are left for the packet. The builder takes length as the capacity and leaves the
  // packet's size in it, which the header below relies on.
  int length = kReportFrameSize - kInterleaveHeader;
  uint8_t* body = buf + kInterleaveHeader;
  uint8_t* out = bye       ? parser->buildBye(body, length, kByeReason, int(sizeof kByeReason - 1))
                 : receiver ? parser->buildRrSdes(body, length)
                            : parser->buildSrSdes(body, length);
  if (!out) return;
  buf[0] = '$';
  buf[1] = static_cast<uint8_t>(m.rtcpChannel & 0xFF);
  // The length leaves out the header itself: 300 is written as 0x01 0x2C, and the frame is cut to
  // 304 bytes.
  buf[2] = static_cast<uint8_t>(length >> 8);
  buf[3] = static_cast<uint8_t>(length);
  frame.resize(static_cast<size_t>(length + kInterleaveHeader));
  frame.setUserValue(1);
  if (m_transport) {
    STREAMSVR_LOG(CModuleLog::levelDebug, "sendMedia rtcp, track_id=%d \n", index);
    m_transport->sendMedia(frame, m.rtcpChannel);
  }
}

void CMediaSessionImpl::cleanup() {
  // stop waits for a running report, and report takes the session's lock, so cleanup must be
  // called without that lock.
  if (timer && timerRunning) timer->stop();
  timerRunning = false;
  // A later stop of the whole session must not hand the source back a second time: each
  // release and stop counts down the shared source's users.
  if (!hasBit(direction, dataOut) || !source || sourceReleased) return;
  // Returning here leaves sourceReleased false, so a later stopMedia tries the hand-back again.
  if (source->unRegisterEventProc(eventProc()) < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "media session unRegisterEventProc failed!\n");
    return;
  }
  // Released before it is stopped, so a shared live source stops with its last session.
  sourceReleased = true;
  CDataSourceManager::instance()->release(sourceType, source, userId);
  // The source is still there after the release: a live one whose count fell to zero is only
  // parked by the manager, until the destructor asks for its destruction.
  if (source->stop(pkttype, frameProc()) < 0) STREAMSVR_LOG(CModuleLog::levelError, "data src stop failed.\n");
  STREAMSVR_LOG(CModuleLog::levelInfo, "CMediaSessionImpl::cleanup.........\n");
}

// ---- the handle ----

CMediaSession* CMediaSession::create(IMediaEventObserver* observer) {
  // Refused here because the session later calls its observer without testing it.
  if (!observer) return nullptr;
  CMediaSession* s = new CMediaSession(observer);
  STREAMSVR_LOG(CModuleLog::levelInfo, "create MediaSession\n");
  return s;
}

CMediaSession::CMediaSession(IMediaEventObserver* observer) : m_impl(new CMediaSessionImpl(observer)) {}

CMediaSession::~CMediaSession() { delete m_impl; }

void CMediaSession::destroy(CMediaSession* session) {
  if (!session) return;
  CMediaSessionImpl* d = session->m_impl;
  if (hasBit(d->direction, dataIn) && d->sink) {
    d->sink->destroy();
    d->sink = nullptr;
  }
  {
    Infra::CMutexGuard g(d->lock);
    d->m_transport = nullptr;
  }
  delete session;
}

CDataSource* CMediaSession::dataSource() const { return m_impl->source; }

int CMediaSession::setTransport(CTransportChannel* channel) {
  if (!channel) {
    STREAMSVR_LOG(CModuleLog::levelError, "init failed, invalid parameter.\n");
    return -1;
  }
  {
    Infra::CMutexGuard g(m_impl->lock);
    if (m_impl->m_transport) {
      STREAMSVR_LOG(CModuleLog::levelError, "m_transport  has been set already!\n");
      // The first transport stays in place although the caller gets 0. Another one is taken only
      // after stopMedia has cleared the old.
      return 0;
    }
    m_impl->m_transport = channel;
  }
  // Set outside the lock, because onPacket takes it and may run as soon as the callback is in
  // place.
  if (channel->setMediaCallback(CTransportChannel::MediaProc(&CMediaSessionImpl::onPacket, m_impl)) < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "set media callback failed.\n");
    return -1;
  }
  channel->setFrameState(m_impl->frameState);
  return 0;
}

int CMediaSession::init(const MediaInitInfo& info) {
  CMediaSessionImpl* d = m_impl;
  d->sourceType = info.sourceType;
  d->direction = info.direction;
  if (hasBit(info.direction, dataOut)) {
    if (info.sourceType != CDataSource::sourceLive && info.sourceType != CDataSource::sourceVod) {
      STREAMSVR_LOG(CModuleLog::levelError, "unknown data source type:%d\n", info.sourceType);
      return -1;
    }
    // One byte longer than the field, so an id that fills sourceId without a terminator still ends
    // in zero.
    char id[sizeof info.sourceId + 1];
    std::memcpy(id, info.sourceId, sizeof info.sourceId);
    id[sizeof info.sourceId] = 0;
    d->source = CDataSourceManager::instance()->create(info.sourceType, id);
    if (d->source) {
      // Registered before the source is initialised, so events raised by initLive or initVod
      // already reach onEvent.
      if (d->source->registerEventProc(d->eventProc()) < 0) {
        STREAMSVR_LOG(CModuleLog::levelError, "media session register event proc failed!\n");
        return -1;
      }
      if (info.sourceType == CDataSource::sourceLive) {
        if (d->source->initLive(info.liveProc) < 0) {
          STREAMSVR_LOG(CModuleLog::levelError, "init live data source failed\n");
          return -1;
        }
      } else if (d->source->initVod(info.vodProc) < 0) {
        STREAMSVR_LOG(CModuleLog::levelError, "init vod data source failed\n");
        return -1;
      }
    }
  }
  if (hasBit(info.direction, dataIn) && !d->sink) d->sink = CDataSink::create();
  return 0;
}

int CMediaSession::configMedia(const MediaConfigInfo& config, MediaConfigResult& result) {
  CMediaSessionImpl* d = m_impl;
  STREAMSVR_LOG(CModuleLog::levelInfo, "media session receive configMedia command, mediaIndex=%d \n", config.mediaIndex);
  if (config.mediaIndex < 0 || config.mediaIndex >= mediaSessionTracks) {
    STREAMSVR_LOG(CModuleLog::levelError, "config info invalid for session(%p).\n", static_cast<void*>(this));
    return -1;
  }
  const int index = config.mediaIndex;
  {
    Infra::CMutexGuard g(d->lock);
    // pkttype and need_rtcp belong to the session, not to the track: the last configMedia call
    // sets them for every track.
    d->pkttype = config.pkttype;
    d->need_rtcp = config.need_rtcp;
    MediaRecord& m = d->media[index];
    m.dataChannel = config.dataChannel;
    m.rtcpChannel = config.rtcpChannel;
    m.data_direction = config.dataDirection;
    m.configured = true;
  }
  STREAMSVR_LOG(CModuleLog::levelInfo, "config media, configInfo.dataDirection=%d,config.pkttype=%d, dataSinkTransformatProc=%d\n",
                config.dataDirection, config.pkttype, config.dataSinkTransformatProc.empty() ? 1 : 0);
  if (hasBit(config.dataDirection, dataIn)) {
    STREAMSVR_LOG(CModuleLog::levelInfo, "data_sink->init, dataSinkTransformatProc=%d\n",
                  config.dataSinkTransformatProc.empty() ? 1 : 0);
    CDataSink::InitInfo init;
    init.srcPacketType = config.pkttype;
    init.streamDesc = config.streamDesc;
    init.createProc = config.dataSinkTransformatProc;
    init.rtcpStatistics = config.need_rtcp;
    // A session made without dataIn has no sink to take the media.
    if (!d->sink || d->sink->init(init) < 0) {
      STREAMSVR_LOG(CModuleLog::levelError, "data sink init failed.\n");
      return -1;
    }
  }
  if (hasBit(config.dataDirection, dataOut)) {
    PacketAttr attr;
    attr.dstPacketType = config.pkttype;
    attr.mediaIndex = index;
    attr.interleavedChannel = config.dataChannel;
    attr.createProc = config.transformatProc;
    attr.packetSize = config.packetSize;
    if (!d->source || d->source->setPacketAttr(attr) < 0) {
      STREAMSVR_LOG(CModuleLog::levelError, "set packet attr failed. packet_type:%d, data source: %p \n",
                    config.pkttype, static_cast<void*>(d->source));
      return -1;
    }
  }
  TrackInfo track;
  std::memset(&track, 0, sizeof track);
  bool haveTrack = false;
  if (d->source) {
    // A failure here does not fail the call; the result then carries an ssrc of 0.
    haveTrack = d->source->getTrackInfo(&track, index, config.pkttype) >= 0;
    if (!haveTrack)
      STREAMSVR_LOG(CModuleLog::levelWarn, "get track info failed, it's ok when packettype is not rtp, index=%d.\n",
                    index);
  }
  result.mediaIndex = index;
  result.ssrc = haveTrack ? track.ssrc : 0;
  return 0;
}

int CMediaSession::inputData(int packetType, const DataSourceProc& proc) {
  if (!m_impl->sink) {
    STREAMSVR_LOG(CModuleLog::levelError, "invalid state when just as sender, no data sink.\n");
    return -1;
  }
  return m_impl->sink->attach(packetType, proc);
}

int CMediaSession::detachPacketType(int packetType) {
  if (!m_impl->sink) {
    STREAMSVR_LOG(CModuleLog::levelError, "invalid state when just as sender, no data sink.\n");
    return -1;
  }
  return m_impl->sink->detach(packetType);
}

int CMediaSession::startStreaming(const FrameHook& hook) {
  STREAMSVR_LOG(CModuleLog::levelInfo, "startStreaming \n");
  {
    Infra::CMutexGuard g(m_impl->lock);
    // Stored before the source starts, so the first frame already meets the hook. The lock is free
    // again when start runs, because onFrame takes it.
    m_impl->hook = hook;
  }
  if (!m_impl->source) return 0;
  return m_impl->source->start(m_impl->pkttype, m_impl->frameProc());
}

// Prepares RTCP if it is wanted, positions a VOD source, fills in the range for the answer and
// enables the tracks last, so a failed seek enables nothing. A mediaIndex of -1 stands for every
// configured track.
int CMediaSession::playMedia(const MediaPlayInfo& play, MediaPlayResult& result) {
  CMediaSessionImpl* d = m_impl;
  STREAMSVR_LOG(CModuleLog::levelInfo, "media receive playMedia command. %d, need_rtcp:%d \n", d->pkttype, d->need_rtcp);
  if (play.mediaIndex < -1 || play.mediaIndex >= mediaSessionTracks) {
    STREAMSVR_LOG(CModuleLog::levelError, "play info invalid.\n");
    return -1;
  }
  result = MediaPlayResult();
  result.mediaIndex = play.mediaIndex;
  result.rangeType = play.rangeType;
  for (TrackInfo& t : result.tracks) t.trackId = -1;
  const bool vod = d->source && d->source->type() == CDataSource::sourceVod;

  if (d->need_rtcp) {
    if (!d->timer) {
      d->timer = CSessionTimer::create();
      // Starting before the parsers exist does no harm, as report skips a track without one. If
      // start fails, timerRunning stays false and the destructor closes the timer without stopping
      // it.
      if (!d->timer || d->timer->start(5, CSessionTimer::Proc(&CMediaSessionImpl::reportAll, d)) < 0) {
        STREAMSVR_LOG(CModuleLog::levelError, "start rtcp timer failed\n");
        return -1;
      }
      d->timerRunning = true;
    }
    for (int i = 0; i < mediaSessionTracks; ++i) {
      MediaRecord m;
      {
        Infra::CMutexGuard g(d->lock);
        m = d->media[i];
      }
      if (!m.configured) continue;
      uint32_t ssrc = 0;
      if (hasBit(m.data_direction, dataOut)) {
        TrackInfo track;
        std::memset(&track, 0, sizeof track);
        if (!d->source || d->source->getTrackInfo(&track, i, d->pkttype) < 0) {
          STREAMSVR_LOG(CModuleLog::levelError, "get track info failed, index=%d.\n", i);
          return -1;
        }
        ssrc = track.ssrc;
        result.tracks[i] = track;
        // paused still tells of the last pauseMedia here and is cleared only after the loop, so
        // VOD tracks are reset when play resumes from a pause and not on a first play.
        if (vod && d->paused) d->source->resetTrack(i);
      } else if (hasBit(m.data_direction, dataIn)) {
        // A track that only receives has no source to name an SSRC, so one is drawn at random.
        ssrc = trackRandom();
      }
      Infra::CMutexGuard g(d->lock);
      // Made once and kept for later plays, so the track goes on reporting under the SSRC of the
      // first.
      if (!d->rtcp[i]) d->rtcp[i] = new CRtcpParser(ssrc);
    }
  }
  d->paused = false;
  if (!hasBit(d->direction, dataOut)) {
    STREAMSVR_LOG(CModuleLog::levelWarn, "playMedia with no dataOut attribute. \n");
    return 0;
  }

  const float speed = static_cast<float>(play.speed);
  if (vod) {
    int played;
    switch (play.rangeType) {
      case rangeNpt: {
        const int64_t start = static_cast<int64_t>(play.range.npt.start * 1e6);
        // Seconds become microseconds, so a start of 12.5 is passed as 12500000. An end of 0 is
        // passed on as -1.
        const int64_t end = play.range.npt.end == 0 ? -1 : static_cast<int64_t>(play.range.npt.end * 1e6);
        played = d->source->playByNpt(start, end, speed, false);
        break;
      }
      case rangeClock: played = d->source->playByAbsTime(play.range.clock.start, play.range.clock.end, speed, false); break;
      case rangeByte: played = d->source->playByByte(play.range.bytes.start, play.range.bytes.end, speed, false); break;
      default: played = d->source->playByNpt(-1, -1, speed, false); break;
    }
    // A range or seek the recording could not take fails the play: answering with the asked range
    // would claim frames from a place they do not come from.
    if (played < 0) {
      STREAMSVR_LOG(CModuleLog::levelError, "vod play of the asked range failed.\n");
      return -1;
    }
  }

  // The range the play runs over.
  for (TrackInfo& t : result.tracks) t.trackId = -1;
  // For VOD the range is read back from the source. Otherwise there is no recording to ask, so a
  // clock start is echoed and an NPT range runs from 0 to -1. The track ids were just put back to
  // -1, since getTrackInfo may have filled them in; the enabling loop sets them for the tracks
  // that play.
  switch (play.rangeType) {
    case rangeClock:
      if (vod) {
        d->source->getTimeRange(result.range.clock.start, result.range.clock.end);
      } else {
        result.range.clock.start = play.range.clock.start;
        result.range.clock.end.year = 0;
      }
      break;
    case rangeByte:
      if (vod)
        d->source->getByteRange(result.range.bytes.start, result.range.bytes.end);
      else
        STREAMSVR_LOG(CModuleLog::levelError, "invalid request parameter(BYTE range only for VOD).\n");
      break;
    case rangeNpt:
      if (vod) {
        int64_t start = 0, end = 0;
        d->source->getCurTime(start, end, true);
        // The division is on integers, so the answer is in whole seconds: 12700000 gives 12.0.
        result.range.npt.start = static_cast<double>(start / 1000000);
        result.range.npt.end = static_cast<double>(end / 1000000);
      } else {
        result.range.npt.start = 0.0;
        result.range.npt.end = -1.0;
      }
      break;
    default:
      if (vod) {
        int64_t position = 0, end = 0;
        d->source->getCurTime(position, end, false);
        result.range.npt.start = static_cast<double>(position / 1000000);
        result.range.npt.end = static_cast<double>(end / 1000000);
        // The request named none of the range types above, so the answer has to say which one it
        // uses.
        result.rangeType = rangeNpt;
      }
      break;
  }

  // Enable the media at the source.
  for (int i = 0; i < mediaSessionTracks; ++i) {
    if (play.mediaIndex != -1 && play.mediaIndex != i) continue;
    bool configured;
    {
      Infra::CMutexGuard g(d->lock);
      configured = d->media[i].configured;
      if (!configured && play.mediaIndex == -1) d->media[i].enabled = false;
    }
    // A play of all tracks skips the ones not configured instead of failing, and their track id
    // stays -1.
    if (!configured && play.mediaIndex == -1) continue;
    if (configured && (!d->source || d->source->enableMedia(i) < 0)) {
      STREAMSVR_LOG(CModuleLog::levelError, "media session enable media index:%d failed!\n", i);
      return -1;
    }
    {
      Infra::CMutexGuard g(d->lock);
      d->media[i].enabled = true;
    }
    result.tracks[i].trackId = i;
    if (play.mediaIndex != -1) STREAMSVR_LOG(CModuleLog::levelInfo, "media session enable media index %d \n", i);
  }
  return 0;
}

int CMediaSession::pauseMedia() {
  CMediaSessionImpl* d = m_impl;
  STREAMSVR_LOG(CModuleLog::levelInfo, "media session receive pauseMedia command \n");
  if (!hasBit(d->direction, dataOut) || !d->source) return 0;
  if (d->source->type() == CDataSource::sourceLive) {
    STREAMSVR_LOG(CModuleLog::levelError, "live stream does't support pause msg.\n");
    // The live source is not told anything and goes on sending, yet the caller gets success.
    return 0;
  }
  if (d->source->pause() < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "data src pause failed.\n");
    return -1;
  }
  d->paused = true;
  return 0;
}

int CMediaSession::stopMedia(int mediaIndex) {
  CMediaSessionImpl* d = m_impl;
  STREAMSVR_LOG(CModuleLog::levelInfo, "media session receive stopMedia command \n");
  if (mediaIndex < -1 || mediaIndex >= mediaSessionTracks) {
    STREAMSVR_LOG(CModuleLog::levelError, "stop info invalid.\n");
    return -1;
  }
  // Filled under the lock and acted on after it, because a live source can hold its own lock while
  // it waits for this one in onFrame.
  bool toDisable[mediaSessionTracks] = {false};
  bool anyConfigured = false;
  {
    Infra::CMutexGuard g(d->lock);
    d->m_transport = nullptr;
    for (int i = 0; i < mediaSessionTracks; ++i) {
      MediaRecord& m = d->media[i];
      if (mediaIndex != -1 && mediaIndex != i) continue;
      // Shuts the track out of onFrame and onPacket until it is configured again. A stop of -1
      // leaves configured set and clears only enabled.
      if (mediaIndex == i) m.configured = false;
      if ((mediaIndex == i || m.configured) && m.enabled && hasBit(m.data_direction, dataOut)) {
        toDisable[i] = true;
        m.enabled = false;
      }
    }
    for (const MediaRecord& m : d->media) anyConfigured = anyConfigured || m.configured;
  }
  for (int i = 0; i < mediaSessionTracks; ++i)
    if (toDisable[i] && d->source) d->source->disableMedia(i);
  // With tracks 0 and 1 configured, stopMedia(0) leaves track 1 and keeps the source; stopMedia(1)
  // then leaves none and hands it back. A stop of -1 does so at once.
  if (mediaIndex == -1 || !anyConfigured) d->cleanup();
  return 0;
}

// Sends a round of reports on the caller's thread, apart from the timer's. Tracks for which
// playMedia has made no parser are skipped.
void CMediaSession::sendReports() { m_impl->reportAll(); }

} // namespace StreamSvr
} // namespace Orvex
