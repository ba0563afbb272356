// The media session between hand-driven stream sources and a real interleaved channel: the key-frame
// gate, the frame hook, RTCP reports and BYE at the end of the stream (read back by tshark), received
// RTCP and packets routed to the owner and the data sink, play ranges of recordings, and the order of
// stop and cleanup.
#include "ChannelTestKit.h"
#include "MediaTools.h"
#include "StreamSourceDoubles.h"
#include "StreamSvr/DataSink.h"
#include "StreamSvr/MediaSession.h"
#include "StreamSvr/RtcpParser.h"
#include "StreamSvr/TransportChannel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using namespace Orvex::StreamSvr;
using namespace ChannelTest;
using StreamSvrTest::FakeLiveStream;
using StreamSvrTest::FakeVodStream;
using StreamSvrTest::Journal;

namespace {

// Track ids 0 and 1 match the media indexes passed to configMedia. The recording test also
// compares this text whole with what the owner receives.
const char kSdp[] =
    "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=live\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=control:trackID=0\r\n"
    "m=audio 0 RTP/AVP 8\r\na=control:trackID=1\r\n";
// Packet types only the user transformat converts: the sources deliver one, the sessions want the other.
const int kSourceType = 9;
const int kPrivateType = 7;

// Frames through unchanged; the first byte names the frame type.
class TypedPassThrough : public ITransformat {
public:
  int setParameter(const void*) override { return 0; }
  // There is room for one frame only: a second putFrame before getPacket would replace the first.
  int putFrame(int, CMediaFrame& frame) override {
    m_pending = frame;
    return 1;
  }
  int getPacket(int, CMediaFrame& frame) override {
    // Once the frame has been fetched the slot is emptied, so a repeated call ends with -1 instead
    // of delivering the same frame twice.
    if (!m_pending.valid()) return -1;
    frame = m_pending;
    frame.setType(static_cast<char>(frame.getBuffer()[0]));
    m_pending = CMediaFrame();
    return 0;
  }
  // Deletes the object itself, so instances must come from new, as makePassThrough creates them.
  void destroy() override { delete this; }

private:
  CMediaFrame m_pending;
};

// Ignores the two packet types it is given, since the bytes stay the same whichever conversion is
// asked for.
ITransformat* makePassThrough(int, int) { return new TypedPassThrough; }

// A live stream whose frames take their type from their first byte.
class TypedLiveStream : public FakeLiveStream {
public:
  explicit TypedLiveStream(Journal& j) : FakeLiveStream(j, kSourceType) {}
  // Keeps the session's callback as well as passing it to the base, because typed() delivers
  // frames through it. typed() is therefore of use only once the session has started the source.
  int start(const Orvex::StreamSvr::StreamFrameProc& proc) override {
    m_proc = proc;
    return FakeLiveStream::start(proc);
  }
  void typed(int index, const std::string& bytes) {
    CMediaFrame f(static_cast<int>(bytes.size()), 0);
    std::memcpy(f.getBuffer(), bytes.data(), bytes.size());
    // The test strings begin with the type letter, so "I-key" is a key frame and "A-audio-passes"
    // is audio.
    f.setType(bytes[0]);
    m_proc(index, f);
  }

private:
  Orvex::StreamSvr::StreamFrameProc m_proc;
};

// Accepts enabling and disabling of any track, and delivers kSourceType so that a session wanting
// kPrivateType has to go through the pass-through transformat.
class EnablingVodStream : public FakeVodStream {
public:
  explicit EnablingVodStream(Journal& j) : FakeVodStream(j) { packetType = kSourceType; }
  int enableOneMedia(int) override { return 0; }
  int disableOneMedia(int) override { return 0; }
};

// Factories that remember what they last made. The pointers do not own the streams, and live stays
// null when a session joins a running source, because makeLive is then not called.
struct Sources {
  Journal journal;
  TypedLiveStream* live = nullptr;
  FakeVodStream* vod = nullptr;
  ILiveStreamSource* makeLive(const char*) { return live = new TypedLiveStream(journal); }
  IVodStreamSource* makeVod(const char*) { return vod = new EnablingVodStream(journal); }
};

// Callbacks may come from another thread while the test is looking, so the lock guards both the
// event list and the counter.
struct Observer : IMediaEventObserver {
  std::mutex lock;
  std::vector<std::pair<int, std::string>> events; // type, record text or bytes
  int received = 0;
  int handleEvent(int type, const StreamEventData* data) override {
    std::lock_guard<std::mutex> g(lock);
    events.emplace_back(type, data ? std::string(data->text) : std::string("(null)"));
    return 0;
  }
  int handleOtherEvent(int type, const MediaEventRecord* r) override {
    std::lock_guard<std::mutex> g(lock);
    // Data notices are only counted: mixed into the list they would disturb the exact event
    // sequences the tests compare.
    if (type == streamEventDataReceived) {
      ++received;
      return 0;
    }
    // Kept as the media index, a colon and the raw bytes, with the length taken from the record so
    // that zero bytes inside RTCP survive.
    events.emplace_back(type, r ? std::to_string(r->mediaIndex) + ":" + std::string(r->data, r->length) : "(null)");
    return 0;
  }
  int receivedCount() {
    std::lock_guard<std::mutex> g(lock);
    return received;
  }
  // Hands over the list and leaves an empty one, so each call returns just the events since the
  // previous call.
  std::vector<std::pair<int, std::string>> take() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::pair<int, std::string>> e;
    e.swap(events);
    return e;
  }
};

