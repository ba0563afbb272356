/*
 * Connects the multicast client to a packet handler. Open, Close and Send pass through to the base
 * classes, while SendTo writes to the socket directly and so bypasses their send path. Incoming
 * datagrams reach OnRecvData, which passes each whole packet with its header to the handler stored
 * by Open. The remaining callbacks have no work to do here.
 */
#include "nettool/MulticastSocket.h"

#include "protocol/Pdu.h"

#include <sys/socket.h>

#include <stdexcept>

namespace {

constexpr uint32_t kHeaderSize = 32;
constexpr uint32_t kMaxBody = 51200;

} // namespace

CMulticastSocket::CMulticastSocket(uint32_t context) : TPMulticastClient(context, this), m_context(context) {}

CMulticastSocket::~CMulticastSocket()
{
    // Named with its class because a virtual call in a destructor would not reach a further
    // derived override anyway.
    CMulticastSocket::Close();
}

int CMulticastSocket::Startup()
{
    return NET_TOOL::TPObject::Startup();
}

int CMulticastSocket::Open(const char *group, int port, IMulticastPacketHandler *handler)
{
    m_handler.store(handler);
    return TPMulticastClient::Open(group, port);
}

int CMulticastSocket::Close()
{
    return TPMulticastClient::Close();
}

int CMulticastSocket::Send(CAutoBuffer *packet)
{
    return TPUDPClient::Send(0, packet);
}

int CMulticastSocket::SendTo(CAutoBuffer *packet, const sockaddr_in &to)
{
    if (!packet)
        return -1;
    const int socket = m_socket.load();
    const ssize_t sent = socket < 0 ? -1
                                    : ::sendto(socket, packet->GetBuffer(), size_t(packet->GetSize()),
                                               MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&to),
                                               sizeof to);
    // Reached whether the send worked, failed or had no socket, so the caller's reference is used
    // up in each case.
    QZTools::ReleaseAndDestroy(packet);
    return sent < 0 ? -1 : 1;
}

bool CMulticastSocket::GetPacketSource(sockaddr_in &source) const
{
    return NET_TOOL::TPObject::CurrentDatagramSource(source);
}

int CMulticastSocket::OnRecvData(uint32_t, uint32_t, uint8_t *data, int length)
{
    // Read once, so all packets of one datagram go to the same handler even if Open stores another
    // meanwhile.
    IMulticastPacketHandler *handler = m_handler.load();
    uint32_t position = 0;
    const uint32_t total = length > 0 ? uint32_t(length) : 0;
    // Nothing of one datagram is kept for the next: an incomplete tail is dropped.
    while (data && total - position >= kHeaderSize) {
        const uint32_t body = DevProto::GetU32(data + position + 4);
        // The body length excludes the header. In a 100-byte datagram, a first body of 20 ends at
        // 52; 48 bytes remain, so the next body may be at most 16. Subtracting from the total,
        // rather than adding to the length, cannot overflow.
        if (body >= kMaxBody || total - position - kHeaderSize < body)
            break;
        if (handler)
            handler->OnPacket(data + position, kHeaderSize + body, this);
        position += kHeaderSize + body;
    }
    return 0;
}

int CMulticastSocket::OnIdle(uint32_t, uint32_t, uint8_t *, int)
{
    return 1;
}

int CMulticastSocket::OnSendComplete(uint32_t, uint32_t, int32_t)
{
    return 0;
}

int CMulticastSocket::OnAccept(uint32_t, uint32_t, const char *, int)
{
    return 0;
}

int CMulticastSocket::OnConnClosed(uint32_t, uint32_t)
{
    return 0;
}

int CMulticastSocket::OnDisconnect(uint32_t, uint32_t)
{
    return 0;
}

int CMulticastSocket::OnReconnect(uint32_t, uint32_t)
{
    throw std::logic_error("The method or operation is not implemented.");
}
