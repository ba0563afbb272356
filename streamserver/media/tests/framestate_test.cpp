// Frame statistics: filling the frame record, lost sequences, the 250-frame report, warnings and
// the dump file.
#include "DuzUzorOvazovu/IMediaFrame.h"
#include "Infra/Log.h"
#include "LogCapture.h"
#include "StreamSvr/FrameState.h"
#include "StreamSvr/MediaEventObserver.h"
#include "StreamSvr/MediaFrame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Orvex::StreamSvr;
using StreamSvrTest::LogCapture;

namespace {

// Drives CFrameState with a clock that stands still unless a test moves it, and checks the frame
// record, the gap check, the statistics and the dump. The clock and the settings are static to
// CFrameState, so the fixture puts them back before and after a test; otherwise one test's
// switches would leak into the next. Records come from frame() and go into checkLostPacket or
// checkSendComplete. The outcome is read from the log messages in LogCapture, the report lines
// that the print hook gathers in infraLines, and the events kept by Observer.
uint64_t g_now = 100000;
uint64_t fakeClock() { return g_now; }

// The transport's wrapper of a queued frame.
class QueuedFrame : public Orvex::DuzUzorOvazovu::IMediaFrame {
public:
  // Keeps its own copy of the handle, which shares the packet with the caller's frame.
  explicit QueuedFrame(const CMediaFrame& f, int64_t pushTime) : m_frame(f), m_push(pushTime) {}
  int64_t getPushTime() override { return m_push; }
  int getInfo() override { return m_frame.getInfo(); }
  // The pointer leads into this wrapper, so it is good only while the wrapper lives.
  const CMediaFrame* getMediaFrame() override { return &m_frame; }

private:
  CMediaFrame m_frame;
  int64_t m_push;
};

struct Observer : IMediaEventObserver {
  // A missing record is kept as index -1 with empty text, so a test can tell it from a real one.
  // The text is copied by its length, so it needs no terminator and may outlive the record.
  int handleOtherEvent(int event, const MediaEventRecord* rec) override {
    events.push_back({event, rec ? rec->mediaIndex : -1, rec ? std::string(rec->data, rec->length) : ""});
    return 0;
  }
  struct Event {
    int type;
    int index;
    std::string text;
  };
  std::vector<Event> events;
};

// The hook is a free function and cannot reach the fixture, so the lines gather in a static list.
// It outlives a test, which is why SetUp clears it.
std::vector<std::string>& infraLines() {
  static std::vector<std::string> lines;
  return lines;
}
void takeInfraLine(const char* line) { infraLines().push_back(line); }

class FrameStats : public ::testing::Test {
protected:
  void SetUp() override {
    g_now = 100000;
    CFrameState::setClock(&fakeClock);
    // The three slots are the statistics switch (0), the dump directory (1, where "//" turns the
    // dump off) and the seven warning thresholds (2, where zero turns one off).
    CFrameState::loadConfig(0, nullptr);
    CFrameState::loadConfig(1, "//");
    CFrameState::loadConfig(2, "0|0|0|0|0|0|0");
    infraLines().clear();
    Orvex::Infra::setLogLevel(6);
    Orvex::Infra::setPrintHook(Orvex::Infra::PrintProc(&takeInfraLine));
  }
  void TearDown() override {
    // An empty hook detaches takeInfraLine, so later tests in this process do not fill the list.
    Orvex::Infra::setPrintHook(Orvex::Infra::PrintProc());
    Orvex::Infra::setLogLevel(3);
    CFrameState::setClock(nullptr);
    CFrameState::loadConfig(0, nullptr);
    CFrameState::loadConfig(1, "//");
    CFrameState::loadConfig(2, "0|0|0|0|0|0|0");
  }

