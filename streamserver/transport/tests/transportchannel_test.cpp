// Transport channels over real sockets: the interleaved channel on a stream connection (routing of
// what arrives, packets kept whole beside replies, the loss of the connection, sending through the
// adaptive sender), the independent channel on loopback UDP (headers stripped, raw data cut by MTU
// and packet size, bad headers refused) and the client port pairs.
#include "ChannelTestKit.h"
#include "StreamSvr/MediaAdapter.h"
#include "StreamSvr/StreamSeparator.h"
#include "StreamSvr/Transport.h"
#include "StreamSvr/TransportChannel.h"
#include "Infra/Time.h"
#include "Infra/Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace Orvex::StreamSvr;
using namespace ChannelTest;

// Runs when the program loads, before main, so the environment is registered by the time tests
// start. GoogleTest takes ownership of the object and calls its set-up before the first test, so
// nothing here deletes it.
static ::testing::Environment* const g_pool = ::testing::AddGlobalTestEnvironment(new PoolEnvironment);

namespace {

// The bytes are copied into the frame's own buffer, so the string may be a temporary. The length
// comes from the string and not from a terminating zero, which lets binary headers with zero bytes
// through.
CMediaFrame frameOf(const std::string& bytes, char type = 'P') {
  CMediaFrame f(static_cast<int>(bytes.size()), 0);
  std::memcpy(f.getBuffer(), bytes.data(), bytes.size());
  f.setType(type);
  return f;
}

// An invalid frame and an empty one both give an empty string, so a test that must tell them apart
// has to look at valid() itself.
std::string textOf(const CMediaFrame& f) {
  return f.valid() ? std::string(reinterpret_cast<const char*>(f.getBuffer()), f.size()) : std::string();
}

// What the channel hands its owner.
struct Owner {
  // The callbacks can run on a receiving thread while the test polls, so the lists are changed
  // under this lock. Tests index the lists without it only after the expected counts have been
  // seen.
  std::mutex lock;
  std::vector<std::string> commands;
  std::vector<std::pair<int, std::string>> media;
  std::vector<int> exceptions;
  int onCommand(CMediaFrame& f) {
    std::lock_guard<std::mutex> g(lock);
    commands.push_back(textOf(f));
    return 0;
  }
  int onMedia(int channel, CMediaFrame& f) {
    std::lock_guard<std::mutex> g(lock);
    media.emplace_back(channel, textOf(f));
    return 0;
  }
  int onException(int code) {
    std::lock_guard<std::mutex> g(lock);
    exceptions.push_back(code);
    return 0;
  }
  // Takes the three counts under one lock so they belong to the same moment: commands as the
  // result, media in m, exceptions in e. Callers write sizes(m, e) == 0 && m == 1, where &&
  // guarantees that m is read after it was filled.
  size_t sizes(size_t& m, size_t& e) {
    std::lock_guard<std::mutex> g(lock);
    m = media.size();
    e = exceptions.size();
    return commands.size();
  }
};

struct Interleave {
  // Declared before the channel so that the sockets exist when the channel is created. The
  // destructor body destroys the channel first, and only then is the pair torn down.
  StreamPair pair;
  CTransportChannelInterleave* channel = CTransportChannelInterleave::create();
  Interleave() { EXPECT_EQ(0, channel->setInterleaveChannelSock(pair.ours, true)); }
  ~Interleave() { CTransportChannelInterleave::destroy(channel); }
  // The owner takes commands, media and losses; the RTSP separator starts the receiving.
  void attach(Owner& owner) {
    // All three callbacks are set before the separator, since receiving starts with the separator
    // and a unit could arrive at once. A failed ASSERT leaves only this method, so callers wrap it
    // in ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_EQ(0, channel->setCommandCallback(CTransportChannel::CommandProc(&Owner::onCommand, &owner)));
    ASSERT_EQ(0, channel->setMediaCallback(CTransportChannel::MediaProc(&Owner::onMedia, &owner)));
    ASSERT_EQ(0, channel->setExceptionCallback(CTransportChannel::ExceptionProc(&Owner::onException, &owner)));
    ASSERT_EQ(0, channel->setStreamSeparator(new CRtspSeparator, true));
  }
};

const char kRequest[] = "OPTIONS rtsp://127.0.0.1/cam/realmonitor?channel=1 RTSP/1.0\r\nCSeq: 2\r\n\r\n";

} // namespace

TEST(InterleavedChannel, PacketsGoOutWholeOnEnabledChannelsOnly) {
  LockedLog log;
  Interleave c;
  const std::string body = pattern(1400, 3);
  CMediaFrame f = frameOf(body);
  Orvex::Memory::CPacket header(4, 0);
  // An interleaved header: the dollar sign, channel 3 and the big-endian length 0x0578 = 1400, the
  // size of the body. It is attached to the frame as a separate packet, so the body buffer holds
  // payload alone.
  const uint8_t head[4] = {'$', 3, 0x05, 0x78};
  std::memcpy(header.getBuffer(), head, 4);
  f.setPacket(header);

  // These refusals come before channel 3 is enabled, which also shows the order of the checks: the
  // empty frame is sent to the same disabled channel, yet the log names the invalid frame and not
  // the channel.
  EXPECT_EQ(-1, c.channel->sendMedia(f, 3));
  EXPECT_EQ(1, log.count("CTransportChannelInterleave::sendMedia >>> channel 3 is not enabled."));
  EXPECT_EQ(-1, c.channel->sendMedia(f, -1));
  EXPECT_EQ(1, log.count("CTransportChannelInterleave::sendMedia >>> invalid parameter -1."));
  CMediaFrame empty;
  EXPECT_EQ(-1, c.channel->sendMedia(empty, 3));
  EXPECT_EQ(1, log.count("CTransportChannelInterleave::sendMedia >>> frame is not valid."));

  ASSERT_EQ(0, c.channel->addInterleaveChannel(3));
  ASSERT_EQ(0, c.channel->sendMedia(f, 3));
  const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n";
  CMediaFrame cmd = frameOf(reply);
  // A command answers with the number of bytes, while sendMedia answers 0 on success.
  EXPECT_EQ(static_cast<int>(reply.size()), c.channel->sendCommand(cmd));
  // Comparing the stream from its first byte shows two things: the order is header, body, reply,
  // and the refused sends left nothing on the wire. The expected total is 4 + 1400 plus the reply.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(head), 4) + body + reply, c.pair.read(1404 + reply.size()));
  EXPECT_EQ(3, f.getInfo());
}

