/*
 * Feeds sessions from a media source: the base class keeps the event listeners and chooses
 * transformats, and the live source shares one stream among all sessions of an id. A session
 * registers its listener, calls initLive, waits for the SDP event, configures tracks with
 * setPacketAttr and then calls start. Frames from the stream fan out to one transformat channel
 * per destination packet type, and each channel serves its attached consumers. m_init_lock guards
 * status and start flag, m_channel_lock the channel map, m_event_lock the last event; where they
 * nest, they are taken in that order.
 */
#include "StreamSvr/DataSource.h"

#include "Component/Factory.h"
#include "StreamSvr/ModuleLog.h"

namespace Orvex {
namespace StreamSvr {

namespace {

// Both ends of a conversion must be in this set for the built-in creator to be used; with one
// outside it, getTransformat turns to the create proc.
bool innerType(int t) { return t == packetQz || t == packetRtp || t == packetQzInRtp || t == packetTs; }

} // namespace

// ---- CDataSource ----

CDataSource::CDataSource(const char* sourceId)
    : m_source_id(sourceId ? sourceId : ""), m_event_table(eventTableSize) {
  STREAMSVR_LOG(CModuleLog::levelInfo, "create CDataSource \n");
}

CDataSource::~CDataSource() { STREAMSVR_LOG(CModuleLog::levelInfo, "destroy CDataSource \n"); }

// Registering the same callback twice counts as success, so callers need not remember whether they
// did. That result is tested before the general check for negative values, which could otherwise
// swallow it.
int CDataSource::registerEventProc(const StreamEventProc& proc) {
  const int r = m_event_table.attach(proc);
  if (r == CProcList<StreamEventProc>::errorAttached) {
    STREAMSVR_LOG(CModuleLog::levelInfo, "this event proc already exist!\n");
    return 0;
  }
  if (r < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "attach failed.ret:%d\n", r);
    return -1;
  }
  return 0;
}

// Removing a callback that is not in the table also answers 0, so cleanup can run more than once
// or after a failed registration.
int CDataSource::unRegisterEventProc(const StreamEventProc& proc) {
  const int r = m_event_table.detach(proc);
  if (r == CProcList<StreamEventProc>::errorNotFound) {
    STREAMSVR_LOG(CModuleLog::levelInfo, "this event proc not found!\n");
    return 0;
  }
  if (r < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "detach failed.ret:%d\n", r);
    return -1;
  }
  return 0;
}

// Defaults for source kinds that lack an operation: most refuse with -1, while resetTrack and
// setPacketAttr accept and do nothing. A derived source overrides those it supports.
int CDataSource::initLive(const LiveStreamCreateProc&) { return -1; }
int CDataSource::initVod(const VodStreamCreateProc&) { return -1; }
int CDataSource::resetTrack(int) { return 0; }
int CDataSource::setPacketAttr(const PacketAttr&) { return 0; }
int CDataSource::playByByte(int64_t, int64_t, float, bool) { return -1; }
int CDataSource::playByAbsTime(const ClockRecord&, const ClockRecord&, float, bool) { return -1; }
int CDataSource::playByNpt(int64_t, int64_t, float, bool) { return -1; }
int CDataSource::getByteRange(int64_t&, int64_t&) { return -1; }
int CDataSource::getTimeRange(ClockRecord&, ClockRecord&) { return -1; }
int CDataSource::getCurTime(int64_t&, int64_t&, bool) { return -1; }
int CDataSource::pause() { return -1; }
int CDataSource::addRef() { return -1; }
int CDataSource::release() { return -1; }

// Returns a copy taken under the lock, so the caller's data stays intact when the next event
// overwrites m_last_event.
StreamEventData CDataSource::lastEventData() {
  Infra::CMutexGuard g(m_event_lock);
  return m_last_event;
}

// Known events are recorded and passed on to the listeners. Any other type, streamEventInitFailed
// itself included, reaches them as streamEventInitFailed with empty data.
void CDataSource::handleStreamEvent(int type, const StreamEventData& data) {
  switch (type) {
    case streamEventInitSdpSuccess:
    case streamEventInitSdpChange:
    case streamEventFilePlayComplete:
    case streamEventInternalError:
    case streamEventEncryptChange:
    case streamEventPlayOver: {
      {
        Infra::CMutexGuard g(m_event_lock);
        m_last_event = data;
      }
      // Dispatched after m_event_lock is released, so a listener can call lastEventData, and after
      // the record is written, so it finds this event's data there.
      m_event_table.dispatch(type, data);
      return;
    }
    default: {
      STREAMSVR_LOG(CModuleLog::levelError, "stream source init failed eventType:%d!\n", type);
      const StreamEventData empty;
      m_event_table.dispatch(static_cast<int>(streamEventInitFailed), empty);
      return;
    }
  }
}

