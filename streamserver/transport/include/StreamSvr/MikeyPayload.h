// MIKEY (RFC 3830) payloads of the pre-shared-key exchange and the chain that makes a message.
// Built payloads are written with writeData; received ones are read in place from the message bytes,
// never past their end.
#ifndef ORVEX_STREAMSVR_MIKEYPAYLOAD_H
#define ORVEX_STREAMSVR_MIKEYPAYLOAD_H

#include <cstdint>
#include <list>
#include <vector>

namespace Orvex {
namespace StreamSvr {

// Where RAND, TGK and CSB IDs come from: OpenSSL's generator unless a test puts a fixed source in.
// The source returns 1 when it filled all bytes (the RAND_bytes contract).
typedef int (*MikeyRandomSource)(unsigned char* out, int length);
void setMikeyRandomSource(MikeyRandomSource source); // null restores the default
bool mikeyRandomBytes(unsigned char* out, int length);

// The wall clock of T payloads and of the freshness check, in microseconds since 1970.
typedef int64_t (*MikeyWallClock)();
void setMikeyWallClock(MikeyWallClock clock); // null restores the system clock
// The clock as a 64-bit NTP-UTC time stamp (seconds since 1900 above, the fraction below).
uint64_t mikeyNtpNow();

// The crypto-session map of the common header (SRTP-ID map): a crypto session's number is its
// position counted from 1.
class CMikeyCsIdMap {
public:
  struct Entry {
    uint8_t policyNo;
    uint32_t ssrc;
    uint32_t roc;
  };

  CMikeyCsIdMap() {}
  // count / 9 entries of policy number, SSRC, ROC.
  CMikeyCsIdMap(const uint8_t* data, int count);

  // csId 0 appends; 1..count overwrites that entry; anything larger changes nothing.
  void addStream(uint32_t ssrc, uint32_t roc, uint8_t policyNo, uint8_t csId);
  // 0 when no entry carries the SSRC.
  uint8_t findCsId(uint32_t ssrc) const;
  void setSsrc(uint32_t ssrc, uint8_t csId);
  void setRoc(uint32_t roc, uint8_t csId);

  int byteLength() const { return 9 * static_cast<int>(m_entries.size()); }
  void writeData(uint8_t* out) const;
  void print() const;
  const std::vector<Entry>& entries() const { return m_entries; }

private:
  std::vector<Entry> m_entries;
};

class CMikeyPayload {
public:
  // Values of the next-payload field; the header's own value never goes on the wire.
  enum Type {
    typeLast = 0,
    typeKemac = 1,
    typeT = 5,
    typeV = 9,
    typeSp = 10,
    typeRand = 11,
    typeErr = 12,
    typeKeyData = 20,
    typeHdr = -1
  };

  virtual ~CMikeyPayload() {}
  virtual int length() const = 0;
  // Writes the payload, next-payload byte first, never beyond capacity.
  virtual void writeData(uint8_t* out, int capacity) const = 0;
  virtual void print() const {}

  bool parsed() const { return m_parsed; }
  // False for a received payload that cannot be taken: its fields run past the bytes it was read
  // from, or it names an algorithm this system does not know.
  bool complete() const { return m_complete; }
  const uint8_t* start() const { return m_start; }
  const uint8_t* end() const { return m_end; }
  int nextPayloadType() const { return m_nextPayloadType; }
  void setNextPayloadType(int type) { m_nextPayloadType = type; }
  int payloadType() const { return m_payloadType; }

protected:
  explicit CMikeyPayload(int payloadType);
  // A received payload: start, the next type from byte 0 (when there is one).
  CMikeyPayload(int payloadType, const uint8_t* start, int available);
  // Sets end = start + length, or marks the payload incomplete when that passes the bytes read.
  void finishParse(int length, int available);

  bool m_parsed;
  bool m_complete;
  const uint8_t* m_start;
  const uint8_t* m_end;
  int m_nextPayloadType;
  int m_payloadType;
};

// Common header.
class CMikeyPayloadHDR : public CMikeyPayload {
public:
  enum DataType { dataTypePskInit = 0, dataTypePskResp = 1, dataTypeError = 6 };
  enum { mapTypeSrtpId = 0 };

  CMikeyPayloadHDR(int dataType, int vFlag, int prfFunc, uint32_t csbId, int csCount, int mapType,
                   const CMikeyCsIdMap* map);
  CMikeyPayloadHDR(const uint8_t* start, int available);