TEST(InterleavedChannel, SetOnceAndRefusals) {
  LockedLog log;
  Owner owner, second;
  // This channel is never given a socket, so calls that depend on one must fail with a hint to set
  // it first.
  CTransportChannelInterleave* bare = CTransportChannelInterleave::create();
  CRtspSeparator* separator = new CRtspSeparator;
  CMediaFrame cmd = frameOf("x");
  int one = 1;
  const struct {
    int result;
    const char* logged;
  } cases[] = {
      {bare->setStreamSeparator(separator, true), "setStreamSeparator >>> setInterleaveChannelSock first."},
      {bare->setStreamSeparator(nullptr, true), "setStreamSeparator >>> invalid parameter."},
      {bare->setOption("RecvInteval", &one, 4), "setOption >>> setInterleaveChannelSock first."},
      {bare->sendCommand(cmd), "sendCommand >>> setInterleaveChannelSock first."},
      {bare->stop(), "CTransportChannelInterleave::stop failed."},
      {bare->addInterleaveChannel(-2), "addInterleaveChannel >>> invalid parameter."},
      {bare->setTransStrategyProcessor(nullptr), "setTransStrategyProcessor >>> invalid parameter."},
      {bare->setMediaAdapter(nullptr), "setMediaAdapter >>> invalid parameter."},
      {bare->setStrategy(0, nullptr), "set config failed, invalid parameter"},
      {bare->setStrategy(0, &one), "CTransportChannelInterleave::setStrategy error."},
  };
  // All the calls were already made, in order, while the array was initialized. The loop only
  // compares what they returned and looks for one log line for each.
  for (const auto& c : cases) {
    EXPECT_EQ(-1, c.result) << c.logged;
    EXPECT_EQ(1, log.count(c.logged)) << c.logged;
  }
  // A refused separator stays with the caller, even though the call passed true, so the test
  // deletes it. The separator accepted further down is not deleted here.
  delete separator;
  // Kept after the loop so that whatever it logs cannot disturb the counts of exactly one checked
  // there.
  EXPECT_EQ(-1, bare->setStrategy(5, &one));

  Interleave c;
  EXPECT_EQ(-1, c.channel->setInterleaveChannelSock(0, false));
  EXPECT_EQ(1, log.count("interleave channel sock has been set already."));
  // On this channel an unknown option is an error, whereas the independent channel logs it and
  // answers 0.
  EXPECT_EQ(-1, c.channel->setOption("NoSuchOption", &one, 4));
  EXPECT_EQ(1, log.count("setOption >>> unsupport option."));
  EXPECT_EQ(0, c.channel->setOption("TransportOptSndBuffer", &one, 4));
  ASSERT_EQ(0, c.channel->setMediaCallback(CTransportChannel::MediaProc(&Owner::onMedia, &owner)));
  // A second registration is refused instead of replacing the first. The separate owner makes that
  // visible later, when data arrives and only the first one may see it.
  EXPECT_EQ(-1, c.channel->setMediaCallback(CTransportChannel::MediaProc(&Owner::onMedia, &second)));
  EXPECT_EQ(1, log.count("media call back has been set already."));
  ASSERT_EQ(0, c.channel->setCommandCallback(CTransportChannel::CommandProc(&Owner::onCommand, &owner)));
  EXPECT_EQ(-1, c.channel->setCommandCallback(CTransportChannel::CommandProc(&Owner::onCommand, &second)));
  ASSERT_EQ(0, c.channel->setExceptionCallback(CTransportChannel::ExceptionProc(&Owner::onException, &owner)));
  EXPECT_EQ(-1, c.channel->setExceptionCallback(CTransportChannel::ExceptionProc(&Owner::onException, &second)));
  IMediaAdapter* adapter = CMediaAdapter::checkUrl("cam/playback?token=1");
  ASSERT_EQ(0, c.channel->setMediaAdapter(adapter));
  IMediaAdapter* other = CMediaAdapter::checkUrl("cam/playback?token=2");
  EXPECT_EQ(-1, c.channel->setMediaAdapter(other));
  EXPECT_EQ(1, log.count("media adaptor has been set already."));
  // The refused adapter was not taken over, so the test has to destroy it. The accepted one is
  // left to the channel.
  other->destroy();

  // The first media callback is the one that stays.
  ASSERT_EQ(0, c.channel->setStreamSeparator(new CRtspSeparator, true));
  c.pair.write(interleaved(1, pattern(40, 2)));
  size_t m = 0, e = 0;
  EXPECT_TRUE(eventually([&] { return owner.sizes(m, e) == 0 && m == 1; }));
  // Checked after the first owner has the packet, so an empty list here means the packet went to
  // the other owner and not that it is still on its way.
  second.sizes(m, e);
  EXPECT_EQ(0u, m);
  CTransportChannelInterleave::destroy(bare);
}

