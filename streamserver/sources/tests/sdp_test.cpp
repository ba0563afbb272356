// The stream source base: the description read from the first frames, the SDP built from it,
// fragment joining and the dump settings.
#include "LogCapture.h"
#include "QzavFixture.h"
#include "StreamApp/StreamSource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace Orvex;
using namespace Orvex::StreamApp;
using namespace SourcesTest;

namespace {

// Lifts these members into public view, so the tests can prepare the source's state by hand and
// look at it without a relay or a file behind it.
class TestSource : public CStreamSource {
public:
  using CStreamSource::m_audioSlots;
  using CStreamSource::m_awaitedAudio;
  using CStreamSource::m_audioReady;
  using CStreamSource::m_sdp;
  using CStreamSource::m_videoInfo;
};

// Copies the bytes into a frame of exactly their size, so the argument may be a temporary, as it
// is in most calls.
StreamSvr::CMediaFrame frameOf(const Bytes& b) {
  StreamSvr::CMediaFrame f(static_cast<int>(b.size()), 0);
  std::memcpy(f.getBuffer(), b.data(), b.size());
  return f;
}

// The printed description ends with an empty line.
const char* const kSessionPart =
    "v=0\r\no=RTSP Session 0 0 IN IP4 0.0.0.0\r\ns=Media Server\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
    "a=control:*\r\na=packetization-supported:QZ\r\na=rtppayload-supported:QZ\r\n";

} // namespace

TEST(StreamSourceSdp, H264AndAacAsTheServerAnswersDescribe) {
  TestSource s;
  ASSERT_EQ(0, s.initVideoInfo(frameOf(qzavFrame(0xFD, 0, 0, 0, videoExt(352, 288, 4, 25), h264KeyBody()))));
  EXPECT_TRUE(s.m_videoInfo.ready);
  // Has to be set before the audio frame is read: a channel that is not awaited is logged and
  // leaves no description.
  s.m_awaitedAudio[0] = true;
  // The 4 stands for 16000 Hz, seen in the rtpmap. It also appears in config=1408, which in bits
  // is 00010 1000 0001 000: AAC LC, rate index 8 for 16 kHz, and one channel.
  ASSERT_EQ(0, s.initAudioInfo(frameOf(qzavFrame(0xF0, 0, 0, 0, audioExt(1, 26, 4), Bytes(20, 1)))));
  EXPECT_TRUE(s.m_audioReady);
  ASSERT_EQ(0, s.initVideoSdp());
  // The first argument sets the track: 0 gives trackID=1 here, and 1 gives trackID=2 in the test
  // of the private tracks. Each call appends its media part, so video is described before audio.
  ASSERT_EQ(0, s.initAudioSdp(0, 0));
  EXPECT_EQ(std::string(kSessionPart) +
                "m=video 0 RTP/AVP 96\r\na=control:trackID=0\r\na=framerate:25.000000\r\na=rtpmap:96 H264/90000\r\n"
                "a=fmtp:96 packetization-mode=1;profile-level-id=4D401E;sprop-parameter-sets=Z01AHpWg,aO48gA==\r\n"
                "a=recvonly\r\n"
                "m=audio 0 RTP/AVP 97\r\na=control:trackID=1\r\na=rtpmap:97 MPEG4-GENERIC/16000\r\n"
                "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
                "indexdeltalength=3;config=1408\r\na=recvonly\r\n\r\n",
            s.m_sdp->getSdp());
}

