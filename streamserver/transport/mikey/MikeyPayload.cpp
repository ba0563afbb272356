/*
 * Converts MIKEY key-exchange messages between payload objects and their byte form. Payload
 * classes are built either from values or from received bytes; the latter kind cannot report
 * failure directly, so they clear a completeness flag that the chain tests. A chain owns its
 * payloads, links them through the next-type field that each one stores, and keeps the encoded
 * message in one buffer with a flag saying whether that buffer is current. Adding a payload clears
 * the flag, and asking for the bytes encodes again when needed. Message parsing first reads a
 * neutral chain, then moves it into the message class that the header's data type calls for.
 */
#include "StreamSvr/MikeyPayload.h"

#include "MikeyBytes.h"
#include "StreamSvr/KeyAgreement.h"
#include "StreamSvr/MikeyMessagePSK.h"
#include "StreamSvr/ModuleLog.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace Orvex {
namespace StreamSvr {

namespace {

// Null selects RAND_bytes. The pointer is atomic so that one thread may replace the source while
// another draws bytes.
std::atomic<MikeyRandomSource> g_randomSource{nullptr};
// Null selects the system's real-time clock.
std::atomic<MikeyWallClock> g_wallClock{nullptr};

// Microseconds since the Unix epoch. The seconds are widened before the multiplication, so a
// 32-bit time_t cannot overflow it.
int64_t systemMicros() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Copies what the caller's room takes.
void copyOut(const std::vector<uint8_t>& bytes, uint8_t* out, int capacity) {
  // The capacity must be tested before the cast below, because a negative value would turn into a
  // huge size. A buffer that is too small gets a truncated copy, and the caller is not told.
  if (!out || capacity <= 0) return;
  std::memcpy(out, bytes.data(), std::min(bytes.size(), static_cast<size_t>(capacity)));
}

} // namespace

void setMikeyRandomSource(MikeyRandomSource source) { g_randomSource.store(source); }

// A replacement source must follow the RAND_bytes convention, as only a return of exactly 1 counts
// as success. Zero bytes succeed without calling the source, and a negative length fails.
bool mikeyRandomBytes(unsigned char* out, int length) {
  if (length <= 0) return length == 0;
  // Loaded once, so that the null test and the call see the same pointer even if the source is
  // replaced in between.
  MikeyRandomSource source = g_randomSource.load();
  return (source ? source(out, length) : RAND_bytes(out, length)) == 1;
}

void setMikeyWallClock(MikeyWallClock clock) { g_wallClock.store(clock); }

// Builds a 64-bit NTP stamp: seconds since 1900 in the upper half, the fraction in units of 1/2^32
// second in the lower. For 1500000 microseconds the seconds are 1 + 2208988800 = 2208988801, and
// the fraction is 500000 * 4294.967296 = 0x80000000.
uint64_t mikeyNtpNow() {
  MikeyWallClock clock = g_wallClock.load();
  const int64_t micros = clock ? clock() : systemMicros();
  const uint64_t seconds = static_cast<uint64_t>(micros / 1000000) + 2208988800ULL;
  const uint64_t fraction = static_cast<uint64_t>(static_cast<double>(micros % 1000000) * 4294.967296);
  return (seconds << 32) | (fraction & 0xFFFFFFFFu);
}

// ---- crypto-session map ----

CMikeyCsIdMap::CMikeyCsIdMap(const uint8_t* data, int count) {
  // The count is in bytes, not entries. Each entry takes nine: policy number, SSRC, then ROC. A
  // trailing partial entry is dropped, so 20 bytes give two entries and leave two bytes unread.
  for (int off = 0; data && off + 9 <= count; off += 9) {
    m_entries.push_back(Entry{data[off], MikeyBytes::get32(data + off + 1), MikeyBytes::get32(data + off + 5)});
  }
}

// A csId of 0 appends a stream; any other value overwrites that one-based slot. With two entries,
// csId 2 replaces m_entries[1], while csId 3 is ignored without notice.
void CMikeyCsIdMap::addStream(uint32_t ssrc, uint32_t roc, uint8_t policyNo, uint8_t csId) {
  if (csId == 0) {
    m_entries.push_back(Entry{policyNo, ssrc, roc});
  } else if (csId <= m_entries.size()) {
    m_entries[csId - 1] = Entry{policyNo, ssrc, roc};
  }
}

// An ID is the entry's position plus one, which leaves 0 free to mean "not found". If two entries
// share an SSRC, the first one wins.
uint8_t CMikeyCsIdMap::findCsId(uint32_t ssrc) const {
  for (size_t i = 0; i < m_entries.size(); ++i) {
    if (m_entries[i].ssrc == ssrc) return static_cast<uint8_t>(i + 1);
  }
  return 0;
}

void CMikeyCsIdMap::setSsrc(uint32_t ssrc, uint8_t csId) {
  if (csId >= 1 && csId <= m_entries.size()) m_entries[csId - 1].ssrc = ssrc;
}

void CMikeyCsIdMap::setRoc(uint32_t roc, uint8_t csId) {
  if (csId >= 1 && csId <= m_entries.size()) m_entries[csId - 1].roc = roc;
}

// The caller must provide nine bytes per entry, as no capacity is checked here. The layout mirrors
// the one the byte constructor reads.
void CMikeyCsIdMap::writeData(uint8_t* out) const {
  for (const Entry& e : m_entries) {
    out[0] = e.policyNo;
    MikeyBytes::put32(out + 1, e.ssrc);
    MikeyBytes::put32(out + 5, e.roc);
    out += 9;
  }
}

void CMikeyCsIdMap::print() const {
  for (size_t i = 0; i < m_entries.size(); ++i) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelDebug, "csId: <%d>   SSRC: <0x%08X>   ROC: <%u>   policyNo: <%d>\n",
                      static_cast<int>(i + 1), m_entries[i].ssrc, m_entries[i].roc, m_entries[i].policyNo);
  }
}

