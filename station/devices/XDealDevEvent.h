// The device event: one arrival, removal or disconnect of a camera, posted by the device
// libraries' callbacks and the network search to the main window, which routes it on the
// GUI thread. The receiver tells the forms apart by login handle and device number.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QString>

class XDealDevEvent : public QEvent {
public:
    static constexpr QEvent::Type kType = QEvent::Type(QEvent::User + 1);  // 1001

    XDealDevEvent(qint32 devNo, quint16 port, const QString &ip, const QString &serial, qint32 loginId)
        : QEvent(kType), devNo(devNo), loginId(loginId), port(port), ip(ip), serial(serial)
    {
    }

    qint32 devNo;    // the device's number in its source, 0 in a disconnect
    qint32 loginId;  // -1 USB camera, SDK login handle, 0 in a removal
    quint16 port;    // the port logged in to, else 0
    QString ip;      // the address logged in to ("127.0.0.1" for a linked camera), else empty
    QString serial;
};

// Posting is safe from any thread; the receiver's event loop owns the event.
inline void PostDevArrival(QObject *receiver, qint32 devNo, quint16 port, const QString &ip, const QString &serial,
                           qint32 loginId)
{
    QCoreApplication::postEvent(receiver, new XDealDevEvent(devNo, port, ip, serial, loginId));
}

inline void PostDevRemoval(QObject *receiver, qint32 devNo)
{
    QCoreApplication::postEvent(receiver, new XDealDevEvent(devNo, 0, QString(), QString(), 0));
}

inline void PostNetDevDisconnect(QObject *receiver, qint32 loginId)
{
    QCoreApplication::postEvent(receiver, new XDealDevEvent(0, 0, QString(), QString(), loginId));
}