TEST(InterleavedChannel, ReceivedUnitsAreRoutedAndTheLossReportedOnce) {
  LockedLog log;
  Owner owner;
  Interleave c;
  ASSERT_NO_FATAL_FAILURE(c.attach(owner));
  EXPECT_EQ(1, log.count("CTransportChannelInterleave::setStreamSeparator >>> startReceive."));

  const std::string rtcp = interleaved(1, pattern(52, 9));
  const std::string rtp = interleaved(0, pattern(1000, 4));
  // One write carries a text request and two binary packets back to back, so the separator has to
  // find the borders itself. Commands and media land in different lists, so only the order among
  // the media units is checked.
  c.pair.write(std::string(kRequest) + rtcp + rtp);
  size_t m = 0, e = 0;
  ASSERT_TRUE(eventually([&] { return owner.sizes(m, e) == 1 && m == 2; }));
  // A command is delivered with one zero byte after its text, so the frame is one byte longer than
  // the request that was sent.
  EXPECT_EQ(std::string(kRequest) + std::string(1, '\0'), owner.commands[0]);
  EXPECT_EQ(1, owner.media[0].first);
  // Media keeps its 4-byte interleaved header on the way to the owner; the channel number is
  // handed over separately as well.
  EXPECT_EQ(rtcp, owner.media[0].second);
  EXPECT_EQ(0, owner.media[1].first);
  EXPECT_EQ(rtp, owner.media[1].second);

  c.pair.closePeer();
  ASSERT_TRUE(eventually([&] { return owner.sizes(m, e) == 1 && e == 1; }));
  // A second report could only come later, so the test waits 100 ms before it checks that the
  // count is still one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  owner.sizes(m, e);
  EXPECT_EQ(1u, e);
}

TEST(InterleavedChannel, ReplayAdapterPacksFramesIntoInterleavedRtp) {
  LockedLog log;
  Interleave c;
  IMediaAdapter* adapter = CMediaAdapter::checkUrl("rtsp://h/cam/playback?token=9");
  COnvifFilePlaybackMediaAdapterParameter p(
      StreamEventData(0, "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=r\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
                         "a=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n"),
      3, -1, 0);
  // The adapter gets its stream description before the channel takes it, and so before the first
  // frame has to be packed.
  ASSERT_EQ(0, adapter->setParameter(&p));
  ASSERT_EQ(0, c.channel->setMediaAdapter(adapter));
  ASSERT_EQ(0, c.channel->addInterleaveChannel(0));
  // A 4-byte start code and the H.264 unit byte 0x65 (type 5, a key picture) precede 3000 bytes of
  // payload. The explicit length 5 is needed because the literal begins with zero bytes.
  CMediaFrame f = frameOf(std::string("\0\0\0\1\x65", 5) + pattern(3000, 1), 'I');
  f.setFrameTime(1000.0);
  ASSERT_EQ(0, c.channel->sendMedia(f, 0));
  // The adapter's one output frame: every RTP packet behind its '$' header on channel 0.
  std::string wire = c.pair.read(3000);
  size_t at = 0, packets = 0;
  while (at + 4 <= wire.size()) {
    ASSERT_EQ('$', wire[at]);
    ASSERT_EQ(0, wire[at + 1]);
    // Steps over the header and the payload it announces; bytes 0x05 0x78 would move on by 4 +
    // 1400. The casts matter because a plain char may be signed, and a length byte of 0x80 or more
    // would then count as negative.
    at += 4 + ((static_cast<uint8_t>(wire[at + 2]) << 8) | static_cast<uint8_t>(wire[at + 3]));
    ++packets;
  }
  // Equality means the last announced length ended exactly at the end of the data; a truncated
  // packet or stray bytes would make the two differ.
  EXPECT_EQ(wire.size(), at);
  EXPECT_GE(packets, 3u);
  EXPECT_EQ(0x90, static_cast<uint8_t>(wire[4])); // the first packet carries the extension
  // The fixed RTP header is 12 bytes and 0x90 announces no extra sources, so the extension starts
  // at 4 + 12 = 16.
  EXPECT_EQ(static_cast<char>(0xAB), wire[4 + 12]);

  // A frame the adapter cannot pack is not sent.
  c.channel->addInterleaveChannel(6);
  EXPECT_EQ(-1, c.channel->sendMedia(f, 6));
  EXPECT_EQ(1, log.count("CTransportChannelInterleave::sendMedia >>> adapt media failed."));
}

// An adapter that keeps a QZ interleave header for the frame after it and hands both back: the
// header (answer 0, carrying the length of the changed frame) and then the frame (answer 1).
struct HeaderKeepingAdapter : IMediaAdapter {
  int adapt(int, CMediaFrame& frame) override {
    // A header is recognized by its size of 6 and its dollar sign alone, so a test body must not
    // have that form. frameOf makes a separate copy, which getOutput can change without touching
    // the buffer the channel passed in.
    if (frame.size() == 6 && frame.getBuffer()[0] == '$') {
      header = frameOf(textOf(frame));
      return 0;
    }
    result = frameOf(textOf(frame) + "+");
    return 1;
  }
  int getOutput(int, CMediaFrame& out) override {
    // The held header goes first, because the receiver needs it before the body. The length is
    // written here and not in adapt, since the changed size is known only once the body has come.
    // It fills a single byte, so the result must stay below 256 bytes.
    if (header.valid()) {
      const size_t n = result.size();
      header.getBuffer()[5] = static_cast<uint8_t>(n);
      out = header;
      header = CMediaFrame();
      return 0;
    }
    // Both outputs are cleared as they are handed out, so a call after the last one answers -1
    // instead of repeating a frame.
    if (!result.valid()) return -1;
    out = result;
    result = CMediaFrame();
    return 1;
  }
  // Deletes the object itself, so an adapter of this type must be created with new, as the test
  // does.
  void destroy() override { delete this; }
  CMediaFrame header;
  CMediaFrame result;
};

