// RTP for the payload tests: a loopback receiver that catches what ffmpeg's RTP muxer sends, a
// plain RTP header reader, and a harness that runs payloaders and depayloaders over node lists.
#ifndef STREAMSVR_TESTS_RTPTOOLS_H
#define STREAMSVR_TESTS_RTPTOOLS_H

#include "MediaTools.h"
#include "StreamSvr/RtpPayload.h"

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace StreamSvrTest {

struct RtpPacket {
  int payloadType = -1;
  bool marker = false;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  Bytes extension; // the whole header extension, its 4-byte head included
  Bytes payload;
};

// False for RTCP and for packets too short for their own header.
inline bool readRtp(const Bytes& b, RtpPacket* p) {
  if (b.size() < 12 || (b[0] >> 6) != 2 || (b[1] >= 200 && b[1] <= 204)) return false;
  p->marker = (b[1] & 0x80) != 0;
  p->payloadType = b[1] & 0x7F;
  p->sequence = static_cast<uint16_t>((b[2] << 8) | b[3]);
  p->timestamp = (uint32_t(b[4]) << 24) | (uint32_t(b[5]) << 16) | (uint32_t(b[6]) << 8) | b[7];
  p->ssrc = (uint32_t(b[8]) << 24) | (uint32_t(b[9]) << 16) | (uint32_t(b[10]) << 8) | b[11];
  size_t at = 12 + 4 * (b[0] & 0x0F);
  if (b[0] & 0x10) {
    if (at + 4 > b.size()) return false;
    const size_t words = (b[at + 2] << 8) | b[at + 3];
    if (at + 4 + 4 * words > b.size()) return false;
    p->extension.assign(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + 4 + 4 * words));
    at += 4 + 4 * words;
  }
  size_t end = b.size();
  if (b[0] & 0x20) end -= b.back();
  if (at > end) return false;
  p->payload.assign(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(end));
  return true;
}

// A caught packet written again without its extension: a 12-byte header (SSRC 0) and the payload.
inline Bytes rtpBytes(const RtpPacket& p) {
  Bytes b(12, 0);
  b[0] = 0x80;
  b[1] = static_cast<uint8_t>((p.marker ? 0x80 : 0) | p.payloadType);
  b[2] = static_cast<uint8_t>(p.sequence >> 8);
  b[3] = static_cast<uint8_t>(p.sequence);
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(p.timestamp >> (24 - 8 * i));
  b.insert(b.end(), p.payload.begin(), p.payload.end());
  return b;
}

class RtpCatcher {
public:
  RtpCatcher() {
    m_fd = openLoopbackUdp(m_port);
    int size = 4 << 20;
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~RtpCatcher() { ::close(m_fd); }

  // The URL ffmpeg sends to; its control packets come here too and are left out.
  std::string url() const {
    return "rtp://127.0.0.1:" + std::to_string(m_port) + "?rtcpport=" + std::to_string(m_port);
  }

  // Runs ffmpeg (arguments before its output URL) and keeps every RTP packet it sends.
  void capture(const ScratchDir& dir, const std::string& args, const std::string& sdpFile) {
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y " + args + " -sdp_file '" + sdpFile + "' '" +
                            url() + "' 2>'" + dir.path("rtp.err") + "'";
    std::atomic<bool> done(false);
    int status = -1;
    std::thread t([&] {
      status = std::system(cmd.c_str());
      done = true;
    });
    pollfd p = {m_fd, POLLIN, 0};
    while (!done || ::poll(&p, 1, 300) > 0) {
      if (::poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[65536];
      const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      RtpPacket r;
      if (n > 0 && readRtp(Bytes(buf, buf + n), &r)) packets.push_back(r);
    }
    t.join();
    ASSERT_EQ(0, status) << cmd << "\n" << readText(dir.path("rtp.err"));
    for (size_t i = 1; i < packets.size(); ++i)
      ASSERT_EQ(static_cast<uint16_t>(packets[i - 1].sequence + 1), packets[i].sequence) << "lost packet";
  }

  // Packets grouped by time stamp, in arrival order.
  std::vector<std::vector<RtpPacket>> frames() const {
    std::vector<std::vector<RtpPacket>> out;
    for (const RtpPacket& p : packets) {
      if (out.empty() || out.back().back().timestamp != p.timestamp) out.emplace_back();
      out.back().push_back(p);
    }
    return out;
  }

  std::vector<RtpPacket> packets;

private:
  int m_fd;
  int m_port;
};

// A node list owned by a test.
class NodeList {
public:
  NodeList() { std::memset(&m_first, 0, sizeof m_first); }
  ~NodeList() { Orvex::StreamSvr::payloadTable().freeList(&m_first); }
  NodeList(const NodeList&) = delete;
  NodeList& operator=(const NodeList&) = delete;

  Orvex::StreamSvr::PayloadNode* first() { return &m_first; }
  Orvex::StreamSvr::PayloadNode* at(int i) {
    Orvex::StreamSvr::PayloadNode* n = &m_first;
    for (; i > 0 && n; --i) n = n->next;
    return n;
  }
  // The bytes of node i as they go on the wire.
  Bytes bytesOf(int i) {
    Orvex::StreamSvr::PayloadNode* n = at(i);
    Bytes out(static_cast<size_t>(Orvex::StreamSvr::payloadTable().nodeSize(n)));
    int prefix = 0;
    Orvex::StreamSvr::payloadTable().copyNode(n, out.data(), static_cast<int>(out.size()), &prefix);
    return out;
  }
  // The received payloads of one frame put into the nodes, the list grown as needed; each
  // packet's header extension goes into its node's prefix as the reassembler keeps it.
  void receive(const std::vector<Bytes>& payloads, const std::vector<Bytes>& extensions = {}) {
    m_held = payloads;
    Orvex::StreamSvr::PayloadNode* n = &m_first;
    for (size_t i = 0; i < m_held.size(); ++i) {
      if (i > 0) {
        if (!n->next) Orvex::StreamSvr::payloadTable().grow(n);
        n = n->next;
      }
      n->received = m_held[i].data();
      n->receivedLength = static_cast<int32_t>(m_held[i].size());
      n->prefixLength = 0;
      if (i < extensions.size() && !extensions[i].empty()) {
        std::memcpy(n->prefix, extensions[i].data(), extensions[i].size());
        n->prefixLength = static_cast<int32_t>(extensions[i].size());
      }
    }
  }
  // All nodes of a depayloaded frame copied in order.
  Bytes frame(int count) {
    Bytes out;
    for (int i = 0; i < count; ++i) {
      const Bytes b = bytesOf(i);
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  }

private:
  Orvex::StreamSvr::PayloadNode m_first;
  std::vector<Bytes> m_held;
};

inline std::vector<Bytes> payloadsOf(const std::vector<RtpPacket>& packets) {
  std::vector<Bytes> out;
  for (const RtpPacket& p : packets) out.push_back(p.payload);
  return out;
}

// NAL units of an Annex B buffer, each without its start code.
inline std::vector<Bytes> nalPayloads(const Bytes& b) {
  std::vector<Bytes> out;
  for (const Nal& n : nalUnits(b)) out.emplace_back(b.begin() + static_cast<long>(n.begin), b.begin() + static_cast<long>(n.end));
  return out;
}

// An access unit with every NAL unit behind a 4-byte start code.
inline Bytes withLongStartCodes(const Bytes& au) {
  Bytes out;
  for (const Bytes& nal : nalPayloads(au)) out = concat({out, withStartCode(nal)});
  return out;
}

} // namespace StreamSvrTest

#endif
