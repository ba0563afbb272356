// Lock order of the toolkit (a lock is taken only after those above it):
//   1. a key's m_lock: read around a listener call for a completion (workers, and a sender for
//      the report of its send that went at once), written for a close (a worker at a stream's
//      end, which then calls up into the socket's users) and for a teardown;
//   2. the locks of a socket class (a server's map and connection locks, a client's online
//      lock, then a send queue's lock) and whatever its users take in their callbacks;
//   3. the registry's lock, written to add or remove a key, with at most a key's lock held.
// The poll threads read the registry's lock across their walk and call listeners under it, so
// no thread waits for it while holding a lock of level 2. A sender may hold locks of level 2 or
// 3, so it never waits for a key's lock: it tries it for the report, and otherwise hands the
// report to a worker, which waits behind the close.
#include "nettool/TPObject.h"

#include "nettool/CompletionPort.h"
#include "support/OSThread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace NET_TOOL {

namespace {

constexpr char kSource[] = "TPObject";

// Kept for the life of the process: the toolkit's threads may still run while static objects
// are destroyed at exit.
struct Toolkit {
    // Held through the whole of Startup and Cleanup, so the thread vectors and the stop event
    // change under one caller at a time. Readers outside those two use the atomics instead.
    std::mutex startLock;
    // Null until Startup publishes a port and again after Cleanup; the posting functions read it
    // without startLock and refuse to work when it is null.
    std::atomic<CCompletionPort *> port{nullptr};
    std::vector<std::unique_ptr<COSThread>> workers;
    std::vector<std::unique_ptr<COSThread>> pollers;
    COSEvent stopEvent;
    std::atomic<int> workerCount{0};
    std::atomic<int> pollerCount{0};

    std::vector<CPerHandleData *> registry;
    QZTools::CReadWriteMutex registryLock;
    // The number of threads waiting to write the registry or writing it. The poll walk stops while
    // it is above 0, so a long walk does not hold a writer up.
    std::atomic<int32_t> registryBusy{0};

