// Lock order: the transport's writable lock (held while it calls onWritable), then the interleaved
// channel's mutex, then the transport's send lock (inside send) or the framework's and the timer
// manager's locks (watching the socket, starting or unscheduling the check timer). The timer's
// procedure takes the channel's mutex, so the channel stops it and waits for it only without that
// mutex, and clears the writable procedure only without it.
#include "StreamSvr/TransportChannel.h"

#include "StreamSvr/FrameState.h"
#include "StreamSvr/ModuleLog.h"

#include "Infra/Timer.h"

#include <deque>
#include <set>

namespace Orvex {
namespace StreamSvr {

// ---- frame wrapper ----

CNAAMediaFrameImpl::CNAAMediaFrameImpl(const CMediaFrame& frame)
    : m_frame(frame), m_header(frame.getFrame()), m_sequence(0), m_offset(0), m_push_time(0) {}

CNAAMediaFrameImpl::~CNAAMediaFrameImpl() {}

int CNAAMediaFrameImpl::headerSize() const { return m_header.valid() ? static_cast<int>(m_header.size()) : 0; }

const uint8_t* CNAAMediaFrameImpl::getBuffer() {
  const int head = headerSize();
  if (m_offset < head) return m_header.getBuffer() + m_offset;
  uint8_t* body = m_frame.getBuffer();
  return body ? body + (m_offset - head) : nullptr;
}

int CNAAMediaFrameImpl::getSize() { return headerSize() + static_cast<int>(m_frame.size()); }

void CNAAMediaFrameImpl::setLevel(int level) { m_frame.setUserValue(level); }
int CNAAMediaFrameImpl::getLevel() { return m_frame.getUserValue(); }
void CNAAMediaFrameImpl::setFrameParam(int param) { m_frame.setFrameParam(param); }
int CNAAMediaFrameImpl::getFrameParam() { return m_frame.getFrameParam(); }
void CNAAMediaFrameImpl::setInfo(int info) { m_frame.setInfo(info); }
int CNAAMediaFrameImpl::getInfo() { return m_frame.getInfo(); }
void CNAAMediaFrameImpl::setSequence(int sequence) { m_sequence = sequence; }
int CNAAMediaFrameImpl::getSequence() { return m_sequence; }
void CNAAMediaFrameImpl::setFrameTime(int64_t time) { m_frame.setFrameTime(static_cast<double>(time)); }
int64_t CNAAMediaFrameImpl::getFrameTime() { return static_cast<int64_t>(m_frame.getFrameTime()); }
void CNAAMediaFrameImpl::setPushTime(int64_t time) { m_push_time = time; }
int64_t CNAAMediaFrameImpl::getPushTime() { return m_push_time; }

int CNAAMediaFrameImpl::consume(int n) {
  const int size = getSize();
  int64_t next = static_cast<int64_t>(m_offset) + n;
  if (next > size) next = size;
  if (next < 0) next = 0;
  m_offset = static_cast<int>(next);
  return m_offset;
}

bool CNAAMediaFrameImpl::isValid() { return m_frame.valid(); }

void CNAAMediaFrameImpl::setFrameType(char type) { m_frame.setType(type); }

int CNAAMediaFrameImpl::currentPartLeft() {
  const int head = headerSize();
  if (m_offset < head) return head - m_offset;
  return getSize() - m_offset;
}

// ---- base ----

CTransportChannel::~CTransportChannel() {}

int CTransportChannel::setFrameState(CFrameState*) { return 0; }

// ---- interleaved channel ----

namespace {

// Unsent bytes a connection may hold back before it drops frames; one frame always fits an empty queue.
const size_t kPendingLimit = 2u << 20;
// A held-back tail goes out when the socket reports room. While it waits, this timer offers it
// again now and then, so that the transport's stall check runs when no frame comes (the end of a
// recording, a pause), and it carries the tail alone where the socket cannot be watched.
const uint32_t kCheckPeriodMs = 1000;
const uint32_t kRetryPeriodMs = 10;

bool isVideoType(char t) {
  return t == 'I' || t == 'P' || t == 'B' || t == 'J' || t == 'M' || t == 'W';
}

} // namespace

struct CTransportChannelIntImpl {
  CTransport* transport = nullptr;
  bool cmdSet = false;
  bool mediaSet = false;
  bool exceptionSet = false;
  CTransportChannel::CommandProc cmdProc;
  CTransportChannel::MediaProc mediaProc;
  CTransportChannel::ExceptionProc exceptionProc;
  IMediaAdapter* adapter = nullptr;
  CTransportStrategy* strategy = nullptr;
  Infra::CMutex mutex;
  std::map<int, bool> channels;
  bool directSend = false;
  CFrameState* frameState = nullptr;
  // The direct path never waits on the socket: what it could not write waits here, whole frames
  // behind the one already started on the wire. All three under mutex.
  std::deque<CMediaFrame> pending;
  size_t pendingOffset = 0; // bytes of pending.front() (header, then body) already written
  size_t pendingBytes = 0;  // unsent bytes over the whole queue
  std::set<int> waitingKey; // channels that dropped a video frame: nothing until the next key frame
  // Until the frame's tail is out the transport also holds replies back, so a tail that waits
  // for no next frame must go out on its own: when the transport reports room, or on this timer.
  Infra::CTimer retryTimer{"InterleaveRetry"};
  bool retrying = false; // retryTimer is on the schedule; under mutex
  uint32_t retryPeriod = 0; // its period while retrying; under mutex
  bool watching = false; // the transport reports room once; under mutex
  bool closed = false;   // destroy began: the timer is not started again; under mutex

