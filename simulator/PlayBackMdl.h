// The playback and download module: serves the station's recordings to the platform. A start
// request finds the recording in the record database and makes a session; sender threads send
// the sessions' data in turns as playback-data packets (0xBB) on the session's data
// sub-connection (connection number + channel + 1), a playback repackaged frame by frame into
// QZAV packets, a download as the file's bytes; both end with an end mark. A control thread
// looks after the paused and finished sessions. The module also opens the record database for
// the whole program.
//
// Locks: m_lock, then (control thread) the registry's own; the registry is never called with
// m_lock held by the senders. m_lock, then m_doneLock. m_doneLock is also taken inside the
// registry's and the sockets' locks (a send that completes at once is reported within the
// send) and is never held while calling out. m_wakeLock is taken alone.
#pragma once

#include "AnswerModule.h"
#include "Memory/Packet.h"
#include "support/OSThread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class CAutoBuffer;
class CDataCenter;
class CRecordFileReader;

struct PlayBackSession {
    enum State : int32_t { kPlaying = 0, kPaused = 1, kFinished = 2, kClosed = 3 };

    PlayBackSession() = default;
    ~PlayBackSession();
    PlayBackSession(const PlayBackSession &) = delete;
    PlayBackSession &operator=(const PlayBackSession &) = delete;

    uint32_t DataSubConnection() const { return connectionNumber + uint32_t(channel) + 1; }

    // Set before the session is listed, then read only.
    uint32_t connectionId = 0;     // the requesting platform connection
    uint32_t connectionNumber = 0; // the request's connection id (0 for the binary forms)
    int32_t channel = 0;           // 0-based
    uint64_t fileSize = 0;
    std::string path;
    std::unique_ptr<CRecordFileReader> reader; // playbacks only

    // Guarded by the module's lock.
    uint64_t byteOffset = 0;
    uint32_t byteSeeks = 0; // byte seeks so far: a turn that a seek overtook does not move on
    int32_t state = kPlaying;
    std::chrono::steady_clock::time_point due{}; // no turn before this

    // Kept between turns by the thread holding the session: the open recording of a download,
    // the reader's packet of a playback, and the packets of a playback turn whose sending was
    // refused (sent again at the next turn).
    int file = -1;
    // The download's bytes read ahead from aheadOffset (aheadLength of them), so that a turn
    // copies its piece instead of reading the file each time.
    std::unique_ptr<uint8_t[]> ahead;
    uint64_t aheadOffset = 0;
    size_t aheadLength = 0;
    uint64_t turnOffset = 0; // the byte offset and seeks when the turn began
    uint32_t turnSeeks = 0;
    uint64_t turnSent = 0;   // the bytes the turn sent
    // A download refused for a full send queue (read by a sender under the lock once put
    // back): due at the next completion after sendsSeen on its data sub-connection.
    bool awaitingSend = false;
    uint64_t sendsSeen = 0;
    uint64_t piecesSent = 0; // the download's sends so far
    Orvex::Memory::CPacket packet;
    CAutoBuffer *unsent = nullptr; // one reference
    bool unsentEnd = false;
};

// Timings of the threads in ms; tests may shorten them.
struct PlayBackTimings {
    // Ready queue empty. A session that becomes ready kicks a thread (a new or resumed one),
    // or is looked for by the thread that put it back, so this is only the longest wait.
    uint32_t idleAllParkedMs = 10;
    uint32_t afterTurnMs = 1;      // a turn that could send nothing
    // From one download turn of a session to its next; 0: paced by its data sub-connection
    // alone, the next turn as soon as the piece before the queued one has been sent.
    uint32_t downloadTurnMs = 0;
    uint32_t queueFullMs = 5;      // the socket's send queue was full
    uint32_t controlIdleMs = 20;   // waiting list empty
    uint32_t controlPassMs = 5;    // after each pass of the control thread
};

class CPlayBackMdl : public CAnswerModule {
public:
    // A download turn sends one piece of 5120 bytes; pause, seek and stop act at the next.
    static constexpr uint32_t kDownloadPiece = 5120;
    static constexpr uint32_t kPlaybackPiece = 32736;
    // A session's turn waits while its data sub-connection has this many sends queued behind
    // the one being written: a download keeps no more than its next piece waiting.
    static constexpr size_t kMaxQueuedSends = 8;
    static constexpr size_t kMaxQueuedDownloadSends = 1;
    // A download reads its file this many bytes at a time.
    static constexpr size_t kDownloadReadAhead = 32 * kDownloadPiece;

