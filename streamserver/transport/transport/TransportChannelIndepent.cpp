/*
 * Carries media frames over UDP transports, one per numbered channel, and hands received frames to
 * a media callback. An outgoing frame enters through sendMedia, passes the media adapter if there
 * is one, then goes straight to sendBytes or is pushed to a strategy, which calls onSend with a
 * byte count it may send. Incoming frames reach onData, which runs the same adapter before the
 * callback. The impl object holds the shared state, and its mutex covers channel lookups and the
 * socket sends that follow them. Teardown has to go through destroy, because the destructor frees
 * only the impl object.
 */
#include "StreamSvr/TransportChannel.h"

#include "StreamSvr/ModuleLog.h"

#include <cstring>
#include <string>

namespace Orvex {
namespace StreamSvr {

struct CTransportChannelIndImpl {
  // Raw pointers: a transport is given up by calling its close(), in removeDataChannel or destroy,
  // and is not deleted here.
  std::map<int, CTransport*> channels;
  CTransportChannel::MediaProc mediaProc;
  bool mediaSet = false;
  // Adapter and strategy are taken over from the caller: destroy() ends the adapter through its
  // own destroy() and the strategy with delete, so the strategy must have been made with new.
  IMediaAdapter* adapter = nullptr;
  CTransportStrategy* strategy = nullptr;
  Infra::CMutex mutex;
  int workMode = 0;
  int mtu = CTransportChannelIndepent::defaultMtu;
  // Nonzero means a frame is a run of packets, each led by a 4-byte '$' header; zero means plain
  // bytes that sendBytes cuts into pieces of sendSize.
  int packetHeader = 1;
  int packetSize = CTransportChannelIndepent::defaultPacketSize;
  // Derived from mtu and packetSize, but only when setOption runs; until then it is the plain
  // default MTU.
  int sendSize = CTransportChannelIndepent::defaultMtu;
};

CTransportChannelIndepent* CTransportChannelIndepent::create(int workMode) {
  return new CTransportChannelIndepent(workMode);
}

CTransportChannelIndepent::CTransportChannelIndepent(int workMode)
    : CTransportChannel(kindIndependent), m_impl(new CTransportChannelIndImpl) {
  m_impl->workMode = workMode;
}

CTransportChannelIndepent::~CTransportChannelIndepent() { delete m_impl; }

// Either a socket or a non-empty host is needed, and a channel number can be used once until
// removeDataChannel frees it. The mutex is held to the end, so no other thread sees a
// half-configured transport in the map.
int CTransportChannelIndepent::addDataChannel(int fd, int channel, const char* remoteHost, int remotePort,
                                              bool ownSock) {
  const bool haveHost = remoteHost && remoteHost[0];
  if (channel < 0 || (fd < 0 && !haveHost)) {
    STREAMSVR_LOG(CModuleLog::levelError, "CTransportChannelIndepent::addDataChannel >>> invalid parameter. channelId:%d\n",
                  channel);
    return -1;
  }
  Infra::CMutexGuard g(m_impl->mutex);
  if (m_impl->channels.count(channel)) {
    STREAMSVR_LOG(CModuleLog::levelError,
                  "CTransportChannelIndepent::addDataChannel >>> current channel has been set already. channelId:%d\n",
                  channel);
    return -1;
  }
  CTransport* transport = CTransport::create(CTransport::sockUdp, fd, ownSock);
  if (!transport) {
    STREAMSVR_LOG(CModuleLog::levelError, "CTransportChannelIndepent::addDataChannel >>>  create object failed.\n");
    return -1;
  }
  // A host with port 0 sets no remote address. When the address is refused, the transport is
  // closed before it ever enters the map.
  if (haveHost && remotePort != 0) {
    NetFramework::CSockAddrIPv4 remote;
    if (remote.SetAddr(remoteHost, static_cast<unsigned short>(remotePort)) < 0 ||
        transport->setOption(CTransport::transportOptRemoteAddr, &remote, sizeof remote) < 0) {
      transport->close();
      STREAMSVR_LOG(CModuleLog::levelError, "CTransportChannelIndepent::addDataChannel >>> setOption failed.\n");
      return -1;
    }
  }
  // The id and the data callback are set before startReceive, so the first datagram already finds
  // its channel number and onData.
  transport->setDataId(channel);
  m_impl->channels[channel] = transport;
  if (m_impl->workMode == workModeSendOnly) {
    STREAMSVR_LOG(CModuleLog::levelWarn,
                  "transport->startReceive() is not supported while working on workModeSendOnly!\n");
  } else {
    transport->setDataProc(CTransport::DataProc(&CTransportChannelIndepent::onData, this));
    transport->startReceive();
  }
  return 0;
}

int CTransportChannelIndepent::removeDataChannel(int channel) {
  CTransport* transport;
  {
    Infra::CMutexGuard g(m_impl->mutex);
    auto it = m_impl->channels.find(channel);
    if (it == m_impl->channels.end()) {
      STREAMSVR_LOG(CModuleLog::levelError,
                    "CTransportChannelIndepent::removeDataChannel >>> invalid parameter. channelId:%d\n", channel);
      return -1;
    }
    // After the erase no sender can find the transport, and since sends run under the same mutex,
    // none is still using it when the lock is released. Only then is it stopped and closed.
    transport = it->second;
    m_impl->channels.erase(it);
  }
  transport->stopReceive();
  transport->close();
  return 0;
}

int CTransportChannelIndepent::setChannelOption(int channel, int option, int value) {
  Infra::CMutexGuard g(m_impl->mutex);
  auto it = m_impl->channels.find(channel);
  if (it == m_impl->channels.end()) {
    STREAMSVR_LOG(CModuleLog::levelWarn, "the channelId(%d) is invalid\n", channel);
    return -1;
  }
  int transportOption;
  switch (option) {
    case optRecvBuffer:
      STREAMSVR_LOG(CModuleLog::levelInfo, "udp buf is %d\n", value);
      transportOption = CTransport::transportOptRecvBuffer;
      break;
    case optTTL:
      STREAMSVR_LOG(CModuleLog::levelInfo, "TTL is %d\n", value);
      transportOption = CTransport::transportOptTTL;
      break;
    case optSSRC:
      STREAMSVR_LOG(CModuleLog::levelInfo, "ssrc is 0x%x\n", static_cast<unsigned>(value));
      transportOption = CTransport::transportOptSSRC;
      break;
    default:
      // An unsupported option is logged but still counts as success; -1 is kept for an unknown
      // channel.
      STREAMSVR_LOG(CModuleLog::levelWarn, "Now do not support optionName(%d)\n", option);
      return 0;
  }
  it->second->setOption(transportOption, &value, sizeof value);
  return 0;
}

int CTransportChannelIndepent::setOption(const char* name, const void* value) {
  if (!name || !value) {
    STREAMSVR_LOG(CModuleLog::levelError, "Invalid parameter\n");
    return -1;
  }
  Infra::CMutexGuard g(m_impl->mutex);
  // The value is read as an int whatever the name, so the caller must point at one.
  const int v = *static_cast<const int*>(value);
  const std::string n = name;
  if (n == "MTU")
    m_impl->mtu = v;
  else if (n == "PKTSIZE")
    m_impl->packetSize = v;
  else if (n == "PKTHDR")
    m_impl->packetHeader = v;
  else
    STREAMSVR_LOG(CModuleLog::levelWarn, "Unrecongized opt (%s), which will take no effect\n", name);
  // The piece size is worked out again on each call from both current values, so MTU and PKTSIZE
  // may be set in either order.
  if (m_impl->packetSize <= 0) {
    // A piece size of 0 would never move through the frame.
    m_impl->sendSize = m_impl->mtu > 0 ? m_impl->mtu : defaultMtu;
  } else if (m_impl->mtu < m_impl->packetSize) {
    STREAMSVR_LOG(CModuleLog::levelWarn, "packet size[%d] is bigger than MTU[%d], will cause IP Fragments\n",
                  m_impl->packetSize, m_impl->mtu);
    m_impl->sendSize = m_impl->packetSize;
  } else {
    // Rounded down to whole packets so that no packet is split between datagrams: MTU 1500 with
    // packet size 188 gives 7 * 188 = 1316.
    m_impl->sendSize = m_impl->mtu / m_impl->packetSize * m_impl->packetSize;
  }
  return 0;
}

int CTransportChannelIndepent::sendSize() const {
  Infra::CMutexGuard g(m_impl->mutex);
  return m_impl->sendSize;
}

int CTransportChannelIndepent::setTransStrategyProcessor(CTransportStrategy* strategy) {
  Infra::CMutexGuard g(m_impl->mutex);
  if (!strategy) {
    STREAMSVR_LOG(CModuleLog::levelError, "CTransportChannelIndepent::setTransStrategyProcessor >>> invalid parameter.\n");
    return -1;
  }
  if (m_impl->strategy) {
    STREAMSVR_LOG(CModuleLog::levelError,
                  "CTransportChannelIndepent::setTransStrategyProcessor >>> transport strategy has been set already. \n");
    return -1;
  }
  m_impl->strategy = strategy;
  const int r = strategy->setFrameCallback(DuzUzorOvazovu::ConsumeProc(&CTransportChannelIndepent::onSend, this));
  // The strategy is started only once it has accepted onSend as its consumer; a negative result is
  // passed back without starting it.
  if (r >= 0) strategy->Start();
  return r;
}

int CTransportChannelIndepent::setMediaAdapter(IMediaAdapter* adapter) {
  Infra::CMutexGuard g(m_impl->mutex);
  if (!adapter) {
    STREAMSVR_LOG(CModuleLog::levelError, "CTransportChannelIndepent::setMediaAdapter >>> invalid parameter.\n");
    return -1;
  }
  if (m_impl->adapter) {
    STREAMSVR_LOG(CModuleLog::levelError,
                  "CTransportChannelIndepent::setMediaAdapter >>> media adaptor has been set already. \n");
    return -1;
  }
  m_impl->adapter = adapter;
  return 0;
}

// The callback can be set once. In send-only mode it is ignored with a return of 0, which matches
// addDataChannel not starting reception there.
int CTransportChannelIndepent::setMediaCallback(const MediaProc& proc) {
  if (m_impl->workMode == workModeSendOnly) {
    STREAMSVR_LOG(CModuleLog::levelWarn, "setMediaCallback is not supported while working on workModeSendOnly!\n");
    return 0;
  }
  Infra::CMutexGuard g(m_impl->mutex);
  if (m_impl->mediaSet) {
    STREAMSVR_LOG(CModuleLog::levelError,
                  "CTransportChannelIndepent::setMediaCallback >>> media call back has been set already.\n");
    return -1;
  }
  m_impl->mediaProc = proc;
  m_impl->mediaSet = true;
  return 0;
}

// Ends reception only: the transports stay open and in the map, so sendMedia still finds them.
int CTransportChannelIndepent::stop() {
  Infra::CMutexGuard g(m_impl->mutex);
  for (auto& c : m_impl->channels) c.second->stopReceive();
  return 0;
}

int CTransportChannelIndepent::setStrategy(int kind, const void* value) {
  if (!value) {
    STREAMSVR_LOG(CModuleLog::levelError, "set config failed, invalid parameter\n");
    return -1;
  }
  // Kind 0 is the one kind accepted; its value is read as an int and needs a strategy set
  // beforehand.
  if (kind != 0) return -1;
  Infra::CMutexGuard g(m_impl->mutex);
  if (!m_impl->strategy) {
    STREAMSVR_LOG(CModuleLog::levelError, "CTransportChannelIndepent::setStrategy error. \n");
    return -1;
  }
  return m_impl->strategy->setAlgorithm(*static_cast<const int*>(value));
}

int CTransportChannelIndepent::sendMedia(CMediaFrame& frame, int channel) {
  bool known;
  {
    Infra::CMutexGuard g(m_impl->mutex);
    // The lock is dropped after this check because sendOne takes the mutex itself; without a
    // strategy it also looks the channel up again, which catches a removal in between.
    known = channel >= 0 && m_impl->channels.count(channel) > 0;
  }
  if (!known) {
    STREAMSVR_LOG(CModuleLog::levelError, "CTransportChannelIndepent::sendMedia >>> invalid channel_id. channelId:%d\n",
                  channel);
    return -1;
  }
  if (!frame.valid()) {
    STREAMSVR_LOG(CModuleLog::levelError, "CTransportChannelIndepent::sendMedia >>> frame is not valid.\n");
    return -1;
  }
  IMediaAdapter* adapter = m_impl->adapter;
  if (!adapter) {
    sendOne(frame, channel);
    return 0;
  }
  // Channels share an adapter index in pairs: 0 and 1 use index 0, 2 and 3 use index 1.
  const int a = adapter->adapt(channel / 2, frame);
  if (a < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "CTransportChannelIndepent::sendMedia >>> adapt media failed.\n");
    return -1;
  }
  // A result of 1 means output is ready, and one input may yield several frames, so getOutput is
  // drained until it turns negative. Other non-negative results send nothing and still return 0.
  if (a == 1) {
    CMediaFrame out;
    while (adapter->getOutput(channel / 2, out) >= 0) sendOne(out, channel);
  }
  return 0;
}

int CTransportChannelIndepent::sendOne(CMediaFrame& frame, int channel) {
  // The channel number travels inside the frame, because onSend gets no channel argument and reads
  // it back with getInfo.
  frame.setInfo(channel);
  Infra::CMutexGuard g(m_impl->mutex);
  if (m_impl->strategy) {
    DuzUzorOvazovu::MediaFramePtr wrapped(new CNAAMediaFrameImpl(frame));
    return m_impl->strategy->pushFrame(wrapped);
  }
  auto it = m_impl->channels.find(channel);
  if (it == m_impl->channels.end()) {
    STREAMSVR_LOG(CModuleLog::levelError, "CTransportChannelIndepent::sendMedia >>> channel is not exist. channelId:%d\n",
                  channel);
    return -1;
  }
  // Without a strategy the whole frame goes at once, so limit equals length and last is true.
  const int size = static_cast<int>(frame.size());
  const int r = sendBytes(it->second, channel, frame.getBuffer(), size, size, true);
  return r < 0 ? -1 : 0;
}

// With the mutex held. Sends the packets (or raw pieces) of data up to limit bytes; the bytes
// reported as sent, or -1.
int CTransportChannelIndepent::sendBytes(CTransport* transport, int channel, const uint8_t* data, int length,
                                         int limit, bool last) {
  if (!m_impl->packetHeader) {
    // Plain bytes: 3000 bytes with a piece size of 1316 go out as 1316, 1316 and 368.
    const int piece = m_impl->sendSize > 0 ? m_impl->sendSize : defaultMtu;
    int at = 0;
    while (at < limit) {
      const int n = limit - at < piece ? limit - at : piece;
      transport->send(reinterpret_cast<const char*>(data + at), n, 0);
      at += n;
    }
    return limit;
  }
  int at = 0;
  while (at < limit) {
    // The length test must come first, as it keeps the header reads inside the buffer. Only the
    // low 8 bits of the channel number are compared, since the header has one byte for it.
    if (length - at < 4 || data[at] != '$' || data[at + 1] != static_cast<uint8_t>(channel & 0xFF)) {
      STREAMSVR_LOG(CModuleLog::levelError,
                    "CTransportChannelIndImpl::send >>> invalid header, dollar=0x%x, hdr channel=%d, channelId=%d\n",
                    length - at > 0 ? data[at] : 0, length - at > 1 ? data[at + 1] : -1, channel);
      return -1;
    }
    // Big-endian payload length without the header: bytes 0x05 0x78 give 1400, so the next header
    // lies 1404 bytes further on.
    const int packet = (data[at + 2] << 8) | data[at + 3];
    if (packet < 1) {
      STREAMSVR_LOG(CModuleLog::levelError, "CTransportChannelIndImpl::send >>> invalid packetLen.\n");
      return -1;
    }
    // A length running past the frame would send bytes that are not ours.
    if (4 + packet > length - at) {
      STREAMSVR_LOG(CModuleLog::levelError, "CTransportChannelIndImpl::send >>> invalid packetLen.\n");
      return -1;
    }
    // A packet that crosses the limit is not split. With two 1404-byte packets and a limit of
    // 2000, the first is sent and 1404 is returned, so the caller knows where the next round
    // starts. On the last round the limit is returned instead, so the frame counts as used up.
    if (at + 4 + packet > limit) {
      if (last) {
        STREAMSVR_LOG(CModuleLog::levelError, "CTransportChannelIndImpl::onSend >>> param length invalid.\n");
        return limit;
      }
      return at;
    }
    // The 4-byte header is only framing inside the frame; the datagram carries the payload alone.
    if (transport->send(reinterpret_cast<const char*>(data + at + 4), packet, 0) < 0) {
      STREAMSVR_LOG(CModuleLog::levelError, "CTransportChannelIndImpl::send channel[%d], size[%d], packlen[%d]>>> send failed.\n",
                    channel, at, packet);
      return -1;
    }
    at += 4 + packet;
  }
  return limit;
}

// Called by the strategy for a frame that sendOne wrapped; other frame types fail the cast and
// give -1. Here count becomes the limit and the bytes left after the offset become the length, so
// sendBytes can tell a packet cut by the budget from one running past the frame.
int CTransportChannelIndepent::onSend(DuzUzorOvazovu::MediaFramePtr& frame, int count, bool last,
                                      const DuzUzorOvazovu::UsrInfo*) {
  Infra::CMutexGuard g(m_impl->mutex);
  CNAAMediaFrameImpl* f = dynamic_cast<CNAAMediaFrameImpl*>(frame.get());
  if (!f) return -1;
  const int channel = f->getInfo();
  const int size = f->getSize() - f->offset();
  if (count > size) {
    STREAMSVR_LOG(CModuleLog::levelError, "CTransportChannelIndImpl::onSend >>> param length invalid.\n");
    return -1;
  }
  auto it = m_impl->channels.find(channel);
  if (it == m_impl->channels.end()) return -1;
  return sendBytes(it->second, channel, f->getBuffer(), size, count, last);
}

// Frames that arrive before setMediaCallback are logged and dropped. With an adapter the callback
// sees only adapted output, possibly several frames for one input or none, but always with the
// original channel number.
void CTransportChannelIndepent::onData(int channel, CMediaFrame& frame) {
  if (!m_impl->mediaSet) {
    STREAMSVR_LOG(CModuleLog::levelError, "CTransportChannelIndImpl>>>onData error.\n");
    return;
  }
  if (m_impl->adapter) {
    if (m_impl->adapter->adapt(channel / 2, frame) == 1) {
      CMediaFrame out;
      while (m_impl->adapter->getOutput(channel / 2, out) >= 0) m_impl->mediaProc(channel, out);
    }
    return;
  }
  m_impl->mediaProc(channel, frame);
}

void CTransportChannelIndepent::destroy(CTransportChannelIndepent* channel) {
  if (!channel) return;
  CTransportChannelIndImpl* d = channel->m_impl;
  // The strategy is silenced and closed first, and outside the mutex, because its callback onSend
  // takes that mutex and uses the channel map emptied below.
  if (d->strategy) {
    d->strategy->setFrameCallback(DuzUzorOvazovu::ConsumeProc());
    d->strategy->close();
  }
  {
    Infra::CMutexGuard g(d->mutex);
    for (auto& c : d->channels) {
      c.second->stopReceive();
      c.second->close();
    }
    d->channels.clear();
  }
  if (d->adapter) d->adapter->destroy();
  d->adapter = nullptr;
  // Deleted after the transports are closed, and before the impl object that holds the pointer
  // goes.
  delete d->strategy;
  d->strategy = nullptr;
  delete channel;
}

namespace {

// A function-local static is built on first use, so the lock is ready even for a call made during
// static initialisation.
Infra::CMutex& portLock() {
  static Infra::CMutex m;
  return m;
}
int g_next_port = CTransportChannelIndepent::portFirst;

// Both ports bound at once, then released.
bool canBindPair(int port) {
  NetFramework::CSockDgram rtp;
  NetFramework::CSockDgram rtcp;
  NetFramework::CSockAddrIPv4 first(static_cast<unsigned short>(port));
  NetFramework::CSockAddrIPv4 second(static_cast<unsigned short>(port + 1));
  // The first socket stays open while the second is tried, so success means the two ports were
  // free at the same moment.
  return rtp.Open(&first) >= 0 && rtcp.Open(&second) >= 0;
}

} // namespace

int CTransportChannelIndepent::getContinuousPair(int& rtpPort, int& rtcpPort) {
  // Every pair of the range is tried at most once per call; the counter wraps inside the range so
  // it never hands out numbers that are no UDP ports.
  const int pairs = (portLast + 1 - portFirst) / 2;
  for (int i = 0; i < pairs; ++i) {
    int p;
    {
      // The lock covers only the counter, not the slower bind, so concurrent callers draw
      // different pairs and probe in parallel. For a range of 20000 to 20009, drawing 20008 would
      // move the counter to 20010, which wraps to 20000.
      Infra::CMutexGuard g(portLock());
      p = g_next_port;
      g_next_port += 2;
      if (g_next_port + 1 > portLast) g_next_port = portFirst;
    }
    // Only the numbers are handed out, not the probe sockets, so the caller opens its own. If no
    // pair can be bound, both outputs stay untouched.
    if (canBindPair(p)) {
      rtpPort = p;
      rtcpPort = p + 1;
      return 0;
    }
  }
  return -1;
}

} // namespace StreamSvr
} // namespace Orvex
