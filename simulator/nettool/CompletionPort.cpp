/*
 * Runs socket operations without blocking and turns their outcomes into packets on m_queue. Post
 * makes the first attempt through Try; when the socket would block, the record waits in its
 * entry's deque until IoThread sees readiness and goes through OnReady and Resume back to Try.
 * Successes are pushed by Try, later failures by Resume, aborts by CloseSocket, and GetStatus
 * hands them to the workers. The entry's lock keeps attempt, queueing and close apart, and the
 * generation number tells a socket from an earlier one with the same descriptor number.
 */
#include "nettool/CompletionPort.h"

#include "nettool/NetToolBase.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace NET_TOOL {

namespace {

// Cannot equal a socket's tag: its low half would be descriptor -1, which epoll does not accept.
constexpr uint64_t kWakeTag = ~uint64_t(0);

// Socket 5 with generation 3 gives 0x0000000300000005; OnReady gets the two halves back. The cast
// to 32 bits keeps the descriptor from spilling into the generation.
uint64_t Tag(int socket, uint32_t generation)
{
    return uint64_t(generation) << 32 | uint32_t(socket);
}

} // namespace

CCompletionPort *CCompletionPort::Create()
{
    CCompletionPort *port = new (std::nothrow) CCompletionPort;
    if (!port)
        return nullptr;
    port->m_epoll = epoll_create1(EPOLL_CLOEXEC);
    port->m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    if (port->m_epoll < 0 || port->m_wake < 0 || epoll_ctl(port->m_epoll, EPOLL_CTL_ADD, port->m_wake, &ev) != 0) {
        // Saved because the destructor makes system calls that may change errno before the caller
        // reads it.
        const int saved = errno;
        delete port;
        errno = saved;
        return nullptr;
    }
    try {
        port->m_ioThread = std::thread(&CCompletionPort::IoThread, port);
    } catch (...) {
        delete port;
        // A failed thread start throws and need not set errno, so a reason is supplied here.
        errno = EAGAIN;
        return nullptr;
    }
    return port;
}

CCompletionPort::~CCompletionPort()
{
    // Must come before the descriptors are closed: it joins the I/O thread, which is still waiting
    // on m_epoll.
    Close();
    if (m_epoll >= 0)
        close(m_epoll);
    if (m_wake >= 0)
        close(m_wake);
}

bool CCompletionPort::Associate(int socket, CPerHandleData *key)
{
    // Held from the registration to the map insert. An event that fires right after EPOLL_CTL_ADD
    // makes OnReady wait in Find until the entry is there, instead of being dropped as unknown.
    std::lock_guard<std::mutex> lock(m_socketLock);
    if (m_sockets.count(socket))
        return false;
    const uint32_t generation = m_nextGeneration++;
    epoll_event ev{};
    // Edge-triggered: every post tries the socket itself first, so an edge that came while
    // nothing was pending is never needed later.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = Tag(socket, generation);
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, socket, &ev) != 0)
        return false;
    auto entry = std::make_shared<Entry>();
    entry->key = key;
    entry->generation = generation;
    m_sockets[socket] = std::move(entry);
    return true;
}

std::shared_ptr<CCompletionPort::Entry> CCompletionPort::Find(int socket)
{
    std::lock_guard<std::mutex> lock(m_socketLock);
    auto it = m_sockets.find(socket);
    return it == m_sockets.end() ? nullptr : it->second;
}

void CCompletionPort::Push(const CompletionPacket &packet)
{
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        m_queue.push_back(packet);
    }
    m_queued.notify_one();
}