// ---- payloads ----

CMikeyPayload::CMikeyPayload(int payloadType)
    : m_parsed(false), m_complete(true), m_start(nullptr), m_end(nullptr), m_nextPayloadType(0),
      m_payloadType(payloadType) {}

// Keeps pointers into the caller's buffer without copying it. The initialiser of m_nextPayloadType
// reads m_complete, so the class must declare m_complete first: members are initialised in
// declaration order. That test also stops start[0] from being read on null or empty input.
CMikeyPayload::CMikeyPayload(int payloadType, const uint8_t* start, int available)
    : m_parsed(true), m_complete(start && available >= 1), m_start(start), m_end(start),
      m_nextPayloadType(m_complete ? start[0] : 0), m_payloadType(payloadType) {}

// Derived constructors call this once they know their full size, and must check m_complete before
// copying variable data. On success m_end marks where the next payload begins; on failure it stays
// at the start.
void CMikeyPayload::finishParse(int length, int available) {
  if (length > available) {
    m_complete = false;
    return;
  }
  m_end = m_start + length;
}

CMikeyPayloadHDR::CMikeyPayloadHDR(int dataType, int vFlag, int prfFunc, uint32_t csbId, int csCount, int mapType,
                                   const CMikeyCsIdMap* map)
    : CMikeyPayload(typeHdr), m_version(1), m_dataType(dataType), m_vFlag(vFlag), m_prfFunc(prfFunc),
      m_csbId(csbId), m_csCount(csCount), m_mapType(mapType) {
  if (map) m_map = *map;
}

CMikeyPayloadHDR::CMikeyPayloadHDR(const uint8_t* p, int available)
    : CMikeyPayload(typeHdr, p, available), m_version(0), m_dataType(-1), m_vFlag(0), m_prfFunc(0), m_csbId(0),
      m_csCount(0), m_mapType(0) {
  // Ten fixed bytes come before the crypto-session map, so none of the fields below may be read
  // with fewer.
  if (!m_complete || available < 10) {
    m_complete = false;
    return;
  }
  m_version = p[0];
  m_dataType = p[1];
  // The header starts with the version, so the base constructor took the wrong byte as next type;
  // this line replaces it.
  m_nextPayloadType = p[2];
  // The top bit is the V flag and the low seven bits are the PRF. A byte of 0x81 gives flag 1 and
  // PRF 1.
  m_vFlag = p[3] >> 7;
  m_prfFunc = p[3] & 0x7F;
  m_csbId = MikeyBytes::get32(p + 4);
  m_csCount = p[8];
  m_mapType = p[9];
  // Two crypto sessions make 10 + 18 = 28 bytes. The count comes from one byte, so the largest
  // result is 2305 and cannot overflow.
  const int len = 10 + 9 * m_csCount;
  finishParse(len, available);
  // The map is read only after finishParse has shown that all its bytes are present.
  if (m_complete) m_map = CMikeyCsIdMap(p + 10, 9 * m_csCount);
}

int CMikeyPayloadHDR::length() const { return 10 + m_map.byteLength(); }

void CMikeyPayloadHDR::writeData(uint8_t* out, int capacity) const {
  std::vector<uint8_t> b(length());
  b[0] = static_cast<uint8_t>(m_version);
  b[1] = static_cast<uint8_t>(m_dataType);
  b[2] = static_cast<uint8_t>(m_nextPayloadType);
  // Any nonzero V flag becomes the top bit, and the PRF is masked so that it cannot spill into it.
  b[3] = static_cast<uint8_t>((m_vFlag ? 0x80 : 0) | (m_prfFunc & 0x7F));
  MikeyBytes::put32(&b[4], m_csbId);
  b[8] = static_cast<uint8_t>(m_csCount);
  b[9] = static_cast<uint8_t>(m_mapType);
  m_map.writeData(&b[10]);
  copyOut(b, out, capacity);
}