// Shared by the data source and CDataSink. The creator component is held only for this call; the
// returned transformat belongs to the caller, who ends it with destroy(). Null means that the
// component is not available or cannot convert this pair.
ITransformat* createInnerTransformat(int srcType, int dstType) {
  Component::TComPtr<IStreamParseCreater> creater =
      Component::createComponentObject<IStreamParseCreater>(Component::localClassID, Component::localServerInfo);
  if (!creater) {
    STREAMSVR_LOG(CModuleLog::levelError,
                  "<srcPacketType:%d, dstPacketType:%d> createComponentObject<IStreamParseCreater>  failed!\n", srcType,
                  dstType);
    return nullptr;
  }
  return creater->create(srcType, dstType);
}

// Reads m_create_proc for types outside the built-in set, so the proc must be stored before this
// is called; setPacketAttr does that first.
ITransformat* CDataSource::getTransformat(int srcType, int dstType) {
  if (innerType(srcType) && innerType(dstType)) {
    STREAMSVR_LOG(CModuleLog::levelInfo, "create inner support transformat. \n");
    return createInnerTransformat(srcType, dstType);
  }
  STREAMSVR_LOG(CModuleLog::levelInfo, "create user provide transformat. \n");
  if (m_create_proc.empty()) return nullptr;
  return m_create_proc(srcType, dstType);
}

ITransformat* CDataSource::makeTransformat(int srcType, int dstType, int packetSize) {
  ITransformat* transformat = getTransformat(srcType, dstType);
  if (!transformat) {
    STREAMSVR_LOG(CModuleLog::levelError, "get transformat failed! src Type: %d, dst Type:%d\n", srcType, dstType);
    return nullptr;
  }
  // The option is passed as an address and a byte count, so the value goes into a variable of
  // fixed width: the transformat gets 4 bytes whatever the size of int.
  const int32_t size = packetSize;
  transformat->setOption("PKTSIZE", &size, sizeof size);
  return transformat;
}

// ---- CLiveDataSource ----

CLiveDataSource::CLiveDataSource(const char* sourceId)
    : CDataSource(sourceId),
      m_stream(nullptr),
      m_start_flag(false),
      m_status(statusNone),
      m_last_event_type(-1),
      m_ref(0),
      m_stopref(0) {
  STREAMSVR_LOG(CModuleLog::levelInfo, "create live data source, source id:%s\n", m_source_id.c_str());
}

// The channels go first, under m_channel_lock, so a frame being fanned out is finished before they
// are destroyed and a later one finds an empty map. The stream is released afterwards.
CLiveDataSource::~CLiveDataSource() {
  {
    Infra::CMutexGuard g(m_channel_lock);
    for (auto& entry : m_channel_map) entry.second->destroy();
    m_channel_map.clear();
  }
  if (m_stream) m_stream->release();
  m_stream = nullptr;
  STREAMSVR_LOG(CModuleLog::levelInfo, "destroy live data source\n");
}

int CLiveDataSource::status() {
  Infra::CMutexGuard g(m_init_lock);
  return m_status;
}