CCompletionPort::Attempt CCompletionPort::Try(int socket, Entry &entry, CPerIoData *io, bool receive, int &error,
                                              bool now)
{
    const bool datagram = io->m_netType.load() == NET_UDP;
    sockaddr *peer = reinterpret_cast<sockaddr *>(&io->m_peer);
    for (;;) {
        ssize_t n;
        if (receive) {
            // Set again for each attempt, because recvfrom overwrites it with the length of the
            // address it stored.
            socklen_t len = sizeof io->m_peer;
            n = datagram ? recvfrom(socket, io->m_wsaBuf.buf, io->m_wsaBuf.len, MSG_DONTWAIT, peer, &len)
                         : recv(socket, io->m_wsaBuf.buf, io->m_wsaBuf.len, MSG_DONTWAIT);
            if (n >= 0 && datagram)
                io->m_peerLen = int(len);
        } else {
            n = datagram ? sendto(socket, io->m_wsaBuf.buf, io->m_wsaBuf.len, MSG_DONTWAIT | MSG_NOSIGNAL, peer,
                                  sizeof io->m_peer)
                         : send(socket, io->m_wsaBuf.buf, io->m_wsaBuf.len, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        // An empty send stays with the workers: 0 bytes is how they learn of a close.
        if (now && n > 0 && uint32_t(n) == io->m_wsaBuf.len)
            return Attempt::DoneNow;
        // A partial transfer counts as done: if the kernel takes 1000 of 4000 bytes, the packet
        // says 1000 with error 0, and the rest is not sent from here.
        if (n >= 0) {
            Push({uint32_t(n), entry.key, io, 0});
            return Attempt::Done;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return Attempt::Pending;
        error = errno;
        return Attempt::Failed;
    }
}

// On -1 no packet is queued and the error goes straight to the caller, unlike a failure met later
// in Resume, which arrives as a packet. After 1 the outcome comes through the queue.
int CCompletionPort::Post(int socket, CPerIoData *io, bool receive, int &error, bool now)
{
    const std::shared_ptr<Entry> held = Find(socket);
    if (!held) {
        error = EBADF;
        return -1;
    }
    Entry &entry = *held;
    std::lock_guard<std::mutex> lock(entry.lock);
    // Closed after it was found: the number may name another socket by now.
    if (entry.closed) {
        error = EBADF;
        return -1;
    }
    std::deque<CPerIoData *> &pending = receive ? entry.receives : entry.sends;
    // Operations of one kind complete in the order they were posted.
    if (!pending.empty()) {
        pending.push_back(io);
        return 1;
    }
    switch (Try(socket, entry, io, receive, error, now)) {
    case Attempt::DoneNow:
        return 2;
    case Attempt::Done:
        return 1;
    case Attempt::Pending:
        // Still under the entry's lock since the attempt. An edge that arrives in between makes
        // OnReady wait for the lock and then find the record; without that the edge would be lost
        // and the operation could stall.
        pending.push_back(io);
        return 1;
    case Attempt::Failed:
        break;
    }
    return -1;
}

// Repeats until the socket would block or nothing is left, since an edge is reported only once.
// With three receives pending and two datagrams waiting, two complete and the third stays at the
// front for the next edge.
void CCompletionPort::Resume(int socket, Entry &entry, bool receive)
{
    std::deque<CPerIoData *> &pending = receive ? entry.receives : entry.sends;
    while (!pending.empty()) {
        CPerIoData *io = pending.front();
        int error = 0;
        const Attempt a = Try(socket, entry, io, receive, error);
        if (a == Attempt::Pending)
            return;
        pending.pop_front();
        // Try has already queued the packet of a success, so only a failure is pushed here.
        if (a == Attempt::Failed)
            Push({0, entry.key, io, error});
    }
}

void CCompletionPort::PostStatus(uint32_t bytes, CPerHandleData *key, CPerIoData *io)
{
    Push({bytes, key, io, 0});
}

bool CCompletionPort::GetStatus(CompletionPacket &packet, int &error)
{
    std::unique_lock<std::mutex> lock(m_queueLock);
    m_queued.wait(lock, [this] { return m_closed || !m_queue.empty(); });
    // Checked before the queue: once the port is closed, packets still queued are no longer handed
    // out.
    if (m_closed) {
        packet = CompletionPacket();
        error = ERROR_INVALID_HANDLE_VALUE;
        return false;
    }
    packet = m_queue.front();
    m_queue.pop_front();
    error = packet.error;
    return packet.error == 0;
}

void CCompletionPort::CloseSocket(int socket)
{
    if (socket < 0)
        return;
    std::lock_guard<std::mutex> lock(m_socketLock);
    auto it = m_sockets.find(socket);
    // Held until the socket is closed: a post that found the entry before waits for it and
    // then sees it closed.
    std::shared_ptr<Entry> held;
    // Declared after held so that it is destroyed first: the entry's mutex is unlocked before the
    // last reference to the entry can go.
    std::unique_lock<std::mutex> entryLock;
    if (it != m_sockets.end()) {
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, socket, nullptr);
        held = it->second;
        Entry &entry = *held;
        entryLock = std::unique_lock<std::mutex>(entry.lock);
        // A Post or OnReady that already holds the entry gets the lock only after this function
        // ends, sees the flag and leaves the descriptor number alone.
        entry.closed = true;
        for (CPerIoData *io : entry.receives)
            Push({0, entry.key, io, ERROR_OPERATION_ABORTED_VALUE});
        for (CPerIoData *io : entry.sends)
            Push({0, entry.key, io, ERROR_OPERATION_ABORTED_VALUE});
        entry.receives.clear();
        entry.sends.clear();
        m_sockets.erase(it);
    }
    // Closed under the lock: the number cannot come back for another socket while an old
    // entry still names it.
    ::close(socket);
}

void CCompletionPort::OnReady(int socket, uint32_t generation, uint32_t events)
{
    const std::shared_ptr<Entry> held = Find(socket);
    // An event fetched before a close may carry a number that now belongs to a new socket; the
    // differing generation drops it.
    if (!held || held->generation != generation)
        return;
    std::lock_guard<std::mutex> lock(held->lock);
    if (held->closed)
        return;
    // Hang-up and error wake both directions, so pending receives and pending sends alike meet the
    // socket's state in their next attempt.
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
        Resume(socket, *held, true);
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))
        Resume(socket, *held, false);
}

void CCompletionPort::IoThread()
{
    epoll_event events[64];
    for (;;) {
        const int n = epoll_wait(m_epoll, events, 64, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < n; ++i) {
            // Ends the thread at once, even with other events left in this batch.
            if (events[i].data.u64 == kWakeTag)
                return;
            OnReady(int(uint32_t(events[i].data.u64)), uint32_t(events[i].data.u64 >> 32), events[i].events);
        }
    }
}

// Can be called again, as the destructor does: after the join the thread is no longer joinable and
// the wake-up is skipped.
void CCompletionPort::Close()
{
    {
        // Set under the queue lock so that a worker between testing the condition and going to
        // sleep cannot miss the notification.
        std::lock_guard<std::mutex> lock(m_queueLock);
        m_closed = true;
    }
    m_queued.notify_all();
    if (m_ioThread.joinable()) {
        const uint64_t one = 1;
        if (write(m_wake, &one, sizeof one) < 0) {
            // The event counter cannot be full here; the thread is woken either way.
        }
        m_ioThread.join();
    }
}

} // namespace NET_TOOL