TEST(StreamSourceSdp, MediaForms) {
  const Bytes sc{0, 0, 0, 1};
  // The low five bits of the first byte tell the H.264 unit: 0x6F is type 15, a subset SPS, 0x67
  // type 7, an SPS, 0x68 type 8, a PPS, and 0x65 type 5, a key slice.
  const Bytes subset{0x6F, 0x53, 0x00, 0x1F, 0x11};
  const Bytes sps{0x67, 0x4D, 0x40, 0x1E, 0x95};
  const Bytes pps{0x68, 0xEE, 0x3C, 0x80};
  const Bytes slice{0x65, 0x88, 0x84};
  // profile-level-id is the three bytes after the first one of the parameter set in use: 53 00 1F
  // from the subset, 4D 40 1E from the plain SPS. In the H.265 row the type is the first byte
  // shifted right by one: 0x40 gives 32, a VPS, 0x42 gives 33, an SPS, and 0x44 gives 34, a PPS.
  struct Case {
    const char* what;
    Bytes ext;
    Bytes body;
    const char* expect; // the media description
  } cases[] = {
      {"subset SPS on an SVC stream", cat({Bytes{0x94, 0, 0, 0}, videoExt(16, 16, 2, 30)}),
       cat({sc, subset, sc, pps, sc, slice}),
       "m=video 0 RTP/AVP 96\r\na=control:trackID=0\r\na=framerate:30.000000\r\na=rtpmap:96 H264-SVC/90000\r\n"
       "a=fmtp:96 packetization-mode=1;profile-level-id=53001F;sprop-parameter-sets=b1MAHxE=,aO48gA==\r\n"
       "a=recvonly\r\n"},
      {"plain SPS first clears SVC", cat({Bytes{0x94, 0, 0, 0}, videoExt(16, 16, 2, 30)}),
       cat({sc, sps, sc, subset, sc, pps, sc, slice}),
       "m=video 0 RTP/AVP 96\r\na=control:trackID=0\r\na=framerate:30.000000\r\na=rtpmap:96 H264/90000\r\n"
       "a=fmtp:96 packetization-mode=1;profile-level-id=4D401E;sprop-parameter-sets=Z01AHpU=,aO48gA==\r\n"
       "a=recvonly\r\n"},
      {"JPEG has no fmtp", videoExt(640, 480, 5, 10), Bytes{0xFF, 0xD8, 0xFF, 0xD9, 0, 0},
       "m=video 0 RTP/AVP 26\r\na=control:trackID=0\r\na=framerate:10.000000\r\na=rtpmap:26 JPEG/90000\r\n"
       "a=recvonly\r\n"},
      {"H.265", videoExt(16, 16, 12, 25),
       cat({sc, Bytes{0x40, 0x01, 0x0C}, sc, Bytes{0x42, 0x01, 0x01, 0x01}, sc, Bytes{0x44, 0x01, 0xC1}, sc,
            Bytes{0x26, 0x01, 0xAF}}),
       "m=video 0 RTP/AVP 98\r\na=control:trackID=0\r\na=framerate:25.000000\r\na=rtpmap:98 H265/90000\r\n"
       "a=fmtp:98 profile-id=1;sprop-sps=QgEBAQ==;sprop-pps=RAHB;sprop-vps=QAEM\r\na=recvonly\r\n"},
  };
  for (const Case& c : cases) {
    // A new source for each row, because the SDP collects media and a reused one would still hold
    // the part of the row before.
    TestSource s;
    ASSERT_EQ(0, s.initVideoInfo(frameOf(qzavFrame(0xFD, 0, 0, 0, c.ext, c.body)))) << c.what;
    ASSERT_EQ(0, s.initVideoSdp()) << c.what;
    EXPECT_EQ(std::string(kSessionPart) + c.expect + "\r\n", s.m_sdp->getSdp()) << c.what;
  }
}