  int length() const override;
  void writeData(uint8_t* out, int capacity) const override;
  void print() const override;

  int version() const { return m_version; }
  int dataType() const { return m_dataType; }
  int vFlag() const { return m_vFlag; }
  int prfFunc() const { return m_prfFunc; }
  uint32_t csbId() const { return m_csbId; }
  int csCount() const { return m_csCount; }
  int csIdMapType() const { return m_mapType; }
  const CMikeyCsIdMap& csIdMap() const { return m_map; }

private:
  int m_version;
  int m_dataType;
  int m_vFlag;
  int m_prfFunc;
  uint32_t m_csbId;
  int m_csCount;
  int m_mapType;
  CMikeyCsIdMap m_map;
};

class CMikeyPayloadKEMAC : public CMikeyPayload {
public:
  enum { encrNull = 0, encrAesCm128 = 1 };
  enum { macNull = 0, macHmacSha1160 = 1 };
  enum { macLength = 20 };

  CMikeyPayloadKEMAC(int encrAlg, int encrDataLength, const uint8_t* encrData, int macAlg, const uint8_t* mac);
  CMikeyPayloadKEMAC(const uint8_t* start, int available);

  int length() const override;
  void writeData(uint8_t* out, int capacity) const override;
  void print() const override;

  int encrAlg() const { return m_encrAlg; }
  int encrDataLength() const { return static_cast<int>(m_encrData.size()); }
  const uint8_t* encrData() const { return m_encrData.data(); }
  int macAlg() const { return m_macAlg; }
  const uint8_t* macData() const { return m_mac; }
  void replaceMac(const uint8_t* mac);

private:
  int m_encrAlg;
  std::vector<uint8_t> m_encrData;
  int m_macAlg;
  uint8_t m_mac[macLength];
};

class CMikeyPayloadT : public CMikeyPayload {
public:
  enum { tsNtpUtc = 0, tsNtp = 1, tsCounter = 2 };

  // NTP-UTC, now.
  CMikeyPayloadT();
  CMikeyPayloadT(int tsType, uint64_t tsValue);
  CMikeyPayloadT(const uint8_t* start, int available);

  int length() const override;
  void writeData(uint8_t* out, int capacity) const override;
  void print() const override;

  int tsType() const { return m_tsType; }
  uint64_t tsValue() const { return m_tsValue; }
  // The responder's offset check: NTP types pass, a counter or an unknown type fails (logged).
  bool checkOffset() const;

private:
  int m_tsType;
  uint64_t m_tsValue;
};

class CMikeyPayloadV : public CMikeyPayload {
public:
  enum { macLength = 20 };

  CMikeyPayloadV(int macAlg, const uint8_t* mac);
  CMikeyPayloadV(const uint8_t* start, int available);

  int length() const override;
  void writeData(uint8_t* out, int capacity) const override;
  void print() const override;

  int macAlg() const { return m_macAlg; }
  const uint8_t* verData() const { return m_mac; }
  void replaceMac(const uint8_t* mac);

private:
  int m_macAlg;
  uint8_t m_mac[macLength];
};

class CMikeyPayloadSP : public CMikeyPayload {
public:
  enum { protoSrtp = 0 };
  struct Param {
    uint8_t type;
    uint8_t length;
    std::vector<uint8_t> value;
  };

  CMikeyPayloadSP(int policyNo, int protType);
  CMikeyPayloadSP(const uint8_t* start, int available);

  int length() const override;
  void writeData(uint8_t* out, int capacity) const override;
  void print() const override;

  // Replaces a parameter of the same type.
  void addParameter(uint8_t type, uint8_t length, const uint8_t* value);
  const Param* getParameterType(uint8_t type) const;
  int noOfParams() const { return static_cast<int>(m_params.size()); }
  int policyNo() const { return m_policyNo; }
  int protType() const { return m_protType; }
  int paramLength() const { return m_paramLength; }

private:
  int m_policyNo;
  int m_protType;
  uint16_t m_paramLength;
  std::list<Param> m_params;
};

class CMikeyPayloadRAND : public CMikeyPayload {
public:
  enum { defaultLength = 16 };

  // 16 bytes from the random source.
  CMikeyPayloadRAND();
  CMikeyPayloadRAND(int randLength, const uint8_t* rand);
  CMikeyPayloadRAND(const uint8_t* start, int available);

