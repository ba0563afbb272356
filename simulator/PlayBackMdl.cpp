#include "PlayBackMdl.h"

#include "DataCenter.h"
#include "Device.h"
#include "ProcessObjects.h"
#include "RecordDatabase.h"
#include "RecordFileReader.h"
#include "WorkStream.h"
#include "protocol/MediaMessages.h"
#include "protocol/Operation.h"
#include "protocol/Pdu.h"
#include "support/AutoBuffer.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace {

std::mutex g_folderLock;
std::string g_programFolder;

QString ProgramFolder()
{
    std::lock_guard<std::mutex> lock(g_folderLock);
    if (!g_programFolder.empty())
        return QString::fromStdString(g_programFolder);
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    // No application object (a test program): the executable's own folder all the same.
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return QString();
    path[n] = '\0';
    const char *slash = std::strrchr(path, '/');
    return QString::fromUtf8(path, slash ? int(slash - path) : int(n));
}

void Trace(const char *line)
{
    std::fputs(line, stdout);
    std::fflush(stdout);
}

// Writes the playback-data header of one packet at p (the data follows it).
void PutHeader(uint8_t *p, int32_t channel, uint32_t dataLength, bool endMark)
{
    CRepPlayBackData header;
    header.m_block = p;
    header.m_channel = uint32_t(channel + 1);
    header.m_dataLength = dataLength;
    header.m_endMark = endMark ? 1 : 0;
    if (endMark)
        std::memset(p, 0, DevProto::kHeaderSize);
    uint32_t length = 0;
    header.Encode(length);
}

size_t PacketsSize(size_t length, uint32_t piece, bool endMark)
{
    return (length + piece - 1) / piece * DevProto::kHeaderSize + length + (endMark ? DevProto::kHeaderSize : 0);
}

// Writes the headers of the packets whose data already lies in place in block (each piece of
// at most piece bytes behind its header) and the end mark behind them when asked.
void PutHeaders(uint8_t *block, int32_t channel, size_t length, uint32_t piece, bool endMark)
{
    size_t at = 0;
    for (size_t done = 0; done < length;) {
        const uint32_t n = uint32_t(std::min<size_t>(piece, length - done));
        PutHeader(block + at, channel, n, false);
        at += DevProto::kHeaderSize + n;
        done += n;
    }
    if (endMark)
        PutHeader(block + at, channel, 0, true);
}

// An adopted block as a buffer with one reference for the receiver; null (block freed) when
// memory runs out.
CAutoBuffer *Adopt(uint8_t *block, size_t size)
{
    CAutoBuffer *buffer = block ? CAutoBuffer::CreateBuffer(int(size), block, false) : nullptr;
    if (!buffer) {
        std::free(block);
        return nullptr;
    }
    buffer->AddRef();
    return buffer;
}

// The packets of the bytes (pieces of at most piece bytes) and the end mark when asked, in one
// buffer with one reference.
CAutoBuffer *Packets(int32_t channel, const uint8_t *data, size_t length, uint32_t piece, bool endMark)
{
    const size_t size = PacketsSize(length, piece, endMark);
    uint8_t *block = static_cast<uint8_t *>(std::malloc(size));
    if (!block)
        return nullptr;
    size_t at = 0;
    for (size_t done = 0; done < length;) {
        const size_t n = std::min<size_t>(piece, length - done);
        std::memcpy(block + at + DevProto::kHeaderSize, data + done, n);
        at += DevProto::kHeaderSize + n;
        done += n;
    }
    PutHeaders(block, channel, length, piece, endMark);
    return Adopt(block, size);
}

} // namespace

PlayBackSession::~PlayBackSession()
{
    if (file >= 0)
        ::close(file);
    QZTools::ReleaseAndDestroy(unsent);
}

CPlayBackMdl::CPlayBackMdl(CDevice &device) : CAnswerModule(device) {}

CPlayBackMdl::~CPlayBackMdl()
{
    Stop();
}

void CPlayBackMdl::SetProgramFolder(const std::string &folder)
{
    std::lock_guard<std::mutex> lock(g_folderLock);
    g_programFolder = folder;
}

CDataCenter *CPlayBackMdl::Registry()
{
    return RegistryOf(m_device);
}

void CPlayBackMdl::Kick()
{
    {
        // Under the lock, so that a thread about to wait sees it.
        std::lock_guard<std::mutex> wake(m_wakeLock);
        ++m_kicks;
    }
    m_wake.notify_one();
}

