// A recording served end to end to ffprobe and ffmpeg: ffmpeg encodes H.264 video and G.711 audio,
// the test wraps them into a QZAV recording inside the media root, and a minimal RTSP responder
// (standing in for the server session) answers DESCRIBE with the playback source's SDP and sends
// the frames the source delivers as interleaved RTP. ffprobe must describe both streams as they
// were made, and ffmpeg must pull every picture: the decoded frames are compared by checksum.
#include "QzavFixture.h"
#include "StreamApp/LocalFileStream.h"
#include "StreamApp/LocalVodStreamSource.h"
#include "StreamSvr/Frame2Packet.h"
#include "StreamSvr/SdpHelper.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Orvex;
using namespace Orvex::StreamApp;
using namespace SourcesTest;

namespace {

std::string headerValue(const std::string& request, const char* name) {
  // The leading newline keeps the name from matching inside the request line or another header.
  // The match is case-sensitive.
  const size_t at = request.find(std::string("\n") + name + ":");
  if (at == std::string::npos) return "";
  // Skips the newline, the name and the colon: for "\nCSeq: 3" that is 6 characters, and the loop
  // then drops the space.
  size_t v = at + std::strlen(name) + 2;
  while (v < request.size() && request[v] == ' ') ++v;
  return request.substr(v, request.find('\r', v) - v);
}

// One client connection: RTSP requests in, replies and interleaved RTP out.
class Responder {
public:
  // The socket is borrowed: serve() opens and closes it.
  explicit Responder(int fd) : m_fd(fd) {}
  ~Responder() {
    if (m_source) m_source->release();
  }

  void run() {
    std::string held;
    char buf[4096];
    while (!m_ended) {
      const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      // TCP may split or join messages, so the bytes gather here and the inner loop takes out
      // whole ones, leaving a partial one for the next receive.
      held.append(buf, static_cast<size_t>(n));
      for (;;) {
        if (!held.empty() && held[0] == '$') { // the client's RTCP
          if (held.size() < 4) break;
          // Four bytes of framing plus a big-endian 16-bit length: 00 1C means 28, so 32 bytes are
          // dropped.
          const size_t len = 4 + ((static_cast<uint8_t>(held[2]) << 8) | static_cast<uint8_t>(held[3]));
          if (held.size() < len) break;
          held.erase(0, len);
          continue;
        }
        // A request ends at its blank line; request bodies are not handled.
        const size_t end = held.find("\r\n\r\n");
        if (end == std::string::npos) break;
        const std::string request = held.substr(0, end + 4);
        held.erase(0, end + 4);
        if (!answer(request)) return;
      }
    }
  }
  // Waits until the source has reported the end of the recording, then ends the connection.
  void closeAtEnd() {
    std::unique_lock<std::mutex> g(m_lock);
    // The limit of 20 s keeps a stalled playback from hanging the test. The shutdown that follows
    // wakes run(), which may be blocked in recv() and so cannot notice m_ended by itself.
    m_cv.wait_for(g, std::chrono::seconds(20), [&] { return m_ended.load(); });
    ::shutdown(m_fd, SHUT_RDWR);
  }

private:
  bool answer(const std::string& request) {
    const std::string method = request.substr(0, request.find(' '));
    const size_t urlAt = request.find(' ') + 1;
    const std::string url = request.substr(urlAt, request.find(' ', urlAt) - urlAt);
    std::string reply = "RTSP/1.0 200 OK\r\nCSeq: " + headerValue(request, "CSeq") + "\r\n";
    std::string body;
    if (method == "OPTIONS") {
      reply += "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n";
    } else if (method == "DESCRIBE") {
      // The content is the URL's path behind the host, as the server hands it to its sources.
      const size_t path = url.find('/', 7);
      m_source = CLocalVodStreamSource::create(url.substr(path + 1).c_str());
      if (!m_source || m_source->init(StreamSvr::StreamEventProc(&Responder::onEvent, this)) < 0) return false;
      // Taken after init(), not before: onEvent() locks it too, so an event raised inside init()
      // would block forever.
      std::unique_lock<std::mutex> g(m_lock);
      if (!m_cv.wait_for(g, std::chrono::seconds(10), [&] { return !m_sdp.empty(); })) return false;
      body = m_sdp;
      // The closing slash makes relative track names in the SDP resolve below this URL, where
      // SETUP looks for "trackID=".
      reply += "Content-Base: " + url + "/\r\nContent-Type: application/sdp\r\n";
    } else if (method == "SETUP") {
      const std::string transport = headerValue(request, "Transport");
      const size_t il = transport.find("interleaved=");
      // Frames go out over this same connection, so a transport without interleaving is refused.
      if (il == std::string::npos) {
        ::send(m_fd, "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 0\r\n\r\n", 47, MSG_NOSIGNAL);
        return false;
      }
      // 12 is the length of "interleaved="; atoi stops at the dash, so "interleaved=2-3" gives 2.
      const int channel = std::atoi(transport.c_str() + il + 12);
      const size_t id = url.rfind("trackID=");
      const int track = id == std::string::npos ? -1 : std::atoi(url.c_str() + id + 8);
      if (track == 0 || track == 1) { // the assist track is set up but carries nothing here
        // The channel is stored for onFrame(), which needs it to label the track's packets, before
        // the track is enabled.
        m_channel[track] = channel;
        m_source->enableOneMedia(track);
      }
      reply += "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channel) + "-" +
               std::to_string(channel + 1) + "\r\nSession: 4711\r\n";
    } else if (method == "PLAY") {
      reply += "Session: 4711\r\nRange: npt=0.000-\r\n";
      // 8 is the standard RTP payload type of G.711 A-law, with a clock of 8000; 96 lies in the
      // dynamic range and 90000 is the usual video clock. They must agree with the SDP the client
      // was given.
      m_video.SetStreamParam(0x1001, 96, 100, 0, 90000);
      m_audio.SetStreamParam(0x2002, 8, 200, 0, 8000);
      // Sent before start(), because frames may follow at once and the client expects the reply to
      // PLAY ahead of them. A failed start ends the connection.
      send(reply + "\r\n");
      return m_source->start(StreamSvr::StreamFrameProc(&Responder::onFrame, this)) == 0;
    } else if (method == "TEARDOWN") {
      send(reply + "\r\n");
      return false;
    }
    // Methods not named above also arrive here and get a plain 200 reply.
    if (!body.empty()) reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    send(reply + "\r\n" + body);
    return true;
  }

