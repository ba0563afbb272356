// One simulated channel and the media connections attached to it.
#pragma once

#include "support/ReadWriteMutex.h"

#include <cstdint>
#include <vector>

class CDevice;

class CChannel {
public:
    struct Attachment {
        uint32_t kind;         // 0 or 1
        uint32_t connectionId;
        uint32_t subNumber;    // the channel number + 1
        uint32_t reserved;     // always 0
    };

    CChannel(CDevice *device, int number);
    virtual ~CChannel() = default;
    virtual int GetState();
    virtual int SetState(int state);

    int Init() { return 1; }
    int Start();
    int Stop();
    // 1, or 0 when out of memory. One entry per (connection id, channel number + 1).
    int Attach(uint32_t connectionId, int channelNumber, int kind);
    // Removes the first match: protocol version 5 by connection id and sub-connection number,
    // version 6 by connection id alone. 1.
    int Detach(uint32_t connectionId, int channelNumber);
    int Clear();

    int GetNumber() const { return m_number; }
    std::vector<Attachment> GetAttachments();

private:
    CDevice *m_device;
    int32_t m_started = 0;
    int32_t m_state = 0;
    int m_number;
    std::vector<Attachment> m_attached;
    QZTools::CReadWriteMutex m_listLock;
};