// The first session creates the stream; the others share it. A call while the status is
// statusIniting just answers 0, and its listener hears the outcome through the event table. A call
// after that delivers the last event to the listeners waiting in m_pending. Returning 0 therefore
// does not mean that the stream is ready; the event tells.
int CLiveDataSource::initLive(const LiveStreamCreateProc& create) {
  if (create.empty()) {
    STREAMSVR_LOG(CModuleLog::levelError, "invalid proc.\n");
    return -1;
  }
  m_init_lock.enter();
  if (m_status == statusNone) {
    // Claims the work while the lock is held, so that a second session arriving now does not
    // create another stream. The lock is then dropped because onStreamEvent takes it, and the
    // stream may report from within its own init.
    m_status = statusIniting;
    m_init_lock.leave();
    ILiveStreamSource* stream = create(m_source_id.c_str());
    const char* failure = nullptr;
    if (!stream) {
      failure = "create stream failed, stream id:%s\n";
    } else {
      // Stored before init is called, so a listener that reacts to an event raised during init
      // already finds the stream in setPacketAttr and start.
      m_stream = stream;
      if (stream->init(StreamEventProc(&CLiveDataSource::onStreamEvent, this)) < 0) {
        failure = "init stream failed. stream id:%s\n";
      }
    }
    if (!failure) return 0;
    STREAMSVR_LOG(CModuleLog::levelError, failure, m_source_id.c_str());
    // Sessions that joined meanwhile would wait for an event that never comes; the next session
    // of this id tries afresh.
    {
      Infra::CMutexGuard g(m_init_lock);
      m_status = statusNone;
      m_stream = nullptr;
    }
    // Released only after m_stream is null again, so no other call can pick up the pointer to a
    // released stream. It is null here when creation itself failed.
    if (stream) stream->release();
    const StreamEventData empty;
    m_event_table.dispatch(static_cast<int>(streamEventInitFailed), empty);
    return -1;
  }
  STREAMSVR_LOG(CModuleLog::levelInfo, "live data source is initing or init finished!sourceID:%s, eventtype=%d \n",
                m_source_id.c_str(), m_last_event_type);
  if (m_status == statusInited) {
    // The callback is copied and removed before the lock is dropped for the call, because a
    // listener may go straight on to start, which takes m_init_lock. Others may change the list
    // meanwhile, so emptiness is tested again after each relock.
    while (!m_pending.empty()) {
      const StreamEventProc proc = m_pending.front();
      m_pending.pop_front();
      // Type and data can stem from different events: after a success with description A and a
      // change to B, a late session is told of a success with B, which is just what it needs to
      // begin.
      const int type = m_last_event_type;
      const StreamEventData data = lastEventData();
      m_init_lock.leave();
      proc(type, data);
      m_init_lock.enter();
    }
  }
  m_init_lock.leave();
  STREAMSVR_LOG(CModuleLog::levelInfo, "CLiveDataSource::init end.\n");
  return 0;
}

// Any event ends the initializing state, a failure too; m_last_event_type tells the two apart. The
// locks are released before the listeners run, since these may call back into the source.
void CLiveDataSource::onStreamEvent(int type, const StreamEventData& data) {
  {
    Infra::CMutexGuard g(m_init_lock);
    m_status = statusInited;
    // An SDP change replaces the stored data but not the type. Otherwise start, which demands
    // streamEventInitSdpSuccess, would turn away every session that joins after a change.
    if (type != streamEventInitSdpChange) m_last_event_type = type;
    Infra::CMutexGuard e(m_event_lock);
    m_last_event = data;
  }
  handleStreamEvent(type, data);
}

int CLiveDataSource::registerEventProc(const StreamEventProc& proc) {
  Infra::CMutexGuard g(m_init_lock);
  STREAMSVR_LOG(CModuleLog::levelInfo, "CLiveDataSource::registerEventProc, status=%d\n", m_status);
  // The initial event has already gone out by now, so the listener is queued for the replay in
  // initLive. Before that point the normal dispatch reaches it. A session must therefore register
  // first and call initLive second.
  if (m_status == statusInited && !proc.empty()) m_pending.push_back(proc);
  if (CDataSource::registerEventProc(proc) < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "register event proc falied!\n");
    return -1;
  }
  return 0;
}

// Takes the listener out of the replay queue as well as the table; left in the queue, it would
// still be called by the next initLive after its owner had gone.
int CLiveDataSource::unRegisterEventProc(const StreamEventProc& proc) {
  {
    Infra::CMutexGuard g(m_init_lock);
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
      if (*it == proc) {
        m_pending.erase(it);
        break;
      }
    }
  }
  return CDataSource::unRegisterEventProc(proc);
}

// Two counts with different ends: m_ref falls in release, m_stopref only at the end of stop. Two
// sessions give 2 and 2; when one has released but not yet stopped they are 1 and 2. Each addRef
// thus needs one release and one stop. m_stopref rises first, so destroy never sees it at 0 while
// m_ref already counts the new session.
int CLiveDataSource::addRef() {
  ++m_stopref;
  return static_cast<int>(++m_ref);
}

int CLiveDataSource::release() { return static_cast<int>(--m_ref); }