TEST(InterleavedChannel, AdaptedQzFramesKeepTheirHeaderOnReceive) {
  LockedLog log;
  Owner owner;
  Interleave c;
  ASSERT_EQ(0, c.channel->setMediaCallback(CTransportChannel::MediaProc(&Owner::onMedia, &owner)));
  ASSERT_EQ(0, c.channel->setMediaAdapter(new HeaderKeepingAdapter));
  // Set last: it starts the receiving, and by then the callback and the adapter must be in place
  // for the first unit.
  ASSERT_EQ(0, c.channel->setStreamSeparator(new CQZSeparator, true));
  const std::string body = pattern(40, 5);
  // A 6-byte header for channel 2 whose last byte, 0x28, is the body length of 40. The adapter
  // appends one byte, so the owner must see 41, which is 0x29.
  c.pair.write(std::string("$\2\0\0\0\x28", 6) + body);
  size_t m = 0, e = 0;
  ASSERT_TRUE(eventually([&] { return owner.sizes(m, e) == 0 && m == 2; }));
  EXPECT_EQ(std::string("$\2\0\0\0\x29", 6), owner.media[0].second) << "the header, with the new length";
  EXPECT_EQ(body + "+", owner.media[1].second);
}

TEST(InterleavedChannel, StrategySendsFramesWholeOnItsOwnThread) {
  LockedLog log;
  // The strategy's shared state is set up before a strategy exists and released at the end. The
  // inner block makes sure the channel is destroyed before globalUninit runs.
  ASSERT_EQ(0, CTransportStrategy::globalInit(2, 1, 0, 5));
  {
    Interleave c;
    CTransportStrategy* strategy = new CTransportStrategy;
    // Smoothed sending hands the frames out in pieces.
    ASSERT_EQ(0, strategy->init(0, 1, nullptr, nullptr));
    ASSERT_EQ(0, c.channel->setTransStrategyProcessor(strategy));
    // The strategy already belongs to the channel, so offering even the same object again is
    // refused.
    EXPECT_EQ(-1, c.channel->setTransStrategyProcessor(strategy));
    EXPECT_EQ(1, log.count("transport strategy has been set already."));
    ASSERT_EQ(0, c.channel->addInterleaveChannel(0));
    std::string expected;
    for (int i = 0; i < 5; ++i) {
      // The interleaved header is part of the frame's body here, not an attached packet. Sizes
      // grow from 20004 to 20404 bytes, so packets that were swapped or mixed would show in the
      // comparison below.
      const std::string packet = interleaved(0, pattern(20000 + 100 * i, i));
      CMediaFrame f = frameOf(packet);
      ASSERT_EQ(0, c.channel->sendMedia(f, 0));
      expected += packet;
    }
    // Replies sent meanwhile land between whole packets only.
    const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n";
    CMediaFrame cmd = frameOf(reply);
    c.channel->sendCommand(cmd);
    const std::string wire = c.pair.read(expected.size() + reply.size());
    ASSERT_EQ(expected.size() + reply.size(), wire.size());
    // The reply may land anywhere among the frames, so it is searched for and cut out; what
    // remains must equal the five packets in order.
    const size_t r = wire.find(reply);
    ASSERT_NE(std::string::npos, r);
    EXPECT_EQ(expected, wire.substr(0, r) + wire.substr(r + reply.size()));
    size_t at = 0;
    while (at < r) at += 4 + ((static_cast<uint8_t>(wire[at + 2]) << 8) | static_cast<uint8_t>(wire[at + 3]));
    // The walk stops at the first packet border at or after the reply. After two packets that is
    // 20004 + 20104 = 40108; a reply placed inside a packet would leave the border beyond r.
    EXPECT_EQ(r, at);
  }
  CTransportStrategy::globalUninit();
}

// ---- independent channel ----

namespace {

struct Independent {
  UdpSocket local;
  CTransportChannelIndepent* channel;
  explicit Independent(int mode = CTransportChannelIndepent::workModeSendRecv)
      : channel(CTransportChannelIndepent::create(mode)) {}
  ~Independent() { CTransportChannelIndepent::destroy(channel); }
  // Gives the local socket away, so it serves for one data channel. Tests that need the local port
  // read it before they call this.
  int add(int ch, int remotePort) { return channel->addDataChannel(local.release(), ch, "127.0.0.1", remotePort, true); }
};

} // namespace