void CMikeyPayloadHDR::print() const {
  STREAMSVR_LOG_OBJ(CModuleLog::levelDebug,
                    "HDR: version %d, data type %d, next %d, V %d, PRF %d, CSB ID 0x%08X, #CS %d, CS ID map type %d\n",
                    m_version, m_dataType, m_nextPayloadType, m_vFlag, m_prfFunc, m_csbId, m_csCount, m_mapType);
  m_map.print();
}

// Null data leaves the encrypted part empty. With HMAC-SHA1-160 and a null mac, room for the MAC
// still counts in length() and holds zeros until replaceMac fills it.
CMikeyPayloadKEMAC::CMikeyPayloadKEMAC(int encrAlg, int encrDataLength, const uint8_t* encrData, int macAlg,
                                       const uint8_t* mac)
    : CMikeyPayload(typeKemac), m_encrAlg(encrAlg), m_macAlg(macAlg) {
  // The length field holds 16 bits.
  const int n = std::max(0, std::min(encrDataLength, 0xFFFF));
  if (encrData) m_encrData.assign(encrData, encrData + n);
  std::memset(m_mac, 0, sizeof m_mac);
  if (macAlg == macHmacSha1160 && mac) std::memcpy(m_mac, mac, macLength);
  std::printf("%s:%d this %p m_encr_data_length %d\n", __FILE__, __LINE__, static_cast<void*>(this),
              static_cast<int>(m_encrData.size()));
}

CMikeyPayloadKEMAC::CMikeyPayloadKEMAC(const uint8_t* p, int available)
    : CMikeyPayload(typeKemac, p, available), m_encrAlg(0), m_macAlg(0) {
  std::memset(m_mac, 0, sizeof m_mac);
  if (!m_complete || available < 5) {
    m_complete = false;
    return;
  }
  m_encrAlg = p[1];
  const int n = MikeyBytes::get16(p + 2);
  // The MAC algorithm byte lies behind the variable data, so this check must come before it is
  // read. With n = 16 it is p[20], and at least 21 bytes are needed.
  if (4 + n + 1 > available) {
    m_complete = false;
    return;
  }
  m_macAlg = p[4 + n];
  // The MAC's size follows from its algorithm. With an unknown one the end of this payload, and so
  // the start of the next, could not be found.
  if (m_macAlg != macNull && m_macAlg != macHmacSha1160) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "KEMAC with unknown MAC algorithm %d\n", m_macAlg);
    m_complete = false;
    return;
  }
  const int len = n + 5 + (m_macAlg == macHmacSha1160 ? macLength : 0);
  finishParse(len, available);
  if (!m_complete) return;
  // The data is copied into the object, so reading it later does not depend on the receive buffer.
  m_encrData.assign(p + 4, p + 4 + n);
  if (m_macAlg == macHmacSha1160) std::memcpy(m_mac, p + 5 + n, macLength);
}

int CMikeyPayloadKEMAC::length() const {
  return static_cast<int>(m_encrData.size()) + 5 + (m_macAlg == macHmacSha1160 ? macLength : 0);
}

void CMikeyPayloadKEMAC::writeData(uint8_t* out, int capacity) const {
  std::vector<uint8_t> b(length());
  const int n = static_cast<int>(m_encrData.size());
  b[0] = static_cast<uint8_t>(m_nextPayloadType);
  b[1] = static_cast<uint8_t>(m_encrAlg);
  MikeyBytes::put16(&b[2], static_cast<uint16_t>(n));
  if (n) std::memcpy(&b[4], m_encrData.data(), n);
  b[4 + n] = static_cast<uint8_t>(m_macAlg);
  if (m_macAlg == macHmacSha1160) std::memcpy(&b[5 + n], m_mac, macLength);
  copyOut(b, out, capacity);
}

void CMikeyPayloadKEMAC::print() const {
  STREAMSVR_LOG_OBJ(CModuleLog::levelDebug, "KEMAC: next %d, encr alg %d, encr data length %d, MAC alg %d\n",
                    m_nextPayloadType, m_encrAlg, static_cast<int>(m_encrData.size()), m_macAlg);
}

// Ignored unless the payload already carries an HMAC, so its length never changes here. Only this
// object is updated, not bytes that a chain has already encoded.
void CMikeyPayloadKEMAC::replaceMac(const uint8_t* mac) {
  if (m_macAlg == macHmacSha1160 && mac) std::memcpy(m_mac, mac, macLength);
}

