#ifndef ORVEX_KELM_MESSAGE_H
#define ORVEX_KELM_MESSAGE_H

#include "Protocol/Packet.h"
#include "Protocol/Records.h"
#include "Protocol/Serializer.h"

#include <string>
#include <vector>

namespace Orvex {
namespace Kelm {

// Per-message state behind CPacketBase: the encode/decode buffer and the receive state.
class CMessageBody {
public:
  explicit CMessageBody(PacketHeader* header) : header(header), received(0), expected(0) {}

  PacketHeader* header;
  CSerializer serializer;
  uint64_t received;
  std::vector<uint8_t> recvBuf; // exactly 16 + bodyLength once the header is in
  uint64_t expected;
};

// A message whose body is a fixed list of fields. Concrete classes give the size, the writer,
// the reader and the printed lines of their fields.
class CMessage : public CPacketBase {
public:
  CMessage(uint8_t type, uint16_t cmd, uint32_t seq);
  ~CMessage() override;

  bool feed(const uint8_t* data, uint32_t length) override;
  const uint8_t* encode() override;
  uint32_t encodedSize() override;
  void print() override;

  virtual const char* className() const = 0;

protected:
  virtual uint64_t bodySize() const = 0;
  virtual bool encodeFields(CSerializer& s) const = 0;
  virtual bool decodeFields(CSerializer& s) = 0;
  virtual void printFields(std::string& /*out*/) const {}
  // A few classes print ": type:%u cmd:%u" without the comma.
  virtual bool commaAfterType() const { return true; }

  std::string firstLine() const;
  // Writes header and fields into the body's buffer; null on failure.
  const uint8_t* encodeInto();
  void initLength() { m_header.setBodyLength(uint32_t(bodySize())); }
};

// Responses that begin with the prefix: u8 failed (0 on success), i32 error code.
class CResponseMessage : public CMessage {
public:
  explicit CResponseMessage(uint16_t cmd) : CMessage(pktResponse, cmd, 0), m_failed(0), m_errorCode(0) {}

  uint8_t isError() const { return m_failed; }
  int32_t getErrorCode() const { return m_errorCode; }
  void setError(uint8_t failed, int32_t errorCode) {
    m_failed = failed;
    m_errorCode = errorCode;
  }

protected:
  uint64_t bodySize() const override { return 5 + restSize(); }
  bool encodeFields(CSerializer& s) const override;
  bool decodeFields(CSerializer& s) override;
  virtual uint64_t restSize() const { return 0; }
  virtual bool encodeRest(CSerializer& /*s*/) const { return true; }
  virtual bool decodeRest(CSerializer& /*s*/) { return true; }
  // "is error:%d,error type:%d\n" with the failed byte as a signed number.
  void printError(std::string& out, const char* format = "is error:%d,error type:%d\n") const;

  uint8_t m_failed;
  int32_t m_errorCode;
};

// Status-only response (body of 5 bytes). How the error line is printed differs per class.
class CStatusResponse : public CResponseMessage {
public:
  enum PrintMode { printAlways, printOnFailure, printOnNegative };
  CStatusResponse(uint16_t cmd, PrintMode mode) : CResponseMessage(cmd), m_mode(mode) { initLength(); }

protected:
  void printFields(std::string& out) const override;

private:
  PrintMode m_mode;
};

// Messages without a body.
class CEmptyMessage : public CMessage {
public:
  CEmptyMessage(uint8_t type, uint16_t cmd, uint32_t seq) : CMessage(type, cmd, seq) {}

protected:
  uint64_t bodySize() const override { return 0; }
  bool encodeFields(CSerializer&) const override { return true; }
  bool decodeFields(CSerializer&) override { return true; }
};

} // namespace Kelm
} // namespace Orvex

#endif