struct Hooked {
  std::vector<std::string> frames;
  void onFrame(int index, CMediaFrame& f) { frames.push_back(std::to_string(index) + std::string(reinterpret_cast<const char*>(f.getBuffer()), f.size())); }
};

// Data goes on the even channel and RTCP on the odd one next to it: index 1 uses 2 and 3, index 4
// uses 8 and 9.
MediaConfigInfo config(int index, int direction, int pkttype = kPrivateType) {
  MediaConfigInfo c;
  c.mediaIndex = index;
  c.dataDirection = direction;
  c.dataChannel = 2 * index;
  c.rtcpChannel = 2 * index + 1;
  c.pkttype = pkttype;
  c.transformatProc = TransformatCreateProc(&makePassThrough);
  return c;
}

// A live session on an interleaved channel with tracks 0 (video) and 1 (audio) configured.
struct LiveSession {
  // Member order matters: the observer has to exist before the session is created with its
  // address, and sources, observer and pair are still alive while the destructor body tears down
  // session and channel.
  Sources sources;
  Observer observer;
  StreamPair pair;
  CTransportChannelInterleave* channel = CTransportChannelInterleave::create();
  CMediaSession* session = CMediaSession::create(&observer);
  explicit LiveSession(const char* id, std::vector<int> indexes = {0, 1}) {
    EXPECT_EQ(0, channel->setInterleaveChannelSock(pair.ours, true));
    // Ten channels cover the indexes 0 to 4, two for each.
    for (int ch = 0; ch < 10; ++ch) channel->addInterleaveChannel(ch);
    MediaInitInfo init;
    init.direction = dataOut;
    init.sourceType = 0;
    std::strncpy(init.sourceId, id, sizeof init.sourceId - 1);
    init.liveProc = LiveStreamCreateProc(&Sources::makeLive, &sources);
    EXPECT_EQ(0, session->init(init));
    // A session joining a running source of the same id gets its SDP at once.
    if (sources.live) sources.live->raise(streamEventInitSdpSuccess, kSdp);
    EXPECT_EQ(0, session->setTransport(channel));
    EXPECT_EQ(0, session->setTransport(channel)); // a second one keeps the first
    EXPECT_EQ(0, channel->setStreamSeparator(new CRtspSeparator, true));
    for (int i : indexes) {
      MediaConfigResult r;
      EXPECT_EQ(0, session->configMedia(config(i, dataOut), r));
    }
  }
  // The session goes before the channel it sends on. A test may already have stopped the session,
  // so the result of this stop is not checked.
  ~LiveSession() {
    session->stopMedia(-1);
    CMediaSession::destroy(session);
    CTransportChannelInterleave::destroy(channel);
  }
  // Works only on the session whose factory made the source; frames for a shared source must be
  // sent through that one.
  void frame(int index, const std::string& bytes) { sources.live->typed(index, bytes); }
  void play() {
    MediaPlayInfo info;
    MediaPlayResult result;
    EXPECT_EQ(0, session->playMedia(info, result));
    EXPECT_EQ(0, session->startStreaming(CMediaSession::FrameHook()));
  }
};

