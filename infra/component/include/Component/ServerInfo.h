// Class ids and server descriptions handed to the component registry.
#ifndef ORVEX_COMPONENT_SERVERINFO_H
#define ORVEX_COMPONENT_SERVERINFO_H

#include <cstdint>

namespace Orvex {
namespace Component {

// Names an implementation class: one word, or "ClientKind.Class" for a component reached
// through the client kind before the first full stop.
struct ClassID
{
    ClassID(const char* n = nullptr) : name(n) {}
    const char* name;
};

extern const ClassID localClassID; // "Local"

// Description of a component server. Texts are borrowed; a null text reads as an empty one.
// Fields not set stay zero. The client layer compares every field but clientAddress,
// reserved and extra when it decides whether two descriptions name the same server.
struct ServerInfo
{
    const char* ip = nullptr;            // host address
    int32_t port = 0;
    const char* userName = nullptr;
    const char* password = nullptr;      // for Digest logins the client's response
    const char* nonce = nullptr;         // Digest only
    uint8_t transport = 0;               // 0 TCP or automatic, 1 UDP
    uint8_t flags = 0;
    const char* clientKind = nullptr;    // such as "RtspClient"
    const char* protocol = nullptr;      // device family of a remote stream, or none
    const char* url = nullptr;           // stream URL, or none
    const char* clientAddress = nullptr; // address of the peer that logs in
    int32_t stream = 0;                  // stream number
    const char* accountKind = nullptr;   // such as "Onvif", or none
    int32_t rtspPort = 0;                // the device's RTSP port, 0 meaning 554
    int32_t option = 0;                  // a per-kind number (the relay sets 2000)
    int32_t reserved = 0;
    const char* digestData = nullptr;    // Digest only
    const char* loginMethod = nullptr;   // "Plain" or "HttpDigest"
    const char* extra = nullptr;
};

// The description that stands for this process: passing exactly this object (not an equal
// one) means that no server is involved.
extern const ServerInfo localServerInfo;

} // namespace Component
} // namespace Orvex

#endif