// Stamps the current time through mikeyNtpNow, so a clock set with setMikeyWallClock applies here
// too.
CMikeyPayloadT::CMikeyPayloadT() : CMikeyPayload(typeT), m_tsType(tsNtpUtc), m_tsValue(mikeyNtpNow()) {}

CMikeyPayloadT::CMikeyPayloadT(int tsType, uint64_t tsValue)
    : CMikeyPayload(typeT), m_tsType(tsType), m_tsValue(tsValue) {}

CMikeyPayloadT::CMikeyPayloadT(const uint8_t* p, int available)
    : CMikeyPayload(typeT, p, available), m_tsType(0), m_tsValue(0) {
  if (!m_complete || available < 2) {
    m_complete = false;
    return;
  }
  m_tsType = p[1];
  if (m_tsType != tsNtpUtc && m_tsType != tsNtp && m_tsType != tsCounter) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "error type: %d\n", m_tsType);
  }
  // A counter takes 4 bytes and other types take 8, which makes the payload 6 or 10 bytes long, in
  // step with length().
  const int size = m_tsType == tsCounter ? 4 : 8;
  finishParse(2 + size, available);
  if (!m_complete) return;
  m_tsValue = size == 4 ? MikeyBytes::get32(p + 2) : MikeyBytes::get64(p + 2);
}

int CMikeyPayloadT::length() const { return m_tsType == tsCounter ? 6 : 10; }

void CMikeyPayloadT::writeData(uint8_t* out, int capacity) const {
  std::vector<uint8_t> b(length());
  b[0] = static_cast<uint8_t>(m_nextPayloadType);
  b[1] = static_cast<uint8_t>(m_tsType);
  // A counter is written as its low 32 bits only; the upper half of m_tsValue is dropped.
  if (m_tsType == tsCounter) {
    MikeyBytes::put32(&b[2], static_cast<uint32_t>(m_tsValue));
  } else {
    MikeyBytes::put64(&b[2], m_tsValue);
  }
  copyOut(b, out, capacity);
}

void CMikeyPayloadT::print() const {
  STREAMSVR_LOG_OBJ(CModuleLog::levelDebug, "T: next %d, TS type %d, TS value 0x%016llX\n", m_nextPayloadType,
                    m_tsType, static_cast<unsigned long long>(m_tsValue));
}

// Only the two NTP kinds hold a clock time from which an offset can be worked out.
bool CMikeyPayloadT::checkOffset() const {
  if (m_tsType == tsNtpUtc || m_tsType == tsNtp) return true;
  if (m_tsType == tsCounter) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelWarn, "Cannot compute a time offset with a counter ts\n");
  }
  STREAMSVR_LOG_OBJ(CModuleLog::levelWarn, "Unknown type of time stamp in T payload\n");
  return false;
}

CMikeyPayloadV::CMikeyPayloadV(int macAlg, const uint8_t* mac) : CMikeyPayload(typeV), m_macAlg(macAlg) {
  std::memset(m_mac, 0, sizeof m_mac);
  if (macAlg == CMikeyPayloadKEMAC::macHmacSha1160 && mac) std::memcpy(m_mac, mac, macLength);
}

CMikeyPayloadV::CMikeyPayloadV(const uint8_t* p, int available) : CMikeyPayload(typeV, p, available), m_macAlg(0) {
  std::memset(m_mac, 0, sizeof m_mac);
  if (!m_complete || available < 2) {
    m_complete = false;
    return;
  }
  m_macAlg = p[1];
  if (m_macAlg != CMikeyPayloadKEMAC::macNull && m_macAlg != CMikeyPayloadKEMAC::macHmacSha1160) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "V with unknown MAC algorithm %d\n", m_macAlg);
    m_complete = false;
    return;
  }
  // length() depends on m_macAlg, so it can be used only after that field has been set and checked
  // above.
  finishParse(length(), available);
  if (m_complete && m_macAlg == CMikeyPayloadKEMAC::macHmacSha1160) std::memcpy(m_mac, p + 2, macLength);
}

// Two leading bytes, plus the 20 bytes of an HMAC-SHA1 result when there is one.
int CMikeyPayloadV::length() const { return m_macAlg == CMikeyPayloadKEMAC::macHmacSha1160 ? 22 : 2; }

void CMikeyPayloadV::writeData(uint8_t* out, int capacity) const {
  std::vector<uint8_t> b(length());
  b[0] = static_cast<uint8_t>(m_nextPayloadType);
  b[1] = static_cast<uint8_t>(m_macAlg);
  if (m_macAlg == CMikeyPayloadKEMAC::macHmacSha1160) std::memcpy(&b[2], m_mac, macLength);
  copyOut(b, out, capacity);
}