void CPlayBackMdl::KickUnwatched(bool due)
{
    {
        std::lock_guard<std::mutex> wake(m_wakeLock);
        if (!due && m_nextWake != std::chrono::steady_clock::time_point::max())
            return;
        ++m_kicks;
    }
    m_wake.notify_one();
}

void CPlayBackMdl::WaitForTurn(uint64_t kicks, std::chrono::steady_clock::time_point due, uint32_t idleMs)
{
    std::unique_lock<std::mutex> wake(m_wakeLock);
    auto woken = [&] { return m_kicks != kicks || m_stopping.load(); };
    if (due == std::chrono::steady_clock::time_point::max()) {
        m_wake.wait_for(wake, std::chrono::milliseconds(idleMs), woken);
    } else if (due < m_nextWake) {
        // One thread waits for the next due turn; the others for a kick.
        m_nextWake = due;
        m_wake.wait_until(wake, due, woken);
        if (m_nextWake == due)
            m_nextWake = std::chrono::steady_clock::time_point::max();
    } else {
        m_wake.wait_for(wake, std::chrono::milliseconds(m_timings.idleAllParkedMs), woken);
    }
}

void CPlayBackMdl::Sleep(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int CPlayBackMdl::Start(const char *, int)
{
    if (m_started)
        return 0;
    if (!OpenRecordDatabase(ProgramFolder()))
        return -1;
    m_stopping = false;
    CDataCenter *registry = Registry();
    const int senders = registry ? registry->GetProcessorCount() : 1;
    for (int i = 0; i < senders; ++i) {
        auto thread = std::make_unique<COSThread>();
        if (thread->CreateOSThread(0, &CPlayBackMdl::SenderThreadProc, this, 0, nullptr) == 0)
            m_senders.push_back(std::move(thread));
    }
    m_control = std::make_unique<COSThread>();
    if (m_control->CreateOSThread(0, &CPlayBackMdl::ControlThreadProc, this, 0, nullptr) != 0)
        m_control.reset();
    m_started = true;
    return 0;
}

int CPlayBackMdl::Stop()
{
    if (!m_started)
        return 0;
    // The loops look at the flag between turns only, so no turn is cut short.
    m_stopping = true;
    {
        std::lock_guard<std::mutex> wake(m_wakeLock);
        ++m_kicks;
    }
    m_wake.notify_all();
    for (auto &thread : m_senders)
        thread->WaitForOSThread(kOSInfinite);
    m_senders.clear();
    if (m_control)
        m_control->WaitForOSThread(kOSInfinite);
    m_control.reset();
    std::vector<PlayBackSession *> all;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto *queue : {&m_table, &m_ready, &m_waiting})
            for (PlayBackSession *s : *queue)
                if (std::find(all.begin(), all.end(), s) == all.end())
                    all.push_back(s);
        m_table.clear();
        m_ready.clear();
        m_waiting.clear();
    }
    for (PlayBackSession *s : all)
        Destroy(s);
    CloseRecordDatabase();
    m_started = false;
    return 0;
}

size_t CPlayBackMdl::SessionCount()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_table.size();
}

size_t CPlayBackMdl::WaitingCount()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_waiting.size();
}

void CPlayBackMdl::Destroy(PlayBackSession *session)
{
    if (!session->reader) {
        std::lock_guard<std::mutex> done(m_doneLock);
        // A later session on the same sub-connection may own the entry already.
        auto it = m_sendsDone.find(uint64_t(session->connectionId) << 32 | session->DataSubConnection());
        if (it != m_sendsDone.end() && it->second.owner == session)
            m_sendsDone.erase(it);
    }
    delete session;
}

uint64_t CPlayBackMdl::SendsDone(const PlayBackSession &session)
{
    std::lock_guard<std::mutex> done(m_doneLock);
    return SendsDoneLocked(session);
}

uint64_t CPlayBackMdl::SendsDoneLocked(const PlayBackSession &session)
{
    SendsDoneEntry &entry = m_sendsDone[uint64_t(session.connectionId) << 32 | session.DataSubConnection()];
    if (entry.owner != &session)
        entry = SendsDoneEntry{0, &session, false};
    return entry.count;
}

