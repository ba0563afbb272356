/*
 * Passes frames through an optional transformat and hands the results to the attached consumers.
 * putFrame feeds a frame in, draws the finished packets one by one, gives them the type, mark and
 * stamp of the source frame and dispatches them. Without a transformat, frames go to the consumers
 * as they are. m_packLock serialises use of the transformat but is not held while consumers run.
 */
#include "StreamSvr/TransformatChannel.h"

#include "StreamSvr/FrameState.h"
#include "StreamSvr/ModuleLog.h"
#include "StreamSvr/TrackRandom.h"

#include <cstring>

namespace Orvex {
namespace StreamSvr {

CTransformatChannel* CTransformatChannel::create(ITransformat* transformat) {
  return new CTransformatChannel(transformat);
}

CTransformatChannel::CTransformatChannel(ITransformat* transformat)
    : m_transformat(transformat), m_consumers(consumerCapacity) {
  STREAMSVR_LOG(CModuleLog::levelInfo, "create transformat channel , ITransformat=%p \n",
                static_cast<void*>(transformat));
  std::memset(m_fallback, 0, sizeof m_fallback);
  // These values are reported by getTrackInfo when there is no transformat. One draw feeds all
  // three: 0x1234ABCD is the timestamp, and 0xABCD both sequence and SSRC.
  for (TrackInfo& t : m_fallback) {
    const uint32_t r = trackRandom();
    t.trackId = -1;
    t.rtpTimestamp = r;
    t.sequence = static_cast<uint16_t>(r);
    t.ssrc = r & 0xFFFF;
  }
}

CTransformatChannel::~CTransformatChannel() {
  STREAMSVR_LOG(CModuleLog::levelInfo, "destroy transformat channel , ITransformat=%p \n",
                static_cast<void*>(m_transformat));
}

// Releases the transformat too, which the destructor alone does not do. The channel must not be
// touched afterwards.
void CTransformatChannel::destroy() {
  STREAMSVR_LOG(CModuleLog::levelInfo, "transformat channel destroy, this:%p!\n", static_cast<void*>(this));
  if (m_transformat) m_transformat->destroy();
  delete this;
}

int CTransformatChannel::attach(const DataProc& proc) {
  const int r = m_consumers.attach(proc);
  if (r < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "transformat channel attach failed!\n");
    return -1;
  }
  return r;
}

// No lock of the channel's is held while the table waits for a consumer's call on another thread:
// that consumer may itself attach or detach.
int CTransformatChannel::detach(const DataProc& proc) {
  const int r = m_consumers.detach(proc);
  if (r < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "transformat channel detach failed! ret=%d \n", r);
    return -1;
  }
  return r;
}

int CTransformatChannel::getAttachCount() { return m_consumers.count(); }

int CTransformatChannel::putFrame(int mediaIndex, CMediaFrame& frame) {
  // Read before packing, because the packets drawn from the codec are given these values again
  // below.
  const char type = frame.getType();
  const int mark = frame.getUserValue();
  const uint64_t stamp = frame.getStamp(0);
  if (!m_transformat) {
    CMediaFrame out(frame);
    out.setType(type);
    out.setUserValue(mark);
    m_consumers.dispatch(mediaIndex, out);
    return 0;
  }
  m_packLock.enter();
  const int r = m_transformat->putFrame(mediaIndex, frame);
  // 0 means the codec needs more input and -1 an error; neither leaves packets to send.
  if (r != 1) {
    m_packLock.leave();
    return r;
  }
  const bool stages = getGlobalFrameFlag();
  CMediaFrame packet;
  while (m_transformat->getPacket(mediaIndex, packet) == 0) {
    // Released for the dispatch, so a slow consumer does not block other threads in configure or
    // getTrackInfo, and taken again before the next getPacket.
    m_packLock.leave();
    packet.setType(type);
    packet.setUserValue(mark);
    packet.setStamp(stamp, 0);
    if (stages) {
      packet.setFrameParam(frame.getFrameParam());
      // Stamp 0 is set in any case; stamps 1 to 5 and the frame parameter follow only while the
      // global frame flag is on.
      for (int i = 1; i <= 5; ++i) packet.setStamp(frame.getStamp(i), i);
    }
    m_consumers.dispatch(mediaIndex, packet);
    m_packLock.enter();
  }
  // The loop ends with the lock held, since it is taken again before each further getPacket.
  m_packLock.leave();
  return r;
}

int CTransformatChannel::configure(int trackId, uint8_t interleaveChannel) {
  if (!m_transformat) return 0;
  Infra::CMutexGuard guard(m_packLock);
  return m_transformat->setTrack(trackId, interleaveChannel);
}

int CTransformatChannel::setParameter(const void* block) {
  if (!m_transformat) return 0;
  Infra::CMutexGuard guard(m_packLock);
  return m_transformat->setParameter(block);
}

int CTransformatChannel::getTrackInfo(TrackInfo* info, int trackId) {
  if (m_transformat) {
    // Needed for a mere query too, as the transformat may update its stored track state while
    // answering.
    Infra::CMutexGuard guard(m_packLock);
    return m_transformat->getTrackInfo(trackId, info);
  }
  if (!info || trackId < 0 || trackId >= transformatTracks) return -1;
  // Only these three fields are filled; the rest of info stays as the caller left it.
  info->rtpTimestamp = m_fallback[trackId].rtpTimestamp;
  info->ssrc = m_fallback[trackId].ssrc;
  info->sequence = m_fallback[trackId].sequence;
  return 0;
}

int CTransformatChannel::resetTrack(int trackId) {
  if (!m_transformat) return 0;
  Infra::CMutexGuard guard(m_packLock);
  return m_transformat->resetTrack(trackId);
}

int CTransformatChannel::setSsrc(int trackId, uint32_t ssrc) {
  // Fails without a transformat, unlike configure, setParameter and resetTrack, which then return
  // 0.
  if (!m_transformat) return -1;
  Infra::CMutexGuard guard(m_packLock);
  return m_transformat->setSsrc(trackId, ssrc);
}

} // namespace StreamSvr
} // namespace Orvex
