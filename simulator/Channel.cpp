/*
 * Holds a channel's state, its started flag and the list of media connections attached to it.
 * State and flag are plain integers accessed atomically, while the list has its own read-write
 * lock. GetAttachments hands out a copy, so a reader is not disturbed by a later Attach or Detach.
 */
#include "Channel.h"

#include "Device.h"

#include <new>

CChannel::CChannel(CDevice *device, int number) : m_device(device), m_number(number) {}

int CChannel::GetState()
{
    return __atomic_load_n(&m_state, __ATOMIC_SEQ_CST);
}

int CChannel::SetState(int state)
{
    __atomic_store_n(&m_state, state, __ATOMIC_SEQ_CST);
    return state;
}

int CChannel::Start()
{
    __atomic_store_n(&m_started, 1, __ATOMIC_SEQ_CST);
    return 1;
}

int CChannel::Stop()
{
    __atomic_store_n(&m_started, 0, __ATOMIC_SEQ_CST);
    return 1;
}

int CChannel::Attach(uint32_t connectionId, int channelNumber, int kind)
{
    QZTools::CReadWriteMutexLock lock(m_listLock, true);
    // Channel 0 becomes sub-connection number 1.
    const uint32_t sub = uint32_t(channelNumber + 1);
    // Attaching the same pair again succeeds but keeps the first entry, including its old kind.
    for (const Attachment &a : m_attached)
        if (a.connectionId == connectionId && a.subNumber == sub)
            return 1;
    try {
        m_attached.push_back({kind >= 1 ? 1u : 0u, connectionId, sub, 0});
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return 1;
}

int CChannel::Detach(uint32_t connectionId, int channelNumber)
{
    // Without a device the version 5 rule applies.
    const int version = m_device ? m_device->GetProtocolVersion() : 5;
    QZTools::CReadWriteMutexLock lock(m_listLock, true);
    const uint32_t sub = uint32_t(channelNumber + 1);
    for (auto it = m_attached.begin(); it != m_attached.end(); ++it) {
        const bool match = version >= 6 ? it->connectionId == connectionId
                                        : it->connectionId == connectionId && it->subNumber == sub;
        if (match) {
            // Erasing invalidates the iterator, so the loop has to end here.
            m_attached.erase(it);
            break;
        }
    }
    return 1;
}

int CChannel::Clear()
{
    QZTools::CReadWriteMutexLock lock(m_listLock, true);
    m_attached.clear();
    return 1;
}

std::vector<CChannel::Attachment> CChannel::GetAttachments()
{
    QZTools::CReadWriteMutexLock lock(m_listLock, false, true, false);
    return m_attached;
}