// Prepares one track for one destination type. The first call for a type builds the channel; later
// ones, for other tracks or sessions, only configure the existing one, so the packet size of the
// first call stays in force.
int CLiveDataSource::setPacketAttr(const PacketAttr& attr) {
  Infra::CMutexGuard g(m_channel_lock);
  m_create_proc = attr.createProc;
  const int srcType = m_stream ? m_stream->getPacketType() : -1;
  const int dstType = attr.dstPacketType;
  STREAMSVR_LOG(CModuleLog::levelInfo, "CLiveDataSource::setPacketAttr, srcPacketType=%d, dstPacketType=%d\n",
                srcType, dstType);
  auto it = m_channel_map.find(dstType);
  if (it != m_channel_map.end()) {
    STREAMSVR_LOG(CModuleLog::levelInfo,
                  "setPacketAttr dstPackeType in m_channel_map, add directly. mediaIndex=%d, interleavedChannel=%d\n",
                  attr.mediaIndex, attr.interleavedChannel);
    it->second->configure(attr.mediaIndex, static_cast<uint8_t>(attr.interleavedChannel));
    return 0;
  }
  STREAMSVR_LOG(CModuleLog::levelInfo, "setPacketAttr _dst %d _src %d _mediaindex %d \n", dstType, srcType,
                attr.mediaIndex);
  // Stays null when the stream already delivers the wanted type, as there is nothing to convert.
  ITransformat* transformat = nullptr;
  if (srcType != dstType) {
    STREAMSVR_LOG(CModuleLog::levelInfo, "_mediaindex %d _srcpackettype %d _dstpackettype %d\n", attr.mediaIndex,
                  srcType, dstType);
    transformat = makeTransformat(srcType, dstType, attr.packetSize);
    if (!transformat) return -1;
  }
  STREAMSVR_LOG(CModuleLog::levelInfo, "setPacketAttr success.mediaIndex=%d, interleavedChannel=%d \n",
                attr.mediaIndex, attr.interleavedChannel);
  CTransformatChannel* channel = CTransformatChannel::create(transformat);
  channel->configure(attr.mediaIndex, static_cast<uint8_t>(attr.interleavedChannel));
  giveSsrcs(m_stream, channel);
  // Entered into the map last, when tracks and SSRCs are set. The lock held throughout keeps
  // onStreamFrame from using the channel earlier.
  m_channel_map[dstType] = channel;
  return 0;
}

// Requires that the stream has reported its SDP and that setPacketAttr has made a channel for this
// type; otherwise it answers -1. m_init_lock is held to the end, so two sessions cannot both start
// the stream, nor can a stop change the flag halfway.
int CLiveDataSource::start(int dstPacketType, const DataSourceProc& proc) {
  STREAMSVR_LOG(CModuleLog::levelInfo, "begin start live data source. \n");
  Infra::CMutexGuard init(m_init_lock);
  if (m_status != statusInited || m_last_event_type != streamEventInitSdpSuccess || !m_stream) {
    STREAMSVR_LOG(CModuleLog::levelError, "live data source user process crushed!\n");
    return -1;
  }
  {
    Infra::CMutexGuard g(m_channel_lock);
    STREAMSVR_LOG(CModuleLog::levelInfo, "begin to attach dstPacketType %d to sendProc. \n", dstPacketType);
    auto it = m_channel_map.find(dstPacketType);
    if (it == m_channel_map.end()) {
      STREAMSVR_LOG(CModuleLog::levelError, "cannot find dst_packet %d from channel_map\n", dstPacketType);
      if (m_channel_map.empty()) {
        STREAMSVR_LOG(CModuleLog::levelInfo, "channel_map is empty. \n");
      }
      for (const auto& entry : m_channel_map) {
        STREAMSVR_LOG(CModuleLog::levelInfo, "channel_map has %d \n", entry.first);
      }
      return -1;
    }
    // Takes the newest description, so a change since the channel was created reaches its
    // transformat before this consumer is attached.
    const StreamEventData data = lastEventData();
    if (it->second->setParameter(&data) < 0) {
      STREAMSVR_LOG(CModuleLog::levelError, "transformat channel , type:%d  set param failed!\n", dstPacketType);
      return -1;
    }
    if (it->second->attach(proc) < 0) {
      STREAMSVR_LOG(CModuleLog::levelError, "attach data proc failed, dstPacketType:%d.\n", dstPacketType);
    }
  }
  if (m_start_flag) {
    // A late joiner gets a key frame now rather than at the next regular one.
    if (m_stream->setIFrame() < 0) {
      STREAMSVR_LOG(CModuleLog::levelError, "setIFrame failed.\n");
      return -1;
    }
    return 0;
  }
  STREAMSVR_LOG(CModuleLog::levelInfo, "begin start stream source. \n");
  // m_channel_lock is free again at this point: onStreamFrame needs it, and the stream may deliver
  // its first frame before start returns.
  if (m_stream->start(StreamFrameProc(&CLiveDataSource::onStreamFrame, this)) < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "start streamsource failed.\n");
    return -1;
  }
  // Set only on success, so after a failure the next session's start tries the stream again.
  m_start_flag = true;
  return 0;
}

// The lock spans the whole fan-out, so stop cannot destroy a channel that is working on this
// frame.
void CLiveDataSource::onStreamFrame(int mediaIndex, CMediaFrame& frame) {
  Infra::CMutexGuard g(m_channel_lock);
  for (auto& entry : m_channel_map) entry.second->putFrame(mediaIndex, frame);
}

