#include "net_support.h"

#include "Protocol/Connection.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Orvex::Kelm;
using CloudProtoKit::Bytes;
using CloudProtoKit::FakePeer;
using Orvex::NetFramework::CSockAddrIPv4;

namespace {

// A connection owned the way a channel owns it: deleted once it reports "closed".
class ConnectionTest : public ::testing::Test {
protected:
  void SetUp() override { conn = new CConnection(ConnCallback(&EventLog::onEvent, &log)); }
  void TearDown() override {
    if (conn) {
      conn->close();
      ASSERT_TRUE(log.waitCount(connEventClosed, 1));
      delete conn;
    }
  }
  void connectTo(uint16_t port, bool blocking = false) {
    CSockAddrIPv4 addr("127.0.0.1", port);
    ASSERT_TRUE(conn->setConnectTimeout(2000, blocking));
    ASSERT_EQ(0, conn->connect(&addr, nullptr));
    if (!blocking) {
      ASSERT_TRUE(log.waitCount(connEventConnected, 1));
    }
  }

  EventLog log;
  CConnection* conn = nullptr;
};

} // namespace

TEST_F(ConnectionTest, RefusedConnectReportsBrokenOnce) {
  CSockAddrIPv4 addr("127.0.0.1", CloudProtoKit::refusedPort());
  ASSERT_EQ(0, conn->connect(&addr, nullptr));
  ASSERT_TRUE(log.waitCount(connEventBroken, 1));
  settle();
  EXPECT_EQ(1, log.count(connEventBroken));
  EXPECT_EQ(0, log.count(connEventConnected));
  EXPECT_EQ(CConnection::connBroken, conn->getState());
  EXPECT_EQ(-1, conn->send(PacketPtr(new COc2mdsHeartBeatMessage(1))));
  EXPECT_EQ(-1, conn->connect(&addr, nullptr)); // never connected twice
}

TEST_F(ConnectionTest, BlockingConnectReportsNoEvent) {
  FakePeer peer;
  connectTo(peer.port(), true);
  EXPECT_EQ(CConnection::connConnected, conn->getState());
  EXPECT_FALSE(conn->setConnectTimeout(100, false)); // only before connecting
  settle(100);
  EXPECT_EQ(0, log.count(connEventConnected));

  EventLog refusedLog;
  CConnection* refused = new CConnection(ConnCallback(&EventLog::onEvent, &refusedLog));
  CSockAddrIPv4 bad("127.0.0.1", CloudProtoKit::refusedPort());
  ASSERT_TRUE(refused->setConnectTimeout(2000, true));
  EXPECT_EQ(-1, refused->connect(&bad, nullptr));
  refused->close();
  ASSERT_TRUE(refusedLog.waitCount(connEventClosed, 1));
  EXPECT_EQ((std::vector<int>{connEventClosed}), refusedLog.all());
  delete refused;
}

TEST_F(ConnectionTest, MessagesBothWays) {
  FakePeer peer;
  peer.setScript([](const FakePeer::Received& r) {
    std::vector<Bytes> out;
    // An unknown message first: skipped by the parser, the connection stays usable.
    COc2mdsHeartBeatMessage stray(99);
    out.push_back(encoded(stray));
    CResOc2mdsCreateObjectBucketMessage res;
    res.setSeq(r.seq);
    res.setBucketId(4242);
    out.push_back(encoded(res));
    return out;
  });
  connectTo(peer.port());
  EXPECT_EQ(1, conn->send(PacketPtr(new COc2mdsCreateObjectBucketMessage(7))));
  ASSERT_TRUE(log.waitCount(connEventMessage, 1));
  std::lock_guard<std::mutex> guard(log.lock);
  auto* res = log.messages[0].as<CResOc2mdsCreateObjectBucketMessage>();
  ASSERT_NE(nullptr, res);
  EXPECT_EQ(7u, res->getSeq());
  EXPECT_EQ(4242u, res->getBucketId());
  EXPECT_EQ(1u, log.messages.size());
}

TEST_F(ConnectionTest, BoundedQueueAndRoomMark) {
  FakePeer peer;
  peer.setReading(false);
  connectTo(peer.port());
  static std::vector<uint8_t> data(512 * 1024, 0x5A);
  int accepted = 0;
  int result = 1;
  for (int i = 0; i < 200 && result == 1; ++i) {
    auto* w = new COc2dnWriteBlockMessage;
    w->setData(data.data(), uint32_t(data.size()), 0, 0);
    result = conn->send(PacketPtr(w));
    accepted += result == 1 ? 1 : 0;
  }
  ASSERT_EQ(0, result); // refused once the queue holds more than 4 MiB
  EXPECT_TRUE(conn->isSendFull());
  EXPECT_LE(conn->queuedPkts(), 20u);
  EXPECT_EQ(0, log.count(connEventRoom));

  peer.setReading(true);
  ASSERT_TRUE(log.waitCount(connEventRoom, 1));
  EXPECT_FALSE(conn->isSendFull());
  ASSERT_TRUE(peer.waitReceived(size_t(accepted)));
  for (const auto& r : peer.received()) {
    EXPECT_EQ(16u + 44u + data.size() + 1, r.bytes.size());
  }
}