TEST(StreamSourceSdp, AudioAndPrivateTracks) {
  TestSource s;
  s.m_awaitedAudio[0] = true;
  ASSERT_EQ(0, s.initAudioInfo(frameOf(qzavFrame(0xF0, 0, 0, 0, audioExt(1, 14, 2), Bytes(8, 0)))));
  // Describes slot 0, filled from the frame above, as a second audio track, hence trackID=2 with
  // no trackID=1 beside it.
  ASSERT_EQ(0, s.initAudioSdp(1, 0));
  // The media parts stand in the order of the calls and not of their track numbers: 2, 5, 3, 4.
  // The back channel is the one marked sendonly.
  ASSERT_EQ(0, s.initBackChannelSdp());
  ASSERT_EQ(0, s.initAssistSdp());
  ASSERT_EQ(0, s.initMetadataSdp());
  EXPECT_EQ(std::string(kSessionPart) +
                "m=audio 0 RTP/AVP 8\r\na=control:trackID=2\r\na=rtpmap:8 PCMA/8000\r\na=recvonly\r\n"
                "m=audio 0 RTP/AVP 8\r\na=control:trackID=5\r\na=rtpmap:8 PCMA/8000\r\na=sendonly\r\n"
                "m=application 0 RTP/AVP 100\r\na=control:trackID=3\r\na=rtpmap:100 stream-assist-frame/90000\r\n"
                "a=recvonly\r\n"
                "m=application 0 RTP/AVP 107\r\na=control:trackID=4\r\na=rtpmap:107 vnd.onvif.metadata/90000\r\n"
                "a=recvonly\r\n\r\n",
            s.m_sdp->getSdp());

  // An encode type without a payload row adds nothing.
  StreamSvrTest::LogCapture log;
  TestSource t;
  // Filled by hand, so that the failure comes from the missing payload row and not from reading a
  // frame.
  t.m_audioSlots[0].encodeType = 33;
  t.m_audioSlots[0].sampleRate = 8000;
  EXPECT_EQ(-1, t.initAudioSdp(0, 0));
  EXPECT_EQ(1, log.count("get_audio_playload faile"));
  EXPECT_EQ(0, t.m_sdp->getMediaTotal());
  t.m_videoInfo.encodeType = 7;
  EXPECT_EQ(-1, t.initVideoSdp());
  EXPECT_EQ(1, log.count("encode_type:7 not support by rtsp"));
  EXPECT_EQ(0, t.m_sdp->getMediaTotal());
}

TEST(StreamSourceSdp, AudioChannelsAwaited) {
  StreamSvrTest::LogCapture log;
  TestSource s;
  s.m_awaitedAudio[1] = true;
  s.m_awaitedAudio[2] = true;
  // Track 1 of 3, then a track nobody waits for, then track 2.
  const Bytes t1 = qzavFrame(0xF0, 0, 0, 0, cat({audioExt(1, 14, 2), Bytes{0x96, 3, 1, 0}}), Bytes(4, 0));
  // The byte after the 3 is the channel's number: 1 in the frame above, 0 here and 2 in the next.
  const Bytes t0 = qzavFrame(0xF0, 0, 0, 0, cat({audioExt(1, 10, 2), Bytes{0x96, 3, 0, 0}}), Bytes(4, 0));
  const Bytes t2 = qzavFrame(0xF0, 0, 0, 0, cat({audioExt(2, 26, 9), Bytes{0x96, 3, 2, 0}}), Bytes(4, 0));
  ASSERT_EQ(0, s.initAudioInfo(frameOf(t1)));
  EXPECT_FALSE(s.m_audioReady);
  // A frame for a channel nobody awaits is no error: it returns 0 and leaves a line in the log,
  // and the source still waits for channel 2.
  ASSERT_EQ(0, s.initAudioInfo(frameOf(t0)));
  EXPECT_EQ(1, log.count("can`t find this channel or have been erase:[0]"));
  ASSERT_EQ(0, s.initAudioInfo(frameOf(t2)));
  EXPECT_TRUE(s.m_audioReady);
  EXPECT_EQ(14, s.m_audioSlots[1].encodeType);
  EXPECT_EQ(26, s.m_audioSlots[2].encodeType);
  // The last argument of audioExt is an index of the sample rate: 9 means 48000 here, as 4 meant
  // 16000 in the AAC test.
  EXPECT_EQ(48000, s.m_audioSlots[2].sampleRate);
  // Four bytes hold no more than the opening mark, too few for a header, and are refused.
  EXPECT_EQ(-1, s.initAudioInfo(frameOf(Bytes{'Q', 'Z', 'A', 'V'})));
}

