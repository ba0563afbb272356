/*
 * Encrypts or decrypts media frames with keys agreed through MIKEY. setParameter answers the key
 * exchange found in the SDP and gives each media index a mode and a key; adapt then transforms one
 * frame, and getOutput hands the result back. The pending header and frames are shared by all
 * media indexes, so the output of one frame has to be collected before the next goes in.
 */
#include "StreamApp/MikeyAdapter.h"

#include "StreamApp/MediaAdapterFactory.h"
#include "StreamApp/RtspLog.h"
#include "StreamSvr/FrameEncrypt.h"
#include "StreamSvr/SdpParser.h"

#include <cstring>
#include <new>
#include <openssl/crypto.h>
#include <string>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

#define ADAPTER_LOG(level, ...) STREAMAPP_LOG_ID(this, (level), __VA_ARGS__)

namespace {

bool isEmpty(const StreamSvr::CMediaFrame& frame) { return !frame.valid() || frame.size() == 0; }

// Writes the length big-endian into bytes 2 to 5 and leaves the first two alone: 300 becomes 00 00
// 01 2C.
void writeLength(uint8_t* header, size_t length) {
  const uint32_t n = static_cast<uint32_t>(length);
  header[2] = static_cast<uint8_t>(n >> 24);
  header[3] = static_cast<uint8_t>(n >> 16);
  header[4] = static_cast<uint8_t>(n >> 8);
  header[5] = static_cast<uint8_t>(n);
}

// A private copy, so that writing a length never changes a packet the caller still holds.
StreamSvr::CMediaFrame copyHeader(const uint8_t* bytes) {
  StreamSvr::CMediaFrame copy(CMikeyAdapter::headerSize, 0);
  if (copy.valid()) std::memcpy(copy.getBuffer(), bytes, CMikeyAdapter::headerSize);
  return copy;
}

} // namespace

// Each index starts as outPlain, so a frame passes through unchanged until setParameter assigns
// another mode.
CMikeyAdapter::CMikeyAdapter() : m_mikey(new StreamSvr::CMikey) {
  std::memset(m_tek, 0, sizeof m_tek);
  for (int& m : m_mode) m = outPlain;
}

CMikeyAdapter::~CMikeyAdapter() {
  // A plain memset on an object about to die may be optimised away; OPENSSL_cleanse is not, so the
  // keys really leave memory.
  OPENSSL_cleanse(m_tek, sizeof m_tek);
  delete m_mikey;
}

int CMikeyAdapter::setParameter(const StreamSvr::IMediaAdapterParameter* parameter) {
  // The cast gives null for a null pointer as well as for a foreign parameter type, so one test
  // covers both.
  const AdapterParameterInfo* info = dynamic_cast<const AdapterParameterInfo*>(parameter);
  if (!info || !info->rtspInfo || !info->sdp || !info->encrypt) {
    ADAPTER_LOG(CModuleLog::levelError, "invalid parameter\n");
    return -1;
  }
  const RtspSvrConfigKTRBEncrypt& settings = *info->encrypt;
  // Success without a key exchange: the modes stay as they were, and on a new adapter frames pass
  // unchanged.
  if (settings.dataUnvarnished || settings.keyType == 3 || settings.Level == 0) {
    ADAPTER_LOG(CModuleLog::levelInfo, "data unvarnished(%d) , the key exchange alg(%d) , encrypt level(%d)\n",
                settings.dataUnvarnished, settings.keyType, settings.Level);
    return 0;
  }
  // A refused type or key leaves the session without a key: the responder step below then fails.
  int pskLength = settings.psklen;
  // A length that the psk array cannot hold is turned into -1, so it is never used to read past
  // the array.
  if (pskLength < 0 || pskLength > static_cast<int>(sizeof settings.psk)) pskLength = -1;
  m_mikey->setMikeyConfig(settings.keyType, settings.psk, pskLength);

  StreamSvr::CSdpParser sdp;
  if (sdp.attach(info->sdp) != 0) {
    ADAPTER_LOG(CModuleLog::levelError, "attach sdp failed,sdp %s \n", info->sdp);
    return -1;
  }
  char message[mikeyTextSize];
  // Goes in as the buffer's capacity and comes back as the length of the message.
  int messageLength = sizeof message;
  if (sdp.getKeyMgmt(message, &messageLength) != 0) {
    ADAPTER_LOG(CModuleLog::levelError, "get mikey msg failed\n");
    return -1;
  }
  if (!m_mikey->responderAuthenticate(message, messageLength)) {
    ADAPTER_LOG(CModuleLog::levelWarn, "mikey responder authenticate failed, key type:%d, key length:%d, msg:%s\n",
                settings.keyType, settings.psklen, message);
    return -1;
  }
  char response[mikeyTextSize];
  int responseLength = sizeof response;
  if (m_mikey->createResponderMessage(response, &responseLength) != 0) {
    ADAPTER_LOG(CModuleLog::levelWarn, "mikey create responder message failed, key type:%d, key length:%d, msg:%s\n",
                settings.keyType, settings.psklen, message);
    return -1;
  }

  const bool audioEncrypt = std::strstr(info->sdp, "audio-encrypt") != nullptr;
  const int mediaTotal = sdp.getMediaTotal();
  for (const ReplyTrackEntry& reply : info->rtspInfo->replyTracks) {
    const int sdpIndex = reply.trackId;
    if (sdpIndex < 0 || sdpIndex >= mediaTotal) continue;
    // The media index is where the transport channel files the track's packets.
    const int m = reply.transport.clientPair[0] / 2;
    if (m < 0 || m >= mediaCount) {
      ADAPTER_LOG(CModuleLog::levelError, "media index[%d] out of range[%d]\n", m, static_cast<int>(mediaCount));
      continue;
    }
    const int type = sdp.getMediaType(sdpIndex);
    if (type == StreamSvr::sdpVideo) {
      m_mode[m] = inKeyFrames;
    } else if (type != StreamSvr::sdpAudio || sdp.getMediaDirection(sdpIndex) != 1) {
      // Tracks that are neither video nor talk audio pass through as they are and skip the key
      // generation below.
      m_mode[m] = inPlain;
      continue;
    } else {
      // The talk channel the client sends on.
      m_mode[m] = audioEncrypt ? outAll : outPlain;
    }
    const uint32_t ssrc = reply.transport.ssrc;
    ADAPTER_LOG(CModuleLog::levelInfo, "generate tek start,  index:%d, ssrc:0x%x\n", m, ssrc);
    int tekLength = tekSize;
    // Each track's key is derived from its own SSRC. One failure fails the whole call, though
    // tracks handled earlier keep their mode and key.
    if (m_mikey->generateTEK(static_cast<int>(ssrc), reinterpret_cast<char*>(m_tek[m]), &tekLength) != 0) {
      ADAPTER_LOG(CModuleLog::levelError, "generate tek failed,  index:%d, ssrc:0x%x\n", m, ssrc);
      return -1;
    }
  }
  return 0;
}

