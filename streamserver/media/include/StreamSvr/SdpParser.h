// One session description in memory: read from SDP text, built up by calls, printed back.
#ifndef ORVEX_STREAMSVR_SDPPARSER_H
#define ORVEX_STREAMSVR_SDPPARSER_H

#include <cstdint>
#include <string>
#include <vector>

namespace Orvex {
namespace StreamSvr {

struct SdpConnection {
  char netType[16];
  char addrType[16];
  char address[64];
  int addrCount; // 0: no "/" in the line
  uint8_t ttl;
};

struct SdpBandwidth {
  char type[16];
  uint64_t value;
};

struct SdpAttribute {
  char name[32];
  std::string value; // may be empty
};

struct SdpKey {
  char method[32];
  std::string value;
};

struct SdpZoneAdjustment {
  uint64_t time;
  char offset[16];
};

struct SdpTime {
  uint64_t start;
  uint64_t stop;
};

struct SdpMedia {
  int trackId; // the number after "trackID=" in its control attribute, -1 without one
  std::string control;
  char media[32];
  int port;
  int numPorts;
  char protocol[16];
  int payloadType; // the last numeric format of its m= line, -1 without one
  std::vector<std::string> formats;
  std::string information;
  std::vector<SdpConnection> connections;
  std::vector<SdpBandwidth> bandwidths;
  SdpKey key;
  std::vector<SdpAttribute> attributes;
};

struct SdpSession {
  int version;
  char userName[32];
  uint64_t sessionId;
  uint64_t sessionVersion;
  char netType[16];
  char addrType[16];
  char address[64];
  char sessionName[32];
  std::string information;
  std::string uri;
  std::vector<std::string> emails;
  std::vector<std::string> phones;
  std::vector<SdpConnection> connections;
  std::vector<SdpBandwidth> bandwidths;
  std::vector<SdpTime> times;
  std::vector<SdpZoneAdjustment> zones;
  SdpKey key;
  std::vector<SdpAttribute> attributes;
  std::vector<SdpMedia> media;
};

enum SdpMediaType { sdpAudio = 0, sdpVideo = 1, sdpText = 2, sdpApplication = 3, sdpMessage = 4, sdpOther = 5 };

class CSdpParser {
public:
  CSdpParser();
  ~CSdpParser();
  CSdpParser(const CSdpParser& other);
  // Prints the other description and parses that text.
  CSdpParser& operator=(const CSdpParser& other);

  // Starts afresh and parses text (a final line end is added). Null leaves the defaults and gives 0.
  int attach(const char* text);
  // The whole description printed; owned by the parser, valid until the next call.
  const char* getSdp() const;

  const SdpSession& session() const;

  int setSessionName(const char* name);
  // Sets, replaces (value given) or removes (null value) the first attribute of that name.
  int addSessionAttr(const char* name, const char* value);
  int setConnection(const char* address, int ttl, int count);
  void clearConnections();
  int getConnections(std::vector<SdpConnection>& out) const;
  int getPacketizationSupported() const;
  int getRtpPayloadSupported() const;
  // Copies the "key-mgmt" attribute's MIKEY message (behind "mikey ") and sets size to its length.
  int getKeyMgmt(char* buffer, int* size) const;

  int addMedia(const char* media, int port, int numPorts, const char* protocol, const char* format, int trackId);
  int removeMedia(int index);
  int addMediaAttr(int index, const char* name, const char* value);
  int setMediaPort(int index, int port);
  int getMediaPort(int index) const;
  int getMediaTotal() const;
  const char* getMediaAttr(int index, const char* name) const;
  const char* getMediaByIndex(int index) const;
  int getMediaIndex(const char* control) const;
  int getMediaType(int index) const;
  int getMediaConnections(int index, std::vector<SdpConnection>& out) const;
  int getPayloadType(int index) const;
  // The rtpmap encoding name, cut to the buffer; -1 without an rtpmap.
  int getEncodeName(int index, char* buffer, int size) const;
  int getClockRate(int index) const;
  int getChannelCount(int index) const;
  // 0 sendrecv (or none), 1 sendonly, 2 recvonly, 3 no such media.
  int getMediaDirection(int index) const;
  // 0 H.264, 1 MPEG-4, 2 H.265, 3 none; position gets the media's index.
  int getVideoEncodeType(int* position) const;
  // 0 PCMU, 1 PCMA, 2 AAC, 3 MPEG audio, 4 none.
  int getAudioEncodeType(int* position) const;

private:
  struct Impl;
  Impl* m_impl;
};

// Sample-rate codes 1 to 9: 4000 ... 48000 Hz.
int getSampleRateByIndex(int index);
// 255 for a rate not in the table.
int getSampleRateIndex(int rate);

} // namespace StreamSvr
} // namespace Orvex

#endif
