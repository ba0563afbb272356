// A session manager's configuration changes reaching the sessions that run: a changed sending choice
// is applied in place, a moved multicast group ends the sessions sending to it and no other.
#include "ReservedPort.h"
#include "SessionClient.h"

#include "StreamApp/RtspSvr.h"

#include <gtest/gtest.h>

using namespace Orvex;
using namespace Orvex::StreamApp;
using namespace SessionTest;

namespace {

class ManagerConfig : public ServedSession {
protected:
  void SetUp() override {
    ServedSession::SetUp();
    port = held.Port();
    group = 54000 + 2 * (::getpid() % 2000);
    record.rtspAuthType = 0;
    record.rtspOverHttpAuthType = 0;
    record.session.liveProc = StreamSvr::LiveStreamCreateProc(&LiveMaker::make, &maker);
    setGroupTtl(record, 5);
    svr = CRtspSvr::open(NetFramework::CSockAddrStorage("127.0.0.1", static_cast<unsigned short>(port)));
    ASSERT_NE(nullptr, svr);
    svr->sessionManager()->setConfig(record);
  }
  void TearDown() override {
    if (svr) CRtspSvr::stop(svr, true);
    ServedSession::TearDown();
  }
  static void setGroupTtl(RtspSvrSessionRecord& r, int ttl) {
    CMulticastConfig c;
    c.m_rtp_multicast = new MulticastEntry[1];
    c.m_rtp_element_size = 1;
    MulticastEntry& e = c.m_rtp_multicast[0];
    e.enable = 1;
    e.channel = 0;
    e.streamType = "Main";
    e.localAddrType = "IPV4";
    e.multicastAddr = "127.0.0.2";
    e.port = 0;
    e.ttl = ttl;
    r.multicast = c;
  }
  std::string live(bool multicast) const {
    return "rtsp://127.0.0.1:" + std::to_string(port) + "/cam/realmonitor?channel=1&subtype=0" +
           (multicast ? "&unicast=false" : "");
  }
  void fixGroupPort() { record.multicast.m_rtp_multicast[0].port = group; }

  LiveMaker maker;
  RtspSvrSessionRecord record;
  CRtspSvr* svr = nullptr;
  TestKit::ReservedPort held; // the listener's port, kept from every other socket until it listens
  int port = 0;
  int group = 0;
};

} // namespace

TEST_F(ManagerConfig, AMovedGroupEndsOnlyTheSessionsSendingToIt) {
  fixGroupPort();
  svr->sessionManager()->setConfig(record);
  RawClient multicast(port);
  const std::string url = live(true);
  ASSERT_EQ(200, statusOf(multicast.ask(request("DESCRIBE", url, 1))));
  const std::string setup = multicast.ask(request("SETUP", url + "/trackID=0", 2, "Transport: RTP/AVP;multicast\r\n"));
  ASSERT_EQ(200, statusOf(setup)) << setup;
  const std::string session = "Session: " + sessionOf(setup) + "\r\n";
  ASSERT_EQ(200, statusOf(multicast.ask(request("PLAY", url, 3, session))));
  RawClient unicast(port);
  const std::string unicastSession = describeAndSetUp(unicast, live(false));
  ASSERT_FALSE(unicastSession.empty());
  ASSERT_EQ(200, statusOf(unicast.ask(request("PLAY", live(false), 3, unicastSession))));

  // The sending choice changes in place: both keep running.
  record.svcFlag = 1;
  svr->sessionManager()->setConfig(record);
  EXPECT_EQ(200, statusOf(multicast.ask(request("OPTIONS", url, 4, session))));
  EXPECT_EQ(200, statusOf(unicast.ask(request("OPTIONS", live(false), 4))));
  EXPECT_EQ(2u, svr->sessionManager()->liveCount());

  // The group's TTL changes: its session ends, the unicast one goes on (checked before the
  // two-second recording behind both runs out).
  setGroupTtl(record, 6);
  fixGroupPort();
  svr->sessionManager()->setConfig(record);
  EXPECT_EQ(1u, svr->sessionManager()->liveCount());
  EXPECT_EQ(200, statusOf(unicast.ask(request("OPTIONS", live(false), 5))));
  EXPECT_EQ("", multicast.ask(request("OPTIONS", url, 5, session)));
}