  // Mutex held. Writes what the socket takes of pending without waiting; -1 when the send failed.
  int flushPending();
  // Mutex held. Watches the socket and schedules or unschedules the timer to match pending; never
  // waits for the timer.
  void updateRetry();
  void onRetry(uint32_t);
  void onWritable();
};

CTransportChannelInterleave* CTransportChannelInterleave::create() { return new CTransportChannelInterleave; }

CTransportChannelInterleave::CTransportChannelInterleave()
    : CTransportChannel(kindInterleave), m_impl(new CTransportChannelIntImpl) {}

CTransportChannelInterleave::~CTransportChannelInterleave() {
  {
    Infra::CMutexGuard g(m_impl->mutex);
    m_impl->closed = true;
  }
  m_impl->retryTimer.Stop(); // waits for a retry on its way; none starts after
  delete m_impl;
}

int CTransportChannelInterleave::setSock(CTransport* transport) {
  if (!transport) {
    STREAMSVR_LOG(CModuleLog::levelError,
                  "CTransportChannelInterleave::setInterleaveChannelSock >>> create transport object failed.\n");
    return -1;
  }
  transport->setDataProc(CTransport::DataProc(&CTransportChannelInterleave::onData, this));
  transport->setWritableProc(CTransport::WritableProc(&CTransportChannelIntImpl::onWritable, m_impl));
  Infra::CMutexGuard g(m_impl->mutex);
  m_impl->transport = transport;
  return 0;
}

int CTransportChannelInterleave::setInterleaveChannelSock(int fd, bool ownSock) {
  if (m_impl->transport) {
    STREAMSVR_LOG(CModuleLog::levelError,
                  "CTransportChannelInterleave::setInterleaveChannelSock >>> interleave channel sock has been set "
                  "already.\n");
    return -1;
  }
  return setSock(CTransport::create(CTransport::sockTcp, fd, ownSock));
}

int CTransportChannelInterleave::setInterleaveChannelSock(const Memory::TSharedPtr<NetFramework::CSock>& sock,
                                                          bool ownSock) {
  if (m_impl->transport) {
    STREAMSVR_LOG(CModuleLog::levelError,
                  "CTransportChannelInterleave::setInterleaveChannelSock >>> interleave channel sock has been set "
                  "already.\n");
    return -1;
  }
  return setSock(CTransport::create(sock, ownSock));
}

int CTransportChannelInterleave::setStreamSeparator(IStreamSeparator* separator, bool own) {
  if (!separator) {
    STREAMSVR_LOG(CModuleLog::levelError, "CTransportChannelInterleave::setStreamSeparator >>> invalid parameter.\n");
    return -1;
  }
  if (!m_impl->transport) {
    STREAMSVR_LOG(CModuleLog::levelError,
                  "CTransportChannelInterleave::setStreamSeparator >>> setInterleaveChannelSock first.\n");
    return -1;
  }
  const int r = m_impl->transport->setStreamSeparator(separator, own);
  if (r < 0) return r;
  if (m_impl->cmdSet || m_impl->mediaSet) {
    m_impl->transport->startReceive();
    STREAMSVR_LOG(CModuleLog::levelInfo, " CTransportChannelInterleave::setStreamSeparator >>> startReceive.\n");
  }
  return 0;
}

int CTransportChannelInterleave::setCommandCallback(const CommandProc& proc) {
  if (m_impl->cmdSet) {
    STREAMSVR_LOG(CModuleLog::levelError,
                  "CTransportChannelInterleave::setCommandCallback >>> cmd call back has been set already.\n");
    return -1;
  }
  m_impl->cmdProc = proc;
  m_impl->cmdSet = true;
  return 0;
}

int CTransportChannelInterleave::setExceptionCallback(const ExceptionProc& proc) {
  if (m_impl->exceptionSet) {
    STREAMSVR_LOG(CModuleLog::levelError,
                  "CTransportChannelInterleave::setExceptionCallback >>> exception call back has been set "
                  "already.\n");
    return -1;
  }
  m_impl->exceptionProc = proc;
  m_impl->exceptionSet = true;
  return 0;
}

int CTransportChannelInterleave::setMediaCallback(const MediaProc& proc) {
  if (m_impl->mediaSet) {
    STREAMSVR_LOG(CModuleLog::levelError,
                  "CTransportChannelInterleave::setMediaCallback >>> media call back has been set already.\n");
    return -1;
  }
  m_impl->mediaProc = proc;
  m_impl->mediaSet = true;
  return 0;
}

int CTransportChannelInterleave::addInterleaveChannel(int channel) {
  if (channel < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "CTransportChannelInterleave::addInterleaveChannel >>> invalid parameter.\n");
    return -1;
  }
  Infra::CMutexGuard g(m_impl->mutex);
  m_impl->channels[channel] = true;
  return 0;
}

int CTransportChannelInterleave::setOption(const char* name, const void* value, int length) {
  if (!m_impl->transport) {
    STREAMSVR_LOG(CModuleLog::levelError, "CTransportChannelInterleave::setOption >>> setInterleaveChannelSock first.\n");
    return -1;
  }
  const std::string n = name ? name : "";
  int option = -1;
  if (n == "RecvInteval")
    option = CTransport::transportOptLowSpeedRecv;
  else if (n == "TransportOptRecvBuffer")
    option = CTransport::transportOptRecvBuffer;
  else if (n == "TransportOptSndBuffer")
    option = CTransport::transportOptSndBuffer;
  if (option < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "CTransportChannelInterleave::setOption >>> unsupport option.\n");
    return -1;
  }
  m_impl->transport->setOption(option, value, length);
  return 0;
}