void CMikeyPayloadV::print() const {
  STREAMSVR_LOG_OBJ(CModuleLog::levelDebug, "V: next %d, MAC alg %d\n", m_nextPayloadType, m_macAlg);
}

void CMikeyPayloadV::replaceMac(const uint8_t* mac) {
  if (m_macAlg == CMikeyPayloadKEMAC::macHmacSha1160 && mac) std::memcpy(m_mac, mac, macLength);
}

CMikeyPayloadSP::CMikeyPayloadSP(int policyNo, int protType)
    : CMikeyPayload(typeSp), m_policyNo(policyNo), m_protType(protType), m_paramLength(0) {}

CMikeyPayloadSP::CMikeyPayloadSP(const uint8_t* p, int available)
    : CMikeyPayload(typeSp, p, available), m_policyNo(0), m_protType(0), m_paramLength(0) {
  if (!m_complete || available < 5) {
    m_complete = false;
    return;
  }
  m_policyNo = p[1];
  m_protType = p[2];
  // The 16-bit field counts only the parameter bytes, so the five fixed bytes are added.
  const int total = 5 + MikeyBytes::get16(p + 3);
  finishParse(total, available);
  if (!m_complete) return;
  // Each parameter is a type byte, a length byte and the value. With total = 12, a one-byte value
  // at offset 5 leads to offset 8, and a two-byte value there leads to 12, which ends the loop.
  for (int off = 5; off < total;) {
    // The first test must stay first, since it makes the length byte readable for the second. Both
    // compare with total rather than available, so a parameter cannot reach into the next payload.
    if (off + 2 > total || off + 2 + p[off + 1] > total) {
      m_complete = false;
      return;
    }
    addParameter(p[off], p[off + 1], p + off + 2);
    off += 2 + p[off + 1];
  }
}

int CMikeyPayloadSP::length() const {
  // A received payload keeps the size it had on the wire, even when it repeated a parameter type.
  if (m_parsed) return static_cast<int>(m_end - m_start);
  return 5 + m_paramLength;
}

void CMikeyPayloadSP::writeData(uint8_t* out, int capacity) const {
  std::vector<uint8_t> b;
  b.reserve(5 + m_paramLength);
  b.push_back(static_cast<uint8_t>(m_nextPayloadType));
  b.push_back(static_cast<uint8_t>(m_policyNo));
  b.push_back(static_cast<uint8_t>(m_protType));
  // The parameter length goes out high byte first.
  b.push_back(static_cast<uint8_t>(m_paramLength >> 8));
  b.push_back(static_cast<uint8_t>(m_paramLength));
  for (const Param& prm : m_params) {
    b.push_back(prm.type);
    b.push_back(prm.length);
    b.insert(b.end(), prm.value.begin(), prm.value.end());
  }
  copyOut(b, out, capacity);
}

void CMikeyPayloadSP::print() const {
  STREAMSVR_LOG_OBJ(CModuleLog::levelDebug, "SP: next %d, policy %d, protocol %d, parameter length %d, %d parameters\n",
                    m_nextPayloadType, m_policyNo, m_protType, m_paramLength, noOfParams());
}

// Keeps at most one parameter per type: a repeated type removes the earlier entry and puts the new
// one at the end of the list.
void CMikeyPayloadSP::addParameter(uint8_t type, uint8_t length, const uint8_t* value) {
  m_params.remove_if([type](const Param& p) { return p.type == type; });
  Param prm{type, length, {}};
  if (value && length) prm.value.assign(value, value + length);
  // A null value becomes that many zero bytes. The value size must equal the stored length,
  // because writeData emits both and a reader steps by the length.
  prm.value.resize(length);
  m_params.push_back(std::move(prm));
  // Summed afresh because the removal above may have taken bytes away. Values of 1 and 2 bytes
  // give 3 + 4 = 7, the extra two each being type and length.
  int sum = 0;
  for (const Param& p : m_params) sum += p.length + 2;
  m_paramLength = static_cast<uint16_t>(sum);
}

// Returns a pointer into the list, or null if the type is absent. It becomes invalid once
// addParameter replaces that type.
const CMikeyPayloadSP::Param* CMikeyPayloadSP::getParameterType(uint8_t type) const {
  for (const Param& p : m_params) {
    if (p.type == type) return &p;
  }
  return nullptr;
}

CMikeyPayloadRAND::CMikeyPayloadRAND() : CMikeyPayload(typeRand) {
  m_rand.resize(defaultLength);
  // On failure the buffer is emptied, so a caller sees a length of zero instead of a predictable
  // run of zeros.
  if (!mikeyRandomBytes(m_rand.data(), defaultLength)) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "no random bytes for RAND\n");
    m_rand.clear();
  }
}

