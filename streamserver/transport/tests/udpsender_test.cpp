// The UDP stream sender: configuration from an SDP, frames of each media as RTP datagrams to the
// destination attached for it, video held back until the first I frame; ffmpeg receives an x264
// stream through an SDP file and gets every NAL unit back.
#include "ChannelTestKit.h"
#include "MediaTools.h"
#include "StreamApp/UdpStreamSender.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

// POSIX leaves this declaration to the program; posix_spawnp() below needs it to give ffmpeg the
// environment of the test.
extern char** environ;

using namespace Orvex::StreamSvr;
using Orvex::StreamApp::CUdpStreamSender;
using namespace ChannelTest;
using namespace StreamSvrTest;

namespace {

// The order of the m= lines sets the media index: video is 0, audio 1, and a description passed as
// extra becomes 2. The datagram checks look for the payload types given here, 96 and 8.
std::string sdpFor(int videoPort, int audioPort, const char* extra = "") {
  return "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=push\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
         "m=video " + std::to_string(videoPort) + " RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
         "m=audio " + std::to_string(audioPort) + " RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n" + extra;
}

CMediaFrame frameOf(const Bytes& bytes, char type, uint64_t stampMs) {
  CMediaFrame f(static_cast<int>(bytes.size()), 0);
  std::memcpy(f.getBuffer(), bytes.data(), bytes.size());
  f.setType(type);
  f.setStamp(stampMs, 0);
  return f;
}

// Builds one Annex B unit of payload + 5 bytes. The payload bytes run from 1 to 251 and are never
// zero, so no start code can appear inside and the unit stays whole. Seed 2 begins with 26 % 251 +
// 1 = 27.
Bytes nalFrame(uint8_t header, size_t payload, int seed) {
  Bytes b = {0, 0, 0, 1, header};
  for (size_t i = 0; i < payload; ++i) b.push_back(static_cast<uint8_t>((seed * 13 + i) % 251 + 1));
  return b;
}

struct Sender {
  CUdpStreamSender* sender;
  explicit Sender(int type = CUdpStreamSender::senderRtp) : sender(CUdpStreamSender::create(type)) {}
  ~Sender() { sender->destroy(); }
};

// The NAL units of an Annex B stream, without start codes.
std::vector<Bytes> nalsOf(const Bytes& s) {
  std::vector<Bytes> out;
  for (const Nal& n : nalUnits(s)) out.emplace_back(s.begin() + static_cast<long>(n.begin), s.begin() + static_cast<long>(n.end));
  return out;
}

} // namespace

TEST(UdpStreamSender, ConfigurationFromTheSdp) {
  LockedLog log;
  const struct {
    const char* name;
    int type;
    std::string sdp;
    // What initialize() must return: the number of media descriptions in the SDP, those it cannot
    // use included (3 with the text one, 1 for VP8 alone), -1 for none, and 0 from a sender of
    // another type.
    int result;
    const char* logged;
  } cases[] = {
      {"video and audio", CUdpStreamSender::senderRtp, sdpFor(5000, 5002), 2, nullptr},
      {"a text description is skipped", CUdpStreamSender::senderRtp,
       sdpFor(5000, 5002, "m=text 5004 RTP/AVP 98\r\na=rtpmap:98 t140/1000\r\n"), 3, "media type 2 is not supported"},
      {"unknown video format", CUdpStreamSender::senderRtp,
       "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n", 1,
       "Not Support Video ForMat:VP8"},
      {"no media", CUdpStreamSender::senderRtp, "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=x\r\nt=0 0\r\n", -1,
       "meidaNum invalid!"},
      {"sender of another type", 1, sdpFor(5000, 5002), 0, "not support this type: 1"},
  };
  for (const auto& c : cases) {
    log.clear();
    Sender s(c.type);
    EXPECT_EQ(c.result, s.sender->initialize(c.sdp.c_str())) << c.name;
    if (c.logged) {
      EXPECT_EQ(1, log.count(c.logged)) << c.name;
    }
  }
  Sender s;
  EXPECT_EQ(-1, s.sender->initialize(nullptr));
  EXPECT_EQ(1, log.count("sdp invalid !"));
}

