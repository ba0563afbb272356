/*
 * Repacks media streams: QZ frames into RTP, RTP with private payload or TS, and RTP back into QZ
 * frames. setParameter reads a block of direction and SDP text and creates the codecs; until then
 * putFrame only warns and returns 0. Afterwards a frame goes in through putFrame, and when that
 * returns 1 the results are drawn with getPacket until it returns -1. m_tracks carries sequence,
 * timestamp, SSRC and channel between the calls, so setTrack and setOption belong before
 * setParameter, which reads what they store. Transformat objects take no lock themselves, so their
 * caller must serialise the calls.
 */
#include "StreamSvr/Transformat.h"

#include "Infra/Error.h"
#include "StreamSvr/ModuleLog.h"
#include "StreamSvr/RtpPayload.h"
#include "StreamSvr/SdpHelper.h"
#include "StreamSvr/SdpParser.h"
#include "StreamSvr/TrackRandom.h"

#include <cstring>
#include <mutex>
#include <random>

namespace Orvex {
namespace StreamSvr {

// One generator serves the whole process. Drawing a number changes its state, so the lock is
// needed when tracks are set up on several threads.
uint32_t trackRandom() {
  static std::mutex lock;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard<std::mutex> guard(lock);
  return static_cast<uint32_t>(generator());
}

// Lays out the block that setParameter reads: four bytes of direction in native byte order, the
// SDP text, then a zero byte. For "v=0" that is 4 + 3 + 1 = 8 bytes; a null sdp gives an empty
// text.
std::vector<uint8_t> makeTransformatParameter(int direction, const char* sdp) {
  const size_t length = sdp ? std::strlen(sdp) : 0;
  std::vector<uint8_t> block(4 + length + 1, 0);
  const int32_t d = direction;
  std::memcpy(block.data(), &d, 4);
  if (length) std::memcpy(block.data() + 4, sdp, length);
  return block;
}

namespace {

// Copied out rather than read through an int pointer, because the block comes as a plain void
// pointer with no promise of alignment.
int blockDirection(const void* block) {
  int32_t d;
  std::memcpy(&d, block, 4);
  return d;
}

// The pointer leads into the block, so it is good only while the block lives, and the text must
// end in a zero byte.
const char* blockSdp(const void* block) { return static_cast<const char*>(block) + 4; }

// The parsed SDP, or null with the failure logged.
bool attachSdp(CSdpParser& parser, const void* block) {
  const char* sdp = blockSdp(block);
  if (parser.attach(sdp) < 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "attach sdp failed, sdp len=%u\n",
                  static_cast<unsigned>(std::strlen(sdp)));
    return false;
  }
  return true;
}

// The track of media i: its position, or the number of its control attribute; -1 when that is no
// track (logged).
int trackOf(const CSdpParser& parser, int i, bool byPosition) {
  // When sending, the third media is track 2 whatever its control attribute says; when receiving,
  // the number in the attribute decides.
  const int track = byPosition ? i : parser.session().media[static_cast<size_t>(i)].trackId;
  if (track < 0 || track >= transformatTracks) {
    STREAMSVR_LOG(CModuleLog::levelError, "track id error! trackid=%d \n", track);
    return -1;
  }
  return track;
}

// Joins the low 16 bits of two draws: 0x1234ABCD for the upper half and 0x5678EF01 for the lower
// give 0xABCDEF01.
uint32_t twoHalves() { return (trackRandom() & 0xFFFF) << 16 | (trackRandom() & 0xFFFF); }

} // namespace

// ---- common ----

CTransformat::CTransformat(int dstType) : m_dstType(dstType), m_packetSize(defaultPacketSize) {
  std::memset(m_tracks, 0, sizeof m_tracks);
  // A trackId of -1 marks a track that setTrack has not claimed yet. The SSRC is random from the
  // start, so a track has one even if setSsrc is never called.
  for (TrackInfo& t : m_tracks) {
    t.trackId = -1;
    t.ssrc = trackRandom();
  }
}

CTransformat::~CTransformat() {}

// An existing codec is kept and counts as success, even if other types are asked for now;
// setParameter can therefore run again without losing packing state. The track is not checked
// here, so callers must pass one in range.
int CTransformat::createStreamParser(int track, int srcType, int dstType) {
  if (m_parsers[track]) {
    STREAMSVR_LOG(CModuleLog::levelWarn, "stream parser for mediaIndex %d not null \n", track);
    return 0;
  }
  m_parsers[track].reset(CStreamParser::Create(srcType, dstType));
  if (!m_parsers[track]) {
    STREAMSVR_LOG(CModuleLog::levelError, "transformat QZ create streamparser failed!\n");
    return -1;
  }
  return 0;
}

// TS multiplexes all media into one stream, so they share the codec at 0; otherwise each media
// index has its own.
int CTransformat::codecTrack(int mediaIndex) const { return m_dstType == packetTs ? 0 : mediaIndex; }

// Returns 1 when output is ready for getPacket, 0 when the codec needs more input or does not
// exist, and -1 for a bad frame, a bad index or a codec error.
int CTransformat::putFrame(int mediaIndex, CMediaFrame& frame) {
  if (!frame.valid()) {
    STREAMSVR_LOG(CModuleLog::levelError, "Mediaframe is NULL, igored\n");
    return -1;
  }
  if (mediaIndex < 0 || mediaIndex >= transformatTracks) {
    STREAMSVR_LOG(CModuleLog::levelError, "media index [%d] out of range\n", mediaIndex);
    return -1;
  }
  const int track = codecTrack(mediaIndex);
  CStreamParser* codec = m_parsers[track].get();
  if (!codec) {
    STREAMSVR_LOG(CModuleLog::levelWarn, "media index %d no stream parser create. \n", mediaIndex);
    return 0;
  }
  const int r = codec->InputFrame(frame);
  if (r == codecReady) return 1;
  if (r == codecNeedMore) return 0;
  // Reset after an error, so that the next frame does not continue from the failed one.
  codec->Reset();
  STREAMSVR_LOG(CModuleLog::levelError, "MediaFrame Input fail, ret:%d, frame_type = %c .\n", r, frame.getType());
  return -1;
}

// Hands out one result per call. The -1 also marks the normal end of the output, which is why
// nothing is logged.
int CTransformat::getPacket(int mediaIndex, CMediaFrame& frame) {
  if (mediaIndex < 0 || mediaIndex >= transformatTracks) return -1;
  CStreamParser* codec = m_parsers[codecTrack(mediaIndex)].get();
  if (!codec) return -1;
  frame = codec->OutputFrame();
  return frame.valid() ? 0 : -1;
}

int CTransformat::getTrackInfo(int trackId, TrackInfo* info) {
  if (trackId < 0 || trackId >= transformatTracks || !info) return -1;
  *info = m_tracks[trackId];
  return 0;
}

int CTransformat::setTrack(int trackId, uint8_t interleaveChannel) {
  if (trackId < 0 || trackId >= transformatTracks) {
    STREAMSVR_LOG(CModuleLog::levelError, "invalid trackId:%d\n", trackId);
    return -1;
  }
  TrackInfo& t = m_tracks[trackId];
  // The first call fixes the channel; later calls for the same track succeed but change nothing.
  if (t.trackId == -1) {
    t.trackId = trackId;
    t.interleaveChannel = interleaveChannel;
  }
  return 0;
}

int CTransformat::setOption(const char* name, const int32_t* value, int size) {
  (void)size;
  if (!name || !value) {
    STREAMSVR_LOG(CModuleLog::levelError, "invalid parameter\n");
    return -1;
  }
  // Only positive sizes are taken, since CTransformatQZ::getPacket divides by this value. An
  // unknown name or a size of 0 or less is logged and still returns 0. Codecs learn a new size at
  // the next setParameter.
  if (std::strcmp(name, "PKTSIZE") == 0 && *value > 0)
    m_packetSize = *value;
  else
    STREAMSVR_LOG(CModuleLog::levelWarn, "unrecognized option, type=%s\n", name);
  return 0;
}

int CTransformat::setSsrc(int trackId, uint32_t ssrc) {
  if (trackId < 0 || trackId >= transformatTracks) {
    STREAMSVR_LOG(CModuleLog::levelError, "invalid trackId:%d\n", trackId);
    return -1;
  }
  m_tracks[trackId].ssrc = ssrc;
  return 0;
}

// ---- QZ frames out ----

CTransformatQZ::CTransformatQZ(int dstType) : CTransformat(dstType), m_initialised(false) {
  // The random start values are stored twice: in the packing parameters and in m_tracks, from
  // which setParameter later rebuilds those parameters. The SSRC drawn here gives way then to the
  // one in m_tracks.
  for (int i = 0; i < transformatTracks; ++i) {
    RtpPackParam& p = m_rtpParams[i];
    std::memset(&p, 0, sizeof p);
    p.sequence = static_cast<uint16_t>(trackRandom());
    p.timestamp = twoHalves();
    p.ssrc = twoHalves();
    p.clockRate = 90000;
    // Until a codec reports its own, the track starts where its packing would.
    m_tracks[i].sequence = p.sequence;
    m_tracks[i].rtpTimestamp = p.timestamp;
  }
}

CTransformatQZ::~CTransformatQZ() {}

// May be called again. The first successful call creates the codecs; later ones leave running RTP
// codecs at their sequence and timestamp and only renew the interleave settings.
int CTransformatQZ::setParameter(const void* block) {
  STREAMSVR_LOG(CModuleLog::levelInfo, "CTransformatQZ::setParameter, init state is %d \n", m_initialised ? 1 : 0);
  if (!block) return -1;
  CSdpParser parser;
  if (!attachSdp(parser, block)) return -1;
  CSdpHelper helper(&parser);
  const int total = helper.getMediaTotal();
  if (total == 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "CTransformatQZ getMediaTotal is 0 \n");
    return -1;
  }
  STREAMSVR_LOG(CModuleLog::levelInfo, "CTransformatQZ getMediaTotal is %d \n", total);