void CPlayBackMdl::WatchSends(const PlayBackSession &session)
{
    std::lock_guard<std::mutex> done(m_doneLock);
    auto it = m_sendsDone.find(uint64_t(session.connectionId) << 32 | session.DataSubConnection());
    if (it != m_sendsDone.end() && it->second.owner == &session)
        it->second.watched = true;
}

void CPlayBackMdl::OnSendDone(uint32_t connectionId, uint32_t number)
{
    // The network module reports every send, also while a test still sets the timings, so the
    // timings are not read here: only downloads paced by their connection make an entry.
    {
        std::lock_guard<std::mutex> done(m_doneLock);
        // Counted only for the downloads that look: a session's first turn makes its entry.
        auto it = m_sendsDone.find(uint64_t(connectionId) << 32 | number);
        if (it == m_sendsDone.end())
            return;
        ++it->second.count;
        // Most completions find the download in a sender's hands (a send that went at once
        // is reported within it): a sender is woken only for one put back to wait.
        if (!it->second.watched)
            return;
        it->second.watched = false;
    }
    Kick();
}

void CPlayBackMdl::CloseSession(uint32_t connectionId, int32_t channel)
{
    for (auto it = m_table.begin(); it != m_table.end(); ++it) {
        if ((*it)->connectionId == connectionId && (*it)->channel == channel) {
            (*it)->state = PlayBackSession::kClosed;
            m_table.erase(it);
            return;
        }
    }
}

void CPlayBackMdl::CloseHeld(PlayBackSession &session)
{
    session.state = PlayBackSession::kClosed;
    m_table.erase(std::remove(m_table.begin(), m_table.end(), &session), m_table.end());
}

// ---------------------------------------------------------------- requests

int CPlayBackMdl::Deal(CInnerWorkStream *item)
{
    if (!item)
        return -1;
    switch (item->GetRequest().m_subtype) {
    case DevProto::kReqPlayBack:
        OnPlayBack(item);
        return 0;
    case DevProto::kReqSeekPlay: OnSeek(item); break;
    case DevProto::kReqPausePlay: OnPause(item); break;
    default: break;
    }
    HandOn(m_device, item);
    return 0;
}

void CPlayBackMdl::OnPlayBack(CInnerWorkStream *item)
{
    auto *request = dynamic_cast<CReqPlayBack *>(item->GetRequest().m_message);
    if (!request) {
        HandOn(m_device, item);
        return;
    }
    if (!request->m_start) {
        Trace("\nClose Playback\n");
        {
            std::lock_guard<std::mutex> lock(m_lock);
            CloseSession(item->GetConnectionId(), request->m_channel);
        }
        HandOn(m_device, item);
        return;
    }
    const int32_t *t = request->m_startTime;
    RecordRow row;
    const int found = FindRecord(RecordsTimeText(t[0], t[1], t[2], t[3], t[4], t[5]), request->m_channel, row);
    if (found < 0)
        Trace("\nexec sql failed\n");
    std::string path;
    if (found == 1 && !row.filePath.isEmpty()) {
        std::printf("%s\n", row.filePath.toUtf8().constData());
        std::fflush(stdout);
        ResolveRecordPath(row.filePath, path);
    }
    if (path.empty()) {
        Trace("\nNot found file\n");
        QZTools::ReleaseAndDestroy(item);
        return;
    }
    auto *session = new (std::nothrow) PlayBackSession;
    if (!session) {
        QZTools::ReleaseAndDestroy(item);
        return;
    }
    session->connectionId = item->GetConnectionId();
    session->connectionNumber = request->m_connectionId;
    session->channel = request->m_channel;
    session->path = path;
    session->fileSize = uint64_t(std::max<qint64>(row.fileSize, 0));
    if (!request->m_download)
        session->reader.reset(new (std::nothrow) CRecordFileReader(path.c_str()));
    if (!request->m_download && !session->reader) {
        delete session;
        QZTools::ReleaseAndDestroy(item);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_table.push_back(session);
        m_ready.push_back(session);
    }
    Kick();
    HandOn(m_device, item);
}