  // A sent frame whose stages took the given milliseconds, queued queueDelay after arrival and
  // sent now.
  static FrameInfo frame(int channel, uint32_t seq, char type, const float (&stages)[5] = {1, 1, 1, 1, 1},
                         uint64_t queueDelay = 2, uint64_t sendDelay = 3) {
    FrameInfo f{};
    f.channel = channel;
    f.sequence = seq;
    f.type = type;
    // Works back from the send moment: with the clock at 100000 and the default delays, arrival is
    // 99995 and the queue time 99997.
    uint64_t t = g_now - sendDelay - queueDelay;
    f.stamps[5] = t;
    // Goes from the arrival stamp down, so that stamps[i + 1] - stamps[i] equals stages[i]. With
    // five stages of 1 ms, stamps[4] is 99994 and stamps[0] is 99990. The cast drops fractions, so
    // stages must be whole milliseconds.
    for (int i = 4; i >= 0; --i) f.stamps[i] = f.stamps[i + 1] - static_cast<uint64_t>(stages[i]);
    f.queueTime = t + queueDelay;
    return f;
  }

  // Counts lines that hold the text, not occurrences: two in one line count once.
  int infraCount(const std::string& text) const {
    int n = 0;
    for (const std::string& l : infraLines()) n += l.find(text) != std::string::npos;
    return n;
  }
  // Returns the first matching line from the match onward, so whatever the logger puts in front
  // does not matter. Without a match the result is empty.
  std::string infraLine(const std::string& start) const {
    for (const std::string& l : infraLines()) {
      const size_t at = l.find(start);
      if (at != std::string::npos) return l.substr(at);
    }
    return std::string();
  }
};

} // namespace

TEST_F(FrameStats, OnFrameFillsTheRecordFromTheQueuedFrame) {
  LogCapture cap;
  CFrameState fs(nullptr);
  CMediaFrame media(16, 0);
  media.setType('P');
  media.setFrameParam(31);
  // Six different values, so a stamp copied to the wrong slot would show.
  for (int i = 0; i < 6; ++i) media.setStamp(500 + i, i);
  QueuedFrame queued(media, 777);

  FrameInfo info{};
  ASSERT_EQ(0, fs.onFrame(&info, 4, 0, &queued));
  EXPECT_EQ(4, info.channel);
  EXPECT_EQ(31u, info.sequence);
  EXPECT_EQ('P', info.type);
  EXPECT_EQ(777u, info.queueTime);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(500u + i, info.stamps[i]);

  // A plain base object stands for a queue entry without a usable media frame; it is refused with
  // the same message as a null pointer.
  Orvex::DuzUzorOvazovu::IMediaFrame bare;
  struct Case {
    FrameInfo* info;
    int channel;
    int kind;
    Orvex::DuzUzorOvazovu::IMediaFrame* frame;
    int messages;
  } refused[] = {
      {nullptr, 0, 0, &queued, 1}, {&info, 0, 0, nullptr, 1}, {&info, 0, 1, &queued, 1},
      {&info, 0, 0, &bare, 1},     {&info, 5, 0, &queued, 0}, // RTCP channel: refused quietly
  };
  for (const Case& c : refused) {
    // Cleared for each case, so the count belongs to this call alone.
    cap.clear();
    EXPECT_EQ(-1, fs.onFrame(c.info, c.channel, c.kind, c.frame));
    EXPECT_EQ(c.messages, cap.count("null point, frameinfo=")) << c.channel << "/" << c.kind;
  }
}

TEST_F(FrameStats, LostSequencesAreReportedForTheFirstThreeTracks) {
  LogCapture cap;
  Observer obs;
  CFrameState fs(&obs);
  // The last sequence is remembered per track, which is channel / 2, so channels 0 and 2 do not
  // disturb each other. Any number other than last + 1 is a gap: 8 after 6, but also 50 after 100.
  struct Step {
    int channel;
    uint32_t seq;
    bool reported;
  } steps[] = {
      {0, 5, false}, // the first frame of a track never counts as lost
      {0, 6, false}, {0, 8, true},  {0, 9, false}, {2, 100, false}, {2, 50, true},
      {6, 1, false}, {6, 4, false}, // track 3: remembered only
      {6, 5, false}, {4, 1, false}, {4, 3, true},
  };
  for (const Step& s : steps) {
    cap.clear();
    obs.events.clear();
    FrameInfo f = frame(s.channel, s.seq, 'P');
    fs.checkLostPacket(&f);
    EXPECT_EQ(s.reported ? 1 : 0, cap.count("The Event:Lost Packet Happened!")) << s.channel << ":" << s.seq;
    ASSERT_EQ(s.reported ? 1u : 0u, obs.events.size()) << s.channel << ":" << s.seq;
    if (s.reported) {
      EXPECT_EQ(9, obs.events[0].type);
      EXPECT_EQ(s.channel / 2, obs.events[0].index);
      EXPECT_EQ("lost frame", obs.events[0].text);
    }
  }
  cap.clear();
  // The steps left track 0 at sequence 9, so 20 is a gap. The delay of 3 is the clock minus the
  // queue time, which is frame()'s default sendDelay.
  FrameInfo f = frame(0, 20, 'I');
  fs.checkLostPacket(&f);
  EXPECT_EQ("The Event:Lost Packet Happened! Statis: last[9] -> new[20], trackid=0, frametype=I.delay=3(ms) \n",
            cap.all().substr(cap.all().find("The Event")));
  // Nothing was added while the statistics switch is off.
  EXPECT_EQ(0, fs.framesCounted());
}

