// The network search thread: every cycle of about 3 s it searches the local network, logs in
// to the cameras it has not reported yet and posts their arrival to the main window.
#pragma once

#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>

class FindDevFromNet : public QThread {
    Q_OBJECT
public:
    explicit FindDevFromNet(QObject *receiver);
    ~FindDevFromNet() override;
    void StartSearch();
    void StopSearch();

    // The SDK's search callback; user is the thread object. On the SDK's thread.
    static void OnSearchDevice(const void *record, uintptr_t user);

    static constexpr int kMaxCandidates = 100;
    static constexpr int kFirstDevNo = 200;
    static constexpr quint64 kKeepMs = 6000;  // a reported camera is not looked for again this long

protected:
    void run() override;

private:
    struct Slot {
        int devNo = 0;
        QString address;
        quint16 port = 0;
        quint64 time = 0;
    };
    // Waits steps × 10 ms; false when the run flag was cleared.
    bool Pause(int steps);
    void LogInCandidates();
    void Sweep();

    QObject *m_receiver;
    std::atomic<bool> m_run{false};
    QMutex m_candidateLock;  // the SDK's thread fills the list during a search window
    QList<Slot> m_candidates;
    QMap<int, Slot> m_known;  // this thread only
};