CMikeyPayloadRAND::CMikeyPayloadRAND(int randLength, const uint8_t* rand) : CMikeyPayload(typeRand) {
  // The length is sent in a single byte, so longer input is cut to 255 and a negative length
  // becomes 0.
  const int n = std::max(0, std::min(randLength, 255));
  if (rand) m_rand.assign(rand, rand + n);
}

CMikeyPayloadRAND::CMikeyPayloadRAND(const uint8_t* p, int available) : CMikeyPayload(typeRand, p, available) {
  if (!m_complete || available < 2) {
    m_complete = false;
    return;
  }
  // The length byte allows up to 255 random bytes, so the payload is at most 257 bytes long.
  finishParse(2 + p[1], available);
  if (m_complete) m_rand.assign(p + 2, p + 2 + p[1]);
}

int CMikeyPayloadRAND::length() const { return 2 + static_cast<int>(m_rand.size()); }

void CMikeyPayloadRAND::writeData(uint8_t* out, int capacity) const {
  std::vector<uint8_t> b(length());
  b[0] = static_cast<uint8_t>(m_nextPayloadType);
  b[1] = static_cast<uint8_t>(m_rand.size());
  if (!m_rand.empty()) std::memcpy(&b[2], m_rand.data(), m_rand.size());
  copyOut(b, out, capacity);
}

void CMikeyPayloadRAND::print() const {
  STREAMSVR_LOG_OBJ(CModuleLog::levelDebug, "RAND: next %d, length %d\n", m_nextPayloadType, randLength());
}

CMikeyPayloadERR::CMikeyPayloadERR(int errNo) : CMikeyPayload(typeErr), m_errNo(errNo) {}

void CMikeyPayloadERR::writeData(uint8_t* out, int capacity) const {
  // The two bytes after the error number are always sent as zero.
  const std::vector<uint8_t> b{static_cast<uint8_t>(m_nextPayloadType), static_cast<uint8_t>(m_errNo), 0, 0};
  copyOut(b, out, capacity);
}

void CMikeyPayloadERR::print() const {
  STREAMSVR_LOG_OBJ(CModuleLog::levelDebug, "ERR: next %d, error %d\n", m_nextPayloadType, m_errNo);
}

CMikeyPayloadKeyData::CMikeyPayloadKeyData(int keyType, const uint8_t* key, int keyLength)
    : CMikeyPayload(typeKeyData), m_keyType(keyType), m_kvType(0) {
  // The length field has 16 bits, so a longer key is cut to 65535 bytes. A null key leaves the
  // payload empty.
  const int n = std::max(0, std::min(keyLength, 0xFFFF));
  if (key) m_key.assign(key, key + n);
}

CMikeyPayloadKeyData::CMikeyPayloadKeyData(const uint8_t* p, int available)
    : CMikeyPayload(typeKeyData, p, available), m_keyType(0), m_kvType(0) {
  if (!m_complete || available < 4) {
    std::printf("%s:%d,len =%d\n", __FILE__, __LINE__, available);
    m_complete = false;
    return;
  }
  // The two types share one byte: 0x21 gives key type 2 and KV type 1.
  m_keyType = p[1] >> 4;
  m_kvType = p[1] & 0x0F;
  const int k = MikeyBytes::get16(p + 2);
  finishParse(4 + k, available);
  if (m_complete) m_key.assign(p + 4, p + 4 + k);
}

// Overwrites the key before its memory is released. OPENSSL_cleanse is used because a plain memset
// on dying memory may be optimised away.
CMikeyPayloadKeyData::~CMikeyPayloadKeyData() { OPENSSL_cleanse(m_key.data(), m_key.size()); }

int CMikeyPayloadKeyData::length() const { return 4 + static_cast<int>(m_key.size()); }

void CMikeyPayloadKeyData::writeData(uint8_t* out, int capacity) const {
  std::vector<uint8_t> b(length());
  b[0] = static_cast<uint8_t>(m_nextPayloadType);
  b[1] = static_cast<uint8_t>((m_keyType & 0x0F) << 4);
  MikeyBytes::put16(&b[2], static_cast<uint16_t>(m_key.size()));
  if (!m_key.empty()) std::memcpy(&b[4], m_key.data(), m_key.size());
  copyOut(b, out, capacity);
  // The temporary buffer is a second copy of the key and must be wiped too. The copy in the output
  // stays the caller's concern.
  OPENSSL_cleanse(b.data(), b.size());
}

void CMikeyPayloadKeyData::print() const {
  STREAMSVR_LOG_OBJ(CModuleLog::levelDebug, "KEY DATA: next %d, key type %d, KV type %d, key length %d\n",
                    m_nextPayloadType, m_keyType, m_kvType, keyDataLength());
}

// ---- the chain ----