void CPlayBackMdl::OnSeek(CInnerWorkStream *item)
{
    auto *request = dynamic_cast<CReqSeekPlay *>(item->GetRequest().m_message);
    if (!request)
        return;
    std::lock_guard<std::mutex> lock(m_lock);
    for (PlayBackSession *s : m_table) {
        if (s->connectionId != item->GetConnectionId() || s->channel != request->m_channel)
            continue;
        if (request->m_offsetType != 0) {
            // Only the first session of the connection and channel is looked at.
            if (s->reader) {
                std::printf("Seeeeeeeeeeek offset %d\n", int(request->m_offsetValue));
                std::fflush(stdout);
                s->reader->SeekTime(int(request->m_offsetValue));
            }
            return;
        }
        if (s->connectionNumber == request->m_connectionId) {
            s->byteOffset = uint64_t(request->m_offsetValue);
            ++s->byteSeeks;
            return;
        }
    }
}

void CPlayBackMdl::OnPause(CInnerWorkStream *item)
{
    auto *request = dynamic_cast<CReqPausePlay *>(item->GetRequest().m_message);
    if (!request)
        return;
    std::lock_guard<std::mutex> lock(m_lock);
    for (PlayBackSession *s : m_table) {
        if (s->connectionId != item->GetConnectionId() || s->channel != request->m_channel ||
            s->connectionNumber != request->m_connectionId)
            continue;
        if (request->m_playing) {
            s->state = PlayBackSession::kPlaying;
            Trace("Continue\n");
        } else {
            s->state = PlayBackSession::kPaused;
            Trace("Pause\n");
        }
    }
}

// ---------------------------------------------------------------- threads

unsigned CPlayBackMdl::SenderThreadProc(void *module)
{
    static_cast<CPlayBackMdl *>(module)->SenderLoop();
    return 0;
}

unsigned CPlayBackMdl::ControlThreadProc(void *module)
{
    static_cast<CPlayBackMdl *>(module)->ControlLoop();
    return 0;
}

void CPlayBackMdl::SenderLoop()
{
    using Clock = std::chrono::steady_clock;
    // Woken on time to the microsecond rather than the default 50.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    // Where a turn starts, taken with the session under the lock.
    auto beginTurn = [](PlayBackSession *s) {
        s->turnOffset = s->byteOffset;
        s->turnSeeks = s->byteSeeks;
        s->turnSent = 0;
    };
    // A session whose next turn this thread takes at once, without a look at the ready queue.
    PlayBackSession *kept = nullptr;
    while (!m_stopping.load()) {
        PlayBackSession *session = kept;
        kept = nullptr;
        PlayBackSession *closed = nullptr;
        bool moreDue = false;
        bool moreReady = false;
        uint32_t waitMs = 0;
        auto earliest = Clock::time_point::max();
        const uint64_t kicks = m_kicks.load();
        if (!session) {
            ++m_scanning;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                // Taken once for the look, not once for each session that waits for a send.
                std::unique_lock<std::mutex> done(m_doneLock, std::defer_lock);
                // The first session whose turn is due; the others keep their places.
                const auto now = Clock::now();
                for (auto it = m_ready.begin(); it != m_ready.end();) {
                    PlayBackSession *s = *it;
                    if (s->state == PlayBackSession::kPaused || s->state == PlayBackSession::kFinished) {
                        m_waiting.push_back(s);
                        it = m_ready.erase(it);
                        continue;
                    }
                    if (s->state == PlayBackSession::kClosed) {
                        // Stopped while it waited: it sends nothing more.
                        closed = s;
                        m_ready.erase(it);
                        break;
                    }
                    // Waiting for its connection: due once a send on it has completed.
                    if (s->awaitingSend && s->due > now) {
                        if (!done.owns_lock())
                            done.lock();
                        if (SendsDoneLocked(*s) != s->sendsSeen)
                            s->due = now;
                    }
                    if (s->due <= now) {
                        session = s;
                        it = m_ready.erase(it);
                        moreDue = std::any_of(it, m_ready.end(), [&](PlayBackSession *o) { return o->due <= now; });
                        moreReady = !m_ready.empty();
                        beginTurn(s);
                        break;
                    }
                    earliest = std::min(earliest, s->due);
                    ++it;
                }
                if (!session && !closed && m_ready.empty())
                    waitMs = m_timings.idleAllParkedMs;
            }
            // Another thread for the others, unless one is looking already or waits for their time.
            if (--m_scanning == 0 && moreReady)
                KickUnwatched(moreDue);
            if (closed) {
                Destroy(closed);
                continue;
            }
            if (!session) {
                WaitForTurn(kicks, earliest, waitMs);
                continue;
            }
        }
        bool end = false;
        uint32_t pauseMs = 0;
        session->awaitingSend = false;
        const bool progressed = Turn(*session, end, pauseMs);
        bool gone = false;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (end && session->state != PlayBackSession::kClosed) {
                if (session->reader)
                    session->state = PlayBackSession::kFinished;
                else
                    CloseHeld(*session);
            }
            // A byte seek that came during the turn holds: the next piece starts where it says.
            if (session->byteSeeks == session->turnSeeks)
                session->byteOffset += session->turnSent;
            // The session's own pause before its next turn; the thread goes on with others.
            if (!progressed)
                pauseMs = std::max(pauseMs, m_timings.afterTurnMs);
            const auto now = Clock::now();
            session->due = now + std::chrono::milliseconds(pauseMs);
            switch (session->state) {
            case PlayBackSession::kPlaying:
                // Due again at once and no other session due: the next turn follows on this
                // thread, its state and offset checked here as a look at the queue would. A
                // session due meanwhile sends this one to the back of the queue.
                if (pauseMs == 0 && !m_stopping.load() &&
                    std::none_of(m_ready.begin(), m_ready.end(), [&](PlayBackSession *o) { return o->due <= now; })) {
                    kept = session;
                    beginTurn(session);
                } else {
                    m_ready.push_back(session);
                }
                break;
            case PlayBackSession::kPaused:
            case PlayBackSession::kFinished: m_waiting.push_back(session); break;
            default: gone = true; break;
            }
        }
        if (gone)
            Destroy(session);
    }
    if (kept) {
        // Left for Stop, which takes every session it finds once the threads have ended.
        std::lock_guard<std::mutex> lock(m_lock);
        m_ready.push_back(kept);
    }
}

