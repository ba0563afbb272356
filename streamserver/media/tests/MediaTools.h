// Outside tools for the media tests: a scratch folder, ffmpeg and ffprobe runs, the header trace
// of ffmpeg's trace_headers filter, and access units of Annex B streams.
#ifndef STREAMSVR_TESTS_MEDIATOOLS_H
#define STREAMSVR_TESTS_MEDIATOOLS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace StreamSvrTest {

typedef std::vector<uint8_t> Bytes;

inline Bytes readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline std::string readText(const std::string& path) {
  const Bytes b = readBytes(path);
  return std::string(b.begin(), b.end());
}

// Standard output of a shell command; the exit status through status.
inline std::string runCommand(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

class ScratchDir {
public:
  ScratchDir() {
    char tmpl[] = "/tmp/ssmediaXXXXXX";
    if (::mkdtemp(tmpl)) m_dir = tmpl;
  }
  ~ScratchDir() {
    if (!m_dir.empty()) std::system(("rm -rf '" + m_dir + "'").c_str());
  }
  std::string path(const std::string& name) const { return m_dir + "/" + name; }
  const std::string& dir() const { return m_dir; }

private:
  std::string m_dir;
};

// A UDP socket bound to a free loopback port; -1 when none can be made.
inline int openLoopbackUdp(int& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  port = ntohs(a.sin_port);
  return fd;
}

// Writes RTP (or RTCP) packets as a capture file of UDP datagrams to a port, for tshark.
inline std::string toPcap(const ScratchDir& dir, const std::vector<Bytes>& packets, const std::string& name,
                          int port = 5004) {
  Bytes units;
  for (const Bytes& p : packets) {
    units.push_back(static_cast<uint8_t>(p.size() >> 8));
    units.push_back(static_cast<uint8_t>(p.size()));
    units.insert(units.end(), p.begin(), p.end());
  }
  writeBytes(dir.path(name + ".units"), units);
  const char* tools = std::getenv("WRITERCHECK_DIR");
  int status = -1;
  runCommand("python3 '" + std::string(tools ? tools : "") + "/rtp_to_pcap.py' '" + dir.path(name + ".units") + "' 0 '" +
                 dir.path(name + ".pcap") + "' " + std::to_string(port),
             &status);
  EXPECT_EQ(0, status);
  return dir.path(name + ".pcap");
}

// Runs ffmpeg quietly; fails the test with its messages when it does not succeed.
inline void ffmpeg(const ScratchDir& dir, const std::string& args) {
  const std::string err = dir.path("ffmpeg.err");
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y " + args + " 2>'" + err + "'";
  ASSERT_EQ(0, std::system(cmd.c_str())) << cmd << "\n" << readText(err);
}

// One NAL unit or parameter set as trace_headers printed it: its title and fields in order.
struct TracedUnit {
  std::string title;
  std::vector<std::pair<std::string, long long>> fields;
  // The first value of a field, or fallback.
  long long get(const std::string& name, long long fallback = -1) const {
    for (const auto& f : fields)
      if (f.first == name) return f.second;
    return fallback;
  }
  bool has(const std::string& name) const { return get(name, -999999) != -999999; }
};

// The units of the stream's packets (extradata left out), in stream order.
inline std::vector<TracedUnit> traceHeaders(const ScratchDir& dir, const std::string& file) {
  const std::string log = dir.path("trace.txt");
  std::system(("ffmpeg -hide_banner -nostdin -i '" + file + "' -c copy -bsf:v trace_headers -f null - 2>'" + log +
               "' >/dev/null")
                  .c_str());
  std::vector<TracedUnit> units;
  std::istringstream in(readText(log));
  std::string line;
  bool extradata = false;
  while (std::getline(in, line)) {
    const size_t tag = line.find("[trace_headers @ ");
    if (tag == std::string::npos) continue;
    const size_t close = line.find("] ", tag);
    if (close == std::string::npos) continue;
    const std::string rest = line.substr(close + 2);
    if (rest == "Extradata") {
      extradata = true;
      continue;
    }
    if (rest.rfind("Packet:", 0) == 0) {
      extradata = false;
      continue;
    }
    if (extradata) continue;
    std::istringstream ls(rest);
    long long pos;
    std::string name;
    if ((ls >> pos >> name) && rest.find(" = ") != std::string::npos) {
      if (!units.empty()) units.back().fields.emplace_back(name, std::stoll(rest.substr(rest.rfind(" = ") + 3)));
    } else {
      units.push_back(TracedUnit{rest, {}});
    }
  }
  return units;
}

inline std::vector<TracedUnit> tracedOf(const std::vector<TracedUnit>& all, const std::string& title) {
  std::vector<TracedUnit> out;
  for (const TracedUnit& u : all)
    if (u.title == title) out.push_back(u);
  return out;
}

// Start of every 00 00 01 and the NAL unit behind it (without trailing zero bytes).
struct Nal {
  size_t start; // of the start code, its leading zero included for 4-byte codes
  size_t begin; // the header byte
  size_t end;
};

inline std::vector<Nal> nalUnits(const Bytes& s) {
  std::vector<Nal> out;
  for (size_t i = 0; i + 3 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      out.push_back(Nal{i > 0 && s[i - 1] == 0 ? i - 1 : i, i + 3, s.size()});
      i += 2;
    }
  }
  for (size_t k = 0; k + 1 < out.size(); ++k) {
    size_t end = out[k + 1].start;
    while (end > out[k].begin && s[end - 1] == 0) --end;
    out[k].end = end;
  }
  return out;
}