TEST_F(FrameStats, BadRecordsAreRefused) {
  LogCapture cap;
  CFrameState fs(nullptr);
  fs.checkLostPacket(nullptr);
  EXPECT_EQ(1, cap.count("frameInfo null point \n"));
  // Channel 16 gives track 8 and channel -2 gives track -1, so both ends of the range are tried.
  // The total of two messages below shows that neither frame logs more than one.
  for (int channel : {16, -2}) {
    FrameInfo f = frame(channel, 1, 'P');
    fs.checkLostPacket(&f);
  }
  EXPECT_EQ(1, cap.count("trackid invalid = 8 \n"));
  EXPECT_EQ(2, cap.count("trackid invalid = "));
  EXPECT_EQ(1, cap.count("trackid invalid = -1 \n"));
}

TEST_F(FrameStats, ReportAfter250VideoFramesThenFreshStatistics) {
  CFrameState::loadConfig(0, "open");
  CFrameState fs(nullptr);
  uint32_t seq = 1;
  for (int i = 0; i < 100; ++i) {
    FrameInfo audio = frame(2, static_cast<uint32_t>(i + 1), 'A');
    fs.checkLostPacket(&audio); // audio never enters the statistics
  }
  EXPECT_EQ(0, fs.framesCounted());
  // Stops one short of the report. The first stage cycles through 1, 2 and 3 ms while the others
  // stay fixed, so only that column and the total can differ between Min and Max.
  for (int i = 0; i < 249; ++i) {
    const float stages[5] = {static_cast<float>(1 + i % 3), 2, 3, 4, 5};
    FrameInfo f = frame(0, seq++, "IPB"[i % 3], stages, 2, 3);
    fs.checkLostPacket(&f);
  }
  EXPECT_EQ(249, fs.framesCounted());
  EXPECT_EQ(0, infraCount("Delay      pre"));
  const float stages[5] = {1, 2, 3, 4, 5};
  // The 250th video frame triggers the report within this call.
  FrameInfo last = frame(0, seq++, 'P', stages, 2, 3);
  fs.checkLostPacket(&last);
  EXPECT_EQ(1, infraCount("Delay      pre      enc       lib        app        cap     net(rtp/send)          total \n"));
  // The stages add up to 1+2+3+4+5 = 15 and the network part to 2+3 = 5, hence a total of 20. In
  // the Max line the first stage is 3, hence 22.
  EXPECT_EQ("Min.     1.00      2.00      3.00      4.00      5.00     5.00(  2.00/  3.00)      20.00 \n",
            infraLine("Min."));
  EXPECT_EQ("Max.     3.00      2.00      3.00      4.00      5.00     5.00(  2.00/  3.00)      22.00 \n",
            infraLine("Max."));
  EXPECT_EQ("Send repeatedly:0, all framecout: 250 \n, ", infraLine("Send repeatedly"));
  EXPECT_EQ(0, fs.framesCounted());
  // A constant stage has no deviation (not a NaN from rounding).
  EXPECT_EQ(0.0f, fs.stat(CFrameState::statEnc).getDeviation());
  EXPECT_EQ(0, infraCount("nan"));

  const float slow[5] = {9, 9, 9, 9, 9};
  FrameInfo next = frame(0, seq++, 'I', slow);
  fs.checkLostPacket(&next);
  // A count of 1 and a minimum of 9, where the last round had 1, show that no old sample is
  // carried over.
  EXPECT_EQ(1, fs.stat(CFrameState::statPre).getCount());
  EXPECT_EQ(9.0f, fs.stat(CFrameState::statPre).getMin());
}