int CTransportChannelInterleave::sendCommand(CMediaFrame& frame) {
  if (!m_impl->transport) {
    STREAMSVR_LOG(CModuleLog::levelError,
                  "CTransportChannelInterleave::sendCommand >>> setInterleaveChannelSock first. \n");
    return -1;
  }
  if (!m_impl->cmdSet)
    STREAMSVR_LOG(CModuleLog::levelError,
                  "CTransportChannelInterleave::sendCommand >>> cmd call back has not been set.\n");
  return m_impl->transport->send(reinterpret_cast<const char*>(frame.getBuffer()), static_cast<int>(frame.size()),
                                 CTransport::sendCommand);
}

int CTransportChannelInterleave::setTransStrategyProcessor(CTransportStrategy* strategy) {
  if (!strategy) {
    STREAMSVR_LOG(CModuleLog::levelError,
                  "CTransportChannelInterleave::setTransStrategyProcessor >>> invalid parameter.\n");
    return -1;
  }
  if (m_impl->strategy) {
    STREAMSVR_LOG(CModuleLog::levelError,
                  "CTransportChannelInterleave::setTransStrategyProcessor >>> transport strategy has been set "
                  "already.\n");
    return -1;
  }
  m_impl->strategy = strategy;
  const int r = strategy->setFrameCallback(DuzUzorOvazovu::ConsumeProc(&CTransportChannelInterleave::onSend, this));
  if (r >= 0) strategy->Start();
  return r;
}

