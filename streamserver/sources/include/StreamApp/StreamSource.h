// The common part of every stream source the server hands to its data sources: the description
// learnt from the first frames of the stream, the SDP built from it, the joining of frame
// fragments, and the process-wide frame-dump settings of the console.
#ifndef ORVEX_STREAMAPP_STREAMSOURCE_H
#define ORVEX_STREAMAPP_STREAMSOURCE_H

#include <atomic>
#include <cstdio>
#include <map>
#include <string>

#include "StreamApp/FrameInfoParser.h"
#include "StreamSvr/MediaFrame.h"
#include "StreamSvr/SdpParser.h"
#include "StreamSvr/StreamSource.h"

namespace Orvex {
namespace StreamApp {

// Track numbers of every source; 8 means there is no such track.
enum {
  trackVideo = 0,
  trackAudio = 1,
  trackAssist = 3,
  trackMetadata = 4,
  trackBackChannel = 5,
  trackNone = 8
};

// Initialisation states of a source.
enum { initCollecting = 0, initCollecting1 = 1, initDone = 2, initFailed = 3, initRecollecting = 4 };

struct VideoInfo : VideoDescription {
  bool ready = false;
  std::string paramSets;                  // start-code separated parameter sets, or the VOS bytes
  StreamSvr::CMediaFrame assembled;       // the frame assembleFrame is building
};

class CStreamSource {
public:
  CStreamSource();
  virtual ~CStreamSource();

  void resetSdp();
  // 0 once the video description is complete, -1 on failure.
  int initVideoInfo(const StreamSvr::CMediaFrame& frame);
  // 0 when the frame was read (complete or not), -1 on failure.
  int initAudioInfo(const StreamSvr::CMediaFrame& frame);
  // 1 whole frame ready (in m_videoInfo.assembled), 0 more fragments expected, -1 failure.
  int assembleFrame(const unsigned char* attributes, const Stream::CMediaFrame& packet);

  int initVideoSdp();
  int initAudioSdp(int position, int slot);
  int initAssistSdp();
  int initMetadataSdp();
  int initBackChannelSdp();

  // The console's frame-dump settings, shared by every source.
  static bool SetWriteConfig(const char* direct, const char* content);
  static void SetWriteOption(unsigned char option);
  static std::string getWriteDirect();
  static std::string getWriteContent();
  static unsigned char getWriteOption();

protected:
  int headerLength(const StreamSvr::CMediaFrame& frame);
  int parseKeyInfo(const StreamSvr::CMediaFrame& frame, int encodeType);
  int makeH264Fmtp(char* out, int size) const;
  int makeH265Fmtp(char* out, int size) const;
  int makeMpeg4Fmtp(char* out, int size) const;
  void closeDumpFile();
  int addAudioMedia(int slot, int track, bool backChannel);
  int addApplicationMedia(const char* format, int track, const char* rtpmap);

  std::atomic<int> m_initFlag; // read by the sessions' threads while an encoder thread sets it
  VideoInfo m_videoInfo;
  bool m_audioReady;
  int m_audioCount;
  AudioSlot m_audioSlots[audioSlotCount];
  std::map<int, bool> m_awaitedAudio;
  StreamSvr::CSdpParser* m_sdp;
  StreamSvr::StreamEventProc m_eventProc;
  StreamSvr::StreamFrameProc m_frameProc;
  std::FILE* m_dumpFile;
};

// Creates every missing folder of path up to its last separator; false for an empty path or a
// folder that cannot be made.
bool makeDirectories(const char* path);

} // namespace StreamApp
} // namespace Orvex

#endif