TEST_F(FrameStats, WarningsCountOnlyThresholdsAboveZero) {
  CFrameState::loadConfig(0, "open");
  CFrameState::loadConfig(2, "5|0|0|0|0|0|0");
  CFrameState fs(nullptr);
  // Against a threshold of 5, the values 6 and 10 warn; 3 does not, and neither does 5, since the
  // value must exceed the limit. That makes two warnings.
  const float pres[] = {3, 6, 10, 5};
  uint32_t seq = 1;
  for (float pre : pres) {
    // The other stages and delays are large on purpose: with a threshold of zero they must still
    // not warn.
    const float stages[5] = {pre, 50, 50, 50, 50};
    FrameInfo f = frame(0, seq++, 'P', stages, 40, 40);
    fs.checkLostPacket(&f);
  }
  EXPECT_EQ(2, fs.warnings(CFrameState::thPre));
  for (int th = CFrameState::thEnc; th < CFrameState::thresholdCount; ++th) {
    EXPECT_EQ(0, fs.warnings(static_cast<CFrameState::Threshold>(th)));
  }

  // All zero: warnings off, and the report has no warning table.
  CFrameState::loadConfig(2, "0|0|0|0|0|0|0");
  CFrameState quiet(nullptr);
  for (int i = 0; i < 250; ++i) {
    FrameInfo f = frame(0, static_cast<uint32_t>(i + 1), 'P');
    quiet.checkLostPacket(&f);
  }
  // The single report comes from the second object; the first one saw just four frames.
  EXPECT_EQ(1, infraCount("Delay      pre"));
  EXPECT_EQ(0, infraCount("warn/total"));
}

TEST_F(FrameStats, WarningTableAndDumpFileFollowTheReport) {
  char tmpl[] = "/tmp/fstatXXXXXX";
  // mkdtemp writes the final name into its argument, so the template must be a writable array.
  ASSERT_NE(nullptr, ::mkdtemp(tmpl));
  const std::string dir = tmpl;
  CFrameState::loadConfig(0, "open");
  CFrameState::loadConfig(1, dir.c_str());
  CFrameState::loadConfig(2, "1.5|0|0|0|0|0|0");
  Observer obs;
  CFrameState fs(&obs);
  for (int i = 0; i < 250; ++i) {
    // The first 50 frames take 2 ms, above the limit of 1.5, and the other 200 take 1 ms: 50/250,
    // or 20.00% in the table.
    const float stages[5] = {static_cast<float>(i < 50 ? 2 : 1), 1, 1, 1, 1};
    FrameInfo f = frame(0, static_cast<uint32_t>(i + 1), 'P', stages);
    fs.checkLostPacket(&f);
  }
  EXPECT_EQ("warn/total 50/250 0/250 0/250 0/250 0/250 0/250 0/250 \n", infraLine("warn/total"));
  EXPECT_EQ("%           20.00%   0.00%   0.00%   0.00%   0.00%   0.00%   0.00% \n", infraLine("%          "));

  char name[256];
  // The file name carries the observer's address, so the test must build it from the same pointer
  // it gave the constructor.
  std::snprintf(name, sizeof name, "%s/netStatDump_%p.txt", dir.c_str(), static_cast<void*>(&obs));
  // Binary mode keeps the line ends as written, which the check for "\r\n" needs.
  std::ifstream in(name, std::ios::binary);
  ASSERT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  EXPECT_EQ(0u, text.find("Delay    pre     enc       lib      app         cap         net(rtp/send)       total \n"));
  EXPECT_NE(std::string::npos, text.find("Min.      1.00      1.00"));
  EXPECT_NE(std::string::npos, text.find("Max.      2.00      1.00"));
  EXPECT_NE(std::string::npos, text.find("Dev."));
  EXPECT_NE(std::string::npos, text.find("\r\n"));
  std::system(("rm -rf " + dir).c_str());
}