CMikeyPayloads::CMikeyPayloads() : m_compiled(false), m_parsedOk(true) {}

// The bytes are copied before parsing because the payloads keep pointers into m_raw. They already
// are the encoded message, so nothing needs compiling. After a failed parse, the payloads read so
// far remain in the chain.
CMikeyPayloads::CMikeyPayloads(int firstType, const uint8_t* bytes, int length) : m_compiled(true), m_parsedOk(false) {
  if (bytes && length > 0) m_raw.assign(bytes, bytes + length);
  m_parsedOk = parseChain(firstType);
}

// The chain owns its payloads. The raw bytes are wiped because they may include key data.
CMikeyPayloads::~CMikeyPayloads() {
  for (CMikeyPayload* p : m_payloads) delete p;
  OPENSSL_cleanse(m_raw.data(), m_raw.size());
}

// Takes ownership of the payload, which must therefore come from new. The payload before it is
// told the new type, as a reader finds each payload's type only in its predecessor. A header is
// not announced this way.
void CMikeyPayloads::addPayload(CMikeyPayload* payload) {
  if (!payload) return;
  if (payload->payloadType() != CMikeyPayload::typeHdr && !m_payloads.empty()) {
    m_payloads.back()->setNextPayloadType(payload->payloadType());
  }
  m_payloads.push_back(payload);
  m_compiled = false;
}

// Returns the first match in chain order; the chain keeps ownership.
CMikeyPayload* CMikeyPayloads::findPayload(int type) const {
  for (CMikeyPayload* p : m_payloads) {
    if (p->payloadType() == type) return p;
  }
  return nullptr;
}

// A payload found in the chain is deleted, so the caller's pointer is dead afterwards. One that is
// not in the chain is left alone.
void CMikeyPayloads::removePayload(CMikeyPayload* payload) {
  auto it = std::find(m_payloads.begin(), m_payloads.end(), payload);
  if (it == m_payloads.end()) return;
  m_payloads.erase(it);
  delete payload;
}

CMikeyPayload* CMikeyPayloads::lastPayload() const { return m_payloads.empty() ? nullptr : m_payloads.back(); }

// Adds up the payload objects, not the stored bytes, so it can differ from m_raw after
// setRawMessageData.
int CMikeyPayloads::rawMessageLength() const {
  int n = 0;
  for (const CMikeyPayload* p : m_payloads) n += p->length();
  return n;
}

// Encodes only when the chain has changed since the last time. The pointer is valid until the
// buffer is next rebuilt or replaced.
const uint8_t* CMikeyPayloads::rawMessageData() {
  if (!m_compiled) compile();
  return m_raw.data();
}

// Takes the given bytes as the current encoding without parsing them, so the payload objects are
// not updated. A later addPayload makes the next read encode from the objects again.
void CMikeyPayloads::setRawMessageData(std::vector<uint8_t> bytes) {
  OPENSSL_cleanse(m_raw.data(), m_raw.size());
  m_raw = std::move(bytes);
  m_compiled = true;
}

// The header counts only in first position. Without one the result is 0, which a real header may
// also carry.
uint32_t CMikeyPayloads::csbId() const {
  if (m_payloads.empty() || m_payloads.front()->payloadType() != CMikeyPayload::typeHdr) return 0;
  return static_cast<const CMikeyPayloadHDR*>(m_payloads.front())->csbId();
}

void CMikeyPayloads::compile() {
  OPENSSL_cleanse(m_raw.data(), m_raw.size());
  m_raw.assign(rawMessageLength(), 0);
  int pos = 0;
  for (const CMikeyPayload* p : m_payloads) {
    // Each payload is given just the room that is left, so copyOut cannot write past the buffer.
    p->writeData(m_raw.data() + pos, static_cast<int>(m_raw.size()) - pos);
    pos += p->length();
  }
  m_compiled = true;
}

// Returns a new payload that the caller must own, or null when the type is unsupported or the
// bytes do not suffice.
CMikeyPayload* CMikeyPayloads::parsePayload(int type, const uint8_t* p, int available) const {
  CMikeyPayload* payload = nullptr;
  switch (type) {
  case CMikeyPayload::typeKemac: payload = new CMikeyPayloadKEMAC(p, available); break;
  case CMikeyPayload::typeT: payload = new CMikeyPayloadT(p, available); break;
  case CMikeyPayload::typeV: payload = new CMikeyPayloadV(p, available); break;
  case CMikeyPayload::typeSp: payload = new CMikeyPayloadSP(p, available); break;
  case CMikeyPayload::typeRand: payload = new CMikeyPayloadRAND(p, available); break;
  case CMikeyPayload::typeKeyData: payload = new CMikeyPayloadKeyData(p, available); break;
  case CMikeyPayload::typeHdr: payload = new CMikeyPayloadHDR(p, available); break;
  case CMikeyPayload::typeLast:
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "MIKEYPAYLOAD_LAST_PAYLOAD:!!\n");
    return nullptr;
  default:
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "PlayType not support!!!\n");
    return nullptr;
  }
  // Here a constructor's failure becomes a null result, and the half-read object is freed.
  if (!payload->complete()) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "payload of type %d refused: %d bytes left\n", type, available);
    delete payload;
    return nullptr;
  }
  return payload;
}