  const int direction = blockDirection(block);
  // Stays -1 when no chosen media is of that kind. With several of one kind, the last one decides
  // what the TS muxer is told.
  int videoType = -1;
  int audioType = -1;
  for (int i = 0; i < total; ++i) {
    // Sending: the media the description sends; receiving: those it receives.
    const int mediaDirection = helper.getMediaDirection(i);
    // Direction 1 takes media marked 1, direction 0 those marked 2; with another direction nothing
    // matches.
    if (!(direction == 1 ? mediaDirection == 1 : direction == 0 && mediaDirection == 2)) continue;
    const int track = trackOf(parser, i, direction == 1);
    if (track < 0) return -1;
    int kind = -1;
    const int encodeType = helper.getTrackInfo(i, &kind, nullptr);
    if (kind == trackAudio) audioType = encodeType;
    if (kind == trackVideo) videoType = encodeType;

    RtpPackParam& rtp = m_rtpParams[track];
    // Rebuilt from the description, while sequence, timestamp and SSRC are carried over from
    // m_tracks, so values already reported by getTrackInfo are the ones a new codec starts from.
    std::memset(&rtp, 0, sizeof rtp);
    rtp.encodeType = encodeType;
    rtp.payloadType = static_cast<uint8_t>(helper.getPayloadType(i));
    rtp.sequence = m_tracks[track].sequence;
    rtp.timestamp = m_tracks[track].rtpTimestamp;
    rtp.ssrc = m_tracks[track].ssrc;
    rtp.clockRate = static_cast<uint32_t>(helper.getClockRate(i));
    rtp.flags = m_dstType == packetQzInRtp ? RtpPackParam::flagPrivate : 0;
    STREAMSVR_LOG(CModuleLog::levelInfo, "CTransformatQZ m_dst_packet_type is %d \n", m_dstType);

    // TS needs only the encode types gathered above; its single codec is made after the loop.
    if (m_dstType != packetRtp && m_dstType != packetQzInRtp) continue;
    // The '$' is the byte that opens an interleaved RTSP frame, and the channel number follows it.
    InterleaveParam interleave = {1, '$', m_tracks[track].interleaveChannel, 1, 0,
                                  static_cast<uint32_t>(m_packetSize)};
    // A running codec is not given the RTP parameters again, as that would set back its sequence
    // and timestamp to the stored ones.
    if (m_initialised && m_parsers[track]) {
      m_parsers[track]->SetParam(&interleave);
      continue;
    }
    STREAMSVR_LOG(CModuleLog::levelInfo, "CTransformatQZ create_stream_parser for mediaIndex %d \n", track);
    if (createStreamParser(track, codecFrameAuto, codecRtp) != 0) {
      STREAMSVR_LOG(CModuleLog::levelError,
                    "create_stream_parser for mediaIndex %d ,StreamType_Frame_Auto --> StreamType_RTP failed. \n",
                    track);
      return -1;
    }
    m_parsers[track]->SetParam(&rtp);
    m_parsers[track]->SetParam(&interleave);
    // The counters start with the codec, so renewing the parameters of a running track does not
    // clear them.
    m_tracks[track].byteCount = 0;
    m_tracks[track].packetCount = 0;
  }