TEST(IndependentChannel, InterleavedPacketsBecomeDatagramsWithoutHeaders) {
  LockedLog log;
  UdpSocket client;
  Independent c;
  ASSERT_EQ(0, c.add(0, client.port));
  const std::string p1 = pattern(1200, 1), p2 = pattern(17, 2), p3 = pattern(1400, 3);
  // Three packets of different sizes in one frame must leave as three datagrams in the same order,
  // each without its 4 bytes of header.
  CMediaFrame f = frameOf(interleaved(0, p1) + interleaved(0, p2) + interleaved(0, p3));
  EXPECT_EQ(0, c.channel->sendMedia(f, 0));
  EXPECT_EQ((std::vector<std::string>{p1, p2, p3}), client.receive(3));

  const struct {
    const char* name;
    std::string bytes;
    const char* logged;
  } bad[] = {
      {"header of another channel", interleaved(2, p2), "invalid header, dollar=0x24, hdr channel=2, channelId=0"},
      {"no dollar", "#" + interleaved(0, p2).substr(1), "invalid header, dollar=0x23"},
      {"zero length", interleaved(0, ""), "CTransportChannelIndImpl::send >>> invalid packetLen."},
      {"length past the frame", interleaved(0, p3).substr(0, 700), "CTransportChannelIndImpl::send >>> invalid packetLen."},
  };
  for (const auto& b : bad) {
    // Two of the cases expect the same message, so the log is emptied for each one to make the
    // count of one belong to it.
    log.clear();
    CMediaFrame x = frameOf(b.bytes);
    // The result is left unchecked on purpose of the table: what counts is the logged reason and
    // that no datagram arrives. In the last case the header announces 1400 bytes while only 696
    // follow it.
    c.channel->sendMedia(x, 0);
    EXPECT_EQ(1, log.count(b.logged)) << b.name;
    EXPECT_TRUE(client.receive(1, 100).empty()) << b.name;
  }
  // The header and the argument agree on channel 4, so the refusal here is about the channel that
  // was never added, not about the bytes.
  CMediaFrame x = frameOf(interleaved(4, p2));
  EXPECT_EQ(-1, c.channel->sendMedia(x, 4));
  EXPECT_EQ(1, log.count("CTransportChannelIndepent::sendMedia >>> invalid channel_id. channelId:4"));
}

TEST(IndependentChannel, RawDataIsCutByMtuAndPacketSize) {
  LockedLog log;
  const struct {
    const char* name;
    // A datagram holds as many whole packets as fit the MTU, but at least one. For 1460 and 188
    // that is 7 packets or 1316 bytes, so 4000 bytes give three full datagrams and a rest of 52. A
    // packet of 2000 is over the MTU and still goes out whole.
    int mtu, packetSize;
    size_t frame;
    std::vector<size_t> datagrams;
    bool fragmentWarning;
  } cases[] = {
      {"TS packets under the default MTU", 1460, 188, 4000, {1316, 1316, 1316, 52}, false},
      {"packet size over the MTU", 1460, 2000, 4000, {2000, 2000}, true},
      {"one packet per datagram", 188, 188, 400, {188, 188, 24}, false},
  };
  for (const auto& k : cases) {
    log.clear();
    UdpSocket client;
    Independent c(CTransportChannelIndepent::workModeSendOnly);
    ASSERT_EQ(0, c.add(7, client.port));
    const int off = 0;
    // Turns off the parsing of interleaved headers; the test data has none and is to be cut by
    // size alone.
    ASSERT_EQ(0, c.channel->setOption("PKTHDR", &off));
    ASSERT_EQ(0, c.channel->setOption("PKTSIZE", &k.packetSize));
    ASSERT_EQ(0, c.channel->setOption("MTU", &k.mtu));
    // Read after both sizes are set, since the warning depends on how the two relate.
    EXPECT_EQ(k.fragmentWarning, log.count("will cause IP Fragments") > 0) << k.name;
    const std::string data = pattern(k.frame, 5);
    CMediaFrame f = frameOf(data);
    EXPECT_EQ(0, c.channel->sendMedia(f, 7));
    const std::vector<std::string> got = client.receive(k.datagrams.size());
    std::vector<size_t> sizes;
    std::string joined;
    for (const std::string& g : got) {
      sizes.push_back(g.size());
      joined += g;
    }
    // The sizes prove where the cuts fall; the joined text proves that no byte was lost, repeated
    // or moved.
    EXPECT_EQ(k.datagrams, sizes) << k.name;
    EXPECT_EQ(data, joined) << k.name;
  }
  Independent c;
  int v = 1;
  EXPECT_EQ(-1, c.channel->setOption(nullptr, &v));
  // An unknown option name still answers 0, so a caller learns of it from the log only. A null
  // name is an error.
  EXPECT_EQ(0, c.channel->setOption("WHAT", &v));
  EXPECT_EQ(1, log.count("Unrecongized opt (WHAT), which will take no effect"));
}

TEST(IndependentChannel, ReceivingChannelsAndSendOnlyOnes) {
  LockedLog log;
  Owner owner;
  UdpSocket peer;
  Independent c;
  // Read before add hands the socket to the channel.
  const int localPort = c.local.port;
  ASSERT_EQ(0, c.channel->setMediaCallback(CTransportChannel::MediaProc(&Owner::onMedia, &owner)));
  EXPECT_EQ(-1, c.channel->setMediaCallback(CTransportChannel::MediaProc(&Owner::onMedia, &owner)));
  ASSERT_EQ(0, c.add(3, peer.port));
  // Channel 3 is occupied, so the call is refused; the entry made before stays in use, as the
  // datagram received below shows.
  EXPECT_EQ(-1, c.channel->addDataChannel(-1, 3, "127.0.0.1", peer.port, false));
  EXPECT_EQ(1, log.count("current channel has been set already. channelId:3"));
  EXPECT_EQ(-1, c.channel->addDataChannel(-1, 5, nullptr, 0, false));
  EXPECT_EQ(1, log.count("addDataChannel >>> invalid parameter. channelId:5"));
  EXPECT_EQ(0, c.channel->setChannelOption(3, CTransportChannelIndepent::optRecvBuffer, 65536));
  EXPECT_EQ(1, log.count("udp buf is 65536"));
  // An unsupported option answers 0 and leaves a log line, but a channel that was never added
  // answers -1.
  EXPECT_EQ(0, c.channel->setChannelOption(3, 2, 1));
  EXPECT_EQ(1, log.count("Now do not support optionName(2)"));
  EXPECT_EQ(-1, c.channel->setChannelOption(9, 1, 1));

  const std::string rr = pattern(32, 8);
  peer.sendTo(localPort, rr);
  size_t m = 0, e = 0;
  // The datagram has no interleaved header: it reaches the owner unchanged, and the channel number
  // is the one the socket was added under.
  ASSERT_TRUE(eventually([&] { return owner.sizes(m, e) == 0 && m == 1; }));
  EXPECT_EQ(3, owner.media[0].first);
  EXPECT_EQ(rr, owner.media[0].second);

  EXPECT_EQ(0, c.channel->removeDataChannel(3));
  EXPECT_EQ(-1, c.channel->removeDataChannel(3));

  Independent sendOnly(CTransportChannelIndepent::workModeSendOnly);
  const int sendOnlyPort = sendOnly.local.port;
  Owner ignored;
  // In send-only mode this answers 0 although the callback will not be used, so success here does
  // not mean that data will arrive. Adding a channel likewise succeeds without starting to
  // receive.
  EXPECT_EQ(0, sendOnly.channel->setMediaCallback(CTransportChannel::MediaProc(&Owner::onMedia, &ignored)));
  EXPECT_EQ(1, log.count("setMediaCallback is not supported while working on workModeSendOnly!"));
  ASSERT_EQ(0, sendOnly.add(0, peer.port));
  EXPECT_EQ(1, log.count("transport->startReceive() is not supported while working on workModeSendOnly!"));
  peer.sendTo(sendOnlyPort, rr);
  // Absence can only be shown by waiting: 150 ms gives a wrongly delivered datagram time to
  // appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  std::lock_guard<std::mutex> g(ignored.lock);
  EXPECT_TRUE(ignored.media.empty());
}