    explicit CPlayBackMdl(CDevice &device);
    ~CPlayBackMdl() override;

    // Opens the record database in the program's folder and starts the threads: 0, or -1 when
    // the database cannot be opened (no thread is started).
    int Start(const char *localAddress, int localPort) override;
    // Ends the threads (never in the middle of a turn) and closes the database. 0.
    int Stop() override;
    int Deal(CInnerWorkStream *item) override;

    // Under the lock, held by the caller: the first session of the table with this connection
    // and channel is closed and leaves the table.
    void CloseSession(uint32_t connectionId, int32_t channel);

    // The folder of RecordInfo.sqlite; the program's own folder unless a test sets another.
    static void SetProgramFolder(const std::string &folder);
    // Before Start.
    void SetTimings(const PlayBackTimings &timings) { m_timings = timings; }

    // A send on that data sub-connection completed (on a toolkit worker, or on the sending
    // thread when the send went at once; takes m_doneLock, and after it m_wakeLock when a
    // download waits for it).
    void OnSendDone(uint32_t connectionId, uint32_t number);

    // For tests: sessions in the table, in the ready queue, in the waiting list.
    size_t SessionCount();
    size_t WaitingCount();

private:
    static unsigned SenderThreadProc(void *module);
    static unsigned ControlThreadProc(void *module);
    void SenderLoop();
    void ControlLoop();
    // One turn; true when it sent something or ended the session. pauseMs: how long the
    // session waits before its next turn.
    bool Turn(PlayBackSession &session, bool &end, uint32_t &pauseMs);
    bool DownloadTurn(PlayBackSession &session, bool &end, uint32_t &pauseMs);
    // Up to want bytes of the download's file from offset into to, through its read-ahead; the
    // number copied (short at the file's end or on a read error).
    static size_t ReadDownload(PlayBackSession &session, uint64_t offset, uint8_t *to, size_t want);
    bool PlaybackTurn(PlayBackSession &session, bool &end, uint32_t &pauseMs);
    // Sends the packets (taking over one reference) on the session's data sub-connection; the
    // registry's result.
    int Send(PlayBackSession &session, CAutoBuffer *packets);
    // The session in hand leaves the table and is closed.
    void CloseHeld(PlayBackSession &session);
    void Destroy(PlayBackSession *session);

    void OnPlayBack(CInnerWorkStream *item);
    void OnSeek(CInnerWorkStream *item);
    void OnPause(CInnerWorkStream *item);

    CDataCenter *Registry();
    void Sleep(uint32_t ms);
    // A session became due or was added: one waiting sender thread looks.
    void Kick();
    // Kick, unless the sessions are not due yet and a thread waits for their time already.
    void KickUnwatched(bool due);
    // Until a kick since kicks was read, or the due time (max: idle ms).
    void WaitForTurn(uint64_t kicks, std::chrono::steady_clock::time_point due, uint32_t idleMs);

    // The three queues are guarded by m_lock.
    std::deque<PlayBackSession *> m_ready;
    std::deque<PlayBackSession *> m_waiting;
    std::deque<PlayBackSession *> m_table;
    std::mutex m_lock;
    std::vector<std::unique_ptr<COSThread>> m_senders;
    std::unique_ptr<COSThread> m_control;
    std::atomic<bool> m_stopping{false};
    // The sender threads' wait; taken alone, never with m_lock.
    std::mutex m_wakeLock;
    std::condition_variable m_wake;
    std::atomic<uint64_t> m_kicks{0}; // raised under m_wakeLock
    std::atomic<int> m_scanning{0};   // sender threads looking for a due session
    // m_wakeLock: the time a thread waits for, to take the next due turn.
    std::chrono::steady_clock::time_point m_nextWake = std::chrono::steady_clock::time_point::max();
    // m_doneLock: completed sends per data sub-connection (connection id << 32 | number),
    // counted only when downloads are paced by their connection.
    std::mutex m_doneLock;
    struct SendsDoneEntry {
        uint64_t count;
        const PlayBackSession *owner; // the download the count is for
        bool watched;                 // the download waits: the next completion kicks a sender
    };
    std::unordered_map<uint64_t, SendsDoneEntry> m_sendsDone;
    uint64_t SendsDone(const PlayBackSession &session); // takes m_doneLock
    uint64_t SendsDoneLocked(const PlayBackSession &session); // m_doneLock held by the caller
    void WatchSends(const PlayBackSession &session);    // takes m_doneLock
    bool m_started = false;
    PlayBackTimings m_timings; // read only while the threads run
};