  if (m_dstType == packetTs) {
    STREAMSVR_LOG(CModuleLog::levelInfo, "ts param (video type:%d, audio type:%d)\n", videoType, audioType);
    // On a repeated call this keeps the muxer already there, and the parameters below are set on
    // it again.
    if (createStreamParser(0, codecFrameAuto, codecTs) != 0) {
      STREAMSVR_LOG(CModuleLog::levelError, "create ts muxer failed\n");
      return -1;
    }
    const TsPackParam ts = {videoType, audioType, 7};
    const InterleaveParam interleave = {0, '$', m_tracks[0].interleaveChannel, 1, 0,
                                        static_cast<uint32_t>(m_packetSize)};
    m_parsers[0]->SetParam(&ts);
    m_parsers[0]->SetParam(&interleave);
  } else if (m_dstType != packetRtp && m_dstType != packetQzInRtp) {
    STREAMSVR_LOG(CModuleLog::levelError, "QZ transformat do not support type: %d\n", m_dstType);
    return -1;
  }
  // Set only after full success. If a call fails midway, the next one finds this still false,
  // keeps the codecs already made and gives them their RTP parameters again.
  m_initialised = true;
  return 0;
}

int CTransformatQZ::getPacket(int mediaIndex, CMediaFrame& frame) {
  const int r = CTransformat::getPacket(mediaIndex, frame);
  if (r == 0 && (m_dstType == packetRtp || m_dstType == packetQzInRtp)) {
    TrackInfo& t = m_tracks[mediaIndex];
    const uint32_t size = static_cast<uint32_t>(frame.size());
    t.byteCount += size;
    // Rounds up to whole packets: 3000 bytes at a packet size of 1400 give (3000 + 1399) / 1400 =
    // 3. The count is computed from the size, not read from the codec.
    t.packetCount += (size + static_cast<uint32_t>(m_packetSize) - 1) / static_cast<uint32_t>(m_packetSize);
  }
  return r;
}