    std::atomic<uint32_t> connectionId{0};
    std::atomic<int32_t> localPort{10000};
};

Toolkit &toolkit()
{
    // The language makes this initialisation happen once even when the first callers race. The
    // object is never deleted, so its destructor does not run at exit.
    static Toolkit *const instance = new Toolkit;
    return *instance;
}

// Set by a completion worker around the report of a received datagram.
thread_local const sockaddr_in *t_datagramSource = nullptr;

CCompletionPort *Port()
{
    return toolkit().port.load();
}

// The listener of a key, read while the key's lock is held. Readers hold the key's lock (and
// the registry's) for no thread in particular, so a writer on any thread, one that read
// before included, waits for every running call.
IOCPListener *ListenerOf(CPerHandleData *key)
{
    return key->m_listener.load();
}

void ReleaseBoth(CPerIoData *io, CPerHandleData *key)
{
    // Either pointer may be null. Both references are given up together because a posted operation
    // holds one on its record and one on its key.
    if (io)
        io->Release();
    if (key)
        key->Release();
}

// The rest of a partly sent buffer; false when it could not be posted.
bool PostRest(CCompletionPort *port, CPerHandleData *key, CPerIoData *io, uint32_t bytes)
{
    // The record is moved on in place, by the bytes of the last completion and not by the sum so
    // far. For 1000 bytes of which 600 went, buf advances by 600 and len becomes 400, and the same
    // record is posted again.
    io->m_wsaBuf.buf += bytes;
    io->m_wsaBuf.len -= bytes;
    const int netType = io->m_netType.load();
    if (netType != NET_TCP && netType != NET_UDP) {
        NT_REPORT(kSource, LEVEL_ERROR, ERR_NET_TYPE, "Invalid net type:%d", netType);
        return false;
    }
    int error = 0;
    if (port->PostSend(key->m_socket.load(), io, error) == 1)
        return true;
    NT_REPORT(kSource, LEVEL_ERROR, ERR_SEND, "Send error, ret:%d, err:%d", -1, error);
    return false;
}

// Takes completions off the port until it is told to stop. A packet that names both a key and a
// record carries a reference on each, taken when the operation was posted; the worker gives both
// back after the listener's call, unless the record goes out again with the rest of a send.
unsigned WorkerThreadProc(void *argument)
{
    CCompletionPort *port = static_cast<CCompletionPort *>(argument);
    for (;;) {
        CompletionPacket c;
        int error = 0;
        const bool ok = port->GetStatus(c, error);
        CPerHandleData *key = c.key;
        CPerIoData *io = c.io;
        if (ok) {
            // A packet without a key is the order to quit that Cleanup posts. The worker returns
            // at once and so uses up exactly one of them.
            if (!key)
                return 0;
            if (!io)
                continue;
            const int operation = io->m_operation.load();
            // An empty datagram is a datagram, not a close: only a stream ends with 0 bytes.
            const bool streamEnd = c.bytes == 0 && (operation == IO_RECV || operation == IO_SEND) &&
                                   !(operation == IO_RECV && io->m_netType.load() == NET_UDP);
            if (streamEnd) {
                {
                    // Taken for writing, so that the close waits for the callbacks running under
                    // the read lock and keeps new ones out. The lock is a member of the key, which
                    // is why this scope ends before the key's reference is given up.
                    QZTools::CReadWriteMutexLock lock(key->m_lock, true);
                    if (IOCPListener *l = ListenerOf(key))
                        l->OnIoClose(key->m_context, key->m_key.load());
                }
                ReleaseBoth(io, key);
            } else if (operation == IO_RECV) {
                {
                    QZTools::CReadWriteMutexLock lock(key->m_lock, false, true, false);
                    const bool datagram = io->m_netType.load() == NET_UDP;
                    // Points into the record, so it is set just for the listener's call and
                    // cleared again before the record's reference is given up.
                    // CurrentDatagramSource reads it on this same thread.
                    if (datagram)
                        t_datagramSource = &io->m_peer;
                    if (IOCPListener *l = ListenerOf(key))
                        l->OnIoRecv(key->m_context, key->m_key.load(), io->m_wsaBuf.buf, int(c.bytes), 1);
                    t_datagramSource = nullptr;
                }
                ReleaseBoth(io, key);
            } else if (operation == IO_SEND_REPORT) {
                {
                    // CompleteSendNow left this report behind because it could not get the key's
                    // lock. The bytes are already sent, so nothing is added up or posted here.
                    QZTools::CReadWriteMutexLock lock(key->m_lock, false, true, false);
                    if (IOCPListener *l = ListenerOf(key))
                        l->OnIoSendDone(key->m_context, key->m_key.load(), io->m_sendId, 1);
                }
                ReleaseBoth(io, key);
            } else if (operation == IO_SEND) {
                QZTools::CReadWriteMutexLock lock(key->m_lock, false, true, false);
                // Adds up over the parts of one send, while m_total keeps the full length: parts
                // of 600 and 400 bytes bring m_sent to 600, which is less than 1000, and then to
                // 1000, when the send is reported once.
                io->m_sent += c.bytes;
                if (io->m_sent < io->m_total && PostRest(port, key, io, c.bytes))
                    continue; // the records stay with the posted rest
                if (IOCPListener *l = ListenerOf(key))
                    l->OnIoSendDone(key->m_context, key->m_key.load(), io->m_sendId, 1);
                // Unlocked by hand because the lock object lives to the end of this branch, and
                // the key that contains the mutex may go with the release below.
                lock.Unlock();
                ReleaseBoth(io, key);
            } else if (operation == IO_NONE) {
                // DestroyReceiveRecords marks a receive record this way while its completion may
                // still be under way. Since streamEnd asks for IO_RECV or IO_SEND, such a record
                // with 0 bytes is not taken for a close; its references are just returned.
                ReleaseBoth(io, key);
            }
            continue;
        }
        // This error ends the worker. Other failures concern a single operation and are reported
        // below if the packet names both its key and its record.
        if (error == ERROR_INVALID_HANDLE_VALUE)
            return 0;
        if (!io || !key)
            continue;
        {
            QZTools::CReadWriteMutexLock lock(key->m_lock, false, true, false);
            if (IOCPListener *l = ListenerOf(key)) {
                // The listener learns of the failure from the last argument, 0 here and 1 on
                // success. Other kinds of record are not reported, but their references are still
                // returned below.
                const int operation = io->m_operation.load();
                if (operation == IO_RECV)
                    l->OnIoRecv(key->m_context, key->m_key.load(), io->m_wsaBuf.buf, int(c.bytes), 0);
                else if (operation == IO_SEND)
                    l->OnIoSendDone(key->m_context, key->m_key.load(), io->m_sendId, 0);
            }
        }
        ReleaseBoth(io, key);
    }
}

// Polls the registered listeners in turn, with a buffer and a position of its own for each thread.
// A listener answers 0 when it had work; a round in which none did ends in a sleep of 10 ms.
unsigned PollThreadProc(void *)
{
    Toolkit &tk = toolkit();
    std::vector<uint8_t> buffer(POLL_BUFFER_SIZE);
    size_t position = 0;
    // A timeout of 0 tests the event without waiting. The test comes between rounds, so a stop
    // takes effect once the current walk has ended.
    while (tk.stopEvent.WaitForOSEvent(0) != kOSWaitObject0) {
        bool worked = false;
        {
            QZTools::CReadWriteMutexLock lock(tk.registryLock, false, true, false);
            // A finished walk leaves the position at the size, and removals may have left it
            // beyond the end; both start again at 0. With 5 entries, a walk broken off at position
            // 3 goes on there, while one that reached 5 wraps round.
            if (position >= tk.registry.size())
                position = 0;
            // A writer waiting: end the walk here and resume at this entry next round.
            while (position < tk.registry.size() && tk.registryBusy.load() == 0) {
                // The listener is called under the registry's read lock and without the key's.
                // RemoveSocket needs that lock for writing, so once it has returned no poll call
                // on the record is running, and none can start.
                CPerHandleData *record = tk.registry[position];
                if (IOCPListener *l = record->m_listener.load())
                    if (l->OnIoPoll(record->m_context, record->m_key.load(), buffer.data(), POLL_BUFFER_SIZE) == 0)
                        worked = true;
                ++position;
            }
        }
        // The sleep lies outside the lock's scope, so threads that want to add or remove a key can
        // get in meanwhile.
        if (!worked)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

// Threads of one kind; false after reporting a failure.
bool StartThreads(std::vector<std::unique_ptr<COSThread>> &threads, size_t count, OSThreadRoutine routine,
                  void *argument)
{
    try {
        // Room is made before any thread starts, so the push_back below need not allocate. A
        // failed allocation there would lose the owner of a thread that is already running.
        threads.reserve(count);
    } catch (const std::bad_alloc &) {
        NT_REPORT(kSource, LEVEL_ERROR, ERR_NO_MEMORY, "New memory failed");
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        auto thread = std::make_unique<COSThread>();
        // Returns 0 on success. When a later thread fails, those started before it stay in the
        // vector, where Cleanup finds and waits for them.
        if (thread->CreateOSThread(0, routine, argument, 0, nullptr) != 0) {
            NT_REPORT(kSource, LEVEL_ERROR, ERR_CREATE_THREAD, "Failed to create thread, err:%d", errno);
            return false;
        }
        threads.push_back(std::move(thread));
    }
    return true;
}

int ProcessorCount()
{
    // The standard allows 0 here when the number is not known, and then one processor is assumed.
    const unsigned n = std::thread::hardware_concurrency();
    return n ? int(n) : 1;
}

} // namespace

TPObject::TPObject(uint32_t context, ITPListener *listener) : m_context(context), m_listener(listener)
{
    // The socket threads' raised priorities are not ours to take on Linux without privileges;
    // the toolkit runs at the process's own priority.
}

int TPObject::Startup()
{
    Toolkit &tk = toolkit();
    std::lock_guard<std::mutex> lock(tk.startLock);
    if (tk.port.load())
        return 1;
    CCompletionPort *port = CCompletionPort::Create();
    if (!port) {
        NT_REPORT(kSource, LEVEL_ERROR, ERR_CREATE_PORT, "Create completion port failed, err:%d", errno);
        return 0;
    }
    tk.port.store(port);
    const int n = ProcessorCount();
    // One worker more than there are processors, and below three poll threads more: 8 processors
    // give 9 workers and 11 poll threads.
    if (!StartThreads(tk.workers, size_t(n) + 1, WorkerThreadProc, port))
        return 0;
    tk.workerCount.store(int(tk.workers.size()));
    // The event must exist before the poll threads start, since they test it at the top of each
    // round.
    if (tk.stopEvent.CreateOSEvent(true, false) != 0) {
        NT_REPORT(kSource, LEVEL_ERROR, ERR_CREATE_EVENT, "Failed to create event, err:%d", errno);
        return 0;
    }
    if (!StartThreads(tk.pollers, size_t(n) + 3, PollThreadProc, nullptr))
        return 0;
    tk.pollerCount.store(int(tk.pollers.size()));
    return 1;
}

int TPObject::Cleanup()
{
    Toolkit &tk = toolkit();
    std::lock_guard<std::mutex> lock(tk.startLock);
    if (CCompletionPort *port = tk.port.load()) {
        // One order to quit for each worker. As a worker returns on the first it takes, the count
        // matches exactly and all the waits below can end.
        for (size_t i = 0; i < tk.workers.size(); ++i)
            port->PostStatus(0, nullptr, nullptr);
        for (auto &worker : tk.workers)
            worker->WaitForOSThread(kOSInfinite);
        // The workers have ended by now, so none of them is still waiting on the port. Clearing
        // the pointer before the delete makes later posts fail their checks and later closes go
        // straight to the system.
        tk.port.store(nullptr);
        delete port;
        tk.workers.clear();
        tk.workerCount.store(0);
        tk.stopEvent.SetOSEvent();
        for (auto &poller : tk.pollers)
            poller->WaitForOSThread(kOSInfinite);
        tk.pollers.clear();
        tk.pollerCount.store(0);
        // Closed last, because the poll threads test the event until they have ended.
        tk.stopEvent.CloseOSEvent();
    }
    return 1;
}

bool TPObject::CurrentDatagramSource(sockaddr_in &source)
{
    if (!t_datagramSource)
        return false;
    // The address is copied out, so the caller may keep it after the callback returns, when the
    // record it came from may be gone.
    source = *t_datagramSource;
    return true;
}

int TPObject::GetWorkerCount()
{
    return toolkit().workerCount.load();
}

int TPObject::GetPollThreadCount()
{
    return toolkit().pollerCount.load();
}

// Association comes first, so a socket that the port refuses leaves nothing in the registry. The
// registry stores a bare pointer and takes no reference: the record must be removed before its
// last reference is given up.
int AddSocketToIOCP(int socket, CPerHandleData *record)
{
    Toolkit &tk = toolkit();
    CCompletionPort *port = Port();
    if (!port || socket == -1 || !record) {
        NT_REPORT(kSource, LEVEL_ERROR, ERR_INVALID_PARAM, "Invalid param, p1:%p, p2:%p, p3:%p",
                  static_cast<void *>(port), reinterpret_cast<void *>(intptr_t(socket)),
                  static_cast<void *>(record));
        return -1;
    }
    if (!port->Associate(socket, record)) {
        NT_REPORT(kSource, LEVEL_ERROR, ERR_PORT_MISMATCH,
                  "Invalid completion port, hCompletionPort:%p, g_hCompletionPort:%p", nullptr,
                  static_cast<void *>(port));
        return -1;
    }
    // Raised before asking for the lock, so that walks under way stop after their current entry,
    // and lowered once the lock is free again.
    tk.registryBusy.fetch_add(1);
    {
        QZTools::CReadWriteMutexLock lock(tk.registryLock, true);
        tk.registry.push_back(record);
    }
    tk.registryBusy.fetch_sub(1);
    return 1;
}

// The two halves are independent: a null record skips the registry and -1 skips the close.
// DestroyReceiveRecords uses them in separate calls to do work in between.
int TPObject::RemoveSocket(int socket, CPerHandleData *record)
{
    Toolkit &tk = toolkit();
    if (record) {
        tk.registryBusy.fetch_add(1);
        {
            QZTools::CReadWriteMutexLock lock(tk.registryLock, true);
            // A record that is not registered does no harm here. Later entries move down by one,
            // so a poll thread at position 3 misses one entry for a round when an earlier one
            // goes.
            tk.registry.erase(std::remove(tk.registry.begin(), tk.registry.end(), record), tk.registry.end());
        }
        tk.registryBusy.fetch_sub(1);
    }
    if (socket != -1)
        CloseSocketHandle(socket);
    return 1;
}

void TPObject::CloseSocketHandle(int socket)
{
    if (socket < 0)
        return;
    // With a port, the close goes through it so that it can abort what is pending on the socket.
    // Without one there is nothing pending to abort and the descriptor is closed directly.
    if (CCompletionPort *port = Port())
        port->CloseSocket(socket);
    else
        ::close(socket);
}

namespace {

// The common checks of the two posts; false after reporting.
bool CheckPost(CCompletionPort *port, int socket, CPerIoData *io)
{
    if (!port || socket == -1 || !io) {
        NT_REPORT(kSource, LEVEL_ERROR, ERR_INVALID_PARAM, "Invalid param, p1:%p, p2:%p, p3:%p",
                  static_cast<void *>(port), reinterpret_cast<void *>(intptr_t(socket)), static_cast<void *>(io));
        return false;
    }
    // DestroyReceiveRecords sets the type of its receive record to 0, so an attempt to post that
    // record again ends here.
    const int netType = io->m_netType.load();
    if (netType != NET_TCP && netType != NET_UDP) {
        NT_REPORT(kSource, LEVEL_ERROR, ERR_NET_TYPE, "Invalid net type:%d", netType);
        return false;
    }
    return true;
}

} // namespace

int TPObject::PostReceive(int socket, CPerIoData *io)
{
    CCompletionPort *port = Port();
    if (!CheckPost(port, socket, io))
        return -1;
    int error = 0;
    if (port->PostReceive(socket, io, error) == 1)
        return 1;
    NT_REPORT(kSource, LEVEL_ERROR, ERR_RECEIVE, "Receive error, ret:%d, err:%d", -1, error);
    return -1;
}

int TPObject::PostSend(int socket, CPerIoData *io)
{
    CCompletionPort *port = Port();
    if (!CheckPost(port, socket, io))
        return -1;
    int error = 0;
    if (port->PostSend(socket, io, error) == 1)
        return 1;
    NT_REPORT(kSource, LEVEL_ERROR, ERR_SEND, "Send error, ret:%d, err:%d", -1, error);
    return -1;
}

int TPObject::PostSendNow(int socket, CPerIoData *io)
{
    CCompletionPort *port = Port();
    if (!CheckPost(port, socket, io))
        return -1;
    int error = 0;
    // Both successes are passed on as they are, since they oblige the caller differently: after 1
    // a worker reports the send, after 2 the caller has to see to it.
    const int posted = port->PostSendNow(socket, io, error);
    if (posted >= 1)
        return posted;
    NT_REPORT(kSource, LEVEL_ERROR, ERR_SEND, "Send error, ret:%d, err:%d", -1, error);
    return -1;
}

RecordsFailure CreateReceiveRecords(int netType, int socket, uint32_t context, uint32_t key, IOCPListener *listener,
                                    ReceiveRecords &records)
{
    uint8_t *area = static_cast<uint8_t *>(std::calloc(RECEIVE_BUFFER_SIZE, 1));
    if (!area)
        return RecordsFailure::Area;
    // From here on the buffer answers for the area; it is freed by hand only when no buffer was
    // made to take it over.
    CAutoBuffer *buffer = CAutoBuffer::CreateBuffer(RECEIVE_BUFFER_SIZE, area, false);
    if (!buffer) {
        std::free(area);
        return RecordsFailure::Buffer;
    }
    buffer->AddRef();
    CPerIoData *io = new (std::nothrow) CPerIoData(IO_RECV, netType, buffer);
    // The reference added above keeps the buffer alive while the record is made. It is dropped
    // whether that worked or not, so the buffer then lives as long as the record does, or goes
    // now.
    QZTools::ReleaseAndDestroy(buffer);
    if (!io)
        return RecordsFailure::IoRecord;
    CPerHandleData *record = new (std::nothrow) CPerHandleData;
    if (!record) {
        io->Release();
        return RecordsFailure::KeyRecord;
    }
    record->m_socket.store(socket);
    record->m_context = context;
    record->m_key.store(key);
    record->m_listener.store(listener);
    // The result is written only when both records exist, so after a failure the caller's
    // structure is as it was.
    records.io = io;
    records.key = record;
    return RecordsFailure::None;
}

// Takes the socket out of use in an order that matters: first no more polls, then no more
// completion callbacks, then the close, whose aborted operations find no listener. It must not be
// called from a callback that runs under this key's lock, because the write lock would wait for
// that very call.
void DestroyReceiveRecords(int socket, ReceiveRecords &records)
{
    if (CPerHandleData *record = records.key) {
        // With -1 the socket stays open for now. The removal waits for the poll walks, which do
        // not take the key's lock and would not be held off by it.
        TPObject::RemoveSocket(-1, record);
        QZTools::CReadWriteMutexLock lock(record->m_lock, true);
        record->m_listener.store(nullptr);
    }
    TPObject::RemoveSocket(socket, nullptr);
    // Gives up the owner's reference. Operations still posted hold their own, so the key lasts
    // until their completions have been taken.
    if (records.key)
        records.key->Release();
    records.key = nullptr;
    if (CPerIoData *io = records.io) {
        // A completion that a worker picks up after this is just released. One picked up earlier
        // still reads as a receive, but finds the listener already cleared.
        io->m_operation.store(IO_NONE);
        io->m_netType.store(0);
        io->Release();
    }
    records.io = nullptr;
}

bool StartReceive(int socket, ReceiveRecords &records)
{
    // The post is not tried when the registration fails. When the post itself fails, the record
    // stays registered until DestroyReceiveRecords takes it out.
    return AddSocketToIOCP(socket, records.key) == 1 && PostNextReceive(records);
}

bool PostNextReceive(ReceiveRecords &records)
{
    // Taken before the post, because a worker may finish the receive and give both references back
    // before PostReceive has returned.
    records.key->AddRef();
    records.io->AddRef();
    if (TPObject::PostReceive(records.key->m_socket.load(), records.io) == 1)
        return true;
    records.io->Release();
    records.key->Release();
    return false;
}

int PostSendRecord(int netType, int socket, CPerHandleData *key, int32_t sendId, CAutoBuffer *buffer,
                   const sockaddr_in *peer, const void **failed, SendDoneNow *doneNow)
{
    CPerIoData *io = new (std::nothrow) CPerIoData(IO_SEND, netType, buffer);
    if (!io)
        return 0;
    // Kept apart from the buffer's len, which PostRest shortens as parts of the send go out.
    io->m_total = io->m_wsaBuf.len;
    io->m_sendId = sendId;
    if (peer)
        io->m_peer = *peer;
    // The key gets a reference for this send, while the new record brings its own. Whoever
    // finishes the send gives up both.
    key->AddRef();
    const int posted = doneNow ? TPObject::PostSendNow(socket, io) : TPObject::PostSend(socket, io);
    // Only PostSendNow answers 2, and it is called only when doneNow is given, so the pointer
    // needs no test here.
    if (posted == 2) {
        io->m_sent = io->m_total;
        doneNow->key = key;
        doneNow->io = io;
        return 1;
    }
    if (posted == 1)
        return 1;
    if (failed)
        *failed = io;
    io->Release();
    key->Release();
    return -1;
}

void CompleteSendNow(SendDoneNow &done)
{
    CPerHandleData *key = done.key;
    CPerIoData *io = done.io;
    // Emptied before anything else, so that a second call with the same structure finds nulls and
    // does nothing.
    done = SendDoneNow();
    if (!key || !io)
        return;
    // As a worker: a close or teardown waits for the report, and finds no listener after. The
    // caller may hold locks that a close under way waits for while it holds the key's: the
    // report is then left to a worker, behind the close.
    if (!key->m_lock.TryEnterReading(false)) {
        if (CCompletionPort *port = Port()) {
            // Changed before the packet is posted, since a worker may take it at once. Left as
            // IO_SEND, a send of 0 bytes would be taken for the end of a stream.
            io->m_operation.store(IO_SEND_REPORT);
            port->PostStatus(io->m_total, key, io);
            return;
        }
        // Without a port there is no worker to hand the report to: the references are returned and
        // the listener is not told.
        ReleaseBoth(io, key);
        return;
    }
    if (IOCPListener *l = ListenerOf(key))
        l->OnIoSendDone(key->m_context, key->m_key.load(), io->m_sendId, 1);
    // Left before the release, because the lock is part of the key.
    key->m_lock.LeaveReading();
    ReleaseBoth(io, key);
}

void ReleaseSendDoneNow(SendDoneNow &done)
{
    ReleaseBoth(done.io, done.key);
    done = SendDoneNow();
}

uint32_t TPObject::NextConnectionId()
{
    // fetch_add gives the value before the addition, hence the + 1. After 4294967295 the sum wraps
    // and 0 is given out once.
    return toolkit().connectionId.fetch_add(1) + 1;
}

int TPObject::NextLocalPort()
{
    std::atomic<int32_t> &counter = toolkit().localPort;
    int32_t current = counter.load();
    for (;;) {
        // From 10000 comes 10001, and from 19999 comes 10000. When another thread got in first,
        // the failed exchange loads its value into current and the step is worked out again.
        const int32_t next = current + 1 < 20000 ? current + 1 : 10000;
        if (counter.compare_exchange_weak(current, next))
            return next;
    }
}

// Only an overlong address is a failure. When the lookup finds nothing the result is still 0 and
// the family, length and address stay as they were. Of several results the first is taken.
int TPObject::ResolveAddress()
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *result = nullptr;
    if (getaddrinfo(m_hostName, m_service, &hints, &result) != 0 || !result)
        return 0;
    // With an empty host name the result is thrown away, so CreateSocket goes on with the family
    // set before.
    if (m_hostName[0] != '\0') {
        if (result->ai_addrlen > sizeof m_addr) {
            NT_REPORT(kSource, LEVEL_ERROR, ERR_ADDR_LEN, "Get Addrlen is bigger than 64");
            freeaddrinfo(result);
            return -1;
        }
        m_addrFamily = result->ai_family;
        m_addrLen = int(result->ai_addrlen);
        std::memcpy(m_addr, result->ai_addr, result->ai_addrlen);
    }
    freeaddrinfo(result);
    return 0;
}

namespace {

// The address and the port are taken in network order and stored unchanged; a port counted in host
// order needs htons first, as in CreateSocket.
bool BindTo(int socket, uint32_t ip, uint16_t port)
{
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = ip;
    local.sin_port = port;
    return bind(socket, reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0;
}

} // namespace

int TPObject::CreateSocket(int netType)
{
    // An object holds one socket at a time, so m_socket must be back at -1 before another can be
    // made.
    if (m_socket.load() != -1) {
        NT_REPORT(kSource, LEVEL_ERROR, ERR_INVALID_PARAM, "Invalid param");
        return -1;
    }
    if (ResolveAddress() == -1)
        return -1;
    int s = -1;
    if (netType == NET_TCP)
        s = socket(m_addrFamily, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    else if (netType == NET_UDP)
        s = socket(m_addrFamily, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    else
        NT_REPORT(kSource, LEVEL_ERROR, ERR_NET_TYPE, "Invalid net type:%d", netType);
    if (s < 0) {
        NT_REPORT(kSource, LEVEL_ERROR, ERR_INVALID_PARAM, "Invalid socket");
        return -1;
    }
    const int one = 1;
    // Set ahead of the bind, as it bears on whether that bind is allowed.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (m_localPort != 0) {
        if (!BindTo(s, m_localIp, m_localPort)) {
            // Saved at once, because the close below may change errno before the report.
            const int error = errno;
            ::close(s);
            NT_REPORT(kSource, LEVEL_ERROR, ERR_BIND, "Err bind socket, err:%d", error);
            return -1;
        }
    } else if (netType == NET_UDP) {
        bool bound = false;
        int error = 0;
        // As many tries as NextLocalPort has values, 10000 to 19999. A TCP socket without a local
        // port is not bound here, which leaves the choice to the kernel.
        for (int i = 0; i < 10000 && !bound; ++i) {
            const uint16_t port = htons(uint16_t(NextLocalPort()));
            if (BindTo(s, m_localIp, port)) {
                // The port is kept, so a later CreateSocket on this object binds to the same one
                // and does not search again.
                m_localPort = port;
                bound = true;
            } else {
                error = errno;
            }
        }
        if (!bound) {
            ::close(s);
            NT_REPORT(kSource, LEVEL_ERROR, ERR_BIND, "Err bind socket, err:%d", error);
            return -1;
        }
    }
    // The flags are read first so that O_NONBLOCK is added to those already set.
    const int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(s);
        NT_REPORT(kSource, LEVEL_ERROR, ERR_NON_BLOCKING, "%d", error);
        return -1;
    }
    // A close resets the connection at once.
    const linger off{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    if (m_recvBufSize > 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &m_recvBufSize, sizeof m_recvBufSize);
    // A send waits for room in the socket's send buffer, and 64 KiB holds a bulk sender back:
    // the kernel sizes it unless another size was asked for (SetBufferSize takes at most
    // 65535, so the default is never asked for).
    if (m_sendBufSize > 0 && m_sendBufSize != kDefaultSendBufferSize)
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, &m_sendBufSize, sizeof m_sendBufSize);
    // Stored as the last step, so other threads do not see a descriptor that is half set up or
    // about to be closed after a failure.
    m_socket.store(s);
    return 1;
}

// Just stores the size, which CreateSocket applies to the next socket it makes. A size of 0 or
// less is accepted and leaves the kernel's own. The size is tested before the kind, so 70000 with
// an unknown kind gives -2.
int TPObject::SetBufferSize(int kind, int size)
{
    if (size > 65535) {
        NT_REPORT(kSource, LEVEL_ERROR, ERR_SOCKET_SIZE, "Invalid socket syze");
        return -2;
    }
    if (kind == 1)
        m_sendBufSize = size;
    else if (kind == 2)
        m_recvBufSize = size;
    else {
        NT_REPORT(kSource, LEVEL_ERROR, ERR_TP_TYPE, "Invalid tp type:%d", kind);
        return -1;
    }
    return 1;
}

int TPObject::GetBufferSize(int kind)
{
    if (kind == 1)
        return m_sendBufSize;
    if (kind == 2)
        return m_recvBufSize;
    NT_REPORT(kSource, LEVEL_ERROR, ERR_TP_TYPE, "Invalid tp type:%d", kind);
    return -1;
}

int TPObject::SetSelectTimeout(int seconds, int microseconds)
{
    if (seconds < 0 || microseconds < 0) {
        NT_REPORT(kSource, LEVEL_ERROR, ERR_INVALID_PARAM, "Invalid param");
        return -1;
    }
    m_selectTimeout[0] = seconds;
    m_selectTimeout[1] = microseconds;
    return 1;
}

int TPObject::SetAutoReconnect(int flag)
{
    m_autoReconnect.store(flag != 0);
    return 1;
}

int TPObject::SetHeartbeatCheck(int flag)
{
    m_checkHeartbeat.store(flag != 0);
    return 1;
}

int TPObject::SetSendQueueSize(int limit)
{
    if (limit < 1 || limit > 65534) {
        NT_REPORT(kSource, LEVEL_ERROR, ERR_INVALID_PARAM, "Invalid param");
        return -1;
    }
    m_nSendQueueSize = limit;
    return 1;
}

int TPObject::GetLocalAddress(char *buffer, int &port)
{
    if (!buffer)
        return -1;
    // A buffer that already holds text is left alone, so the caller must set its first character
    // to 0 to get the address. The port is filled in either way, in host order.
    if (buffer[0] == '\0') {
        in_addr a;
        a.s_addr = m_localIp;
        inet_ntop(AF_INET, &a, buffer, 16);
    }
    port = ntohs(m_localPort);
    return 1;
}

void TPObject::SetHostAndService(const char *host, int port)
{
    // Both fields are cleared first, so a null host leaves an empty name. Longer text is cut to
    // fit, with its end mark kept.
    std::memset(m_hostName, 0, sizeof m_hostName);
    std::memset(m_service, 0, sizeof m_service);
    if (host)
        std::snprintf(m_hostName, sizeof m_hostName, "%s", host);
    std::snprintf(m_service, sizeof m_service, "%d", port);
}

const char *TPObject::GetBoundIp()
{
    const int s = m_socket.load();
    if (s == -1)
        return nullptr;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // Only an IPv4 address is given out; a socket of another family yields null like a failed
    // call.
    if (getsockname(s, reinterpret_cast<sockaddr *>(&local), &len) != 0 || local.sin_family != AF_INET)
        return nullptr;
    inet_ntop(AF_INET, &local.sin_addr, m_boundIp, sizeof m_boundIp);
    // The text lies in the object itself: the next call overwrites it, and it must not be used
    // after the object is gone.
    return m_boundIp;
}

} // namespace NET_TOOL
