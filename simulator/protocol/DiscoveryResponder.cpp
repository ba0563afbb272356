/*
 * Answers configuration queries that arrive on the discovery socket with one network configuration
 * per entry of g_discoveryEndpoints. StartDiscovery creates the single responder under
 * g_responderLock, and Start opens the socket with that responder as its packet handler. OnPacket
 * then walks the table under the table's own lock and has BuildAnswer fill each datagram.
 * Endpoints have to be entered after the first StartDiscovery, because the constructor empties the
 * table.
 */
#include "protocol/DiscoveryResponder.h"

#include "ProcessObjects.h"
#include "protocol/ConfigMessages.h"
#include "protocol/Pdu.h"
#include "support/AutoBuffer.h"

#include <arpa/inet.h>

#include <cstring>
#include <mutex>
#include <new>

using namespace DevProto;

namespace {

constexpr uint8_t kQueryConfig = 0xA3;
constexpr uint8_t kConfigReply = 0xB3;
constexpr uint8_t kNetworkConfigType = 2;
constexpr uint32_t kConfigOffset = 32;
// The two texts behind the network configuration, copied as one block with their zero byte:
// the first of them is the configuration's last byte.
constexpr char kTexts[] = "BC-30-5B-B4-A9-CFIPC-XXX05";
// 32 + 88 - 1 = 119. The 27 bytes of kTexts end at offset 146, one short of the 147-byte answer,
// so the texts can grow by one character at most.
constexpr uint32_t kTextsOffset = 119;

std::mutex g_responderLock;
CDiscoveryResponder *g_responder = nullptr;
int g_lastStart = 0;

} // namespace

CDiscoveryResponder::CDiscoveryResponder()
{
    QZTools::CReadWriteMutexLock lock(g_discoveryEndpointsLock, true);
    g_discoveryEndpoints.clear();
}

CDiscoveryResponder::~CDiscoveryResponder()
{
    if (m_socket) {
        m_socket->Close();
        delete m_socket;
    }
}

int CDiscoveryResponder::Start(const char *group, int port)
{
    m_startup = CMulticastSocket::Startup();
    m_socket = new (std::nothrow) CMulticastSocket(uint32_t(m_startup));
    if (!m_socket)
        return -1;
    const int result = m_socket->Open(group, port, this);
    // The closed socket object stays in m_socket until the destructor deletes it.
    if (result < 0)
        m_socket->Close();
    return result;
}

void CDiscoveryResponder::BuildAnswer(uint8_t (&answer)[kAnswerSize], const std::string &address, int port)
{
    // The gaps between the fields set below go out as zero bytes.
    std::memset(answer, 0, sizeof answer);
    answer[0] = kConfigReply;
    answer[1] = 0x01;
    answer[2] = 0x1B;
    // Counts just the 88 configuration bytes, although the datagram carries 115 bytes behind the
    // 32-byte header.
    PutU32(answer + 4, CNetConfig::kSize);
    std::memcpy(answer + 8, "config", 7);
    answer[16] = kNetworkConfigType;
    // Addresses in network order, the rest little-endian.
    const uint32_t ip = inet_addr(address.c_str());
    // inet_addr already yields network order, so the bytes are copied unchanged; mask and gateway
    // are host-order constants and need htonl. Text that is no IPv4 address gives INADDR_NONE, all
    // bits set.
    std::memcpy(answer + kConfigOffset + 24, &ip, 4);
    const uint32_t mask = htonl(0xFFFFFF00u), gateway = htonl(0x0A010101u);
    std::memcpy(answer + kConfigOffset + 28, &mask, 4);
    std::memcpy(answer + kConfigOffset + 32, &gateway, 4);
    PutU16(answer + kConfigOffset + 62, 80);
    PutU16(answer + kConfigOffset + 66, uint32_t(port));
    std::memcpy(answer + kTextsOffset, kTexts, sizeof kTexts);
}

int CDiscoveryResponder::OnPacket(uint8_t *packet, uint32_t length, CMulticastSocket *socket)
{
    if (!HasHeader(packet, length) || packet[0] != kQueryConfig || !socket)
        return 0;
    // The answers go to the group; a querier elsewhere (the group is our own unicast address
    // as the device starts it) would never see them, so it gets its own copy.
    sockaddr_in querier{};
    const bool fromElsewhere = socket->GetPacketSource(querier) &&
                               (querier.sin_addr.s_addr != socket->m_remoteIp ||
                                querier.sin_port != socket->m_remotePort);
    QZTools::CReadWriteMutexLock lock(g_discoveryEndpointsLock, true);
    for (const auto &entry : g_discoveryEndpoints) {
        uint8_t answer[kAnswerSize];
        BuildAnswer(answer, entry.second, entry.first.first);
        // Copy 0 goes to the group and copy 1 straight to the querier, so three endpoints and a
        // querier elsewhere make six datagrams.
        for (int copy = 0; copy < (fromElsewhere ? 2 : 1); ++copy) {
            // Each copy gets a buffer of its own, with a reference added before the socket
            // receives it. A failed allocation drops that copy alone.
            CAutoBuffer *buffer = CAutoBuffer::CreateBuffer(int(kAnswerSize), nullptr, false);
            if (!buffer)
                continue;
            std::memcpy(buffer->GetBuffer(), answer, kAnswerSize);
            buffer->AddRef();
            if (copy == 0)
                socket->Send(buffer);
            else
                socket->SendTo(buffer, querier);
        }
    }
    return 0;
}

int StartDiscovery(const char *address, int port)
{
    std::lock_guard<std::mutex> lock(g_responderLock);
    // Later calls ignore their address and port and get the first result, even a failed one. If
    // the responder itself could not be allocated, g_responder stays null and the next call tries
    // again.
    if (g_responder)
        return g_lastStart;
    g_responder = new (std::nothrow) CDiscoveryResponder;
    if (!g_responder)
        return g_lastStart = -1;
    g_lastStart = g_responder->Start(address, port);
    return g_lastStart;
}
