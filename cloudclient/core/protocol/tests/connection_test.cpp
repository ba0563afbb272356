/*
 * Runs real CConnection objects over loopback TCP against a scripted peer and checks return codes,
 * reported events and the exact bytes that arrive. Events reach an EventLog through the
 * connection's callback, and the tests wait on that log instead of guessing when background work
 * is done. The usual order is create, set the connect timeout, connect, send, close, wait for
 * "closed", delete; both the log and the connection must live until "closed" has arrived. The
 * first tests cover one connection's states and limits, the last two the send workers under load
 * and at rest.
 */
#include "net_support.h"

#include "Protocol/Connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>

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
  // A failed wait returns before the delete, so a connection that never reported "closed" is
  // leaked rather than destroyed while still in use. A test that deletes conn itself must set it
  // to null.
  void TearDown() override {
    if (conn) {
      conn->close();
      ASSERT_TRUE(log.waitCount(connEventClosed, 1));
      delete conn;
    }
  }
  // A failed ASSERT here only leaves this helper; the calling test carries on. The wait applies to
  // the non-blocking case alone, because a blocking connect reports its result by return value and
  // sends no event.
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
  // The connect returns 0 although the port refuses: without blocking, the return value only says
  // that the attempt started, and the refusal comes later as an event.
  ASSERT_EQ(0, conn->connect(&addr, nullptr));
  ASSERT_TRUE(log.waitCount(connEventBroken, 1));
  // Waiting for a count of one would not notice a second report, so time is left for it before the
  // exact counts are checked.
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
  // In blocking mode the failure is the return value. The full event list below then holds
  // "closed" alone, so a "broken" event for this attempt would fail the test.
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
    // The reply repeats the request's sequence, which is how the 7 sent below comes back in the
    // result.
    res.setSeq(r.seq);
    res.setBucketId(4242);
    out.push_back(encoded(res));
    return out;
  });
  connectTo(peer.port());
  EXPECT_EQ(1, conn->send(PacketPtr(new COc2mdsCreateObjectBucketMessage(7))));
  ASSERT_TRUE(log.waitCount(connEventMessage, 1));
  // The messages are read straight from the log's vector, so the log's own lock is held until the
  // test ends.
  std::lock_guard<std::mutex> guard(log.lock);
  auto* res = log.messages[0].as<CResOc2mdsCreateObjectBucketMessage>();
  ASSERT_NE(nullptr, res);
  EXPECT_EQ(7u, res->getSeq());
  EXPECT_EQ(4242u, res->getBucketId());
  // Two messages came from the peer, but one is reported: the stray one with sequence 99 leaves no
  // trace in the log.
  EXPECT_EQ(1u, log.messages.size());
}