void CPlayBackMdl::ControlLoop()
{
    while (!m_stopping.load()) {
        std::vector<PlayBackSession *> ended;
        bool idle;
        bool resumed = false;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            idle = m_waiting.empty();
            CDataCenter *registry = Registry();
            for (auto it = m_waiting.begin(); it != m_waiting.end();) {
                PlayBackSession *s = *it;
                if (s->state == PlayBackSession::kPlaying) {
                    m_ready.push_back(s);
                    resumed = true;
                } else if (s->state == PlayBackSession::kClosed) {
                    ended.push_back(s);
                } else if (!registry || !registry->HasConnection(s->connectionId, s->DataSubConnection())) {
                    CloseHeld(*s);
                    ended.push_back(s);
                } else {
                    ++it;
                    continue;
                }
                it = m_waiting.erase(it);
            }
        }
        if (resumed)
            Kick();
        for (PlayBackSession *s : ended)
            Destroy(s);
        Sleep(idle ? m_timings.controlIdleMs : m_timings.controlPassMs);
    }
}

// ---------------------------------------------------------------- turns

bool CPlayBackMdl::Turn(PlayBackSession &session, bool &end, uint32_t &pauseMs)
{
    // Nothing more is read while the data sub-connection still has much to send.
    CDataCenter *registry = Registry();
    const size_t most = session.reader ? kMaxQueuedSends : kMaxQueuedDownloadSends;
    if (!session.reader && m_timings.downloadTurnMs == 0) {
        // Paced by the connection: the session's own sends less their completions are the
        // one being written and those queued behind it. The completion wakes it at once; the
        // pause only guards a completion that never comes.
        // The queue itself is asked too, so that a completion not counted cannot hold it.
        session.sendsSeen = SendsDone(session);
        if (session.piecesSent > session.sendsSeen + most && registry &&
            registry->GetQueuedCount(session.connectionId, session.DataSubConnection()) >= long(most)) {
            // A completion after this kicks a sender; one before it moved the count past
            // sendsSeen, which the next look at the ready queue sees.
            WatchSends(session);
            session.awaitingSend = true;
            pauseMs = m_timings.queueFullMs;
            return false;
        }
    } else if (registry && registry->GetQueuedCount(session.connectionId, session.DataSubConnection()) >= long(most)) {
        return false;
    }
    return session.reader ? PlaybackTurn(session, end, pauseMs) : DownloadTurn(session, end, pauseMs);
}

int CPlayBackMdl::Send(PlayBackSession &session, CAutoBuffer *packets)
{
    CDataCenter *registry = Registry();
    if (!registry) {
        QZTools::ReleaseAndDestroy(packets);
        return -1;
    }
    return registry->SendPacket(session.connectionId, session.DataSubConnection(), packets);
}

