// The thread for other vendors' USB cameras: switches such a camera into disk mode and
// waits on the drive semaphore until the drive scan has taken its data.
#pragma once

#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QThread>

class FindZYDev : public QThread {
    Q_OBJECT
public:
    explicit FindZYDev(QSemaphore *driveSemaphore);
    ~FindZYDev() override;
    void StartFind();
    void StopFind();
    QString GetDevId() const;
    QString GetDevText2() const;
    QString GetDevText3() const;
    void ClearDevInfo();

protected:
    void run() override;

private:
    QSemaphore *m_drive;
    mutable QMutex m_lock;
    QString m_id, m_text2, m_text3;
    volatile bool m_run = false;
};
