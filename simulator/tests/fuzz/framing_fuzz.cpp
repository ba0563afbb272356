// Bytes from the network as the simulator's sockets receive them. Byte 0 chooses:
//  even: a TCP byte stream in pieces (each piece: one byte giving its length in 64-byte units
//        plus one, then the bytes), cut into packets by the socket's 32-byte head; byte 1 sets the
//        size of the buffer the cut gets. Every packet handed on must be whole by its own head
//        and, while nothing overflowed, be the packet a plain reading of the stream gives.
//  odd:  one datagram on the discovery socket, checked and answered by the responder.
#include "ProcessObjects.h"
#include "nettool/MulticastSocket.h"
#include "nettool/TcpSocket.h"
#include "protocol/DiscoveryResponder.h"
#include "protocol/Pdu.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

class Collector : public ITcpSocketOwner {
public:
    int OnPacket(uint8_t *packet, uint32_t length, CTcpSocket *) override
    {
        packets.emplace_back(packet, packet + length);
        return 0;
    }
    void OnDisconnect(CTcpSocket *) override {}
    int OnAccept(CTcpSocket *) override { return -1; }
    std::vector<std::vector<uint8_t>> packets;
};

// The packets a plain reading of the stream gives with a cut buffer of `size` bytes: a head
// whose packet would not fit drops everything buffered.
struct Model {
    std::vector<uint8_t> buffered;
    std::vector<std::vector<uint8_t>> packets;
    void Append(const uint8_t *p, size_t n) { buffered.insert(buffered.end(), p, p + n); }
    bool Cut(int size)
    {
        if (buffered.size() < CTcpSocket::kHeaderSize)
            return false;
        const uint64_t whole = CTcpSocket::kHeaderSize + uint64_t(DevProto::GetU32(buffered.data() + 4));
        if (size <= 0 || whole >= uint64_t(size)) {
            buffered.clear();
            return false;
        }
        if (buffered.size() < whole)
            return false;
        packets.emplace_back(buffered.begin(), buffered.begin() + long(whole));
        buffered.erase(buffered.begin(), buffered.begin() + long(whole));
        return true;
    }
};

void Stream(const uint8_t *data, size_t size)
{
    static const int kSizes[] = {NET_TOOL::POLL_BUFFER_SIZE, 32, 33, 64, 1024, 0};
    const int cutSize = size > 0 ? kSizes[data[0] % 6] : NET_TOOL::POLL_BUFFER_SIZE;
    if (size > 0) {
        ++data;
        --size;
    }
    Collector owner;
    CTcpSocket socket(0);
    socket.SetOwner(&owner);
    Model model;
    bool overflowed = false;
    std::vector<uint8_t> cut(static_cast<size_t>(NET_TOOL::POLL_BUFFER_SIZE));
    while (size > 0) {
        size_t piece = (size_t(data[0]) + 1) * 64;
        ++data;
        --size;
        if (piece > size)
            piece = size;
        std::vector<uint8_t> bytes(data, data + piece);  // exactly the piece, for the checker
        if (socket.OnRecvData(0, 0, bytes.empty() ? nullptr : bytes.data(), int(bytes.size())) < 0)
            overflowed = true;
        else
            model.Append(data, piece);
        data += piece;
        size -= piece;
        // The poll thread cuts until nothing is complete.
        while (socket.OnIdle(0, 0, cut.data(), cutSize) == 0) {
        }
        while (model.Cut(cutSize)) {
        }
    }
    for (const auto &p : owner.packets)
        if (p.size() < CTcpSocket::kHeaderSize || p.size() != CTcpSocket::kHeaderSize + DevProto::GetU32(p.data() + 4))
            std::abort();  // a packet its own head does not describe
    if (!overflowed && owner.packets != model.packets)
        std::abort();
}

void Datagram(const uint8_t *data, size_t size)
{
    static CDiscoveryResponder *responder = [] {
        auto *r = new CDiscoveryResponder;  // empties the endpoint table
        QZTools::CReadWriteMutexLock lock(g_discoveryEndpointsLock, true);
        g_discoveryEndpoints[{8000, 0x0100007Fu}] = "127.0.0.1";
        return r;
    }();
    // Its own unicast address as the group, as the device starts it; the answers come back to
    // it and are no queries.
    static CMulticastSocket *socket = [] {
        auto *s = new CMulticastSocket(uint32_t(CMulticastSocket::Startup()));
        if (s->Open("127.0.0.1", 0, responder) < 0)
            std::abort();
        return s;
    }();
    std::vector<uint8_t> datagram(data, data + size);
    socket->OnRecvData(0, 0, datagram.empty() ? nullptr : datagram.data(), int(datagram.size()));
    // The responder alone: a socket it cannot answer on, and a datagram of any length.
    if (size >= CTcpSocket::kHeaderSize)
        responder->OnPacket(datagram.data(), uint32_t(datagram.size()), nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    if (data[0] & 1)
        Datagram(data + 1, size - 1);
    else
        Stream(data + 1, size - 1);
    return 0;
}