// Access units of an H.264 or H.265 stream: cut before every parameter set, delimiter or prefix SEI
// that follows a picture's slices, and before each slice that starts a new picture.
inline std::vector<Bytes> accessUnits(const Bytes& s, bool hevc) {
  std::vector<Bytes> out;
  const std::vector<Nal> nals = nalUnits(s);
  size_t auStart = nals.empty() ? 0 : nals[0].start;
  bool sliceSeen = false;
  for (size_t k = 0; k < nals.size(); ++k) {
    const Nal& n = nals[k];
    if (n.begin >= s.size()) break;
    const int type = hevc ? (s[n.begin] >> 1) & 0x3F : s[n.begin] & 0x1F;
    const bool slice = hevc ? type <= 31 : (type == 1 || type == 5);
    const bool opensPicture = slice && n.begin + (hevc ? 2 : 1) < s.size() && (s[n.begin + (hevc ? 2 : 1)] & 0x80);
    const bool prefix = hevc ? (type >= 32 && type <= 39) : (type >= 6 && type <= 9);
    if (sliceSeen && (prefix || opensPicture)) {
      out.emplace_back(s.begin() + static_cast<long>(auStart), s.begin() + static_cast<long>(n.start));
      auStart = n.start;
      sliceSeen = false;
    }
    if (slice) sliceSeen = true;
  }
  if (auStart < s.size()) out.emplace_back(s.begin() + static_cast<long>(auStart), s.end());
  return out;
}

inline std::string hex(const uint8_t* d, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

inline Bytes fromHex(const std::string& h) {
  Bytes out;
  std::string digits;
  for (char ch : h)
    if (std::isxdigit(static_cast<unsigned char>(ch))) digits += ch;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes bit fields most significant bit first, for parameter sets made by hand.
class BitWriter {
public:
  void u(int n, uint64_t v) {
    for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
  }
  void ue(uint64_t v) {
    const uint64_t x = v + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    u(len, 0);
    u(len + 1, x);
  }
  void se(int64_t v) { ue(v > 0 ? uint64_t(2 * v - 1) : uint64_t(-2 * v)); }
  // The stop bit and zero bits to the byte boundary; then emulation prevention.
  Bytes rbspToNal(uint8_t header) {
    bit(1);
    while (m_bits % 8) bit(0);
    Bytes out{header};
    int zeros = 0;
    for (uint8_t b : m_bytes) {
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }

private:
  void bit(int b) {
    if (m_bits % 8 == 0) m_bytes.push_back(0);
    if (b) m_bytes.back() |= static_cast<uint8_t>(0x80 >> (m_bits % 8));
    ++m_bits;
  }
  Bytes m_bytes;
  size_t m_bits = 0;
};

// Streams made by outside tools once for a whole test suite, kept by name until its end.
template <class Stream>
class SuiteStreams : public ::testing::Test {
protected:
  static void TearDownTestSuite() {
    delete dir();
    dir() = nullptr;
    streams().clear();
  }
  static ScratchDir*& dir() {
    static ScratchDir* d = nullptr;
    return d;
  }
  static std::map<std::string, Stream>& streams() {
    static std::map<std::string, Stream> s;
    return s;
  }
};

inline Bytes withStartCode(const Bytes& nal) {
  Bytes out{0, 0, 0, 1};
  out.insert(out.end(), nal.begin(), nal.end());
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

} // namespace StreamSvrTest

#endif