  int length() const override;
  void writeData(uint8_t* out, int capacity) const override;
  void print() const override;

  int randLength() const { return static_cast<int>(m_rand.size()); }
  const uint8_t* randData() const { return m_rand.data(); }

private:
  std::vector<uint8_t> m_rand;
};

class CMikeyPayloadERR : public CMikeyPayload {
public:
  explicit CMikeyPayloadERR(int errNo);

  int length() const override { return 4; }
  void writeData(uint8_t* out, int capacity) const override;
  void print() const override;
  int errNo() const { return m_errNo; }

private:
  int m_errNo;
};

class CMikeyPayloadKeyData : public CMikeyPayload {
public:
  enum { keyTypeTgk = 0, keyTypeTgkSalt = 1, keyTypeTek = 2, keyTypeTekSalt = 3 };

  CMikeyPayloadKeyData(int keyType, const uint8_t* key, int keyLength);
  CMikeyPayloadKeyData(const uint8_t* start, int available);
  ~CMikeyPayloadKeyData() override;

  int length() const override;
  void writeData(uint8_t* out, int capacity) const override;
  void print() const override;

  int keyType() const { return m_keyType; }
  int kvType() const { return m_kvType; }
  int keyDataLength() const { return static_cast<int>(m_key.size()); }
  const uint8_t* keyData() const { return m_key.data(); }

private:
  int m_keyType;
  int m_kvType;
  std::vector<uint8_t> m_key;
};

class CKeyAgreement;

// The payload chain of a message, the header first.
class CMikeyPayloads {
public:
  CMikeyPayloads();
  // Parses a chain that starts with a payload of firstType (the key data inside KEMAC: 20).
  CMikeyPayloads(int firstType, const uint8_t* bytes, int length);
  virtual ~CMikeyPayloads();
  CMikeyPayloads(const CMikeyPayloads&) = delete;
  CMikeyPayloads& operator=(const CMikeyPayloads&) = delete;

  void addPayload(CMikeyPayload* payload);
  CMikeyPayload* findPayload(int type) const;
  void removePayload(CMikeyPayload* payload);
  CMikeyPayload* lastPayload() const;
  const std::list<CMikeyPayload*>& payloads() const { return m_payloads; }

  int rawMessageLength() const;
  const uint8_t* rawMessageData();
  void setRawMessageData(std::vector<uint8_t> bytes);
  uint32_t csbId() const;
  // False when a received chain was refused.
  bool parsedOk() const { return m_parsedOk; }

  bool verify_mac(CKeyAgreement* ka, int macAlg, const uint8_t* receivedMac, const uint8_t* input,
                  int inputLength) const;
  bool verifyKemac(CKeyAgreement* ka);
  bool verifyV(CKeyAgreement* ka);
  void addKemacPayload(const uint8_t* keyData, int keyDataLength, const uint8_t* encrKey, const uint8_t* iv,
                       const uint8_t* authKey, int encrAlg, int macAlg);
  void addVPayload(int macAlg, uint64_t t, const uint8_t* authKey, int authKeyLength);

protected:
  // Reads a chain from the chain's own raw bytes; false (logged) when it is refused.
  bool parseChain(int firstType);
  // A payload of that type read at p, or null (logged) when the type is not handled or the payload
  // runs past the bytes.
  CMikeyPayload* parsePayload(int type, const uint8_t* p, int available) const;
  void compile();

  std::list<CMikeyPayload*> m_payloads;
  bool m_compiled;
  std::vector<uint8_t> m_raw;
  bool m_parsedOk;
};

// A message: the chain with the key-agreement operations of its exchange method.
class CMikeyMessage : public CMikeyPayloads {
public:
  CMikeyMessage() {}
  ~CMikeyMessage() override {}

  // The received bytes are copied; null when the message is refused.
  static CMikeyMessage* parse(const uint8_t* bytes, int length);

  virtual int parseResponse(CKeyAgreement* ka);
  virtual void setOffer(CKeyAgreement* ka);
  virtual CMikeyMessage* buildResponderMessage(CKeyAgreement* ka);
  // True when authentication FAILED.
  virtual bool authenticate(CKeyAgreement* ka);
  virtual bool isInitiatorMessage() const { return false; }
  virtual bool isResponderMessage() const { return false; }
  virtual int keyAgreementType() const;

  int dataType() const;
};

} // namespace StreamSvr
} // namespace Orvex

#endif