  void onEvent(int code, const StreamSvr::StreamEventData& data) {
    // Changing the state under the lock keeps a waiter from missing the wake-up between its check
    // and its sleep.
    std::lock_guard<std::mutex> g(m_lock);
    if (code == 0) m_sdp = data.text;
    if (code == 4 || code == 11) m_ended = true; // the local component's end of the recording
    m_cv.notify_all();
  }

  // The QZAV body (behind the header and extension, before the trailer) as RTP.
  void onFrame(int track, StreamSvr::CMediaFrame& frame) {
    const uint8_t* d = frame.getBuffer();
    const int size = static_cast<int>(frame.size());
    // Byte 22 holds the length of the extension. An audio frame of 356 bytes with a 4-byte
    // extension has its body at 28 and 356 - 28 - 8 = 320 bytes of sound.
    const int bodyAt = 24 + d[22];
    const int bodyLength = size - bodyAt - 8;
    // Tracks above 1 have no packetizer or channel here, so the check also guards the array index.
    if (bodyLength <= 0 || track > 1) return;
    StreamSvr::CFrame2Rtp& rtp = track == 0 ? m_video : m_audio;
    if (rtp.PutFrame(d + bodyAt, bodyLength, track == 0 ? StreamSvr::encodeH264 : StreamSvr::encodeAudio,
                     frame.getStamp(0), frame.getType()) != 0) {
      return;
    }
    std::vector<uint8_t> packet;
    // One picture may need several RTP packets, so the loop runs until the packetizer has none
    // left.
    while (rtp.GetPacketSize() > 0) {
      packet.resize(static_cast<size_t>(rtp.GetPacketSize() + 32));
      // n is the real length of the packet; the buffer is larger and its rest must not be sent.
      const int n = rtp.GetPacket(packet.data());
      rtp.NextPacket();
      // Interleaved framing: a dollar sign, the channel and the length, high byte first. A packet
      // of 1400 bytes has the length bytes 05 78.
      std::string framed = "$";
      framed += static_cast<char>(m_channel[track]);
      framed += static_cast<char>(n >> 8);
      framed += static_cast<char>(n & 0xFF);
      framed.append(reinterpret_cast<const char*>(packet.data()), static_cast<size_t>(n));
      send(framed);
    }
  }