// Refreshes the stored state as well as reporting it, and does so even when info is null.
int CTransformatQZ::getTrackInfo(int trackId, TrackInfo* info) {
  if (trackId < 0 || trackId >= transformatTracks) {
    STREAMSVR_LOG(CModuleLog::levelError, "invalid trackId:%d\n", trackId);
    return -1;
  }
  TrackInfo& t = m_tracks[trackId];
  if (m_dstType == packetRtp || m_dstType == packetQzInRtp) {
    if (m_parsers[trackId]) {
      // The codec moves sequence and timestamp on while packing, so its current values are fetched
      // into both stores; resetTrack later works from this copy.
      m_parsers[trackId]->GetParam(&m_rtpParams[trackId]);
      t.rtpTimestamp = m_rtpParams[trackId].timestamp;
      t.sequence = m_rtpParams[trackId].sequence;
    } else {
      t.trackId = trackId;
      // Without a codec, each call draws new start values and keeps them for setParameter. One
      // draw serves both: 0x1234ABCD gives 0xABCD as sequence and as timestamp.
      const uint32_t r = trackRandom();
      t.sequence = static_cast<uint16_t>(r);
      t.rtpTimestamp = r & 0xFFFF;
    }
  }
  if (info) *info = t;
  return 0;
}

// Puts the codec back to the stored parameters, that is, to where it stood when getTrackInfo or
// setSsrc last read it, or to what setParameter stored since.
int CTransformatQZ::resetTrack(int trackId) {
  if (trackId < 0 || trackId >= transformatTracks) {
    STREAMSVR_LOG(CModuleLog::levelError, "invalid trackId:%d\n", trackId);
    return -1;
  }
  if ((m_dstType == packetRtp || m_dstType == packetQzInRtp) && m_parsers[trackId])
    m_parsers[trackId]->SetParam(&m_rtpParams[trackId]);
  return 0;
}

