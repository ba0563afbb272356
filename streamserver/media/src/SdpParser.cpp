/*
 * Turns SDP text into an SdpSession and back, and offers queries and edits on that session. attach
 * resets the session, then sends each line to the parse routine that the letter table holds for
 * its first character; a line that a routine rejects does not stop the others. getSdp walks the
 * same table in order and prints the session anew, so edits appear in the next text. Copying an
 * object goes through this text too. Lines after an m= line belong to that media, which ParseState
 * tracks during parsing.
 */
#include "StreamSvr/SdpParser.h"

#include "Infra/Log.h"
#include "NetFramework/StrParser.h"
#include "StreamSvr/ModuleLog.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <strings.h>

namespace Orvex {
namespace StreamSvr {

namespace {

// Takes the array size from the argument and cuts the text to N - 1 characters, so the result is
// terminated whatever the length of src.
template <size_t N>
void copyCut(char (&dst)[N], std::string_view src) {
  const size_t n = src.size() < N - 1 ? src.size() : N - 1;
  std::memcpy(dst, src.data(), n);
  dst[n] = 0;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  // The size test has to come first, since a string_view need not be terminated and strncasecmp
  // could read past its end.
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A cursor over one line (without its line end). Numbers saturate instead of wrapping.
class LineCursor {
public:
  // The cursor only points into the text, which must outlive it and the views it returns.
  LineCursor(const char* begin, const char* end) : m_p(begin), m_end(end) {}

  bool atEnd() const { return m_p >= m_end; }
  // Gives 0 at the end, so the digit loops stop there without a bounds test of their own.
  char peek() const { return m_p < m_end ? *m_p : 0; }
  bool consume(char c) {
    if (m_p < m_end && *m_p == c) {
      ++m_p;
      return true;
    }
    return false;
  }
  void skipBlanks() {
    while (m_p < m_end && (*m_p == ' ' || *m_p == '\t')) ++m_p;
  }
  // Up to the first of delims or the end of the line; the delimiter stays.
  std::string_view until(const char* delims) {
    const char* start = m_p;
    while (m_p < m_end && !std::strchr(delims, *m_p)) ++m_p;
    return std::string_view(start, static_cast<size_t>(m_p - start));
  }
  std::string_view rest() {
    std::string_view r(m_p, static_cast<size_t>(m_end - m_p));
    m_p = m_end;
    return r;
  }
  // Needs at least one digit; otherwise v and the position stay as they were.
  bool u64(uint64_t& v) {
    if (!isDigit(peek())) return false;
    uint64_t x = 0;
    while (isDigit(peek())) {
      const unsigned d = static_cast<unsigned>(*m_p++ - '0');
      // Tests before multiplying, so x never wraps. With x = 1844674407370955161, a digit of 5
      // still gives exactly UINT64_MAX, while 6 exceeds the bound and saturates. Further digits
      // then keep it at the maximum.
      x = x > (UINT64_MAX - d) / 10 ? UINT64_MAX : x * 10 + d;
    }
    v = x;
    return true;
  }
  bool i64(int64_t& v) {
    const char* start = m_p;
    const bool neg = consume('-');
    uint64_t x;
    if (!u64(x)) {
      // Gives back a '-' that no digit follows, so a failed call consumes nothing.
      m_p = start;
      return false;
    }
    // The negative range reaches one further than the positive one. The sign is applied to the
    // unsigned value, since negating INT64_MIN's magnitude as a signed number would overflow.
    const uint64_t lim = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    if (x > lim) x = lim;
    v = neg ? static_cast<int64_t>(0 - x) : static_cast<int64_t>(x);
    return true;
  }
  bool i32(int& v) {
    int64_t x;
    if (!i64(x)) return false;
    // Clamps instead of cutting bits: "4294967296" gives 2147483647, not 0.
    v = x > INT32_MAX ? INT32_MAX : (x < INT32_MIN ? INT32_MIN : static_cast<int>(x));
    return true;
  }

private:
  const char* m_p;
  const char* m_end;
};

// Finds the tag anywhere in the control text and in any case: "stream/trackID=3" gives 3. The
// first tag decides, so one without a number gives -1.
int trackIdOf(std::string_view control) {
  static const char kTag[] = "trackID=";
  const size_t n = sizeof kTag - 1;
  // Adding n on the left avoids an unsigned subtraction that would wrap for a control text shorter
  // than the tag.
  for (size_t i = 0; i + n <= control.size(); ++i) {
    if (strncasecmp(control.data() + i, kTag, n) == 0) {
      LineCursor c(control.data() + i + n, control.data() + control.size());
      int id;
      return c.i32(id) ? id : -1;
    }
  }
  return -1;
}

// An empty method stands for "no key"; parseKey and printKey both test for that.
void resetKey(SdpKey& key) {
  key.method[0] = 0;
  key.value.clear();
}

// A count of 0 means the address had no suffix, and printConnections then prints none.
SdpConnection makeConnection(const char* netType, const char* addrType, std::string_view address, int count,
                             int ttl) {
  SdpConnection c;
  copyCut(c.netType, netType);
  copyCut(c.addrType, addrType);
  copyCut(c.address, address);
  c.addrCount = count;
  c.ttl = static_cast<uint8_t>(ttl);
  return c;
}

// Sets the values that make a session without any parsed line still print complete v=, o= and s=
// lines.
void resetSession(SdpSession& s) {
  s = SdpSession();
  s.version = 0;
  copyCut(s.userName, "RTSP Session");
  s.sessionId = 0;
  s.sessionVersion = 0;
  copyCut(s.netType, "IN");
  copyCut(s.addrType, "IP4");
  copyCut(s.address, "0.0.0.0");
  copyCut(s.sessionName, "-");
  resetKey(s.key);
}

// Changes, removes (null value) or appends the first attribute of that name.
void setAttribute(std::vector<SdpAttribute>& attrs, const char* name, const char* value) {
  // Stored names have been cut to the field size, so the search must use the cut name too.
  // Otherwise an overlong name would never match and would be appended again on each call.
  char cut[sizeof(SdpAttribute::name)];
  copyCut(cut, name);
  for (auto it = attrs.begin(); it != attrs.end(); ++it) {
    if (std::strcmp(it->name, cut) == 0) {
      if (value) {
        it->value = value;
      } else {
        // erase invalidates the iterator, so the return below must follow before the loop can
        // advance it.
        attrs.erase(it);
      }
      return;
    }
  }
  if (value) {
    SdpAttribute a;
    copyCut(a.name, cut);
    a.value = value;
    attrs.push_back(a);
  }
}

// Matches the beginning of the name, unlike getMediaAttr, which wants the whole name. The pointer
// refers into the vector and ends with any change to it.
const SdpAttribute* findAttrPrefix(const std::vector<SdpAttribute>& attrs, const char* prefix) {
  for (const SdpAttribute& a : attrs) {
    if (startsWith(a.name, prefix)) return &a;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------
// Parse routines: false when the line is malformed; what they stored before stays.

struct ParseState {
  SdpSession& s;
  // Points into s.media, whose elements may move when it grows, so parseMedia has to set it again
  // after each push_back.
  SdpMedia* media; // the media of the last m= line, null before one
};

bool parseVersion(ParseState& st, LineCursor& c) {
  int v;
  if (!c.i32(v)) {
    Infra::logWarn("sdp_parse_version error\n");
    return false;
  }
  st.s.version = v;
  return true;
}

// Stores each field as soon as it is read. A line that breaks off after the session id therefore
// keeps the new user name and id and leaves the later fields as they were.
bool parseOrigin(ParseState& st, LineCursor& c) {
  SdpSession& s = st.s;
  std::string_view user = c.until(" ");
  if (user.empty()) return false;
  copyCut(s.userName, user);
  uint64_t v;
  if (!c.consume(' ') || !c.u64(v)) return false;
  s.sessionId = v;
  if (!c.consume(' ') || !c.u64(v)) return false;
  s.sessionVersion = v;
  if (!c.consume(' ')) return false;
  std::string_view f = c.until(" ");
  if (f.empty()) return false;
  copyCut(s.netType, f);
  if (!c.consume(' ')) return false;
  f = c.until(" ");
  if (f.empty()) return false;
  copyCut(s.addrType, f);
  if (!c.consume(' ')) return false;
  f = c.until(" ");
  if (f.empty()) return false;
  copyCut(s.address, f);
  return true;
}

bool parseSessionName(ParseState& st, LineCursor& c) {
  copyCut(st.s.sessionName, c.rest());
  return true;
}

bool parseInformation(ParseState& st, LineCursor& c) {
  std::string& info = st.media ? st.media->information : st.s.information;
  // The first non-empty i= line of the session or of a media wins; a later one is rejected.
  if (!info.empty()) return false;
  info = std::string(c.rest());
  return true;
}

bool parseUri(ParseState& st, LineCursor& c) {
  st.s.uri = std::string(c.rest());
  return true;
}

bool parseEmail(ParseState& st, LineCursor& c) {
  st.s.emails.emplace_back(c.rest());
  return true;
}

bool parsePhone(ParseState& st, LineCursor& c) {
  st.s.phones.emplace_back(c.rest());
  return true;
}

// The suffix depends on the address type. For IP4, "host/127/3" gives ttl 127 and count 3,
// "host/127" gives ttl 127 and count 1, and a bare "host" gives 0 for both. For IP6, "host/3"
// gives count 3 and leaves the ttl at 0.
bool parseConnection(ParseState& st, LineCursor& c) {
  char netType[16], addrType[16];
  copyCut(netType, c.until(" "));
  if (!c.consume(' ')) return false;
  copyCut(addrType, c.until(" "));
  if (!c.consume(' ')) return false;
  std::string_view address = c.until("/ ");
  int ttl = 0, count = 0;
  if (c.consume('/')) {
    int first = 0;
    if (!c.i32(first)) first = 0;
    if (strcasecmp(addrType, "IP6") == 0) {
      // An IPv6 address has no TTL: its only suffix is the address count.
      count = first;
    } else {
      ttl = first;
      count = 1;
      if (c.consume('/') && !c.i32(count)) count = 1;
    }
  }
  // Before the first m= line the connection belongs to the session, afterwards to the latest
  // media. The bandwidth, key, information and attribute routines choose in the same way.
  std::vector<SdpConnection>& list = st.media ? st.media->connections : st.s.connections;
  list.push_back(makeConnection(netType, addrType, address, count, ttl));
  return true;
}

bool parseBandwidth(ParseState& st, LineCursor& c) {
  SdpBandwidth b;
  copyCut(b.type, c.until(":"));
  // The entry is appended only once its value has been read, so a malformed line adds nothing.
  if (!c.consume(':') || !c.u64(b.value)) return false;
  (st.media ? st.media->bandwidths : st.s.bandwidths).push_back(b);
  return true;
}

bool parseTime(ParseState& st, LineCursor& c) {
  SdpTime t;
  if (!c.u64(t.start) || !c.consume(' ') || !c.u64(t.stop)) return false;
  st.s.times.push_back(t);
  return true;
}

// Reads pairs of time and offset until one is incomplete: "10 -1h 20 0" gives (10, "-1h") and (20,
// "0"). Once pairs are stored, a further z= line is ignored.
bool parseZone(ParseState& st, LineCursor& c) {
  if (!st.s.zones.empty()) return false;
  for (;;) {
    SdpZoneAdjustment z;
    if (!c.u64(z.time) || !c.consume(' ')) break;
    copyCut(z.offset, c.until(" "));
    st.s.zones.push_back(z);
    if (!c.consume(' ')) break;
  }
  // Only the pairs are kept; the line as a whole counts as not taken.
  return false;
}

// Keeps one key for the session and one for each media; the first line with a method wins.
// "clear:abc" gives method "clear" and value "abc", and a method without a colon leaves the value
// empty.
bool parseKey(ParseState& st, LineCursor& c) {
  SdpKey& key = st.media ? st.media->key : st.s.key;
  if (key.method[0]) return false;
  std::string_view method = c.until(": \t");
  if (method.empty()) return false;
  copyCut(key.method, method);
  if (c.consume(':')) key.value = std::string(c.rest());
  return true;
}

// Splits at the first colon: "rtpmap:8 PCMA/8000" becomes the name "rtpmap" and the value "8
// PCMA/8000". Without a colon the attribute is a flag with an empty value.
bool parseAttribute(ParseState& st, LineCursor& c) {
  SdpAttribute a;
  std::string_view name = c.until(": ");
  if (name.empty()) return false;
  copyCut(a.name, name);
  if (c.consume(':')) a.value = std::string(c.rest());
  if (st.media) {
    // The control value is kept twice: as an attribute, so that it is printed again, and in
    // control and trackId for the lookups. This has to happen before a is moved into the list.
    if (std::strcmp(a.name, "control") == 0) {
      st.media->control = a.value;
      st.media->trackId = trackIdOf(a.value);
    }
    st.media->attributes.push_back(std::move(a));
  } else {
    st.s.attributes.push_back(std::move(a));
  }
  return true;
}

// Fills a local media and stores it only when the line has proved complete, so a rejected line
// leaves both the list and st.media unchanged.
bool parseMedia(ParseState& st, LineCursor& c) {
  SdpMedia m;
  m.trackId = -1;
  m.payloadType = -1;
  m.numPorts = 1;
  resetKey(m.key);
  std::string_view name = c.until(" ");
  if (name.empty()) return false;
  copyCut(m.media, name);
  if (!c.consume(' ') || !c.i32(m.port)) return false;
  if (c.consume('/')) {
    if (!c.i32(m.numPorts)) return false;
    // A port count of zero or less is treated as a single port.
    if (m.numPorts <= 0) m.numPorts = 1;
  }
  if (!c.consume(' ')) return false;
  std::string_view proto = c.until(" ");
  if (proto.empty()) return false;
  copyCut(m.protocol, proto);
  while (c.consume(' ')) {
    std::string_view f = c.until(" ");
    // Two spaces in a row give an empty view; it is skipped, and the loop goes on with the next
    // space.
    if (f.empty()) continue;
    m.formats.emplace_back(f);
    LineCursor fc(f.data(), f.data() + f.size());
    int pt;
    // Only a format made up entirely of digits counts, and the last such one stays: "0 8" gives 8,
    // while "8a" leaves payloadType alone.
    if (fc.i32(pt) && fc.atEnd() && f[0] != '-') m.payloadType = pt;
  }
  if (m.formats.empty()) return false;
  st.s.media.push_back(std::move(m));
  st.media = &st.s.media.back();
  return true;
}

// ---------------------------------------------------------------------------------
// Print routines.

class Printer {
public:
  static constexpr size_t lineLimit = 2049;
  // Formats one line, cuts it to lineLimit characters and adds the line end afterwards, so that
  // even a cut line stays terminated.
  void line(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char buf[lineLimit + 1];
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    if (n < 0) return;
    // vsnprintf returns the length the full text would have had, which can exceed the buffer. A
    // text of 3000 characters adds 2049.
    m_out.append(buf, std::min(lineLimit, static_cast<size_t>(n)));
    m_out += "\r\n";
  }
  // A line whose text is assembled from parts (formats, zone pairs).
  void line(const std::string& text) {
    m_out.append(text, 0, lineLimit);
    m_out += "\r\n";
  }
  std::string& out() { return m_out; }

private:
  std::string m_out;
};

// Mirrors parseConnection, so a printed line reads back with the same ttl and count: for IP4,
// count 0 prints no suffix, 1 prints the ttl, and more prints both.
void printConnections(Printer& p, const std::vector<SdpConnection>& list) {
  for (const SdpConnection& c : list) {
    if (strcasecmp(c.addrType, "IP4") == 0) {
      if (c.addrCount > 1) {
        p.line("c=%s %s %s/%d/%d", c.netType, c.addrType, c.address, c.ttl, c.addrCount);
      } else if (c.addrCount == 1) {
        p.line("c=%s %s %s/%d", c.netType, c.addrType, c.address, c.ttl);
      } else {
        p.line("c=%s %s %s", c.netType, c.addrType, c.address);
      }
    } else if (strcasecmp(c.addrType, "IP6") == 0 && c.addrCount > 1) {
      p.line("c=%s %s %s/%d", c.netType, c.addrType, c.address, c.addrCount);
    } else {
      p.line("c=%s %s %s", c.netType, c.addrType, c.address);
    }
  }
}

void printBandwidths(Printer& p, const std::vector<SdpBandwidth>& list) {
  for (const SdpBandwidth& b : list) p.line("b=%s%c%" PRIu64, b.type, ':', b.value);
}

void printKey(Printer& p, const SdpKey& key) {
  if (!key.method[0]) return;
  if (key.value.empty()) {
    p.line("k=%s", key.method);
  } else {
    p.line("k=%s:%s", key.method, key.value.c_str());
  }
}

void printAttributes(Printer& p, const std::vector<SdpAttribute>& list) {
  for (const SdpAttribute& a : list) {
    // An empty value is printed without the colon, as a flag such as "a=sendonly".
    if (a.value.empty()) {
      p.line("a=%s", a.name);
    } else {
      p.line("a=%s:%s", a.name, a.value.c_str());
    }
  }
}

void printText(Printer& p, char letter, const std::string& text) {
  if (!text.empty()) p.line("%c=%s", letter, text.c_str());
}

void printVersion(Printer& p, const SdpSession& s) { p.line("v=%d", s.version); }

void printOrigin(Printer& p, const SdpSession& s) {
  p.line("o=%s %" PRIu64 " %" PRIu64 " %s %s %s", s.userName, s.sessionId, s.sessionVersion, s.netType, s.addrType,
         s.address);
}

void printSessionName(Printer& p, const SdpSession& s) { printText(p, 's', s.sessionName); }
void printInformation(Printer& p, const SdpSession& s) { printText(p, 'i', s.information); }
void printUri(Printer& p, const SdpSession& s) { printText(p, 'u', s.uri); }

void printEmails(Printer& p, const SdpSession& s) {
  for (const std::string& e : s.emails) p.line("%c=%s", 'e', e.c_str());
}

void printPhones(Printer& p, const SdpSession& s) {
  for (const std::string& e : s.phones) p.line("%c=%s", 'p', e.c_str());
}

// A description without connections still gets a c= line, and printTimes fills in for missing
// times in the same way.
void printSessionConnections(Printer& p, const SdpSession& s) {
  if (s.connections.empty()) {
    p.line("c=IN IP4 0.0.0.0");
  } else {
    printConnections(p, s.connections);
  }
}

void printSessionBandwidths(Printer& p, const SdpSession& s) { printBandwidths(p, s.bandwidths); }

void printTimes(Printer& p, const SdpSession& s) {
  if (s.times.empty()) {
    p.line("t=0 0");
    return;
  }
  for (const SdpTime& t : s.times) p.line("t=%" PRIu64 " %" PRIu64, t.start, t.stop);
}

// Puts all pairs on one z= line. The space after the last pair does no harm on reading back, since
// parseZone stops when no number follows it.
void printZones(Printer& p, const SdpSession& s) {
  if (s.zones.empty()) return;
  std::string text = "z=";
  char pair[48];
  for (const SdpZoneAdjustment& z : s.zones) {
    std::snprintf(pair, sizeof pair, "%" PRIu64 " %s ", z.time, z.offset);
    text += pair;
  }
  p.line(text);
}

void printSessionKey(Printer& p, const SdpSession& s) { printKey(p, s.key); }
void printSessionAttributes(Printer& p, const SdpSession& s) { printAttributes(p, s.attributes); }

// Prints each media together with its own lines, since on reading back they belong to the m= line
// before them.
void printMedia(Printer& p, const SdpSession& s) {
  for (const SdpMedia& m : s.media) {
    char head[128];
    // A single port is left implicit, which matches the default of 1 in parseMedia.
    if (m.numPorts == 1) {
      std::snprintf(head, sizeof head, "m=%s %d %s", m.media, m.port, m.protocol);
    } else {
      std::snprintf(head, sizeof head, "m=%s %d/%d %s", m.media, m.port, m.numPorts, m.protocol);
    }
    // Formats are appended to a string because their number is open, while head holds just the
    // fixed fields.
    std::string text = head;
    for (const std::string& f : m.formats) {
      text += ' ';
      text += f;
    }
    p.line(text);
    printText(p, 'i', m.information);
    printConnections(p, m.connections);
    printBandwidths(p, m.bandwidths);
    printAttributes(p, m.attributes);
    printKey(p, m.key);
  }
}

// The SDP letter table: one entry per type letter, in print order.
struct LetterEntry {
  char letter;
  bool (*parse)(ParseState&, LineCursor&);
  void (*print)(Printer&, const SdpSession&);
};

// 'm' has to stay last: a session line printed after a media would be read back as part of that
// media.
const LetterEntry kLetters[] = {
    {'v', parseVersion, printVersion},
    {'o', parseOrigin, printOrigin},
    {'s', parseSessionName, printSessionName},
    {'i', parseInformation, printInformation},
    {'u', parseUri, printUri},
    {'e', parseEmail, printEmails},
    {'p', parsePhone, printPhones},
    {'c', parseConnection, printSessionConnections},
    {'b', parseBandwidth, printSessionBandwidths},
    {'t', parseTime, printTimes},
    {'z', parseZone, printZones},
    {'k', parseKey, printSessionKey},
    {'a', parseAttribute, printSessionAttributes},
    {'m', parseMedia, printMedia},
};

// Null for an unlisted letter such as 'r'; parse then drops the line.
const LetterEntry* findLetter(char letter) {
  for (const LetterEntry& e : kLetters) {
    if (e.letter == letter) return &e;
  }
  return nullptr;
}

// The description for a log line, with key material blanked.
std::string redacted(const std::string& sdp) {
  std::string out;
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find('\n', pos);
    // The line end is kept in the piece, so lines that need no blanking are copied unchanged.
    end = end == std::string::npos ? sdp.size() : end + 1;
    std::string_view line(sdp.data() + pos, end - pos);
    if (startsWith(line, "k=")) {
      out.append("k=<redacted>\r\n");
    } else if (startsWith(line, "a=key-mgmt")) {
      out.append("a=key-mgmt:<redacted>\r\n");
    } else {
      out.append(line);
    }
    pos = end;
  }
  return out;
}

// Indexed from 1 by the two functions at the end, so inserting a rate shifts the index of those
// behind it.
const int kSampleRates[] = {4000, 8000, 11025, 16000, 20000, 22050, 32000, 44100, 48000};

int mediaTypeOf(const SdpMedia& m) {
  // The position in this list is the returned type, which callers compare with sdpAudio and
  // sdpVideo, so the order must agree with those constants.
  static const char* const kNames[] = {"audio", "video", "text", "application", "message"};
  for (int i = 0; i < 5; ++i) {
    if (std::strcmp(m.media, kNames[i]) == 0) return i;
  }
  return sdpOther;
}

// A row of the encode-type queries: the result when one of the names occurs in the rtpmap value.
struct EncodeRow {
  int result;
  // Names are matched with their case, which is why both spellings are listed. Unused places are
  // null and skipped.
  const char* names[4];
};

} // namespace

// ---------------------------------------------------------------------------------

struct CSdpParser::Impl {
  NetFramework::CStrParser text;
  SdpSession session;
  // Backs the pointer that getSdp returns.
  std::string printed;

  // Gives null for an index out of range; the index-based queries and edits rely on this for their
  // bounds check.
  const SdpMedia* media(int index) const {
    return (index >= 0 && index < static_cast<int>(session.media.size())) ? &session.media[static_cast<size_t>(index)]
                                                                          : nullptr;
  }
  SdpMedia* media(int index) {
    return (index >= 0 && index < static_cast<int>(session.media.size())) ? &session.media[static_cast<size_t>(index)]
                                                                          : nullptr;
  }
  const SdpAttribute* rtpmap(int index) const {
    const SdpMedia* m = media(index);
    return m ? findAttrPrefix(m->attributes, "rtpmap") : nullptr;
  }

  // The first media of that type with an rtpmap decides, by the first row whose names occur in it.
  template <size_t N>
  int encodeType(int mediaType, const EncodeRow (&rows)[N], int none, int* position) const {
    for (size_t i = 0; i < session.media.size(); ++i) {
      if (mediaTypeOf(session.media[i]) != mediaType) continue;
      const SdpAttribute* map = findAttrPrefix(session.media[i].attributes, "rtpmap");
      if (!map) continue;
      for (const EncodeRow& row : rows) {
        for (const char* name : row.names) {
          if (name && map->value.find(name) != std::string::npos) {
            // Written only on a match, so position keeps its old value when none is returned.
            if (position) *position = static_cast<int>(i);
            return row.result;
          }
        }
      }
      return none;
    }
    return none;
  }

  // Walks the lines in order, because the media that a line belongs to depends on the m= lines
  // before it.
  void parse() {
    ParseState st{session, nullptr};
    const char* buf = text.GetBuffer();
    const int lines = text.CountLines();
    const char* pos = buf;
    for (int i = 0; i < lines; ++i) {
      const char* lf = std::strchr(pos, '\n');
      if (!lf) break;
      const char* end = lf;
      // Accepts both CR LF and bare LF, and keeps the CR out of the stored values. The first test
      // guards an empty line at the very start of the buffer.
      if (end > pos && end[-1] == '\r') --end;
      LineCursor c(pos, end);
      pos = lf + 1;
      c.skipBlanks();
      const char letter = c.peek();
      // The '=' must follow the letter directly; blank lines and lines of another form are passed
      // over.
      if (!letter || !c.consume(letter) || !c.consume('=')) continue;
      // The result is ignored on purpose of the loop: a rejected line must not keep the following
      // ones from being read.
      if (const LetterEntry* e = findLetter(letter)) e->parse(st, c);
    }
  }
};

CSdpParser::CSdpParser() : m_impl(new Impl) { resetSession(m_impl->session); }

CSdpParser::~CSdpParser() { delete m_impl; }

// The copy is what reading the printed text gives, so it also takes over the printed defaults for
// missing c= and t= lines. The call replaces the text buffer of other, which ends pointers from
// its earlier getSdp calls.
CSdpParser::CSdpParser(const CSdpParser& other) : m_impl(new Impl) {
  resetSession(m_impl->session);
  const std::string text = other.getSdp();
  attach(text.c_str());
}

CSdpParser& CSdpParser::operator=(const CSdpParser& other) {
  // The text is taken before attach resets the session, so assigning an object to itself works
  // too.
  const std::string text = other.getSdp();
  attach(text.c_str());
  return *this;
}

// Replaces the whole session. Null text is accepted and leaves the defaults; if the text cannot be
// split into lines, the defaults remain as well, but the result is -1.
int CSdpParser::attach(const char* text) {
  resetSession(m_impl->session);
  if (!text) return 0;
  std::string copy(text);
  // parse looks for a line feed at the end of each line, so this lets it see a last line that came
  // without one.
  copy += "\r\n";
  const int rc = m_impl->text.Attach(copy.c_str(), static_cast<int>(copy.size()));
  if (rc != 0) {
    CModuleLog::instance()->print(__FILE__, __LINE__, "", CModuleLog::levelWarn, "Parsing sdp Error:%d \n", rc);
    resetSession(m_impl->session);
    return -1;
  }
  m_impl->parse();
  return 0;
}

// Prints the session anew on each call. The returned pointer lasts until the next getSdp call on
// this object, which swaps the buffer, or until the object is destroyed.
const char* CSdpParser::getSdp() const {
  Printer p;
  for (const LetterEntry& e : kLetters) e.print(p, m_impl->session);
  p.out() += "\r\n";
  m_impl->printed.swap(p.out());
  return m_impl->printed.c_str();
}

const SdpSession& CSdpParser::session() const { return m_impl->session; }

int CSdpParser::setSessionName(const char* name) {
  if (!name) return -1;
  copyCut(m_impl->session.sessionName, name);
  return 0;
}

int CSdpParser::addSessionAttr(const char* name, const char* value) {
  if (!name || !name[0]) return -1;
  // A null value removes the attribute; the result is 0 even if there was none.
  setAttribute(m_impl->session.attributes, name, value);
  return 0;
}

// Adds to the list rather than replacing it, so call clearConnections first to end up with a
// single connection.
int CSdpParser::setConnection(const char* address, int ttl, int count) {
  if (!address) return -1;
  m_impl->session.connections.push_back(makeConnection("IN", "IP4", address, count, ttl));
  return 0;
}

void CSdpParser::clearConnections() { m_impl->session.connections.clear(); }

int CSdpParser::getConnections(std::vector<SdpConnection>& out) const {
  const std::vector<SdpConnection>& list = m_impl->session.connections;
  if (list.empty()) return -1;
  // Appends to what out already holds; with no connections, out stays untouched and the result is
  // -1.
  out.insert(out.end(), list.begin(), list.end());
  return 0;
}

int CSdpParser::getPacketizationSupported() const {
  const SdpAttribute* a = findAttrPrefix(m_impl->session.attributes, "packetization-supported");
  return (a && startsWith(a->value, "QZ")) ? 0 : 2;
}

int CSdpParser::getRtpPayloadSupported() const {
  const SdpAttribute* a = findAttrPrefix(m_impl->session.attributes, "rtppayload-supported");
  return (a && startsWith(a->value, "QZ")) ? 1 : 0;
}

// On entry *size is the capacity of buffer, on success it becomes the length of the message
// without prefix and terminator. On failure neither is changed.
int CSdpParser::getKeyMgmt(char* buffer, int* size) const {
  if (!buffer || !size) {
    STREAMSVR_LOG(CModuleLog::levelError, "invalid param, message is null!\n");
    return -1;
  }
  static const char kPrefix[] = "mikey ";
  const size_t prefixLen = sizeof kPrefix - 1;
  const SdpAttribute* a = findAttrPrefix(m_impl->session.attributes, "key-mgmt");
  // Only a MIKEY value carries a message behind its 6-character protocol prefix.
  if (!a || !startsWithNoCase(a->value, kPrefix)) {
    STREAMSVR_LOG(CModuleLog::levelError, "can't find mikey message,sdp:%s\n", redacted(getSdp()).c_str());
    return -1;
  }
  const int length = static_cast<int>(a->value.size());
  // Compares the whole value, prefix included: a value of 46 characters needs a size of at least
  // 47, although only 40 and a terminator are written.
  if (length >= *size) {
    STREAMSVR_LOG(CModuleLog::levelError, "lower buffer length, actual:%d need:%d\n", *size, length + 1);
    return -1;
  }
  const int n = length - static_cast<int>(prefixLen);
  std::memcpy(buffer, a->value.data() + prefixLen, static_cast<size_t>(n));
  buffer[n] = 0;
  *size = n;
  return 0;
}

// Adds a media with one format and a control of the form "trackID=3". An invalid argument gives -1
// and leaves the session unchanged.
int CSdpParser::addMedia(const char* media, int port, int numPorts, const char* protocol, const char* format,
                         int trackId) {
  if (!media || !media[0] || !protocol || !protocol[0] || !format || !format[0] || numPorts <= 0) return -1;
  if (trackId < 0 || trackId > 7) {
    STREAMSVR_LOG(CModuleLog::levelError, "CSdpParser::addMedia error, track id=%d \n", trackId);
    return -1;
  }
  SdpMedia m;
  m.trackId = trackId;
  copyCut(m.media, media);
  m.port = port;
  m.numPorts = numPorts;
  copyCut(m.protocol, protocol);
  m.formats.emplace_back(format);
  LineCursor fc(format, format + std::strlen(format));
  int pt;
  // Follows the rule of parseMedia: only a format of nothing but digits becomes the payload type.
  m.payloadType = (fc.i32(pt) && fc.atEnd() && format[0] != '-') ? pt : -1;
  resetKey(m.key);
  char control[32];
  std::snprintf(control, sizeof control, "trackID=%d", trackId);
  m.control = control;
  // Attribute, control and trackId must agree, since the text is printed from the first and
  // lookups use the other two.
  setAttribute(m.attributes, "control", control);
  m_impl->session.media.push_back(std::move(m));
  return 0;
}

int CSdpParser::removeMedia(int index) {
  if (!m_impl->media(index)) return -1;
  // Later media move down by one index but keep their track ids.
  m_impl->session.media.erase(m_impl->session.media.begin() + index);
  return 0;
}

int CSdpParser::addMediaAttr(int index, const char* name, const char* value) {
  SdpMedia* m = m_impl->media(index);
  // "control" is refused because changing the attribute alone would leave control and trackId
  // behind.
  if (!m || !name || !name[0] || std::strcmp(name, "control") == 0) return -1;
  setAttribute(m->attributes, name, value);
  return 0;
}

int CSdpParser::setMediaPort(int index, int port) {
  SdpMedia* m = m_impl->media(index);
  if (!m) return -1;
  m->port = port;
  return 0;
}

int CSdpParser::getMediaPort(int index) const {
  const SdpMedia* m = m_impl->media(index);
  return m ? m->port : -1;
}

int CSdpParser::getMediaTotal() const { return static_cast<int>(m_impl->session.media.size()); }

// An attribute without a value gives an empty string, a missing one gives null. The pointer refers
// into the session and does not outlive a change to that attribute.
const char* CSdpParser::getMediaAttr(int index, const char* name) const {
  const SdpMedia* m = m_impl->media(index);
  if (!m || !name || !name[0]) return nullptr;
  for (const SdpAttribute& a : m->attributes) {
    if (std::strcmp(a.name, name) == 0) return a.value.c_str();
  }
  return nullptr;
}

const char* CSdpParser::getMediaByIndex(int index) const {
  const SdpMedia* m = m_impl->media(index);
  return (m && !m->control.empty()) ? m->control.c_str() : nullptr;
}

// Returns the track id of the media whose control text matches exactly, not its position in the
// list; the two can differ, for instance after removeMedia.
int CSdpParser::getMediaIndex(const char* control) const {
  if (!control) return -1;
  for (const SdpMedia& m : m_impl->session.media) {
    if (m.control == control) return m.trackId;
  }
  return -1;
}

int CSdpParser::getMediaType(int index) const {
  const SdpMedia* m = m_impl->media(index);
  return m ? mediaTypeOf(*m) : sdpOther;
}

int CSdpParser::getMediaConnections(int index, std::vector<SdpConnection>& out) const {
  const SdpMedia* m = m_impl->media(index);
  if (!m || m->connections.empty()) return -1;
  out.insert(out.end(), m->connections.begin(), m->connections.end());
  return 0;
}

int CSdpParser::getPayloadType(int index) const {
  const SdpMedia* m = m_impl->media(index);
  return m ? m->payloadType : -1;
}

// Skips the payload number and reads up to the slash: "96 H264/90000" gives "H264" and returns 4.
// A longer name is cut to size - 1, and the result is the cut length. On -1 the buffer is not
// written.
int CSdpParser::getEncodeName(int index, char* buffer, int size) const {
  const SdpAttribute* a = m_impl->rtpmap(index);
  if (!a || !buffer || size <= 0) return -1;
  LineCursor c(a->value.data(), a->value.data() + a->value.size());
  while (isDigit(c.peek())) c.consume(c.peek());
  c.skipBlanks();
  std::string_view name = c.until("/ \r\n");
  const int n = static_cast<int>(name.size()) < size - 1 ? static_cast<int>(name.size()) : size - 1;
  std::memcpy(buffer, name.data(), static_cast<size_t>(n));
  buffer[n] = 0;
  return n;
}

int CSdpParser::getClockRate(int index) const {
  if (!m_impl->media(index)) {
    Infra::logWarn("no media-obj found for media_index[%d]\n", index);
    return -1;
  }
  const SdpAttribute* a = m_impl->rtpmap(index);
  if (!a) return -1;
  const size_t slash = a->value.find('/');
  if (slash == std::string::npos) return -1;
  // Reading stops at the first non-digit, so "97 L16/44100/2" gives 44100.
  LineCursor c(a->value.data() + slash + 1, a->value.data() + a->value.size());
  int rate;
  return c.i32(rate) ? rate : -1;
}

int CSdpParser::getChannelCount(int index) const {
  if (getMediaType(index) != sdpAudio) return -1;
  const SdpAttribute* a = m_impl->rtpmap(index);
  if (!a) return 1;
  int pt = 0, rate = 0, channels = 0;
  char name[63];
  // The count is used only if all four fields are there: "97 L16/44100/2" gives 2, while "0
  // PCMU/8000" fills three and gives 1. The width of 62 leaves room for the terminator in name.
  if (std::sscanf(a->value.c_str(), "%d %62[^/]/%d/%d", &pt, name, &rate, &channels) == 4) return channels;
  return 1;
}

// Returns 0 for sendrecv, 1 for sendonly, 2 for recvonly and 3 for a missing media. The first of
// these attributes in list order decides; without one the result is 0.
int CSdpParser::getMediaDirection(int index) const {
  const SdpMedia* m = m_impl->media(index);
  if (!m) return 3;
  for (const SdpAttribute& a : m->attributes) {
    if (std::strcmp(a.name, "sendrecv") == 0) return 0;
    if (std::strcmp(a.name, "sendonly") == 0) return 1;
    if (std::strcmp(a.name, "recvonly") == 0) return 2;
  }
  return 0;
}


// Returns the row number, or 3 if nothing matched. Names match as substrings, so "96
// MP4V-ES/90000" gives 1 through "MP4".
int CSdpParser::getVideoEncodeType(int* position) const {
  static const EncodeRow kRows[] = {
      {0, {"H264", "h264", nullptr, nullptr}},
      {1, {"MP4", "mp4", nullptr, nullptr}},
      {2, {"H265", "h265", nullptr, nullptr}},
  };
  return m_impl->encodeType(sdpVideo, kRows, 3, position);
}

// Works like getVideoEncodeType, with 4 for no match; both AAC spellings share result 2.
int CSdpParser::getAudioEncodeType(int* position) const {
  static const EncodeRow kRows[] = {
      {0, {"PCMU", "pcmu", nullptr, nullptr}},
      {1, {"PCMA", "pcma", nullptr, nullptr}},
      {2, {"MP4A-LATM", "mp4a-latm", "MPEG4-GENERIC", "mpeg4-generic"}},
      {3, {"MPA", "mpa", nullptr, nullptr}},
  };
  return m_impl->encodeType(sdpAudio, kRows, 4, position);
}

// Index 1 gives 4000 and 9 gives 48000; others give -1.
int getSampleRateByIndex(int index) { return (index >= 1 && index <= 9) ? kSampleRates[index - 1] : -1; }

// The inverse of getSampleRateByIndex: 8000 gives 2, and a rate not in the table gives 255.
int getSampleRateIndex(int rate) {
  for (int i = 0; i < 9; ++i) {
    if (kSampleRates[i] == rate) return i + 1;
  }
  return 255;
}

} // namespace StreamSvr
} // namespace Orvex