TEST(UdpStreamSender, FramesLeaveAsRtpDatagramsVideoFromTheFirstIFrame) {
  LockedLog log;
  UdpSocket video, audio, out0, out1, spare;
  const int fd0 = lend(out0.release()), fd1 = lend(out1.release()), fdSpare = lend(spare.release());
  Sender s;
  ASSERT_EQ(2, s.sender->initialize(sdpFor(video.port, audio.port).c_str()));
  ASSERT_TRUE(s.sender->Attach(fd0, 0, "127.0.0.1", video.port));
  ASSERT_TRUE(s.sender->Attach(fd1, 1, "127.0.0.1", audio.port));
  // A negative descriptor, a media index of 9 and a null address are each refused, while Attach()
  // still accepts index 8.
  EXPECT_FALSE(s.sender->Attach(-1, 0, "127.0.0.1", video.port));
  EXPECT_FALSE(s.sender->Attach(fd0, 9, "127.0.0.1", video.port));
  EXPECT_FALSE(s.sender->Attach(fd0, 0, nullptr, video.port));
  EXPECT_TRUE(s.sender->Attach(fdSpare, 8, "127.0.0.1", video.port)); // accepted, never fed

  CMediaFrame p = frameOf(nalFrame(0x41, 300, 1), 'P', 0);
  CMediaFrame a = frameOf(Bytes(160, 0xD5), 'A', 0);
  EXPECT_TRUE(s.sender->input(0, p)); // taken, but no video before the first I frame
  EXPECT_TRUE(s.sender->input(1, a));
  EXPECT_TRUE(video.receive(1, 150).empty());
  const auto audioPackets = audio.receive(1);
  ASSERT_EQ(1u, audioPackets.size());
  // A 12-byte RTP header and 160 bytes of PCMA, which is 20 ms at 8000 samples a second. The mask
  // in the next check removes the marker bit from the payload type.
  EXPECT_EQ(12u + 160u, audioPackets[0].size());
  EXPECT_EQ(8, audioPackets[0][1] & 0x7F);

  CMediaFrame i = frameOf(nalFrame(0x65, 3000, 2), 'I', 40);
  ASSERT_TRUE(s.sender->input(0, i));
  const auto videoPackets = video.receive(3);
  ASSERT_EQ(3u, videoPackets.size()); // FU-A fragments of the 3000-byte slice
  for (const std::string& d : videoPackets) {
    EXPECT_EQ(0x80, static_cast<uint8_t>(d[0]));
    EXPECT_EQ(96, d[1] & 0x7F);
  }
  EXPECT_EQ(0x80, static_cast<uint8_t>(videoPackets[2][1]) & 0x80); // marker on the last

  CMediaFrame x = frameOf(nalFrame(0x41, 10, 3), 'P', 80);
  // Index 8 is refused by input(), though Attach() took it; 4 is in range, but the SDP gave it no
  // parser.
  EXPECT_FALSE(s.sender->input(8, x));
  EXPECT_EQ(1, log.count("Mediaframe put parameter is bad, igored. mediaIndex :[8]"));
  EXPECT_FALSE(s.sender->input(4, x));
  EXPECT_EQ(1, log.count("media index 4 has no stream parser create."));
  CMediaFrame empty;
  EXPECT_FALSE(s.sender->input(0, empty));

  EXPECT_TRUE(s.sender->detach(0));
  EXPECT_EQ(1, log.count("CUdpStreamSender::detach ,mediaindex[0]"));
  // Without a destination input() still returns true: the result tells that the frame was taken,
  // and the failed send shows in the log.
  ASSERT_TRUE(s.sender->input(0, x));
  EXPECT_EQ(1, log.count("send media data failed, media index=0"));
}

TEST(UdpStreamSender, FfmpegReceivesEveryNalUnitThroughAnSdpFile) {
  LockedLog log;
  ScratchDir dir;
  // Two seconds at 25 frames a second give the 50 access units checked below. -g 25 puts key
  // frames at 0 and 25, and without B-frames the units are in display order, so stamps can simply
  // rise by 40 ms.
  ASSERT_NO_FATAL_FAILURE(ffmpeg(dir, "-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -pix_fmt yuv420p -c:v libx264 "
                                      "-preset veryfast -bf 0 -g 25 -f h264 '" + dir.path("in.h264") + "'"));
  const Bytes stream = readBytes(dir.path("in.h264"));
  const std::vector<Bytes> units = accessUnits(stream, false);
  ASSERT_EQ(50u, units.size());

  // A free port for ffmpeg, released just before it binds.
  int port;
  {
    UdpSocket probe;
    // Rounded up to an even number, as RTP by custom takes the even port and RTCP the next odd
    // one: 40001 becomes 40002.
    port = probe.port + (probe.port % 2);
  }
  const std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=push\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video " +
                          std::to_string(port) + " RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
  writeBytes(dir.path("s.sdp"), Bytes(sdp.begin(), sdp.end()));
  const std::string out = dir.path("out.h264");
  const std::string err = dir.path("ffmpeg.err");
  // The whitelist lets the SDP file open udp and rtp inputs. Copying avoids a new encoding that
  // would change the NAL units, and -frames:v makes ffmpeg stop after the 50th frame.
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                   "-protocol_whitelist", "file,udp,rtp", "-i", dir.path("s.sdp"),
                                   "-c", "copy", "-frames:v", std::to_string(units.size()), "-f", "h264", out};
  std::vector<char*> argv;
  // The pointers refer into the strings of args, which must stay unchanged until the spawn; the
  // null pointer ends the list.
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  ASSERT_EQ(0, posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ));
  posix_spawn_file_actions_destroy(&actions);

  // ffmpeg is listening once the port cannot be bound any more.
  const bool listening = eventually(
      [&] {
        // A fresh socket per attempt, closed again at once: one left open would hold the port
        // itself and make the next attempt look like ffmpeg listening.
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool busy = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
        ::close(fd);
        return busy;
      },
      10000);

  // No ASSERT on listening yet: leaving here would skip the wait below and leave the child process
  // behind.
  if (listening) {
    UdpSocket local;
    const int fd = lend(local.release());
    Sender s;
    EXPECT_EQ(1, s.sender->initialize(sdp.c_str()));
    EXPECT_TRUE(s.sender->Attach(fd, 0, "127.0.0.1", port));
    for (size_t i = 0; i < units.size(); ++i) {
      const bool key = i % 25 == 0;
      CMediaFrame f = frameOf(units[i], key ? 'I' : 'P', 40 * i);
      EXPECT_TRUE(s.sender->input(0, f)) << "frame " << i;
      // A short gap gives ffmpeg time to empty its socket buffer, as UDP drops what does not fit.
      // The frame times come from the stamps, not from this pace.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // ffmpeg ends by itself after the last frame; one that does not is ended here.
  int status = 0;
  const bool exited = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20000);
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(listening) << readText(err);
  EXPECT_TRUE(exited) << readText(err);

  const std::vector<Bytes> sent = nalsOf(stream);
  const std::vector<Bytes> back = nalsOf(readBytes(out));
  // Compared without start codes, which may be 3 or 4 bytes long after muxing. Equal counts are
  // required first, since the loop indexes both lists.
  ASSERT_EQ(sent.size(), back.size()) << readText(err);
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], back[i]) << "NAL unit " << i;
}
