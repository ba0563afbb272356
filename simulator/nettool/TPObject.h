// The base of every socket class of the toolkit and the process-wide machinery: the one
// completion port with its workers, the poll threads and the registry of registered sockets.
#pragma once

#include "nettool/NetToolBase.h"

#include <atomic>
#include <cstdint>

namespace NET_TOOL {

class TPObject {
public:
    TPObject(uint32_t context, ITPListener *listener);
    TPObject(const TPObject &) = delete;
    TPObject &operator=(const TPObject &) = delete;
    virtual ~TPObject() = default;

    // 1 when the toolkit is ready, 0 on failure. Later calls find the port and return 1.
    static int Startup();
    // Ends the workers and poll threads; registered sockets are not touched. 1.
    static int Cleanup();
    // Unregisters the record (when given) and closes the socket (when not -1). 1.
    static int RemoveSocket(int socket, CPerHandleData *record);
    // 1 when posted (also when pending), -1 on failure.
    static int PostReceive(int socket, CPerIoData *io);
    static int PostSend(int socket, CPerIoData *io);
    // 2 when the send completed at once (CCompletionPort::PostSendNow), else as PostSend.
    static int PostSendNow(int socket, CPerIoData *io);
    // Connection ids start at 1.
    static uint32_t NextConnectionId();
    // 10001 to 19999, then 10000, 10001 and onward (host order).
    static int NextLocalPort();
    // Closes a socket, aborting what the port still has pending on it.
    static void CloseSocketHandle(int socket);

    // The sender of the datagram whose receive is being reported on this thread: valid only
    // inside a datagram socket's receive callback. False elsewhere.
    static bool CurrentDatagramSource(sockaddr_in &source);

    // The started toolkit's thread counts (0 before Startup).
    static int GetWorkerCount();
    static int GetPollThreadCount();

    // 0; -1 when the resolved address is longer than 64 bytes.
    int ResolveAddress();
    // 1, or -1.
    int CreateSocket(int netType);
    // kind 1 send, 2 receive: 1; -2 above 65535; -1 for another kind.
    int SetBufferSize(int kind, int size);
    int GetBufferSize(int kind);
    int SetSelectTimeout(int seconds, int microseconds);
    int SetAutoReconnect(int flag);
    int SetHeartbeatCheck(int flag);
    // 1; -1 unless 1 <= limit <= 65534.
    int SetSendQueueSize(int limit);
    // -1 for a null buffer; else an empty buffer (16 bytes at least) gets m_localIp dotted, 1.
    int GetLocalAddress(char *buffer, int &port);
    // The socket's bound address in dotted form, or null.
    const char *GetBoundIp();
    // m_hostName from the text (at most 127 characters; empty for null), m_service the port.
    void SetHostAndService(const char *host, int port);

    uint32_t m_remoteIp = 0;   // network order
    uint16_t m_remotePort = 0; // network order
    uint32_t m_localIp = 0;    // network order; 0 = any
    uint16_t m_localPort = 0;  // network order; 0 = none
    char m_hostName[128] = {};
    char m_service[16] = {};
    int m_addrFamily = 2;
    int m_addrLen = 0;
    uint8_t m_addr[64] = {};
    std::atomic<int> m_socket{-1};
    uint32_t m_context;
    ITPListener *m_listener;
    int m_recvBufSize = 65536;
    static constexpr int kDefaultSendBufferSize = 65536;
    int m_sendBufSize = kDefaultSendBufferSize;
    // OnDisconnect is delivered only while set; delivering it clears it.
    std::atomic<int> m_notifyDisconnect{1};
    std::atomic<int> m_autoReconnect{0};
    std::atomic<int> m_checkHeartbeat{1};
    int m_selectTimeout[2] = {0, 0};
    int m_nSendQueueSize = 10000;
    std::atomic<int> m_heartbeatTimeout{60};

private:
    char m_boundIp[16] = {};
};

// Associates the socket with the port, the record as its key, and registers the record with
// the poll threads. 1, or -1.
int AddSocketToIOCP(int socket, CPerHandleData *record);

// The records every socket owns: its receive record over a buffer of RECEIVE_BUFFER_SIZE
// bytes, and its key naming the listener that handles its completions.
struct ReceiveRecords {
    CPerIoData *io = nullptr;
    CPerHandleData *key = nullptr;
};
// The step at which making the records failed; nothing made is left behind.
enum class RecordsFailure { None, Area, Buffer, IoRecord, KeyRecord };
RecordsFailure CreateReceiveRecords(int netType, int socket, uint32_t context, uint32_t key, IOCPListener *listener,
                                    ReceiveRecords &records);
// Unregisters the key, clears its listener once its running calls are done, closes the socket
// and gives up both records. Completions still under way only release their references.
void DestroyReceiveRecords(int socket, ReceiveRecords &records);
// Registers the socket and posts its first receive; false when either fails (the references
// taken for the post are given back).
bool StartReceive(int socket, ReceiveRecords &records);
// Posts the next receive on the key's socket; false when it cannot be posted.
bool PostNextReceive(ReceiveRecords &records);

// A send the kernel took whole as it was posted: its record and the key's reference, kept for
// CompleteSendNow.
struct SendDoneNow {
    CPerHandleData *key = nullptr;
    CPerIoData *io = nullptr;
};

// Posts a send record for the buffer with a reference on the key; toward the peer for a
// datagram. 1 posted; 0 no memory for the record; -1 not posted (failed names the record that
// was given back, for the report). With doneNow, a send the kernel took whole at once is not
// handed to the workers: it is returned there (still 1), and the caller must pass it to
// CompleteSendNow once it holds none of its socket's locks.
int PostSendRecord(int netType, int socket, CPerHandleData *key, int32_t sendId, CAutoBuffer *buffer,
                   const sockaddr_in *peer = nullptr, const void **failed = nullptr, SendDoneNow *doneNow = nullptr);
// Reports a send completed at once as a worker reports a completed send (the key's listener
// told under the key's lock), on the calling thread, and gives up both references.
void CompleteSendNow(SendDoneNow &done);
// Gives up both references of a send completed at once that its caller has reported itself.
void ReleaseSendDoneNow(SendDoneNow &done);

} // namespace NET_TOOL