int CTransformatQZ::setSsrc(int trackId, uint32_t ssrc) {
  if (CTransformat::setSsrc(trackId, ssrc) < 0) return -1;
  RtpPackParam& rtp = m_rtpParams[trackId];
  rtp.ssrc = ssrc;
  // A codec made already packs on from where it stands, under the new SSRC.
  if ((m_dstType == packetRtp || m_dstType == packetQzInRtp) && m_parsers[trackId]) {
    // This overwrites rtp with the codec's current state, old SSRC included, so the SSRC has to be
    // put in again before SetParam. Sending the stored copy instead would turn back sequence and
    // timestamp.
    m_parsers[trackId]->GetParam(&rtp);
    if (rtp.ssrc != ssrc) {
      rtp.ssrc = ssrc;
      m_parsers[trackId]->SetParam(&rtp);
    }
  }
  return 0;
}

int CTransformatQZInterleave::putFrame(int mediaIndex, CMediaFrame& frame) {
  if (!frame.valid()) return -1;
  // A frame of exactly 6 bytes is dropped without an error; the 0 tells the caller there is
  // nothing to fetch.
  if (frame.size() == 6) return 0;
  return CTransformatQZ::putFrame(mediaIndex, frame);
}

// ---- RTP in ----

CTransformatRtpRaw::CTransformatRtpRaw(int srcType, int dstType)
    : CTransformat(dstType), m_srcType(srcType), m_parameterSet(false) {}

// Takes effect once: after a success, further calls return 0 without looking at the block. After a
// failure it can be tried again, and codecs already created are kept.
int CTransformatRtpRaw::setParameter(const void* block) {
  if (m_parameterSet) return 0;
  if (m_dstType != packetQz) {
    STREAMSVR_LOG(CModuleLog::levelError, "RtpRaw transformat do not support type: %d\n", m_dstType);
    return -1;
  }
  if (!block) return -1;
  CSdpParser parser;
  if (!attachSdp(parser, block)) return -1;
  CSdpHelper helper(&parser);
  const int total = helper.getMediaTotal();
  const int direction = blockDirection(block);
  const int audioMedia = helper.countMediaOfType(sdpAudio);
  int audioTaken = 0;
  for (int j = 0; j < total; ++j) {
    const int mediaDirection = helper.getMediaDirection(j);
    // The counterpart of the choice in CTransformatQZ: direction 1 takes the media not marked 1,
    // direction 0 those marked 1.
    if (!(direction == 1 ? mediaDirection != 1 : direction == 0 && mediaDirection == 1)) continue;
    const int track = trackOf(parser, j, direction == 1);
    if (track < 0) return -1;
    if (createStreamParser(track, codecRtp, codecPrivateFrame) != 0) {
      STREAMSVR_LOG(CModuleLog::levelError, "create_stream_parser failed, srcType %d dstType %d \n", codecRtp,
                    codecPrivateFrame);
      return -1;
    }
    RtpDecodeParam p;
    std::memset(&p, 0, sizeof p);
    int kind = -1;
    int codecCode = 0;
    const int encodeType = helper.getTrackInfo(j, &kind, &codecCode);
    // With private payload the packets carry whole QZ frames, so the decoder is told that instead
    // of the encoding in the SDP, whose code still goes along in qzEncodeType.
    p.encodeType = m_srcType == packetQzInRtp ? encodeQzFrame : encodeType;
    p.payloadType = static_cast<uint8_t>(helper.getPayloadType(j));
    p.mediaIndex = m_tracks[track].interleaveChannel;
    p.qzEncodeType = static_cast<uint8_t>(codecCode);
    // The config pointers in p lead into this buffer, which ends with this pass of the loop, so
    // SetParam must be called within the same pass.
    uint8_t config[codecConfigSize];
    if (kind == trackVideo) {
      p.frameRate = 25;
      if (encodeType == encodeH264 || encodeType == encodeH264Svc) {
        H264ParameterSets sets;
        // If the description has no usable parameter sets, the pointers stay null and the lengths
        // 0 from the memset; this is not an error.
        if (helper.getH264ParameterSets(config, sizeof config, &sets) > 0) {
          p.config = sets.sps;
          p.configLength = sets.spsLength;
          p.config2 = sets.pps;
          p.config2Length = sets.ppsLength;
        }
      } else if (encodeType == encodeMpeg4) {
        Mpeg4Config c;
        if (helper.getMpeg4Config(config, sizeof config, &c) > 0) {
          p.config = c.config;
          p.configLength = c.length;
        }
      }
    } else if (kind == trackAudio) {
      // For audio the frameRate field carries the number of audio media in the description, and
      // audioEntry the place among those taken: with two taken, both get 2, and the entries are 0
      // and 1.
      if (audioMedia > 0) p.frameRate = static_cast<uint8_t>(audioMedia);
      p.audioEntry = static_cast<uint8_t>(audioTaken++);
      p.audioChannels = static_cast<uint8_t>(helper.getChannels(j));
      p.audioRateIndex = static_cast<uint8_t>(getSampleRateIndex(helper.getSampleRate(j)));
    } else {
      STREAMSVR_LOG(CModuleLog::levelInfo, "enc type:%d\n", kind);
    }
    p.dropDamaged = 1;
    m_parsers[track]->SetParam(&p);
  }
  m_parameterSet = true;
  return 0;
}