int CTransportChannelInterleave::setMediaAdapter(IMediaAdapter* adapter) {
  if (!adapter) {
    STREAMSVR_LOG(CModuleLog::levelError, "CTransportChannelInterleave::setMediaAdapter >>> invalid parameter.\n");
    return -1;
  }
  Infra::CMutexGuard g(m_impl->mutex);
  if (m_impl->adapter) {
    STREAMSVR_LOG(CModuleLog::levelError,
                  "CTransportChannelInterleave::setMediaAdapter >>> media adaptor has been set already.\n");
    return -1;
  }
  m_impl->adapter = adapter;
  return 0;
}

int CTransportChannelInterleave::stop() {
  if (!m_impl->transport) {
    STREAMSVR_LOG(CModuleLog::levelError, "CTransportChannelInterleave::stop failed. \n");
    return -1;
  }
  return m_impl->transport->stopReceive();
}

int CTransportChannelInterleave::shutdownConnection() {
  if (stop() < 0) return -1;
  static_cast<CTransportTcp*>(m_impl->transport)->shutdownConnection();
  return 0;
}

int CTransportChannelInterleave::setStrategy(int kind, const void* value) {
  if (!value) {
    STREAMSVR_LOG(CModuleLog::levelError, "set config failed, invalid parameter\n");
    return -1;
  }
  if (kind == 0) {
    if (!m_impl->strategy) {
      STREAMSVR_LOG(CModuleLog::levelError, "CTransportChannelInterleave::setStrategy error. \n");
      return -1;
    }
    return m_impl->strategy->setAlgorithm(*static_cast<const int*>(value));
  }
  if (kind == 1) {
    m_impl->directSend = *static_cast<const uint8_t*>(value) != 0;
    return 0;
  }
  return -1;
}

int CTransportChannelInterleave::setFrameState(CFrameState* state) {
  m_impl->frameState = state;
  return 0;
}

int CTransportChannelInterleave::sendMedia(CMediaFrame& frame, int channel) {
  Infra::CMutexGuard g(m_impl->mutex);
  if (!frame.valid()) {
    STREAMSVR_LOG(CModuleLog::levelError, "CTransportChannelInterleave::sendMedia >>> frame is not valid.\n");
    return -1;
  }
  if (!m_impl->transport) {
    STREAMSVR_LOG(CModuleLog::levelError, "CTransportChannelInterleave::sendMedia >>> setInterleaveChannelSock first.\n");
    return -1;
  }
  if (channel < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "CTransportChannelInterleave::sendMedia >>> invalid parameter %d.\n", channel);
    return -1;
  }
  if (m_impl->channels.find(channel) == m_impl->channels.end()) {
    STREAMSVR_LOG(CModuleLog::levelError, "CTransportChannelInterleave::sendMedia >>> channel %d is not enabled.\n",
                  channel);
    return -1;
  }
  int ret = 0;
  if (m_impl->adapter) {
    const int a = m_impl->adapter->adapt(channel / 2, frame);
    if (a < 0) {
      STREAMSVR_LOG(CModuleLog::levelError, "CTransportChannelInterleave::sendMedia >>> adapt media failed.\n");
      return -1;
    }
    if (a == 1) {
      CMediaFrame out;
      while (m_impl->adapter->getOutput(channel / 2, out) >= 0) {
        ret = sendOne(out, channel);
        if (ret < 0) break;
      }
    }
  } else {
    ret = sendOne(frame, channel);
  }
  if (ret < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "CTransportChannelInterleave::sendMedia error. ret = %d \n", ret);
    return -1;
  }
  return 0;
}

// Called with the mutex held.
int CTransportChannelInterleave::sendOne(CMediaFrame& frame, int channel) {
  frame.setInfo(channel);
  if (m_impl->strategy && !m_impl->directSend) {
    DuzUzorOvazovu::MediaFramePtr wrapped(new CNAAMediaFrameImpl(frame));
    m_impl->strategy->pushFrame(wrapped);
    return 0;
  }
  return sendDirect(frame, channel);
}

namespace {

size_t frameBytes(const CMediaFrame& frame) {
  const Stream::CMediaFrame header = frame.getFrame();
  return (header.valid() ? header.size() : 0) + frame.size();
}

} // namespace