// Starts with the given type and then follows the type each payload announces. A 28-byte header
// announcing a T payload puts that one at offset 28; with an NTP stamp it ends at 38.
bool CMikeyPayloads::parseChain(int firstType) {
  const uint8_t* const begin = m_raw.data();
  const uint8_t* const stop = begin + m_raw.size();
  const uint8_t* pos = begin;
  int type = firstType;
  for (;;) {
    CMikeyPayload* payload = parsePayload(type, pos, static_cast<int>(stop - pos));
    if (!payload) return false;
    // Stored before the next type is examined, so the destructor frees it even if the chain breaks
    // later. CMikeyMessage::parse also relies on this to tell a missing header from a later error.
    m_payloads.push_back(payload);
    // Every accepted payload is at least two bytes long, so the position always advances and the
    // loop ends.
    pos = payload->end();
    type = payload->nextPayloadType();
    // Parsing stops here even if bytes remain; they stay in m_raw unread.
    if (type == CMikeyPayload::typeLast) return true;
    // The last payload announces one more that the bytes do not hold.
    if (pos >= stop) {
      STREAMSVR_LOG_OBJ(CModuleLog::levelError, "payload of type %d announced behind the message end\n", type);
      return false;
    }
  }
}

// ---- messages ----

CMikeyMessage* CMikeyMessage::parse(const uint8_t* bytes, int length) {
  // The message class is known only once the header has been read, so a local chain holds the
  // payloads until then. On each early return its destructor frees them.
  CMikeyMessage chain;
  if (bytes && length > 0) chain.m_raw.assign(bytes, bytes + length);
  const bool ok = chain.parseChain(CMikeyPayload::typeHdr);
  if (chain.m_payloads.empty() || chain.m_payloads.front()->payloadType() != CMikeyPayload::typeHdr) {
    STREAMSVR_LOG(CModuleLog::levelError, "No header in the payload\n");
    return nullptr;
  }
  if (!ok) return nullptr;
  CMikeyMessage* message = nullptr;
  switch (chain.dataType()) {
  // Initiator and responder messages share one class, and dataType() still tells them apart.
  case CMikeyPayloadHDR::dataTypePskInit:
  case CMikeyPayloadHDR::dataTypePskResp: message = new CMikeyMessagePSK(); break;
  case CMikeyPayloadHDR::dataTypeError: message = new CMikeyMessage(); break;
  default:
    STREAMSVR_LOG(CModuleLog::levelError, "Unimplemented type of message in INVITE\n");
    return nullptr;
  }
  // The payloads point into the byte buffer, which moves along with them.
  message->m_raw = std::move(chain.m_raw);
  // The swap hands over ownership, so the local chain's destructor does not delete the parsed
  // payloads.
  message->m_payloads.swap(chain.m_payloads);
  // The received bytes are kept as they came, so reading them back does not encode them again.
  message->m_compiled = true;
  return message;
}

// Returns -1 when the chain has no header.
int CMikeyMessage::dataType() const {
  const CMikeyPayload* hdr = findPayload(CMikeyPayload::typeHdr);
  return hdr ? static_cast<const CMikeyPayloadHDR*>(hdr)->dataType() : -1;
}

int CMikeyMessage::parseResponse(CKeyAgreement*) {
  STREAMSVR_LOG_OBJ(CModuleLog::levelError, "param is unsupport!\n");
  return 0;
}

void CMikeyMessage::setOffer(CKeyAgreement*) { STREAMSVR_LOG_OBJ(CModuleLog::levelError, "setOffer unsupport!\n"); }

// The base class cannot build a response, so it logs this and returns null.
CMikeyMessage* CMikeyMessage::buildResponderMessage(CKeyAgreement*) {
  STREAMSVR_LOG_OBJ(CModuleLog::levelError, "param is unsupport!\n");
  return nullptr;
}

bool CMikeyMessage::authenticate(CKeyAgreement*) {
  STREAMSVR_LOG_OBJ(CModuleLog::levelError, "param is unsupport!\n");
  return true;
}

int CMikeyMessage::keyAgreementType() const {
  STREAMSVR_LOG_OBJ(CModuleLog::levelError, "param is unsupport!\n");
  return -1;
}

} // namespace StreamSvr
} // namespace Orvex