int CTransformatRtpRaw::getTrackInfo(int trackId, TrackInfo* info) {
  if (trackId < 0 || trackId >= transformatTracks) {
    STREAMSVR_LOG(CModuleLog::levelError, "invalid trackId:%d\n", trackId);
    return -1;
  }
  TrackInfo& t = m_tracks[trackId];
  if (m_dstType == packetQz && m_parsers[trackId]) {
    StreamStatis s;
    std::memset(&s, 0, sizeof s);
    m_parsers[trackId]->GetStatis(&s);
    t.ssrc = s.ssrc;
    t.sequence = static_cast<uint16_t>(s.lastSequence);
    t.lostSinceQuery = static_cast<uint32_t>(s.lostSinceQuery);
    t.lostTotal = static_cast<uint32_t>(s.lostTotal);
    const uint32_t stand = (static_cast<uint32_t>(trackId) & 0x7C3) + 4660;
    if (t.ssrc == 0) t.ssrc = stand;
    if (t.sequence == 0) t.sequence = static_cast<uint16_t>(stand);
  }
  if (info) *info = t;
  return 0;
}

// ---- component ----

ITransformat* IStreamParseCreater::create(int, int) {
  // Default for creaters that do not override create: the caller gets null and finds the reason in
  // the last error.
  Infra::setLastError(Component::errorNotImplemented);
  return nullptr;
}

Infra::CBuildVersion CStreamParseCreater::getVersion() {
  return Infra::CBuildVersion("IStreamSvrStreamParseCreater", 1, 0, 0, "$Rev: 0 $", "Jul 17 2015");
}

// Only the source type is checked here; an unsupported destination is refused later by
// setParameter. The caller owns the result and gets null for an unknown source type.
ITransformat* CStreamParseCreater::create(int srcType, int dstType) {
  switch (srcType) {
  case packetQz: return new CTransformatQZ(dstType);
  case packetQzInterleave: return new CTransformatQZInterleave(dstType);
  case packetRtp:
  case packetQzInRtp: return new CTransformatRtpRaw(srcType, dstType);
  default:
    STREAMSVR_LOG(CModuleLog::levelError, "undefined src type: %d\n", srcType);
    return nullptr;
  }
}

CStreamParseCreaterFactory::CStreamParseCreaterFactory() { registerFactory(IStreamParseCreater::interfaceName()); }

// Takes back the registration made by the constructor, under the same name, so that no entry is
// left pointing to a dead factory.
CStreamParseCreaterFactory::~CStreamParseCreaterFactory() {
  unregisterFactory(IStreamParseCreater::interfaceName());
}

IStreamParseCreater* CStreamParseCreaterFactory::create() { return new CStreamParseCreater; }

void initStreamSvrParseCreaterComponent() {
  STREAMSVR_LOG(CModuleLog::levelInfo, "[StreamAppComponent] initStreamSvrParseCreaterComponent \n");
  // A static local is built on the first call and lives until the program ends, so calling this
  // again registers nothing more.
  static CStreamParseCreaterFactory factory;
  (void)factory;
}

} // namespace StreamSvr
} // namespace Orvex