  void send(const std::string& data) {
    // Replies and frames can come from different threads. One message must go out whole, or the
    // client loses the packet boundaries.
    std::lock_guard<std::mutex> g(m_sendLock);
    size_t at = 0;
    while (at < data.size()) {
      // A send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a client that
      // has left into an error here instead of a signal that ends the test program.
      const ssize_t w = ::send(m_fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (w <= 0) return;
      at += static_cast<size_t>(w);
    }
  }

  int m_fd;
  CLocalVodStreamSource* m_source = nullptr;
  std::mutex m_lock;
  std::mutex m_sendLock;
  std::condition_variable m_cv;
  std::string m_sdp;
  // Atomic because run() reads it without the lock.
  std::atomic<bool> m_ended{false};
  int m_channel[2] = {0, 2};
  StreamSvr::CFrame2Rtp m_video;
  StreamSvr::CFrame2Rtp m_audio;
};

// Gives each test its own media folder, recording and listening socket.
class ServedRecording : public ::testing::Test {
protected:
  void SetUp() override {
    ensureThreadPool();
    Media::registerLocalFileStreamFactory();
    dir = makeTempDir("srcE2e");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(0, ::mkdir((dir + "/rec").c_str(), 0755));
    // The recording goes to rec/e2e.dav below this folder, the same path that url() asks for.
    setenv("FERRIN_MEDIA_ROOT", dir.c_str(), 1);
    writeRecording();
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one; getsockname() then tells which, for url().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(listener, 4));
    ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n));
    port = ntohs(a.sin_port);
  }
  void TearDown() override {
    // TearDown() runs even when SetUp() stopped early, so the listener may still be -1.
    if (listener >= 0) ::close(listener);
    unsetenv("FERRIN_MEDIA_ROOT");
    std::system(("rm -rf " + dir).c_str());
  }

  void writeRecording() { pictures = writeAvRecording(dir, dir + "/rec/e2e.dav"); }

  // Serves one client connection while command runs; the command's exit code.
  int serve(const std::string& command) {
    // Accepting needs a thread of its own, as the command blocks this one. The command has to
    // connect, for the accept has no time limit, and each call serves a single connection.
    std::thread server([&] {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      Responder r(fd);
      // Runs beside run(), which is busy receiving, and is joined before the responder goes away.
      std::thread closer([&] { r.closeAtEnd(); });
      r.run();
      ::shutdown(fd, SHUT_RDWR);
      closer.join();
      ::close(fd);
    });
    const int rc = std::system(command.c_str());
    server.join();
    return rc;
  }

  std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port) + "/rec/e2e.dav"; }

  std::string dir;
  int listener = -1;
  int port = 0;
  int pictures = 0;
};


} // namespace

TEST_F(ServedRecording, FfprobeDescribesItAndFfmpegPullsEveryPicture) {
  // Catches a failed ffmpeg run in SetUp(), which leaves -1 here, before it can show up as a
  // playback error.
  ASSERT_EQ(50, pictures);
  ASSERT_EQ(0, serve("ffprobe -v error -rtsp_transport tcp -show_entries "
                     "stream=codec_name,width,height,sample_rate,channels -of compact=p=0 '" + url() + "' > " + dir +
                     "/probe.txt 2>" + dir + "/probe.err"))
      << readAll(dir + "/probe.err");
  const std::string probe = readAll(dir + "/probe.txt");
  EXPECT_NE(std::string::npos, probe.find("codec_name=h264|width=320|height=240")) << probe;
  EXPECT_NE(std::string::npos, probe.find("codec_name=pcm_alaw|sample_rate=8000|channels=1")) << probe;

  // A new connection gets a new responder and source, so the pull does not continue from where
  // ffprobe left off.
  ASSERT_EQ(0, serve("ffmpeg -hide_banner -loglevel error -nostdin -y -rtsp_transport tcp -i '" + url() +
                     "' -map 0:v -f framemd5 " + dir + "/pulled.md5 2>" + dir + "/pull.err"))
      << readAll(dir + "/pull.err");
  // Decodes the same H.264 file the recording was made from, as the reference.
  ASSERT_EQ(0, std::system(("ffmpeg -hide_banner -loglevel error -nostdin -y -i " + dir + "/v.h264 -f framemd5 " + dir +
                            "/made.md5").c_str()));
  // Checksums alone are compared, since the other columns of the listing hold timestamps that may
  // differ between the file and the stream.
  const std::vector<std::string> made = frameChecksums(readAll(dir + "/made.md5"));
  const std::vector<std::string> pulled = frameChecksums(readAll(dir + "/pulled.md5"));
  // Without this, two empty lists would count as equal.
  ASSERT_EQ(50u, made.size());
  EXPECT_EQ(made, pulled);
}
