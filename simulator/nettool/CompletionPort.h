// A completion port on epoll: sockets are associated with a key, receives and sends are
// posted with their records, and finished operations come out of one queue that the
// completion workers wait on. An operation is tried at once when posted; one that would block
// stays pending until epoll reports the socket ready, and is then carried out by the port's
// own I/O thread. Closing a socket through the port aborts what is still pending on it.
// A send may also be posted to complete at once: when the kernel takes every byte of it on
// the spot, no completion is queued and the caller reports it itself, without a worker.
//
// Locks: m_socketLock, then an entry's lock, then m_queueLock; each is also taken alone. A
// send or receive holds only its own socket's entry lock during the system call, so sockets
// do not wait for each other.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace NET_TOOL {

class CPerHandleData;
class CPerIoData;

// System error numbers of the completions, as the workers know them.
constexpr int ERROR_INVALID_HANDLE_VALUE = 6;
constexpr int ERROR_OPERATION_ABORTED_VALUE = 995;
constexpr int ERROR_IO_PENDING_VALUE = 997;

struct CompletionPacket {
    uint32_t bytes = 0;
    CPerHandleData *key = nullptr;
    CPerIoData *io = nullptr;
    int error = 0; // 0: the operation succeeded
};

class CCompletionPort {
public:
    // Null when epoll or the I/O thread cannot be had (errno tells why).
    static CCompletionPort *Create();
    ~CCompletionPort();
    CCompletionPort(const CCompletionPort &) = delete;
    CCompletionPort &operator=(const CCompletionPort &) = delete;

    // False when the socket is already associated or epoll refuses it.
    bool Associate(int socket, CPerHandleData *key);
    // 1 when the operation completed at once or is pending; -1 with the error when it failed.
    int PostReceive(int socket, CPerIoData *io, int &error) { return Post(socket, io, true, error); }
    int PostSend(int socket, CPerIoData *io, int &error) { return Post(socket, io, false, error); }
    // As PostSend, but 2 when nothing was pending on the socket and the kernel took the whole
    // buffer at once: no completion is queued, the record is the caller's again. A part sent,
    // or nothing, goes on as PostSend's does (1).
    int PostSendNow(int socket, CPerIoData *io, int &error) { return Post(socket, io, false, error, true); }
    // Queues a completion of one's own (a null key is the workers' stop signal).
    void PostStatus(uint32_t bytes, CPerHandleData *key, CPerIoData *io);
    // Waits for the next completion. True for a finished operation or a posted status; false
    // with the packet filled for a failed operation, or with error 6 and an empty packet once
    // the port is closed.
    bool GetStatus(CompletionPacket &packet, int &error);
    // Forgets the socket (its pending operations complete as aborted) and closes it.
    void CloseSocket(int socket);
    // Wakes every waiter with error 6 and ends the I/O thread.
    void Close();

private:
    CCompletionPort() = default;

    struct Entry {
        // Set at Associate, then read only.
        CPerHandleData *key = nullptr;
        uint32_t generation = 0;
        std::mutex lock;
        bool closed = false;              // lock: the socket is closed, its number may be reused
        std::deque<CPerIoData *> receives; // lock
        std::deque<CPerIoData *> sends;    // lock
    };
    enum class Attempt { Done, DoneNow, Pending, Failed };

    int Post(int socket, CPerIoData *io, bool receive, int &error, bool now = false);
    // The socket's entry (held by whoever uses it, so a close cannot free it under them), or
    // null; takes m_socketLock.
    std::shared_ptr<Entry> Find(int socket);
    // One receive or send on the socket now, under the entry's lock. now: a send that the
    // kernel took whole is DoneNow, with no completion queued.
    Attempt Try(int socket, Entry &entry, CPerIoData *io, bool receive, int &error, bool now = false);
    // Carries out the pending operations of one kind that the socket is ready for.
    void Resume(int socket, Entry &entry, bool receive);
    void Push(const CompletionPacket &packet);
    void IoThread();
    void OnReady(int socket, uint32_t generation, uint32_t events);

    int m_epoll = -1;
    int m_wake = -1;
    std::thread m_ioThread;

    std::mutex m_socketLock;
    std::map<int, std::shared_ptr<Entry>> m_sockets; // m_socketLock
    uint32_t m_nextGeneration = 1;    // m_socketLock

    std::mutex m_queueLock;
    std::condition_variable m_queued;
    std::deque<CompletionPacket> m_queue; // m_queueLock
    bool m_closed = false;                // m_queueLock
};

} // namespace NET_TOOL