TEST_F(ConnectionTest, BoundedQueueAndRoomMark) {
  FakePeer peer;
  // With the peer not reading, the socket buffers fill up and later messages have to stay in the
  // connection's queue.
  peer.setReading(false);
  connectTo(peer.port());
  // Static storage outlasts the connection, which TearDown closes only after this function's
  // locals are gone.
  static std::vector<uint8_t> data(512 * 1024, 0x5A);
  int accepted = 0;
  int result = 1;
  // The bound of 200 sends, about 100 MiB, ends the loop even if the queue never refuses; the
  // assertion after it then fails.
  for (int i = 0; i < 200 && result == 1; ++i) {
    auto* w = new COc2dnWriteBlockMessage;
    w->setData(data.data(), uint32_t(data.size()), 0, 0);
    result = conn->send(PacketPtr(w));
    accepted += result == 1 ? 1 : 0;
  }
  ASSERT_EQ(0, result); // refused once the queue holds more than 4 MiB
  EXPECT_TRUE(conn->isSendFull());
  // Eight messages already carry 4 MiB of data, while twenty would carry 10 MiB, so here the byte
  // limit is met before the count limit.
  EXPECT_LE(conn->queuedPkts(), 20u);
  EXPECT_EQ(0, log.count(connEventRoom));

  peer.setReading(true);
  ASSERT_TRUE(log.waitCount(connEventRoom, 1));
  EXPECT_FALSE(conn->isSendFull());
  // Only sends that returned 1 were counted, so the refused last message is not expected at the
  // peer.
  ASSERT_TRUE(peer.waitReceived(size_t(accepted)));
  for (const auto& r : peer.received()) {
    // 16 + 44 + 524288 + 1 = 524349 bytes for each message; a truncated or merged one would miss
    // this size.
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
  // Messages that fit into the socket leave the queue empty, so the loop goes on until one stays
  // behind. A single 3 MiB message is below the 4 MiB byte limit, which leaves the count limit to
  // decide what follows.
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
  // The big message already takes one place: 1 + 19 = 20.
  EXPECT_EQ(19, small);
  EXPECT_EQ(20u, conn->queuedPkts());
  peer.setReading(true);
  ASSERT_TRUE(log.waitCount(connEventRoom, 1));
}

// The fixture's own connection is never connected here; TearDown still closes it and expects its
// "closed" event.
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
  // The two cases hit both ends of the range: 1048576 is cut down to 163840 and 4096 is raised to
  // 8192.
  for (const Case& c : cases) {
    EventLog events;
    CConnection* one = new CConnection(ConnCallback(&EventLog::onEvent, &events));
    CSockAddrIPv4 addr("127.0.0.1", peer.port());
    ASSERT_EQ(0, one->connect(&addr, nullptr));
    ASSERT_TRUE(events.waitCount(connEventConnected, 1));
    one->setRecvBufSize(c.asked);
    one->send(PacketPtr(new COc2mdsHeartBeatMessage(3)));
    // The parser's buffer size is read only after a reply has been parsed, so the check sees the
    // size in real use.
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
  // Comparing the whole list checks order and number together: the second close() must not add
  // another "closed".
  EXPECT_EQ((std::vector<int>{connEventConnected, connEventBroken, connEventClosed}), log.all());
  delete conn;
  // Null tells TearDown that there is nothing left to close or delete.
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
  // The bind used port 0, which lets the system choose a free port; this reads the chosen one back
  // into the address that the fillers and the connection use.
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // The fillers are non-blocking because some of them may never be answered; a blocking connect
    // would hang the test. Their results do not matter, only the places they take in the accept
    // queue.
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  // The fillers' handshakes need time to occupy the queue, or the connection under test might
  // still get in.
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
  // The peer needs a message from this connection before it treats it as its current client, the
  // one sendRaw() writes to.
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

namespace {

// A large message (one the send workers copy into the socket) that says who sent it: writer w's
// n-th message carries sequence w << 16 | n and a slice of a shared pattern that depends on both.
struct Piece {
  // Built once on first use; initialising a local static is thread-safe, so the writer threads can
  // share it without a lock.
  static const std::vector<uint8_t>& pattern() {
    static const std::vector<uint8_t> bytes = [] {
      std::vector<uint8_t> b(512 * 1024);
      // The first term repeats every 256 bytes; the second adds one every 2048, so slices that far
      // apart still differ. Byte 0 is 0, while byte 2048 is 1.
      for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 131 + (i >> 11));
      return b;
    }();
    return bytes;
  }
  static PacketPtr make(uint32_t writer, uint32_t n, bool inPlace = true) {
    auto* w = new COc2dnWriteBlockMessage;
    w->setDataInPlace(inPlace); // as the client sends pieces: from their own buffer
    // One byte above directSendMax is the smallest size, plus 0, 40000 or 80000. For writer 1 and
    // n = 2: (31 + 34) % 3 = 2, so 80000 more, with the slice starting at (7 + 26) = 33. The
    // offset can reach 4095, so directSendMax must not exceed 440192 or a slice could run past the
    // pattern.
    const uint32_t length = CConnection::directSendMax + 1 + (writer * 31 + n * 17) % 3 * 40000;
    w->setData(pattern().data() + (writer * 7 + n * 13) % 4096, length, n, 0);
    // Writer 3 with n = 5 gives 0x30005. n has to stay below 65536, or it would spill into the
    // writer's bits.
    w->setSeq(writer << 16 | n);
    return PacketPtr(w);
  }
  // The message's bytes encoded whole.
  static Bytes bytesOf(uint32_t seq) {
    // The sequence alone is enough to rebuild the message, so received bytes can be checked
    // without keeping a copy of what was sent.
    PacketPtr p = make(seq >> 16, seq & 0xFFFF, false);
    return encoded(*p);
  }
};

} // namespace

// Writers hand large messages to several connections at once, in bursts with pauses long enough
// for the send workers to go to sleep between them, while one connection is closed by its owner
// and one by the peer: every connection receives what it accepted of each writer unchanged, at
// most once and in the writer's order (all of it where it stayed open), and each reports
// "closed" once when closed.
TEST(SendWorkersTest, EveryPieceOnceAndInOrderWhileConnectionsClose) {
  const int kConns = 6, kWriters = 4, kStrips = 24;
  const int kOwnerClosed = 2, kPeerClosed = kConns - 1; // the peer closes its newest client
  FakePeer peer;
  // Each callback keeps a raw pointer to its log; holding the logs by unique_ptr keeps their
  // addresses fixed while the vector grows.
  std::vector<std::unique_ptr<EventLog>> logs;
  std::vector<CConnection*> conns;
  std::vector<int> clientOf(kConns);
  for (int c = 0; c < kConns; ++c) {
    logs.emplace_back(new EventLog);
    conns.push_back(new CConnection(ConnCallback(&EventLog::onEvent, logs.back().get())));
    CSockAddrIPv4 addr("127.0.0.1", peer.port());
    ASSERT_EQ(0, conns[c]->connect(&addr, nullptr));
    ASSERT_TRUE(logs[c]->waitCount(connEventConnected, 1));
    // The first message names the connection on the peer's side.
    ASSERT_EQ(1, conns[c]->send(PacketPtr(new COc2mdsHeartBeatMessage(0xFFFF0000u + uint32_t(c)))));
    // Connections are set up one at a time, so the newest received message must be the one just
    // sent and gives the peer's number for this connection.
    ASSERT_TRUE(peer.waitReceived(size_t(c + 1)));
    clientOf[c] = peer.received().back().connection;
  }

  std::mutex acceptedLock;
  std::vector<std::vector<std::vector<uint32_t>>> accepted(kConns, std::vector<std::vector<uint32_t>>(kWriters));
  std::atomic<int> stripsDone{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it; the rest is by reference and stays alive
    // until the threads are joined.
    writers.emplace_back([&, w] {
      std::vector<bool> gone(kConns, false);
      for (int n = 0; n < kStrips; ++n) {
        for (int k = 0; k < kConns; ++k) {
          // Each writer starts at a different connection: writer 2 goes 2, 3, 4, 5, 0, 1. Every
          // connection still sees a writer's pieces in rising n.
          const int c = (k + w) % kConns;
          if (gone[c]) continue;
          int r;
          while ((r = conns[c]->send(Piece::make(uint32_t(w), uint32_t(n)))) == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200)); // refused: full, try again
          }
          if (r < 0) {
            gone[c] = true;
            continue;
          }
          std::lock_guard<std::mutex> g(acceptedLock);
          // Only writer w appends to accepted[c][w], so each list is in that writer's send order.
          accepted[c][w].push_back(uint32_t(n));
        }
        ++stripsDone;
        if (n % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  while (stripsDone < kWriters * kStrips / 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Closed but not deleted: the writers may still be calling send() on it, and a negative result
  // is how they learn to leave it out.
  conns[kOwnerClosed]->close();
  while (stripsDone < kWriters * kStrips / 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // This must not be an ASSERT: returning here would destroy threads that are not joined, which
  // ends the process.
  EXPECT_TRUE(peer.closeClient());
  for (auto& t : writers) t.join();
  ASSERT_TRUE(logs[kOwnerClosed]->waitCount(connEventClosed, 1));
  ASSERT_TRUE(logs[kPeerClosed]->waitCount(connEventBroken, 1));

  // Everything the open connections accepted arrives (what the closed ones sent comes on top).
  size_t wantOpen = 0;
  for (int c = 0; c < kConns; ++c) {
    if (c == kOwnerClosed || c == kPeerClosed) continue;
    size_t want = 0;
    for (auto& list : accepted[c]) want += list.size();
    EXPECT_EQ(size_t(kWriters * kStrips), want) << c;
    wantOpen += want;
  }
  // Four open connections with 96 pieces each and six naming messages make 390. Pieces from the
  // two closed connections count too, so this total can be reached early; the loop below therefore
  // polls per connection, for up to about 10 seconds.
  ASSERT_TRUE(peer.waitReceived(size_t(kConns) + wantOpen));
  std::vector<FakePeer::Received> all;
  for (int i = 0; i < 200; ++i) {
    all = peer.received();
    std::vector<size_t> have(kConns);
    for (auto& r : all) {
      for (int c = 0; c < kConns; ++c) have[c] += r.connection == clientOf[c] && r.seq < 0xFFFF0000u ? 1 : 0;
    }
    bool whole = true;
    for (int c = 0; c < kConns; ++c) {
      whole = whole && (c == kOwnerClosed || c == kPeerClosed || have[c] >= size_t(kWriters * kStrips));
    }
    if (whole) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Returns pointers into all, which must not change while they are in use. Sequences from
  // 0xFFFF0000 up are the naming messages and are left out.
  auto receivedBy = [&](int c) {
    std::vector<const FakePeer::Received*> mine;
    for (auto& r : all) {
      if (r.connection == clientOf[c] && r.seq < 0xFFFF0000u) mine.push_back(&r);
    }
    return mine;
  };
  for (int c = 0; c < kConns; ++c) {
    const bool open = c != kOwnerClosed && c != kPeerClosed;
    std::vector<std::vector<uint32_t>> got(kWriters);
    for (const FakePeer::Received* r : receivedBy(c)) {
      const uint32_t w = r->seq >> 16;
      // Checked before w is used as an index into got.
      ASSERT_LT(w, uint32_t(kWriters)) << c;
      got[w].push_back(r->seq & 0xFFFF);
      EXPECT_TRUE(r->bytes == Piece::bytesOf(r->seq)) << "connection " << c << " seq " << r->seq;
    }
    for (int w = 0; w < kWriters; ++w) {
      if (open) {
        // Equal lists rule out a lost, repeated or reordered piece in one comparison.
        EXPECT_EQ(accepted[c][w], got[w]) << "connection " << c << " writer " << w;
        continue;
      }
      // Closed: a prefix of what it accepted, since a queue is only ever cut off behind what went.
      ASSERT_LE(got[w].size(), accepted[c][w].size()) << c;
      // This form of std::equal reads as many elements from the accepted list as got holds, so the
      // size check before it must come first.
      EXPECT_TRUE(std::equal(got[w].begin(), got[w].end(), accepted[c][w].begin())) << "connection " << c << " writer " << w;
    }
  }
  for (int c = 0; c < kConns; ++c) {
    // For the owner-closed connection this is a second close(), and its "closed" count must still
    // be 1 below.
    conns[c]->close();
    ASSERT_TRUE(logs[c]->waitCount(connEventClosed, 1)) << c;
  }
  settle(100);
  for (int c = 0; c < kConns; ++c) {
    EXPECT_EQ(1, logs[c]->count(connEventClosed)) << c;
    EXPECT_EQ(c == kPeerClosed ? 1 : 0, logs[c]->count(connEventBroken)) << c;
    delete conns[c];
  }
}

namespace {

// Context switches and CPU ticks of this process's send workers (threads named "ConnSend").
struct WorkerActivity {
  long switches = 0, ticks = 0;
  int threads = 0;
  static WorkerActivity now() {
    WorkerActivity a;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* e = dir ? readdir(dir) : nullptr) {
      const std::string task = std::string("/proc/self/task/") + e->d_name;
      std::ifstream comm(task + "/comm");
      std::string name;
      // A thread that ended after being listed has no readable name and is skipped, like threads
      // with other names.
      if (!std::getline(comm, name) || name != "ConnSend") continue;
      ++a.threads;
      std::ifstream status(task + "/status");
      for (std::string line; std::getline(status, line);) {
        // The text matches both the voluntary and the nonvoluntary line, so the two counts are
        // added together.
        if (line.find("ctxt_switches:") != std::string::npos) a.switches += atol(line.c_str() + line.find(':') + 1);
      }
      std::ifstream stat(task + "/stat");
      std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // The command name in parentheses may itself contain spaces or parentheses, so splitting
      // starts after the last closing one.
      std::istringstream fields(all.substr(all.rfind(')') + 2)); // fields from the state on
      std::string f;
      for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i >= 14) a.ticks += atol(f.c_str()); // utime, stime
      }
    }
    if (dir) closedir(dir);
    return a;
  }
};

} // namespace

// Once the messages are out, the send workers sleep until the next one: at rest they neither
// run nor look.
TEST(SendWorkersTest, WorkersRestOnceTheMessagesAreOut) {
  FakePeer peer;
  EventLog log;
  CConnection* conn = new CConnection(ConnCallback(&EventLog::onEvent, &log));
  CSockAddrIPv4 addr("127.0.0.1", peer.port());
  ASSERT_EQ(0, conn->connect(&addr, nullptr));
  ASSERT_TRUE(log.waitCount(connEventConnected, 1));
  for (uint32_t n = 0; n < 8; ++n) {
    ASSERT_EQ(1, conn->send(Piece::make(0, n)));
  }
  ASSERT_TRUE(peer.waitReceived(8));
  settle(100);
  const WorkerActivity from = WorkerActivity::now();
  settle(500);
  const WorkerActivity to = WorkerActivity::now();
  // Without a matching thread both snapshots would be zero and the two checks below would pass
  // without having measured anything.
  EXPECT_GT(from.threads, 0);
  // Workers that woke every 10 ms would show about 50 switches in this half second; the small
  // allowance covers stray wake-ups.
  EXPECT_LT(to.switches - from.switches, 10);
  EXPECT_LE(to.ticks - from.ticks, 2);
  conn->close();
  ASSERT_TRUE(log.waitCount(connEventClosed, 1));
  delete conn;
}