// Detaches one consumer and, for the last session, ends the stream as well. With two sessions, the
// first to leave finds m_ref at 1 and only detaches; the second finds 0, destroys the idle
// channels and stops the stream. release must come before this call, or the count never reads 0
// here.
int CLiveDataSource::stop(int dstPacketType, const DataSourceProc& proc) {
  size_t mapSize = 0;
  {
    Infra::CMutexGuard g(m_channel_lock);
    auto it = m_channel_map.find(dstPacketType);
    if (it == m_channel_map.end()) {
      STREAMSVR_LOG(CModuleLog::levelWarn, "can't find this channel, dstPacketType:%d.\n", dstPacketType);
    } else {
      const int left = it->second->detach(proc);
      if (left < 0) {
        STREAMSVR_LOG(CModuleLog::levelWarn,
                      "detach data proc failed, dstPacketType:%d,num:%d, mapnum:%d, m_start_flag=%d \n",
                      dstPacketType, left, static_cast<int>(m_channel_map.size()), m_start_flag ? 1 : 0);
      }
    }
    // A channel left without consumers goes only once no session holds the source: one that joined
    // meanwhile may have configured it already (its SETUP) and attaches to it at its PLAY. The
    // count, down before a session stops, reaches 0 for good: the manager has then taken the
    // source out of its map, so no session joins any more.
    if (m_ref.load() == 0) {
      for (auto c = m_channel_map.begin(); c != m_channel_map.end();) {
        if (c->second->getAttachCount() != 0) {
          ++c;
          continue;
        }
        c->second->destroy();
        c = m_channel_map.erase(c);
      }
    }
    mapSize = m_channel_map.size();
  }
  {
    // Taken only after m_channel_lock has been released, with the map size carried over in a
    // variable. start nests the two locks the other way round, so holding both here could
    // deadlock.
    Infra::CMutexGuard init(m_init_lock);
    STREAMSVR_LOG(CModuleLog::levelInfo, "live data source stop, mapsize:%d, m_ref:%ld, m_start_flag:%d. \n",
                  static_cast<int>(mapSize), m_ref.load(), m_start_flag ? 1 : 0);
    if (mapSize == 0 && m_ref.load() == 0 && m_start_flag) {
      if (m_stream) m_stream->stop();
      m_start_flag = false;
    }
  }
  // Has to stay the last access to the object: once the count is 0, destroy on another thread may
  // delete it.
  --m_stopref;
  return 0;
}

// Refuses with -1 as long as some session has not finished its stop, so the caller has to try
// again later. On success the object is gone.
int CLiveDataSource::destroy() {
  if (m_stopref.load() != 0) {
    STREAMSVR_LOG(CModuleLog::levelWarn, "destroy data source failed, m_stopref:%ld \n", m_stopref.load());
    return -1;
  }
  int channels = 0;
  {
    Infra::CMutexGuard g(m_channel_lock);
    channels = static_cast<int>(m_channel_map.size());
  }
  STREAMSVR_LOG(CModuleLog::levelInfo, "destroy data source:%p, channel num:%d\n", static_cast<void*>(this), channels);
  delete this;
  return 0;
}

int CLiveDataSource::getTrackInfo(TrackInfo* info, int mediaIndex, int dstPacketType) {
  Infra::CMutexGuard g(m_channel_lock);
  if (!info) return -1;
  CTransformatChannel* channel = nullptr;
  // Only these two types have track data in their channel. For others, or when no channel exists
  // yet, channel stays null and takeSsrc gets just the stream to work from.
  if (dstPacketType == packetRtp || dstPacketType == packetQzInRtp) {
    auto it = m_channel_map.find(dstPacketType);
    if (it != m_channel_map.end()) {
      channel = it->second;
      if (channel->getTrackInfo(info, mediaIndex) < 0) {
        STREAMSVR_LOG(CModuleLog::levelError, "get track info failed!\n");
        return -1;
      }
    }
  }
  takeSsrc(m_stream, channel, info, mediaIndex);
  return 0;
}

// Both switches act on the shared stream, so they affect every session of this source, and they
// answer -1 while there is no stream.
int CLiveDataSource::enableMedia(int mediaIndex) { return m_stream ? m_stream->enableOneMedia(mediaIndex) : -1; }

int CLiveDataSource::disableMedia(int mediaIndex) { return m_stream ? m_stream->disableOneMedia(mediaIndex) : -1; }

} // namespace StreamSvr
} // namespace Orvex
