// The network module: the device's local listener, its connections towards the platform (each
// announced by a registration packet), the intake that turns every received packet into a
// work item for the routing module, the send step at the end of each route, and the report of
// lost connections.
#pragma once

#include "DeviceModule.h"
#include "nettool/TcpSocket.h"

#include <cstdint>

class CDataCenter;
class CInnerWorkStream;

class CSvrNetMdl : public IDeviceModule,
                   public IWorkItemModule,
                   public IPlatformConnector,
                   public ITcpSocketOwner {
public:
    static constexpr uint32_t kRegistrationSize = 64;

    explicit CSvrNetMdl(CDevice &device);
    ~CSvrNetMdl() override;
    CSvrNetMdl(const CSvrNetMdl &) = delete;
    CSvrNetMdl &operator=(const CSvrNetMdl &) = delete;

    // 0; 2 out of memory; 6 a port cannot be listened on (the listeners opened are closed).
    int Start(int32_t context, const char *localAddress, int firstPort, int lastPort);
    // The device's start: one listener on the local port.
    int Start(const char *localAddress, int localPort) override;
    // Closes the listeners and every connection of the registry. 0.
    int Stop() override;

    int OnAccept(CTcpSocket *socket) override;
    int OnPacket(uint8_t *packet, uint32_t length, CTcpSocket *socket) override;
    void OnDisconnect(CTcpSocket *socket) override;
    // On a sub-connection: tells the playback module, whose downloads may wait for it.
    void OnSendDone(CTcpSocket *socket) override;

    // The send step (route number 1): sends the item's reply where the item names.
    int Send(CInnerWorkStream *item);
    int Deal(CInnerWorkStream *item) override { return Send(item); }

    uint32_t ConnectMain(int32_t context, const char *address, int connectPort, int portSetting,
                         int timeoutMs) override;
    uint32_t ConnectSub(int32_t context, int number, const char *address, int connectPort, int portSetting,
                        uint32_t sessionId, int timeoutMs) override;

    // The first packet on every connection the device opens, into 64 bytes.
    static void BuildRegistration(uint8_t *packet, int portSetting, uint32_t sessionId,
                                  uint32_t number);

    int GetListenerCount() const { return m_listenerCount; }

private:
    uint32_t Connect(int32_t context, uint32_t number, const char *address, int connectPort, int portSetting,
                     uint32_t sessionId, int timeoutMs);
    void CloseListeners(int count);

    char m_localAddress[32] = {};
    int m_firstPort = 0;
    int m_portSetting = 0;
    CDevice &m_device;
    CTcpSocket **m_listeners = nullptr;
    int m_listenerCount = 0;
};