bool CPlayBackMdl::DownloadTurn(PlayBackSession &session, bool &end, uint32_t &pauseMs)
{
    const uint64_t offset = session.turnOffset;
    size_t got = 0;
    uint8_t *block = static_cast<uint8_t *>(std::malloc(DevProto::kHeaderSize + kDownloadPiece));
    if (!block)
        return false; // tried again at the next turn
    if (offset == session.fileSize) {
        // The end mark, a turn of its own behind the last piece.
        end = true;
        PutHeader(block, session.channel, 0, true);
    } else {
        const uint64_t left = offset < session.fileSize ? session.fileSize - offset : 0;
        const size_t want = size_t(std::min<uint64_t>(left, kDownloadPiece));
        got = ReadDownload(session, offset, block + DevProto::kHeaderSize, want);
        if (got == 0) {
            std::free(block);
            // Unreadable, shorter than recorded, or sought past its end: no end mark.
            end = true;
            Trace("read file err\n");
            return true;
        }
        PutHeader(block, session.channel, uint32_t(got), false);
    }
    CAutoBuffer *packet = Adopt(block, DevProto::kHeaderSize + got);
    if (!packet)
        return false;
    const int result = Send(session, packet);
    if (result == 1) {
        if (end)
            Trace("\nsend end mark\n");
        session.turnSent = got; // added to the offset when the session is put back
        ++session.piecesSent;
        pauseMs = m_timings.downloadTurnMs;
        return true;
    }
    end = false;
    if (result == -1) {
        std::lock_guard<std::mutex> lock(m_lock);
        CloseHeld(session);
        return true;
    }
    // Not sent: the same bytes are read and sent again at the next turn.
    if (result == -3)
        pauseMs = m_timings.queueFullMs;
    return false;
}

size_t CPlayBackMdl::ReadDownload(PlayBackSession &session, uint64_t offset, uint8_t *to, size_t want)
{
    if (session.file < 0)
        session.file = ::open(session.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (session.file < 0)
        return 0;
    if (!session.ahead)
        session.ahead.reset(new (std::nothrow) uint8_t[kDownloadReadAhead]);
    size_t got = 0;
    while (got < want) {
        const uint64_t at = offset + got;
        if (!session.ahead) {
            // No memory for the read-ahead: straight into place.
            const ssize_t n = ::pread(session.file, to + got, want - got, off_t(at));
            if (n <= 0)
                break;
            got += size_t(n);
            continue;
        }
        if (at < session.aheadOffset || at >= session.aheadOffset + session.aheadLength) {
            // Not read yet (the start, the next stretch, or a seek elsewhere).
            session.aheadOffset = at;
            session.aheadLength = 0;
            const size_t size = size_t(std::min<uint64_t>(kDownloadReadAhead, std::max(session.fileSize, at + 1) - at));
            ssize_t n;
            do
                n = ::pread(session.file, session.ahead.get(), size, off_t(at));
            while (n < 0 && errno == EINTR);
            if (n <= 0)
                break;
            session.aheadLength = size_t(n);
        }
        const size_t n = size_t(std::min<uint64_t>(want - got, session.aheadOffset + session.aheadLength - at));
        std::memcpy(to + got, session.ahead.get() + (at - session.aheadOffset), n);
        got += n;
    }
    return got;
}

bool CPlayBackMdl::PlaybackTurn(PlayBackSession &session, bool &end, uint32_t &pauseMs)
{
    if (!session.unsent) {
        const int size = session.reader->ReadPacket(session.packet);
        if (size == 0)
            return false;
        session.unsentEnd = size < 0;
        session.unsent = Packets(session.channel, session.packet.getBuffer(), size > 0 ? size_t(size) : 0,
                                 kPlaybackPiece, session.unsentEnd);
        if (!session.unsent)
            return false;
    }
    end = session.unsentEnd;
    // Kept until it is sent whole: a frame cut short would spoil the stream.
    session.unsent->AddRef();
    const int result = Send(session, session.unsent);
    if (result == 1 || result == -1) {
        QZTools::ReleaseAndDestroy(session.unsent);
        session.unsent = nullptr;
    }
    if (result == 1) {
        if (end)
            Trace("\nsend end mark\n");
        return true;
    }
    end = false;
    if (result == -1) {
        std::lock_guard<std::mutex> lock(m_lock);
        CloseHeld(session);
        return true;
    }
    if (result == -3)
        pauseMs = m_timings.queueFullMs;
    return false;
}