// Writes what the socket takes of the frame from offset on, without waiting; the new offset, or -1.
// Until the body ends the transport keeps replies out, so the framing on the wire stays whole.
static long writeFrom(CTransport* transport, const CMediaFrame& frame, size_t offset) {
  const Stream::CMediaFrame header = frame.getFrame();
  const size_t head = header.valid() ? header.size() : 0;
  const size_t body = frame.size();
  if (offset < head) {
    const int left = static_cast<int>(head - offset);
    const int r = transport->send(reinterpret_cast<const char*>(header.getBuffer()) + offset, left,
                                  body == 0 ? CTransport::sendFrameEnd : CTransport::sendFramePiece);
    if (r < 0) return -1;
    offset += static_cast<size_t>(r);
    if (r < left) return static_cast<long>(offset);
  }
  if (offset < head + body) {
    const size_t at = offset - head;
    const int r = transport->send(reinterpret_cast<const char*>(frame.getBuffer()) + at, static_cast<int>(body - at),
                                  CTransport::sendFrameEnd);
    if (r < 0) return -1;
    offset += static_cast<size_t>(r);
  }
  return static_cast<long>(offset);
}

// Called with the mutex held, on the thread that feeds this connection (shared with others): a
// full socket delays this connection's frames, never the thread. The transport's stall check sees
// every try and declares a connection that takes nothing for too long broken.
int CTransportChannelIntImpl::flushPending() {
  while (!pending.empty()) {
    const CMediaFrame& front = pending.front();
    const size_t total = frameBytes(front);
    const long at = transport ? writeFrom(transport, front, pendingOffset) : -1;
    if (at < 0) {
      STREAMSVR_LOG(CModuleLog::levelError, "send failed\n");
      // The connection is lost: nothing of it can go out any more.
      pending.clear();
      pendingOffset = 0;
      pendingBytes = 0;
      updateRetry();
      return -1;
    }
    pendingBytes -= static_cast<size_t>(at) - pendingOffset;
    pendingOffset = static_cast<size_t>(at);
    if (pendingOffset < total) break;
    pending.pop_front();
    pendingOffset = 0;
  }
  updateRetry();
  return 0;
}

void CTransportChannelIntImpl::updateRetry() {
  const bool want = !pending.empty() && !closed;
  if (want && !watching && transport && transport->watchWritable() == 0) watching = true;
  const uint32_t period = !want ? 0 : watching ? kCheckPeriodMs : kRetryPeriodMs;
  if (period == retryPeriod) return;
  if (retrying) retryTimer.removeFromManager();
  retryPeriod = period;
  retrying = period != 0;
  if (retrying) retryTimer.Start(Infra::CTimer::Proc(&CTransportChannelIntImpl::onRetry, this), period, period);
}

void CTransportChannelIntImpl::onRetry(uint32_t) {
  Infra::CMutexGuard g(mutex);
  if (retrying) flushPending();
}

void CTransportChannelIntImpl::onWritable() {
  Infra::CMutexGuard g(mutex);
  watching = false;
  if (!closed) flushPending();
}

int CTransportChannelInterleave::sendDirect(CMediaFrame& frame, int channel) {
  CTransportChannelIntImpl* d = m_impl;
  if (d->flushPending() < 0) return -1;

  const char type = frame.getType();
  const bool video = isVideoType(type) && channel % 2 == 0;
  if (video && d->waitingKey.count(channel)) {
    if (type != 'I' && type != 'J') return 0;
  }
  const size_t total = frameBytes(frame);
  if (!d->pending.empty() && d->pendingBytes + total > kPendingLimit) {
    // The loss stays with this connection; frames that depend on the dropped one go with it.
    if (video) d->waitingKey.insert(channel);
    return 0;
  }
  d->waitingKey.erase(channel);
  size_t done = 0;
  if (d->pending.empty()) {
    const long at = writeFrom(d->transport, frame, 0);
    if (at < 0) {
      STREAMSVR_LOG(CModuleLog::levelError, "send failed\n");
      return -1;
    }
    done = static_cast<size_t>(at);
    if (done == total) return 0;
    d->pendingOffset = done;
  }
  d->pending.push_back(frame);
  d->pendingBytes += total - done;
  d->updateRetry();
  return 0;
}

