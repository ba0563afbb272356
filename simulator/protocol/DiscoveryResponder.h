// The discovery responder: a platform looking for devices sends a configuration query (0xA3)
// to the discovery port; every local endpoint of the endpoint table is answered with its
// network configuration, one 147-byte datagram each.
#pragma once

#include "nettool/MulticastSocket.h"

#include <cstdint>
#include <string>

class CDiscoveryResponder : public IMulticastPacketHandler {
public:
    static constexpr uint32_t kAnswerSize = 147;

    CDiscoveryResponder();
    virtual ~CDiscoveryResponder();
    CDiscoveryResponder(const CDiscoveryResponder &) = delete;
    CDiscoveryResponder &operator=(const CDiscoveryResponder &) = delete;

    // Opens the discovery socket on the group address and port; 1, or below 0 (the socket is
    // closed again).
    int Start(const char *group, int port);

    int OnPacket(uint8_t *packet, uint32_t length, CMulticastSocket *socket) override;

    // The answer for one endpoint (an IPv4 address as text and a port).
    static void BuildAnswer(uint8_t (&answer)[kAnswerSize], const std::string &address, int port);

private:
    CMulticastSocket *m_socket = nullptr;
    int32_t m_reserved = 0;
    int32_t m_startup = 0;
};

// The process's responder: created and started on the first call (which empties the endpoint
// table), found by every later one. The result of that start.
int StartDiscovery(const char *address, int port);
