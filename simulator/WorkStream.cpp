/*
 * Manages a work item's reply packet and route: it holds one reference on the packet until that is
 * replaced or the item destroyed, and hands out module numbers in pushed order, then 0.
 */
#include "WorkStream.h"

CInnerWorkStream::CInnerWorkStream(uint32_t connectionId, uint32_t subNumber)
    : m_connectionId(connectionId), m_subNumber(subNumber)
{
}

CInnerWorkStream::~CInnerWorkStream()
{
    QZTools::ReleaseAndDestroy(m_replyPacket);
}

void CInnerWorkStream::SetReplyPacket(CAutoBuffer *packet)
{
    if (packet == m_replyPacket) {
        // The caller's reference on the packet already held.
        QZTools::ReleaseAndDestroy(packet);
        return;
    }
    QZTools::ReleaseAndDestroy(m_replyPacket);
    m_replyPacket = packet;
}

uint32_t CInnerWorkStream::PopRoute()
{
    if (m_route.empty())
        return 0;
    const uint32_t module = m_route.front();
    m_route.pop_front();
    return module;
}