TEST_F(ConnectionTest, CountLimitOfTwentyMessages) {
  FakePeer peer;
  peer.setReading(false);
  connectTo(peer.port());
  // Fill the socket first with one big message, then queue small ones.
  static std::vector<uint8_t> data(3 * 1024 * 1024, 1);
  int result = 1;
  for (int i = 0; i < 50 && conn->queuedPkts() == 0; ++i) {
    auto* w = new COc2dnWriteBlockMessage;
    w->setData(data.data(), uint32_t(data.size()), 0, 0);
    ASSERT_EQ(1, conn->send(PacketPtr(w)));
  }
  ASSERT_EQ(1u, conn->queuedPkts());
  int small = 0;
  while ((result = conn->send(PacketPtr(new COc2mdsHeartBeatMessage(1)))) == 1) {
    ++small;
  }
  EXPECT_EQ(0, result);
  EXPECT_EQ(19, small);
  EXPECT_EQ(20u, conn->queuedPkts());
  peer.setReading(true);
  ASSERT_TRUE(log.waitCount(connEventRoom, 1));
}

TEST_F(ConnectionTest, ReceiveBufferClampedForTheParser) {
  FakePeer peer;
  peer.setScript([](const FakePeer::Received& r) {
    CResOc2mdsHeartBeatMessage res;
    res.setSeq(r.seq);
    return std::vector<Bytes>{encoded(res)};
  });
  struct Case {
    uint32_t asked, parser;
  } cases[] = {{1048576, 163840}, {4096, 8192}};
  for (const Case& c : cases) {
    EventLog events;
    CConnection* one = new CConnection(ConnCallback(&EventLog::onEvent, &events));
    CSockAddrIPv4 addr("127.0.0.1", peer.port());
    ASSERT_EQ(0, one->connect(&addr, nullptr));
    ASSERT_TRUE(events.waitCount(connEventConnected, 1));
    one->setRecvBufSize(c.asked);
    one->send(PacketPtr(new COc2mdsHeartBeatMessage(3)));
    ASSERT_TRUE(events.waitCount(connEventMessage, 1));
    EXPECT_EQ(c.parser, one->getParserBufSize()) << c.asked;
    one->close();
    ASSERT_TRUE(events.waitCount(connEventClosed, 1));
    delete one;
  }
}

TEST_F(ConnectionTest, PeerCloseThenCloseTwice) {
  FakePeer peer;
  connectTo(peer.port());
  ASSERT_EQ(1, conn->send(PacketPtr(new COc2mdsHeartBeatMessage(1)))); // the peer's client from now on
  ASSERT_TRUE(peer.waitReceived(1));
  ASSERT_TRUE(peer.closeClient());
  ASSERT_TRUE(log.waitCount(connEventBroken, 1));
  conn->close();
  conn->close();
  ASSERT_TRUE(log.waitCount(connEventClosed, 1));
  settle();
  EXPECT_EQ((std::vector<int>{connEventConnected, connEventBroken, connEventClosed}), log.all());
  delete conn;
  conn = nullptr;
}

TEST_F(ConnectionTest, ConnectTimeOutReportsBrokenOnce) {
  // A listener whose accept queue is full drops further connection requests unanswered.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(listener, 0));
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  settle(100);
  CSockAddrIPv4 addr("127.0.0.1", ntohs(a.sin_port));
  ASSERT_TRUE(conn->setConnectTimeout(300, false));
  ASSERT_EQ(0, conn->connect(&addr, nullptr));
  ASSERT_TRUE(log.waitCount(connEventBroken, 1));
  settle();
  EXPECT_EQ((std::vector<int>{connEventBroken}), log.all());
  for (int f : fillers) {
    ::close(f);
  }
  ::close(listener);
}

TEST_F(ConnectionTest, BrokenStreamFromThePeerBreaksTheConnection) {
  FakePeer peer;
  connectTo(peer.port());
  ASSERT_EQ(1, conn->send(PacketPtr(new COc2mdsHeartBeatMessage(1))));
  ASSERT_TRUE(peer.waitReceived(1));
  CResOc2mdsHeartBeatMessage good;
  Bytes bytes = encoded(good);
  bytes[12] = 'X'; // wrong magic
  ASSERT_TRUE(peer.sendRaw(bytes));
  ASSERT_TRUE(log.waitCount(connEventBroken, 1));
  EXPECT_EQ(0, log.count(connEventMessage));
  EXPECT_EQ(CConnection::connBroken, conn->getState());
}