// Returns 0 when it only stored an interleaved header, 1 when a frame was processed and -1 on
// failure. The header is recognised by its exact size and the leading '$', and waits until its
// frame has been transformed.
int CMikeyAdapter::adapt(int mediaIndex, StreamSvr::CMediaFrame& frame) {
  if (mediaIndex < 0 || mediaIndex >= mediaCount) {
    ADAPTER_LOG(CModuleLog::levelError, "media index[%d] out of range[%d]\n", mediaIndex, static_cast<int>(mediaCount));
    return -1;
  }
  if (frame.valid() && frame.size() == headerSize && frame.getBuffer()[0] == '$') {
    m_header = copyHeader(frame.getBuffer());
    return 0;
  }
  const int mode = m_mode[mediaIndex];
  switch (mode) {
  case outPlain: m_outgoing = frame; break;
  case outKeyFrames:
  case outAll:
    if (StreamSvr::encryptFrame(frame, m_outgoing, m_tek[mediaIndex], mode == outAll) != 0) return -1;
    break;
  case inPlain: m_incoming = frame; break;
  case inKeyFrames:
  case inAll:
    if (StreamSvr::decryptFrame(frame, m_incoming, m_tek[mediaIndex], mode == inAll) != 0) return -1;
    break;
  default: ADAPTER_LOG(CModuleLog::levelWarn, "mediaIndex:%d, mode:%d", mediaIndex, mode); break;
  }
  // Encryption can change the size, so the attached header needs the new length. This has to
  // follow encryptFrame, because the length is read from m_outgoing.
  if (mode == outKeyFrames || mode == outAll) {
    const Stream::CMediaFrame attached = frame.getFrame();
    if (attached.valid() && attached.size() >= headerSize) {
      StreamSvr::CMediaFrame header = copyHeader(attached.getBuffer());
      if (header.valid()) {
        writeLength(header.getBuffer(), m_outgoing.size());
        m_outgoing.setPacket(header.getStreamFrame());
      }
    }
  }
  return 1;
}

// Returns 0 for a header, 1 for a frame and -1 when nothing is waiting. For incoming media, call
// it twice after adapt has seen both header and frame: the first call gives the header, the second
// the frame.
int CMikeyAdapter::getOutput(int mediaIndex, StreamSvr::CMediaFrame& out) {
  if (mediaIndex < 0 || mediaIndex >= mediaCount) {
    ADAPTER_LOG(CModuleLog::levelError, "media index[%d] out of range[%d]\n", mediaIndex, static_cast<int>(mediaCount));
    return -1;
  }
  if (isEmpty(m_header) && isEmpty(m_outgoing) && isEmpty(m_incoming)) return -1;
  const int mode = m_mode[mediaIndex];
  const bool outgoing = mode >= outPlain && mode <= outAll;
  const bool incoming = mode >= inPlain && mode <= inAll;
  if (incoming && !isEmpty(m_header)) {
    // The header arrived with the size before decryption. If the frame comes out at 1000 bytes,
    // the length becomes 00 00 03 E8.
    writeLength(m_header.getBuffer(), isEmpty(m_incoming) ? 0 : m_incoming.size());
    out = m_header;
    // Cleared so that the next call moves on to the frame.
    m_header = StreamSvr::CMediaFrame();
    return 0;
  }
  StreamSvr::CMediaFrame& result = outgoing ? m_outgoing : m_incoming;
  if (isEmpty(result)) return -1;
  out = result;
  result = StreamSvr::CMediaFrame();
  return 1;
}

// Deletion goes through the factory so that its record is cleared too. A registered adapter no
// longer exists when this returns.
void CMikeyAdapter::destroy() {
  ADAPTER_LOG(CModuleLog::levelInfo, "destroy mikey adpater ...\n");
  CMediaAdapterFactory::instance()->destoryMediaAdapter(this);
}

} // namespace StreamApp
} // namespace Orvex
