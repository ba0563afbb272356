// The client's half of the media encryption, written from the SDP alone: the MIKEY responder that
// recovers a traffic key for an SSRC, and the SDP and request information an RTSP client would
// hand the MIKEY adapter.
#ifndef STREAMSVR_SOURCES_TESTS_ENCRYPTKIT_H
#define STREAMSVR_SOURCES_TESTS_ENCRYPTKIT_H

#include "QzavFixture.h"
#include "StreamApp/AudioCodecTables.h"
#include "StreamApp/MediaAdapterFactory.h"
#include "StreamApp/MikeyAdapter.h"
#include "StreamApp/RtspSessionInfo.h"
#include "StreamSvr/FrameEncrypt.h"
#include "StreamSvr/MediaFrame.h"
#include "StreamSvr/Mikey.h"
#include "StreamSvr/SdpParser.h"

#include <cstring>
#include <string>

namespace SourcesTest {

using namespace Orvex;

// The 16-byte key a responder holding psk derives for ssrc from the SDP's key-mgmt; empty when the
// message cannot be read or authenticated.
inline Bytes responderTek(const std::string& sdpText, const std::string& psk, uint32_t ssrc) {
  StreamSvr::CSdpParser sdp;
  if (sdp.attach(sdpText.c_str()) != 0) return Bytes();
  char message[1024];
  int length = sizeof message;
  if (sdp.getKeyMgmt(message, &length) != 0) return Bytes();
  StreamSvr::CMikey mikey;
  mikey.setMikeyConfig(0, psk.c_str(), static_cast<int>(psk.size()));
  if (!mikey.responderAuthenticate(message, length)) return Bytes();
  char tek[64];
  int tekLength = sizeof tek;
  if (mikey.generateTEK(static_cast<int>(ssrc), tek, &tekLength) != 0) return Bytes();
  return Bytes(tek, tek + tekLength);
}

inline StreamSvr::CMediaFrame mediaFrame(const Bytes& b) {
  StreamSvr::CMediaFrame f(static_cast<int>(b.size()), 0);
  std::memcpy(f.getBuffer(), b.data(), b.size());
  return f;
}

inline Bytes bytesOf(const StreamSvr::CMediaFrame& f) {
  return f.valid() ? Bytes(f.getBuffer(), f.getBuffer() + f.size()) : Bytes();
}

// The clear frame behind an encrypted one, by the key; empty when it cannot be decrypted.
inline Bytes decrypted(const Bytes& encrypted, const Bytes& key, int allFrames = 0) {
  StreamSvr::CMediaFrame in = mediaFrame(encrypted);
  StreamSvr::CMediaFrame out;
  if (key.size() < 16 || StreamSvr::decryptFrame(in, out, key.data(), allFrames) != 0) return Bytes();
  return bytesOf(out);
}

// A SETUP reply record as the RTSP client files it.
inline StreamApp::ReplyTrackEntry setupReply(int sdpIndex, uint32_t ssrc, int firstChannel) {
  StreamApp::ReplyTrackEntry e;
  e.trackId = sdpIndex;
  e.transport.ssrc = ssrc;
  e.transport.clientPair[0] = firstChannel;
  e.transport.clientPair[1] = firstChannel + 1;
  return e;
}

// The MIKEY adapter a relaying RTSP client of url would use, set up from the SDP alone for one video
// track of that SSRC on channels 0 and 1; null when the factory gives none or the set-up fails.
// The caller ends it with destroy.
inline StreamApp::CMikeyAdapter* clientAdapter(const std::string& url, const std::string& sdp, uint32_t ssrc,
                                               const char* psk) {
  StreamApp::CMikeyAdapter* adapter =
      dynamic_cast<StreamApp::CMikeyAdapter*>(StreamApp::CMediaAdapterFactory::instance()->create(url, 1));
  if (!adapter) return nullptr;
  StreamApp::RtspSessionInfo info;
  info.replyTracks.push_back(setupReply(0, ssrc, 0));
  StreamApp::RtspSvrConfigKTRBEncrypt settings;
  StreamApp::initKtrbEncryptConfig(settings);
  settings.Level = 1;
  settings.keyType = 0;
  std::strncpy(settings.psk, psk, sizeof settings.psk - 1);
  settings.psklen = static_cast<int>(std::strlen(settings.psk));
  StreamApp::AdapterParameterInfo parameter;
  parameter.rtspInfo = &info;
  parameter.sdp = sdp.c_str();
  parameter.encrypt = &settings;
  if (adapter->setParameter(&parameter) != 0) {
    adapter->destroy();
    return nullptr;
  }
  return adapter;
}

} // namespace SourcesTest

#endif
