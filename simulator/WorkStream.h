// The work item: one received request on its way through the modules, with where it came
// from, the parsed request, the reply and the route of module numbers still ahead of it.
#pragma once

#include "protocol/Operation.h"
#include "support/AutoBuffer.h"
#include "support/Referable.h"

#include <cstdint>
#include <deque>

class CTcpSocket;

// Route numbers of the modules.
enum RouteModule : uint32_t {
    kRouteSend = 1,        // the network module's send step
    kRouteLogin = 2,
    kRouteUserAccount = 3,
    kRouteRealPlay = 4,
    kRoutePlayBack = 5,
    kRouteSearch = 6,
    kRouteConfig = 7,
    kRouteAlarm = 8,
    kRouteSysInfo = 9,
};

class CInnerWorkStream : public QZTools::IReferable {
public:
    // The count starts at 0: the creator takes the first reference.
    CInnerWorkStream(uint32_t connectionId, uint32_t subNumber);
    ~CInnerWorkStream() override;

    uint32_t GetConnectionId() const { return m_connectionId; }
    void SetConnectionId(uint32_t id) { m_connectionId = id; }
    uint32_t GetSubNumber() const { return m_subNumber; }
    void SetSubNumber(uint32_t number) { m_subNumber = number; }

    COperation &GetRequest() { return m_request; }
    // Takes ownership of the reply message.
    void SetReplyMessage(IPDU *message) { m_reply.SetMessage(message); }
    IPDU *GetReplyMessage() const { return m_reply.m_message; }
    // Takes over one reference on the encoded reply (a previous one is released).
    void SetReplyPacket(CAutoBuffer *packet);
    CAutoBuffer *GetReplyPacket() const { return m_replyPacket; }

    void SetParsed(bool parsed) { m_parsed = parsed ? 1 : 0; }
    bool IsParsed() const { return m_parsed != 0; }

    void PushRoute(uint32_t module) { m_route.push_back(module); }
    // The next module number; 0 when the route is empty.
    uint32_t PopRoute();
    bool IsRouteEmpty() const { return m_route.empty(); }
    // A route is given once; an item that has had one is never routed again.
    bool HasBeenRouted() const { return m_routed; }
    void MarkRouted() { m_routed = true; }

    // The socket that delivered the packet: valid only while the route runs on the thread
    // that delivered it (the socket is not destroyed while its own poll runs).
    CTcpSocket *GetSocket() const { return m_socket; }
    void SetSocket(CTcpSocket *socket) { m_socket = socket; }

private:
    uint32_t m_connectionId;
    uint32_t m_subNumber;
    COperation m_request;
    COperation m_reply;
    CAutoBuffer *m_replyPacket = nullptr;
    int32_t m_parsed = 0;
    std::deque<uint32_t> m_route;
    bool m_routed = false;
    CTcpSocket *m_socket = nullptr;
};