TEST_F(FrameStats, PartlySentFramesCountOncePerVideoSequence) {
  LogCapture cap;
  CFrameState fs(nullptr);
  FrameInfo f = frame(0, 7, 'I');
  fs.checkSendComplete(&f, 100, 4000); // statistics off: nothing
  EXPECT_EQ(0, cap.count("Send Frame not complete"));
  EXPECT_EQ(0, fs.repeatedSends());

  CFrameState::loadConfig(0, "open");
  fs.checkSendComplete(&f, 100, 4000);
  // The same sequence again logs another message but does not raise the count. Sequences 7 and 9
  // give two; the audio frame is logged and not counted, so there are four messages in all.
  fs.checkSendComplete(&f, 300, 4000);
  FrameInfo audio = frame(0, 8, 'A');
  fs.checkSendComplete(&audio, 1, 2);
  FrameInfo other = frame(0, 9, 'P');
  fs.checkSendComplete(&other, 5, 6);
  EXPECT_EQ(2, fs.repeatedSends());
  EXPECT_EQ(1, cap.count("The Event:Send Frame not complete Happened! Seq=7, trackid=0, frametype=I, sendbyte=100, "
                         "length=4000 \n"));
  EXPECT_EQ(4, cap.count("Send Frame not complete"));
}

TEST_F(FrameStats, LoadConfigLogsTheSettings) {
  LogCapture cap;
  // The directory is set before the switch, so the switch's message already shows fileFlag:1. The
  // thresholds come last, so it still shows warnFlag:0.
  CFrameState::loadConfig(1, "/var/stat");
  CFrameState::loadConfig(0, "open");
  CFrameState::loadConfig(2, "1|2|3|4|5|6|7");
  EXPECT_EQ(1, cap.count("fileFlag:1, fstat directory: /var/stat,  \n"));
  EXPECT_EQ(1, cap.count("fstatFlag:1, fileFlag:1(/var/stat), warnFlag:0\n"));
  EXPECT_EQ(1, cap.count("fstatWarning: 1|2|3|4|5|6|7 \n"));
  EXPECT_EQ(1, cap.count("prethreshold:  1.00\n"));
  EXPECT_EQ(1, cap.count("totalthreshold:  7.00\n"));
  CFrameState::loadConfig(1, "//");
  // Turning the dump off clears the flag but keeps the old directory in the message.
  EXPECT_EQ(1, cap.count("fileFlag:0, fstat directory: /var/stat,  \n"));
}

TEST(NumberStat, DeviationNeverTurnsNegativeUnderRounding) {
  // Summing 250 equal values rounds, which can leave a variance slightly below zero, and its
  // square root would be NaN. The result may therefore be off by up to 5% of the value, but must
  // be a number.
  for (float v : {0.1f, 0.3f, 1.7f, 33.33f, 1234.567f}) {
    CNumberStat s;
    for (int i = 0; i < 250; ++i) s.add(v);
    EXPECT_FALSE(std::isnan(s.getDeviation())) << v;
    EXPECT_NEAR(0.0f, s.getDeviation(), 0.05f * v) << v;
    EXPECT_EQ(v, s.getMin());
    EXPECT_EQ(v, s.getMax());
  }
  CNumberStat s;
  // The sum is 40 and the mean 5; the squared distances add up to 32, and 32 / 8 = 4 has the root
  // 2. Dividing by n - 1 would give about 2.14 instead.
  for (float v : {2.f, 4.f, 4.f, 4.f, 5.f, 5.f, 7.f, 9.f}) s.add(v);
  EXPECT_FLOAT_EQ(5.0f, s.getAverage());
  EXPECT_FLOAT_EQ(2.0f, s.getDeviation());
  s.reset();
  // After a reset the minimum starts at 2^32, so that any usual delay replaces it, and the maximum
  // starts at 0.
  EXPECT_EQ(4294967296.0f, s.getMin());
  EXPECT_EQ(0.0f, s.getMax());
}

TEST(FrameFlag, SwitchesOnAndOff) {
  // The flag is global to the process, so the test expects it off at the start and leaves it off.
  EXPECT_FALSE(getGlobalFrameFlag());
  setGlobalFrameFlag(true);
  EXPECT_TRUE(getGlobalFrameFlag());
  setGlobalFrameFlag(false);
  EXPECT_FALSE(getGlobalFrameFlag());
}