// The interleaved units of a wire capture: (channel, payload).
std::vector<std::pair<int, std::string>> unitsOf(const std::string& wire) {
  std::vector<std::pair<int, std::string>> out;
  size_t at = 0;
  while (at + 4 <= wire.size() && wire[at] == '$') {
    // The casts to uint8_t keep length bytes of 0x80 and above from being sign-extended where char
    // is signed.
    const size_t n = size_t(static_cast<uint8_t>(wire[at + 2])) << 8 | static_cast<uint8_t>(wire[at + 3]);
    out.emplace_back(wire[at + 1], wire.substr(at + 4, n));
    at += 4 + n;
  }
  return out;
}

std::string rtcpBye(uint32_t ssrc) {
  CRtcpParser p(ssrc);
  uint8_t buf[512];
  // Goes in as the room in the buffer and comes back as the length written, which then sizes the
  // returned string.
  int len = sizeof buf;
  p.buildBye(buf, len, "gone", 4);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
}

std::string rtcpReport(uint32_t ssrc) {
  CRtcpParser p(ssrc);
  uint8_t buf[512];
  int len = sizeof buf;
  p.buildRrSdes(buf, len);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
}

} // namespace

TEST(MediaSession, Refusals) {
  LockedLog log;
  Observer observer;
  EXPECT_EQ(nullptr, CMediaSession::create(nullptr));
  CMediaSession* s = CMediaSession::create(&observer);
  ASSERT_NE(nullptr, s);
  MediaConfigResult cr;
  MediaPlayInfo play;
  MediaPlayResult pr;
  // Valid indexes are 0 to 7, so 8 is the first one refused; for a stop, -1 stands for all tracks
  // and -2 is the first invalid value below it.
  play.mediaIndex = 8;
  MediaInitInfo init;
  init.direction = dataOut;
  init.sourceType = 5;
  // The calls run while this table is being filled, from top to bottom, and the loop afterwards
  // only looks at the outcomes. All of them use the same session, so moving a row changes the
  // state the later ones meet.
  const struct {
    int result;
    const char* logged;
  } cases[] = {
      {s->stopMedia(8), "stop info invalid."},
      {s->stopMedia(-2), "stop info invalid."},
      {s->playMedia(play, pr), "play info invalid."},
      {s->configMedia(config(8, dataOut), cr), "config info invalid for session"},
      {s->setTransport(nullptr), "init failed, invalid parameter."},
      {s->init(init), "unknown data source type:5"},
      {s->inputData(packetRtp, DataSourceProc()), "invalid state when just as sender, no data sink."},
      {s->detachPacketType(packetRtp), "invalid state when just as sender, no data sink."},
      {s->configMedia(config(0, dataOut), cr), "set packet attr failed. packet_type:7"},
      {s->configMedia(config(1, dataIn), cr), "data sink init failed."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(-1, c.result) << c.logged;
    // At least one, not exactly one, because both stop rows log the same text.
    EXPECT_GE(log.count(c.logged), 1) << c.logged;
  }
  // Stop of a session that never played cleans up.
  EXPECT_EQ(0, s->stopMedia(-1));
  CMediaSession::destroy(s);
  EXPECT_EQ(1, log.count("destory MediaSession"));
}

TEST(MediaSession, KeyFrameGateHookAndChannel) {
  LockedLog log;
  // Indexes 2 and 3 are left out, so that the play result shows a gap: track 2 is reported as -1
  // while track 4 keeps its own place.
  LiveSession s("gate-live", {0, 1, 4});
  MediaPlayInfo play;
  MediaPlayResult result;
  ASSERT_EQ(0, s.session->playMedia(play, result));
  EXPECT_EQ(0, result.tracks[0].trackId);
  EXPECT_EQ(0x5000u, result.tracks[0].ssrc);
  EXPECT_EQ(1, result.tracks[1].trackId);
  EXPECT_EQ(-1, result.tracks[2].trackId);
  EXPECT_EQ(4, result.tracks[4].trackId);
  // Nothing was asked for, and a live stream has no known end: the range starts at 0 and ends at
  // -1.
  EXPECT_EQ(0.0, result.range.npt.start);
  EXPECT_EQ(-1.0, result.range.npt.end);
  Hooked hooked;
  ASSERT_EQ(0, s.session->startStreaming(CMediaSession::FrameHook(&Hooked::onFrame, &hooked)));

  const struct {
    int index;
    const char* bytes;
    bool passes;
  } frames[] = {
      {0, "P-before-key", false}, {0, "B-before-key", false}, {1, "A-audio-passes", true},
      {4, "M-aux-passes", true},  {2, "I-unconfigured", false}, {0, "I-key", true},
      {0, "P-after-key", true},   {0, "B-after-key", true},
  };
  std::string expected;
  std::vector<std::string> hookExpected;
  for (const auto& f : frames) {
    s.frame(f.index, f.bytes);
    if (f.passes) {
      expected += f.bytes;
      hookExpected.push_back(std::to_string(f.index) + f.bytes);
    }
  }
  // The pass-through adds no interleaved header, so the wire carries the bare strings one after
  // another.
  EXPECT_EQ(expected, s.pair.read(expected.size()));
  EXPECT_EQ(hookExpected, hooked.frames);

  // Live sources do not pause.
  EXPECT_EQ(0, s.session->pauseMedia());
  EXPECT_EQ(1, log.count("live stream does't support pause msg."));
  s.frame(0, "P-not-paused");
  EXPECT_EQ("P-not-paused", s.pair.read(12));
}

TEST(MediaSession, RtcpReportsReceivedRtcpAndTheEndOfTheStream) {
  LockedLog log;
  LiveSession s("rtcp-live");
  s.play();

  // Takes away the SDP event raised during setup, so that later checks see only what RTCP and the
  // end of the stream cause.
  auto events = s.observer.take();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(streamEventInitSdpSuccess, events[0].first);
  // Received RTCP: a report goes to the owner as the sender's, a BYE as event 5 only.
  const std::string rr = rtcpReport(0x77);
  // Channel 1 is RTCP of track 0 and channel 3 that of track 1. Channel 9 belongs to index 4,
  // which is not configured; its unit is written last, so once its log line appears the two before
  // it have been handled.
  s.pair.write(interleaved(1, rr) + interleaved(3, rtcpBye(0x78)) + interleaved(9, pattern(20, 1)));
  ASSERT_TRUE(eventually([&] { return log.count("sendChannel:9, frame leak!") == 1; })) << log.all();
  events = s.observer.take();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(streamEventRtcpOfSender, events[0].first);
  EXPECT_EQ("0:" + rr, events[0].second);
  EXPECT_EQ(streamEventReceiveRtcpBYE, events[1].first);
  // The record's length includes the terminating zero of the text, which is why a '\0' is appended
  // here.
  EXPECT_EQ(std::string("1:receive rtcp bye packet") + '\0', events[1].second);
  // All three units are counted, including the one on channel 9 that no track takes.
  EXPECT_EQ(3, s.observer.receivedCount());

  // The five-second round: SR + SDES per track on its RTCP channel; the end of the stream: a
  // report with a BYE "End of Stream" per track, then event 11 for the owner.
  s.session->sendReports();
  s.sources.live->raise(streamEventPlayOver, "");
  std::string wire;
  std::vector<std::pair<int, std::string>> units;
  // The units may arrive in pieces, so the bytes are gathered and parsed afresh until there are
  // four: a report for each of the two tracks, then a BYE for each.
  ASSERT_TRUE(eventually([&] {
    wire += s.pair.read(1, 20);
    units = unitsOf(wire);
    return units.size() == 4;
  }));
  EXPECT_EQ(1, units[0].first);
  EXPECT_EQ(3, units[1].first);
  EXPECT_EQ(1, units[2].first);
  EXPECT_EQ(3, units[3].first);
  events = s.observer.take();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(streamEventPlayOver, events[0].first);
  EXPECT_EQ("(null)", events[0].second);

  // tshark decodes the compounds.
  StreamSvrTest::ScratchDir dir;
  std::vector<StreamSvrTest::Bytes> packets;
  for (const auto& u : units) packets.emplace_back(u.second.begin(), u.second.end());
  const std::string pcap = StreamSvrTest::toPcap(dir, packets, "rtcp", 5005);
  // Each packet becomes one row, with the values of a compound joined by commas:
  // "200,202;0x00005000;" is an SR with SDES from track 0. The last column stays empty as long as
  // tshark finds no bad RTCP length.
  std::istringstream in(StreamSvrTest::runCommand("tshark -r '" + pcap +
                                                  "' -d udp.port==5005,rtcp -T fields -E 'separator=;' -E aggregator=, "
                                                  "-e rtcp.pt -e rtcp.senderssrc -e rtcp.length_check.bad 2>/dev/null"));
  std::vector<std::string> rows;
  std::string line;
  while (std::getline(in, line)) rows.push_back(line);
  // Reports of tracks that have sent nothing yet: an SR with SDES, and an RR before the BYE.
  EXPECT_EQ((std::vector<std::string>{"200,202;0x00005000;", "200,202;0x00005001;", "201,203;0x00005000;", "201,203;0x00005001;"}), rows);
  const std::string detail =
      StreamSvrTest::runCommand("tshark -r '" + pcap + "' -d udp.port==5005,rtcp -V 2>/dev/null");
  EXPECT_NE(std::string::npos, detail.find("End of Stream"));
}

TEST(MediaSession, StopOfOneIndexClearsTheChannelAndTheLastRunsTheCleanup) {
  LockedLog log;
  LiveSession s("stop-live");
  s.play();
  s.frame(0, "I-first");
  EXPECT_EQ("I-first", s.pair.read(7));
  // Stopping one track already silences the whole session: neither the frame on track 0 nor the
  // reports that follow may reach the wire. Cleanup waits until track 0 is stopped as well.
  EXPECT_EQ(0, s.session->stopMedia(1));
  EXPECT_EQ(0, log.count("CMediaSessionImpl::cleanup"));
  s.frame(0, "P-not-sent");
  s.session->sendReports();
  // Nothing is expected, so the read has to run into its timeout before it can return an empty
  // string.
  EXPECT_EQ("", s.pair.read(1, 150));
  EXPECT_EQ(0, s.session->stopMedia(0));
  EXPECT_EQ(1, log.count("CMediaSessionImpl::cleanup"));
  EXPECT_EQ(1, s.sources.journal.count("stop"));
}

TEST(MediaSession, RecordingsPlayByRangeAndPause) {
  LockedLog log;
  Sources sources;
  Observer observer;
  CMediaSession* s = CMediaSession::create(&observer);
  MediaInitInfo init;
  init.direction = dataOut;
  init.sourceType = 1;
  // The file name supplies the time window: from 10.00.00 to 10.30.00 are 1800 seconds, the end of
  // the range reported below.
  std::strcpy(init.sourceId, "/recordings/ch1/2026-03-01/10.00.00-10.30.00.dav");
  init.vodProc = VodStreamCreateProc(&Sources::makeVod, &sources);
  ASSERT_EQ(0, s->init(init));
  sources.vod->raise(streamEventInitSdpSuccess, kSdp);
  auto events = observer.take();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(streamEventInitSdpSuccess, events[0].first);
  EXPECT_EQ(kSdp, events[0].second);
  MediaConfigResult cr;
  // No transport is set in this test; configuring, playing and pausing a recording all succeed
  // without one.
  ASSERT_EQ(0, s->configMedia(config(0, dataOut), cr));

  MediaPlayInfo play;
  play.rangeType = rangeNpt;
  play.range.npt.start = 10.5;
  // An end of 0 asks for the rest of the recording, so the limit becomes 10:30:00.
  play.range.npt.end = 0;
  MediaPlayResult result;
  // Forgets the calls made during init and configuration, so the comparison covers the play alone,
  // including the order of its steps.
  sources.journal.calls.clear();
  ASSERT_EQ(0, s->playMedia(play, result)) << log.all();
  EXPECT_EQ((std::vector<std::string>{"setSpeed 1.000000", "limitByTime 10:00:10 10:30:00", "seekByTime 10:00:10"}),
            sources.journal.calls);
  // The start of 10.5 is cut to whole seconds for the seek to 10:00:10, and the answer names the
  // position really used, not the one asked for.
  EXPECT_EQ(10.0, result.range.npt.start);
  EXPECT_EQ(1800.0, result.range.npt.end);

  ASSERT_EQ(0, s->pauseMedia());
  EXPECT_EQ(1, sources.journal.count("pause"));
  play.rangeType = rangeByte;
  play.range.bytes.start = 100;
  play.range.bytes.end = 5000;
  ASSERT_EQ(0, s->playMedia(play, result));
  // A byte range comes back as it was asked, unlike the time range above.
  EXPECT_EQ(100, result.range.bytes.start);
  EXPECT_EQ(5000, result.range.bytes.end);

  // A seek the recording refuses fails the play instead of answering with the asked range.
  sources.vod->refuse = {"seekByTime"};
  play.rangeType = rangeNpt;
  play.range.npt.start = 20;
  play.range.npt.end = 0;
  EXPECT_EQ(-1, s->playMedia(play, result));
  EXPECT_EQ(1, log.count("seekByTime failed!"));
  // The refused play does not stand in the way of the stop, which still runs the cleanup once.
  EXPECT_EQ(0, s->stopMedia(-1));
  EXPECT_EQ(1, log.count("CMediaSessionImpl::cleanup"));
  CMediaSession::destroy(s);
}

TEST(MediaSession, ReceivingSessionFeedsTheSinkAndReportsAsReceiver) {
  LockedLog log;
  Observer observer;
  StreamPair pair;
  CTransportChannelInterleave* channel = CTransportChannelInterleave::create();
  ASSERT_EQ(0, channel->setInterleaveChannelSock(pair.ours, true));
  // Only channel 1, on which the receiver report goes out, is added; RTP on channel 0 is received
  // all the same.
  channel->addInterleaveChannel(1);
  CMediaSession* s = CMediaSession::create(&observer);
  MediaInitInfo init;
  init.direction = dataIn;
  ASSERT_EQ(0, s->init(init));
  ASSERT_EQ(0, s->setTransport(channel));
  ASSERT_EQ(0, channel->setStreamSeparator(new CRtspSeparator, true));
  MediaConfigInfo c = config(0, dataIn, packetRtp);
  // A receiving session has no source to announce the SDP, so the description comes with the
  // configuration.
  c.streamDesc = StreamEventData(0, kSdp);
  MediaConfigResult cr;
  ASSERT_EQ(0, s->configMedia(c, cr));
  EXPECT_EQ(0u, cr.ssrc);
  std::mutex lock;
  std::vector<std::string> got;
  // Packets may be delivered on another thread, so the consumer shares the test's mutex and list
  // through pointers. Both must outlive the session.
  struct Consumer {
    std::mutex* lock;
    std::vector<std::string>* got;
    void onPacket(int, CMediaFrame& f) {
      std::lock_guard<std::mutex> g(*lock);
      got->emplace_back(reinterpret_cast<const char*>(f.getBuffer()), f.size());
    }
  } consumer{&lock, &got};
  ASSERT_EQ(0, s->inputData(packetRtp, DataSourceProc(&Consumer::onPacket, &consumer)));
  MediaPlayInfo play;
  MediaPlayResult result;
  ASSERT_EQ(0, s->playMedia(play, result));
  // Playing is accepted on a session that only receives, but merely logs that there is nothing to
  // send.
  EXPECT_EQ(1, log.count("playMedia with no dataOut attribute."));

  std::string rtp = "\x80\x60\x00\x05\x00\x00\x00\x10\x00\x00\x12\x34" + pattern(100, 2);
  rtp[1] = static_cast<char>(0x60);
  // Bytes 2 and 3 are the big-endian sequence number. It is set to 5, the value the receiver
  // report is checked for at the end.
  rtp[2] = 0;
  rtp[3] = 5;
  const std::string sr = rtcpReport(0x1234);
  pair.write(interleaved(0, rtp) + interleaved(1, sr));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> g(lock);
    return !got.empty();
  }));
  // One RTP and one RTCP unit make two data notices, though only the RTCP also appears in the
  // event list.
  ASSERT_TRUE(eventually([&] { return observer.receivedCount() == 2; }));
  auto events = observer.take();
  ASSERT_EQ(1u, events.size());
  // The same kind of report arrives as streamEventRtcpOfSender on a sending session; the event
  // follows the direction of the session, not the content of the packet.
  EXPECT_EQ(streamEventRtcpOfReceiver, events[0].first);
  {
    std::lock_guard<std::mutex> g(lock);
    // The sink gets the packet with its four-byte interleaved header still in front.
    EXPECT_EQ(interleaved(0, rtp), got[0]);
  }
  // The receiver report names the highest sequence number seen.
  s->sendReports();
  // 8 + 24 bytes are the fixed part of an RR and one report block, the least that can hold the
  // sequence number.
  const auto units = unitsOf(pair.read(8 + 24, 2000));
  ASSERT_FALSE(units.empty());
  EXPECT_EQ(1, units[0].first);
  ASSERT_GE(units[0].second.size(), 32u);
  EXPECT_EQ(201, static_cast<uint8_t>(units[0].second[1]));
  // The report block starts at byte 8. Its first 8 bytes are the SSRC and the loss figures, then
  // comes the extended highest sequence number in bytes 16 to 19, whose lowest byte is 19 = 8 + 4
  // + 7.
  EXPECT_EQ(5, static_cast<uint8_t>(units[0].second[8 + 4 + 7]));

  // As a server session ends: its channel stops receiving before the media session goes.
  channel->stop();
  EXPECT_EQ(0, s->stopMedia(-1));
  CMediaSession::destroy(s);
  CTransportChannelInterleave::destroy(channel);
}