TEST(IndependentChannel, ClientPortPairsAreConsecutiveAndSkipBusyPorts) {
  int rtp = 0, rtcp = 0;
  ASSERT_EQ(0, CTransportChannelIndepent::getContinuousPair(rtp, rtcp));
  EXPECT_EQ(0, rtp % 2);
  EXPECT_EQ(rtp + 1, rtcp);
  EXPECT_GE(rtp, 10000);
  EXPECT_LE(rtcp, 59999);
  // The next pair's RTCP port is taken (here, or already by another program of the suite): that pair
  // is skipped.
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  // With a first pair of 10000 and 10001 this takes 10003, which spoils the pair 10002 and 10003,
  // so the next answer can be 10004 at the earliest.
  a.sin_port = htons(static_cast<uint16_t>(rtp + 3));
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  // errno is looked at only when bind has failed. A port already in use serves the test equally
  // well; another error would leave the port's state unknown.
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EADDRINUSE;
  ASSERT_TRUE(taken) << std::strerror(errno);
  int next = 0, nextRtcp = 0;
  ASSERT_EQ(0, CTransportChannelIndepent::getContinuousPair(next, nextRtcp));
  // Other programs of the suite take ports too: the pair need not be the very next free one.
  EXPECT_GE(next, rtp + 4);
  EXPECT_EQ(0, next % 2);
  EXPECT_EQ(next + 1, nextRtcp);
  ::close(fd);
}

namespace {

// Reads one client's interleaved stream as it arrives: every unit must begin with '$' where the
// previous one ended, and the RTP sequence may jump only onto the first packet of a key frame.
// Test payloads carry the frame type and the packet's place in its frame after the RTP header.
struct InterleavedReader {
  // Shared with recordingFrame, so the writer and the reader agree on which packet is the last of
  // a frame.
  enum { packetsPerFrame = 4 };
  std::string buf;
  bool haveSeq = false;
  uint16_t lastSeq = 0;
  int jumps = 0;
  int badJumps = 0;
  bool badFraming = false;
  // This counter and lastFrame are atomic because other threads read them while the stream is
  // running. The remaining fields belong to the reading thread and are looked at only after it was
  // joined.
  std::atomic<size_t> bytes{0};
  std::atomic<long> lastFrame{-1}; // index of the last whole frame read

  void feed(const char* data, size_t n) {
    bytes += n;
    // Once the framing is lost no later border can be relied on, so parsing stops for good, while
    // the bytes are still counted.
    if (badFraming) return;
    buf.append(data, n);
    size_t at = 0;
    while (buf.size() - at >= 4) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(buf.data() + at);
      if (p[0] != '$') {
        badFraming = true;
        return;
      }
      const size_t len = (static_cast<size_t>(p[2]) << 8) | p[3];
      // The packet has not arrived completely; it stays in buf until a later call brings the rest.
      if (buf.size() - at < 4 + len) break;
      const uint8_t* rtp = p + 4;
      const uint16_t seq = static_cast<uint16_t>((rtp[2] << 8) | rtp[3]);
      // Rebuilds the frame index that recordingFrame wrote, highest byte first, into bytes 4 to 7
      // of the RTP header.
      const long frame = (static_cast<long>(rtp[4]) << 24) | (rtp[5] << 16) | (rtp[6] << 8) | rtp[7];
      const char type = static_cast<char>(rtp[12]);
      const int piece = rtp[13];
      // The cast makes the expected number wrap with 16 bits, so 0 after 65535 is no jump. The
      // first packet has no predecessor and is not judged.
      if (haveSeq && seq != static_cast<uint16_t>(lastSeq + 1)) {
        ++jumps;
        // A decoder can resume only at the start of a key frame, so a gap in front of anything
        // else counts as a bad drop.
        if (type != 'I' || piece != 0) ++badJumps;
      }
      haveSeq = true;
      lastSeq = seq;
      // Set on the last packet of a frame; a frame whose tail is still waiting does not count as
      // read.
      if (piece == packetsPerFrame - 1) lastFrame = frame;
      at += 4 + len;
    }
    // Drops what was parsed and keeps an incomplete tail at the front for the next call.
    buf.erase(0, at);
  }
};

