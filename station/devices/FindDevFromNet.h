// The network search thread: logs in to network cameras it finds and posts their arrival
// to the main window.
#pragma once

#include <QMutex>
#include <QThread>
#include <QWaitCondition>

class FindDevFromNet : public QThread {
    Q_OBJECT
public:
    explicit FindDevFromNet(QObject *receiver);
    ~FindDevFromNet() override;
    void StartSearch();
    void StopSearch();

protected:
    void run() override;

private:
    QObject *m_receiver;
    QMutex m_lock;
    QWaitCondition m_wake;
    bool m_run = false;
};