TEST(MediaSession, ASecondStopLeavesASharedSourceToItsOtherSessions) {
  LockedLog log;
  // This session's factory makes the shared stream, which writes to this session's journal. It has
  // to be declared first so that it is destroyed last, after the others have let go of the source.
  LiveSession a("shared-live", {0});
  LiveSession b("shared-live", {0});
  ASSERT_EQ(a.session->dataSource(), b.session->dataSource());
  a.play();
  b.play();
  a.frame(0, "I-both");
  EXPECT_EQ("I-both", a.pair.read(6));
  EXPECT_EQ("I-both", b.pair.read(6));
  EXPECT_EQ(0, a.session->stopMedia(0));
  // The first stop already released this session's hold on the source. A repeat that released it
  // again would stop the stream under b, which the journal would show.
  EXPECT_EQ(0, a.session->stopMedia(-1));
  EXPECT_EQ(0, a.sources.journal.count("stop"));
  // The source is still the one of its id: a newcomer joins it rather than opening another.
  LiveSession c("shared-live", {0});
  // Null means that c's factory was never called.
  EXPECT_EQ(nullptr, c.sources.live);
  EXPECT_EQ(b.session->dataSource(), c.session->dataSource());
  c.play();
  a.frame(0, "I-still-flowing");
  EXPECT_EQ("I-still-flowing", b.pair.read(15));
  EXPECT_EQ("I-still-flowing", c.pair.read(15));
}