// One recording frame: packetsPerFrame interleaved RTP packets, the first one's '$' header and
// RTP header in the header packet, the rest in the body.
CMediaFrame recordingFrame(long index, uint16_t& seq) {
  // Every 25th frame is a key frame: 0, 25, 50 and so on, which is every 250 ms at the test's pace
  // of 10 ms.
  const char type = index % 25 == 0 ? 'I' : 'P';
  const size_t rtpSize = 4000;
  std::string wire;
  for (int k = 0; k < InterleavedReader::packetsPerFrame; ++k) {
    std::string rtp(rtpSize, static_cast<char>(index));
    rtp[0] = static_cast<char>(0x80);
    rtp[1] = 96;
    rtp[2] = static_cast<char>(seq >> 8);
    rtp[3] = static_cast<char>(seq & 0xFF);
    for (int b = 0; b < 4; ++b) rtp[4 + b] = static_cast<char>(index >> (24 - 8 * b));
    rtp[12] = type;
    rtp[13] = static_cast<char>(k);
    // Advances the caller's counter by four for each frame built, sent or not. A frame that the
    // channel drops therefore leaves a gap the reader can see.
    ++seq;
    wire += interleaved(0, rtp);
  }
  // 16 is the 4-byte interleaved header plus the 12-byte RTP header. The body thus begins inside
  // the first packet, and header and body make sense on the wire only together.
  const size_t head = 16;
  CMediaFrame f = frameOf(wire.substr(head), type);
  Orvex::Memory::CPacket header(head, 0);
  std::memcpy(header.getBuffer(), wire.data(), head);
  f.setPacket(header);
  return f;
}

} // namespace