int CTransportChannelInterleave::onSend(DuzUzorOvazovu::MediaFramePtr& frame, int count, bool,
                                        const DuzUzorOvazovu::UsrInfo*) {
  CNAAMediaFrameImpl* f = dynamic_cast<CNAAMediaFrameImpl*>(frame.get());
  CTransport* transport = m_impl->transport;
  if (!f || !transport || count <= 0) return -1;
  int sent;
  const int left = f->currentPartLeft();
  if (left < count) {
    // The header is still partly unsent: its rest, then the whole body behind it.
    sent = transport->send(reinterpret_cast<const char*>(f->getBuffer()), left, CTransport::sendFramePiece);
    if (sent == left) {
      f->consume(left);
      const int body = transport->send(reinterpret_cast<const char*>(f->getBuffer()), f->getSize() - f->offset(),
                                       CTransport::sendFrameEnd);
      f->consume(-left);
      if (body < 0) return body;
      sent += body;
    }
  } else {
    // A piece that leaves bytes of the frame behind must not let a queued reply in after it.
    const int kind = f->offset() + count >= f->getSize() ? CTransport::sendFrameEnd : CTransport::sendFramePiece;
    sent = transport->send(reinterpret_cast<const char*>(f->getBuffer()), count, kind);
  }
  CFrameState* state = m_impl->frameState;
  if (getGlobalFrameFlag() && state && sent >= 0) {
    FrameInfo info;
    if (state->onFrame(&info, f->getInfo(), 0, f) == 0) {
      if (f->offset() + sent >= f->getSize())
        state->checkLostPacket(&info);
      else
        state->checkSendComplete(&info, sent, f->getSize());
    }
  }
  return sent;
}

void CTransportChannelInterleave::onData(int channel, CMediaFrame& frame) {
  CTransportChannelIntImpl* d = m_impl;
  if (!frame.valid()) {
    // The connection is broken: its held-back tail will never go out.
    Infra::CMutexGuard g(d->mutex);
    d->pending.clear();
    d->pendingOffset = 0;
    d->pendingBytes = 0;
    d->updateRetry();
  }
  if (!frame.valid() && d->exceptionSet) {
    if (d->strategy) {
      d->strategy->Pause();
      d->strategy->resetbuffer();
    }
    if (!d->exceptionProc.empty()) {
      d->exceptionProc(channel);
    } else {
      STREAMSVR_LOG(CModuleLog::levelError, "CTransportChannelIntImpl::onData: exception[%d], stopReceive.\n", channel);
      if (d->transport) d->transport->stopReceive();
    }
    return;
  }
  if (channel != -1 && d->mediaSet) {
    if (!d->adapter) {
      d->mediaProc(channel, frame);
    } else if (d->adapter->adapt(channel / 2, frame) == 1) {
      CMediaFrame out;
      while (d->adapter->getOutput(channel / 2, out) >= 0) d->mediaProc(channel, out);
    }
    return;
  }
  if (channel == -1 && d->cmdSet) {
    d->cmdProc(frame);
    return;
  }
  STREAMSVR_LOG(CModuleLog::levelError,
                "CTransportChannelIntImpl>>> Data Leak. channel=%d,mask[0]=%d, mask[1]=%d, mask[2]=%d\n", channel,
                d->cmdSet, d->mediaSet, d->exceptionSet);
}

void CTransportChannelInterleave::destroy(CTransportChannelInterleave* channel) {
  if (!channel) return;
  CTransportChannelIntImpl* d = channel->m_impl;
  if (d->strategy) {
    d->strategy->setFrameCallback(DuzUzorOvazovu::ConsumeProc());
    d->strategy->close(); // waits for a piece on its way
  }
  d->frameState = nullptr;
  CTransport* transport;
  {
    Infra::CMutexGuard g(d->mutex);
    transport = d->transport;
    d->transport = nullptr;
    d->closed = true;
    d->updateRetry();
  }
  d->retryTimer.Stop(); // a retry on its way still holds the transport: wait for it before closing
  if (transport) {
    transport->setWritableProc(CTransport::WritableProc()); // waits for a report on its way
    transport->stopReceive();
    transport->close();
  }
  if (d->adapter) d->adapter->destroy();
  d->adapter = nullptr;
  delete d->strategy;
  d->strategy = nullptr;
  delete channel;
}

} // namespace StreamSvr
} // namespace Orvex