TEST(StreamSourceFragments, WholeFrameSharedAndPiecesJoined) {
  TestSource s;
  Stream::CMediaFrame whole(5);
  std::memcpy(whole.getBuffer(), "abcde", 5);
  ASSERT_EQ(1, s.assembleFrame(whole.getExtBuffer(), whole));
  // A frame that comes in one piece is complete at once, so the result is 1 and its buffer is
  // shared.
  EXPECT_EQ(whole.getBuffer(), s.m_videoInfo.assembled.getBuffer()); // the same bytes, not a copy

  const char* parts[] = {"first-", "second-", "third"};
  int results[3];
  for (int i = 0; i < 3; ++i) {
    Stream::CMediaFrame piece(static_cast<int>(std::strlen(parts[i])));
    std::memcpy(piece.getBuffer(), parts[i], std::strlen(parts[i]));
    uint8_t* a = piece.getExtBuffer();
    // The first flag is set for piece 0 and the last flag for piece 2; the middle one has neither.
    // The call returns 0 while pieces are missing and 1 once the frame is whole.
    a[Stream::CMediaFrame::offFirstPiece] = i == 0;
    a[Stream::CMediaFrame::offLastPiece] = i == 2;
    // The size of the joined frame, 6 + 7 + 5 bytes, is the same in each piece, so it is known
    // from the first one on.
    const uint32_t total = 18;
    std::memcpy(a + Stream::CMediaFrame::offTotalFrameSize, &total, 4);
    a[Stream::CMediaFrame::offVideoFrameType] = 'I';
    results[i] = s.assembleFrame(a, piece);
  }
  EXPECT_EQ(0, results[0]);
  EXPECT_EQ(0, results[1]);
  EXPECT_EQ(1, results[2]);
  const StreamSvr::CMediaFrame& f = s.m_videoInfo.assembled;
  EXPECT_EQ("first-second-third", std::string(reinterpret_cast<const char*>(f.getBuffer()), f.size()));
  // The joined frame is marked as a last piece itself, so whoever gets it can treat it as
  // complete; the frame type of the pieces is carried over too.
  EXPECT_EQ(1, f.getStreamFrame().getExtBuffer()[Stream::CMediaFrame::offLastPiece]);
  EXPECT_EQ('I', f.getType());

  StreamSvrTest::LogCapture log;
  // A new source has no frame begun, so a piece that is not a first one has nothing to be joined
  // to and is refused.
  TestSource fresh;
  Stream::CMediaFrame middle(3);
  middle.getExtBuffer()[Stream::CMediaFrame::offFirstPiece] = 0;
  EXPECT_EQ(-1, fresh.assembleFrame(middle.getExtBuffer(), middle));
  EXPECT_EQ(1, log.count("invalid packet failed!"));
}

TEST(StreamSourceDump, SettingsAndDirectories) {
  EXPECT_TRUE(CStreamSource::SetWriteConfig("/tmp/dump", "cam/playback?channel=1"));
  EXPECT_EQ("/tmp/dump", CStreamSource::getWriteDirect());
  // A directory of 256 characters is too long. The refusal also empties both settings instead of
  // leaving the ones stored before.
  EXPECT_FALSE(CStreamSource::SetWriteConfig(std::string(256, 'd').c_str(), "x"));
  EXPECT_EQ("", CStreamSource::getWriteDirect());
  EXPECT_EQ("", CStreamSource::getWriteContent());
  EXPECT_FALSE(CStreamSource::SetWriteConfig(nullptr, "x"));

  const std::string base = makeTempDir("srcdump");
  ASSERT_FALSE(base.empty());
  struct stat st;
  EXPECT_TRUE(makeDirectories((base + "/a/b/c").c_str()));
  EXPECT_EQ(0, stat((base + "/a/b").c_str(), &st));
  EXPECT_NE(0, stat((base + "/a/b/c").c_str(), &st)); // the last part is a file name
  // With a separator at the end the last part is a directory as well, not a file name.
  EXPECT_TRUE(makeDirectories((base + "/x\\y/").c_str()));
  EXPECT_EQ(0, stat((base + "/x").c_str(), &st)); // both separators count
  EXPECT_FALSE(makeDirectories(""));
  ASSERT_TRUE(writeFile(base + "/plain", Bytes{1}));
  // "plain" is an ordinary file, so no directory can be made below it, and the call reports that.
  EXPECT_FALSE(makeDirectories((base + "/plain/sub/").c_str()));
  std::system(("rm -rf " + base).c_str());
}