// Recordings share one sending thread: a client that stops reading must cost only its own stream.
// Its frames wait, then drop whole up to the next key frame; once it reads again its stream is
// still whole interleaved RTP, while the other recording kept its pace throughout.
TEST(InterleavedChannel, ClientThatStopsReadingDelaysOnlyItsOwnStream) {
  Interleave slow, fast;
  ASSERT_EQ(0, slow.channel->addInterleaveChannel(0));
  ASSERT_EQ(0, fast.channel->addInterleaveChannel(0));
  InterleavedReader slowSeen, fastSeen;
  std::atomic<bool> slowReads{false}, stop{false};
  auto reader = [&stop](const StreamPair& pair, InterleavedReader& seen, const std::atomic<bool>* gate) {
    char buf[65536];
    while (!stop) {
      // Without a gate the client always reads; with one it leaves its socket untouched until the
      // gate opens. The read does not block, so the loop notices stop within about a millisecond.
      const ssize_t n = gate && !*gate ? -1 : ::recv(pair.peer, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0)
        seen.feed(buf, static_cast<size_t>(n));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  std::thread fastReader(reader, std::cref(fast.pair), std::ref(fastSeen), nullptr);
  std::thread slowReader(reader, std::cref(slow.pair), std::ref(slowSeen), &slowReads);

  // The shared worker: a frame for each recording every 10 ms, due frames sent at once when late.
  const auto tick = std::chrono::milliseconds(10);
  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<long> scheduled{0};
  std::atomic<long> resumeTarget{-1};
  std::thread worker([&] {
    uint16_t slowSeq = 1000, fastSeq = 5000;
    for (long i = 0; !stop; ++i) {
      // Waits for a point in time and not for a span, so a late round does not shift the later
      // ones: overdue frames follow without a pause. A send that blocked on the slow client would
      // hold up the fast one here.
      std::this_thread::sleep_until(t0 + i * tick);
      CMediaFrame a = recordingFrame(i, slowSeq);
      CMediaFrame b = recordingFrame(i, fastSeq);
      slow.channel->sendMedia(a, 0);
      fast.channel->sendMedia(b, 0);
      scheduled = i + 1;
      const long target = resumeTarget.load();
      // The target is -1 until the slow client resumes. After that the worker ends by itself once
      // both readers have passed it.
      if (target >= 0 && slowSeen.lastFrame.load() >= target && fastSeen.lastFrame.load() >= target) break;
    }
  });

  const auto phase = std::chrono::seconds(3);
  std::this_thread::sleep_until(t0 + phase + std::chrono::milliseconds(250));
  const size_t frameWire = InterleavedReader::packetsPerFrame * (4 + 4000);
  // 300 ticks of 4 x 4004 = 16016 bytes make 4,804,800 bytes due. The extra 250 ms before
  // measuring allow for bytes still in transit.
  const double due = static_cast<double>(phase / tick) * frameWire;
  const double fastShare = static_cast<double>(fastSeen.bytes.load()) / due;
  // EXPECT and not ASSERT while the threads run: an early return would destroy joinable threads
  // and end the whole program.
  EXPECT_GE(fastShare, 0.9) << "the reading client got " << fastShare * 100 << " % of its bitrate";

  // The slow client reads again: it must catch up to frames made after that.
  slowReads = true;
  // A hundred frames ahead is one second of recording, so reaching it takes frames built after
  // reading resumed and not just the backlog.
  resumeTarget = scheduled.load() + 100;
  const bool caughtUp = eventually([&] { return slowSeen.lastFrame.load() >= resumeTarget.load(); }, 20000);
  // Set before the joins because the readers leave their loops on this flag alone, and the worker
  // needs it too when the target was not reached.
  stop = true;
  worker.join();
  fastReader.join();
  slowReader.join();

  EXPECT_TRUE(caughtUp) << "last frame " << slowSeen.lastFrame.load() << ", wanted " << resumeTarget.load();
  EXPECT_FALSE(slowSeen.badFraming);
  EXPECT_EQ(0, slowSeen.badJumps) << slowSeen.jumps << " jumps";
  // Guards the test itself: without a single drop the check for bad jumps would have had nothing
  // to judge.
  EXPECT_GE(slowSeen.jumps, 1) << "the stalled client never dropped";
  EXPECT_FALSE(fastSeen.badFraming);
  EXPECT_EQ(0, fastSeen.jumps);
}

namespace {

// The clocks are installed as plain functions, which cannot capture anything, so the times they
// report live in globals. The value stands still until a test changes it.
uint64_t g_timerNow = 0;
uint64_t stoppedTimerClock() { return g_timerNow; }
uint64_t g_stallNow = 1000;
uint64_t stallClock() { return g_stallNow; }

} // namespace

// A client whose socket filled in the middle of a frame, after which no frame comes (the recording
// ended, or the client paused): once it reads again it gets the rest of that frame and then the reply
// held behind it, without another frame to carry them out. The socket's report of room sends them,
// so they go out with the process's timers stopped too.
TEST(InterleavedChannel, HeldBackFrameTailAndReplyGoOutWithoutANextFrame) {
  for (const bool timersStopped : {false, true}) {
    SCOPED_TRACE(timersStopped ? "timers stopped" : "timers running");
    Interleave c;
    ASSERT_EQ(0, c.channel->addInterleaveChannel(0));
    Orvex::Infra::CTimerManager::Clock timerClock = nullptr;
    if (timersStopped) {
      // The clock is frozen at the present time, so no timer set for later comes due while the
      // test runs.
      g_timerNow = Orvex::Infra::CTime::getCurrentMilliSecond();
      timerClock = Orvex::Infra::CTimerManager::replaceClock(&stoppedTimerClock);
    }
    std::string wire;
    // 64 packets of 16004 bytes, 1,024,256 bytes in all. The first 4 bytes go into the attached
    // header packet and the rest into the body.
    for (int k = 0; k < 64; ++k) wire += interleaved(0, pattern(16000, k));
    const size_t head = 4;
    CMediaFrame f = frameOf(wire.substr(head));
    Orvex::Memory::CPacket header(head, 0);
    std::memcpy(header.getBuffer(), wire.data(), head);
    f.setPacket(header);
    // A megabyte is more than the socket buffers hold while the client does not read.
    ASSERT_EQ(0, c.channel->sendMedia(f, 0));

    const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: 12345678\r\n\r\n";
    CMediaFrame cmd = frameOf(reply);
    // The full length is returned although the reply still has to wait behind the unfinished
    // frame; the result means accepted, not delivered.
    EXPECT_EQ(static_cast<int>(reply.size()), c.channel->sendCommand(cmd));

    // The client starts to read only here, which makes room in the socket. No further send
    // follows, so the rest must be moved by that alone.
    const std::string got = c.pair.read(wire.size() + reply.size(), 10000);
    // Put back before the ASSERT below, which could leave the test and would otherwise keep the
    // frozen clock for the tests that follow.
    if (timersStopped) Orvex::Infra::CTimerManager::replaceClock(timerClock);
    ASSERT_EQ(wire.size() + reply.size(), got.size()) << "the client got " << got.size() << " bytes";
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of binary data.
    EXPECT_TRUE(got.compare(0, wire.size(), wire) == 0) << "the frame arrived changed";
    EXPECT_EQ(reply, got.substr(wire.size()));
  }
}

// A client that neither reads nor sends: once the stall check on the sending side declares its
// connection broken, the connection ends and the owner hears of the loss, though the receiving
// side has had nothing to read.
TEST(InterleavedChannel, AConnectionTheSendingSideFindsStalledIsEndedAndReported) {
  LockedLog log;
  Owner owner;
  Interleave c;
  ASSERT_NO_FATAL_FAILURE(c.attach(owner));
  ASSERT_EQ(0, c.channel->addInterleaveChannel(0));
  // The time is reset before the clock is installed, so the stall is measured from a known start
  // of 1000.
  g_stallNow = 1000;
  CTransportTcp::setClock(&stallClock);
  auto frame = [](int k) {
    std::string wire;
    // 40 packets of 16004 bytes are 640,160 bytes a frame, so the two frames sent first come to
    // 1,280,320 bytes.
    for (int i = 0; i < 40; ++i) wire += interleaved(0, pattern(16000, k + i));
    return frameOf(wire, 'I');
  };
  // More than the socket buffers hold: the rest waits, and the next frames find no room.
  for (int k = 0; k < 2; ++k) {
    CMediaFrame f = frame(k);
    ASSERT_EQ(0, c.channel->sendMedia(f, 0));
  }
  // Moves the clock one second past the limit without any real waiting. The send that follows
  // gives the sending side an occasion to compare the times; its result is left open.
  g_stallNow += CTransportTcp::stallLimitMs + 1000;
  CMediaFrame late = frame(2);
  c.channel->sendMedia(late, 0);
  EXPECT_TRUE(eventually([&] { return log.count("send data time out error") == 1; }));

  size_t m = 0, e = 0;
  EXPECT_TRUE(eventually([&] { return owner.sizes(m, e) == 0 && e == 1; })) << e << " losses reported";
  std::string rest;
  // The end of a connection shows as a read of 0 only after the buffered bytes are consumed, so
  // each poll drains a piece. A result of -1 means nothing is there yet and the polling goes on.
  const bool ended = eventually([&] {
    char buf[65536];
    const ssize_t n = ::recv(c.pair.peer, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) rest.append(buf, static_cast<size_t>(n));
    return n == 0;
  });
  EXPECT_TRUE(ended) << "the client's connection stayed open";
  // The clock was set through a static call and outlives the channel, so it is taken back before
  // other tests use the transport.
  CTransportTcp::setClock(nullptr);
}
