// The platform's end of a connection a test opened itself to the fake platform.
#pragma once

#include "FakeDevicePlatform.h"
#include "NetTestUtil.h"
#include "nettool/TcpSocket.h"

namespace nettest {

// The fake platform hands out a connection only once it has sent a whole packet: the socket
// sends a keep-alive, which is read off again. Null when it does not arrive.
inline testkit::DevConnection *Greet(CTcpSocket &socket, testkit::FakeDevicePlatform &platform)
{
    const size_t index = platform.ConnectionCount();
    const testkit::DevPacket hello = testkit::MakeDevPacket(0xA1);
    if (socket.Send(Buffer(hello)) != 1)
        return nullptr;
    testkit::DevConnection *peer = platform.WaitConnection(index);
    testkit::DevPacket first;
    return peer && peer->ReadPacket(first) && first == hello ? peer : nullptr;
}

} // namespace nettest
