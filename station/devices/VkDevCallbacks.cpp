/*
 * Turns arrivals, removals and dropped logins reported by the device libraries into posted events
 * for the receiver packed into the user value. Control enters through three callbacks, and a null
 * receiver ends each of them without an event. An arriving camera is logged in first, and its
 * event is posted once that login has succeeded; a failed login goes to the operation log instead.
 * Removals and dropped logins are posted straight away, with no login or log entry.
 */
#include "VkDevCallbacks.h"

#include "VkAddLog.h"
#include "VkDevClock.h"
#include "VkDevLibs.h"
#include "VkLanguage.h"
#include "VkSessionMgr.h"
#include "VkTrace.h"
#include "XDealDevEvent.h"

#include <cstring>

const char16_t kUsbCameraUser[] = u"admin";
const char kLinkCameraUser[] = "AkjmnopLmdq";

namespace {

constexpr int kUsbLoginAttempts = 6;
constexpr int kUsbRetryMs = 500;
constexpr int kUsbTextUnits = 64;  // what the library may fill of a text buffer

QObject *receiverOf(uintptr_t user)
{
    return reinterpret_cast<QObject *>(user);
}

QString text(const QString &key)
{
    return GetLanguageText(key);
}

// The NUL-terminated text of a buffer of kUsbTextUnits + 1 zeroed units.
QString usbText(const char16_t *units)
{
    int n = 0;
    while (n < kUsbTextUnits && units[n])
        ++n;
    return QString::fromUtf16(units, n);
}

QString usbId(const VkUsbCalls &usb, int devNo)
{
    char16_t id[kUsbTextUnits + 1] = {};
    usb.GetID(devNo, id);
    return usbText(id);
}

// Codes outside the list, 0 included, get the general connection error, so the log line has a
// reason even when the SDK gave no code.
const char *loginErrorKey(int code)
{
    switch (code) {
    case 3:
        return "T_devloginoutoftm";
    case 4:
        return "T_devconnmoretm";
    case 7:
        return "T_devbusy";
    case 8:
        return "T_subconnerr";
    case 9:
        return "T_keyconnerr";
    default:
        return "T_conndeverr";
    }
}

} // namespace

int32_t OnLinkDevChange(int32_t devNo, uint16_t port, const char16_t *serial, uintptr_t user)
{
    QObject *receiver = receiverOf(user);
    if (!receiver)
        return -1;
    if (port == 0) {
        PostDevRemoval(receiver, devNo);
        return 0;
    }
    NetSdkDeviceInfo info{};
    int error = 0;
    const QByteArray password = VkSessionMgr::GetLinkPassword().toUtf8();
    const int32_t login =
        CLIENT_Login("127.0.0.1", port, kLinkCameraUser, password.constData(), &info, &error);
    if (login != 0) {
        // The length is bounded by the field's size, so a serial that fills the field without a
        // closing NUL is not read past its end.
        const size_t len = strnlen(info.serial, sizeof info.serial);
        PostDevArrival(receiver, devNo, port, QStringLiteral("127.0.0.1"),
                       QString::fromUtf8(info.serial, int(len)), login);
        return 0;
    }
    const QString given = serial ? QString::fromUtf16(serial) : QString();
    AddLog(text(QStringLiteral("T_devgetin")),
           QStringLiteral("%1 %2 %3").arg(given, text(QStringLiteral("Msg_loginfailed")),
                                          text(QLatin1String(loginErrorKey(error)))),
           QString());
    // 0 would tell the library the camera was taken: it would never be offered again.
    return error != 0 ? error : -1;
}

void OnUsbDevChange(int devNo, bool arrived, uintptr_t user)
{
    QObject *receiver = receiverOf(user);
    if (!receiver)
        return;
    if (!arrived) {
        PostDevRemoval(receiver, devNo);
        return;
    }
    const VkUsbCalls &usb = UsbCalls();
    const std::u16string password = VkSessionMgr::GetUsbCameraPassword().toStdU16String();
    int rc = -1;
    // A result of 0 ends the loop; 101 pauses before the next attempt, and codes other than 100
    // and 101 are retried at once. Six answers of 101 hold this thread for 6 x 500 = 3000 ms
    // before the failure is logged.
    for (int attempt = 1; attempt <= kUsbLoginAttempts; ++attempt) {
        rc = usb.Login(devNo, kUsbCameraUser, password.c_str());
        if (rc == 0)
            break;
        if (rc == 101) {
            DevClock()->SleepMs(kUsbRetryMs);
        } else if (rc == 100) {
            // When the third attempt answers 100, a bus reset takes the place of the pause; the ID
            // for the trace line is read before that reset.
            if (attempt == 3) {
                AppendDevErr((usbId(usb, devNo) + QStringLiteral(" login 3 times!\n")).toUtf8());
                usb.ResetBus(devNo);
            } else {
                DevClock()->SleepMs(kUsbRetryMs);
            }
        }
    }
    if (rc != 0) {
        AddLog(text(QStringLiteral("T_devgetin")),
               QStringLiteral("%1, err = %2").arg(text(QStringLiteral("Msg_loginfailed")), QString::number(rc)), QString());
        return;
    }
    char16_t sn[kUsbTextUnits + 1] = {};
    usb.GetSN(devNo, sn);
    QString serial = usbText(sn);
    // An empty or all-zero serial cannot tell two cameras apart, so the library's ID stands in for
    // it.
    if (serial.isEmpty() || serial == QLatin1String("000000000000000"))
        serial = usbId(usb, devNo);
    PostDevArrival(receiver, devNo, 0, QString(), serial, -1);
}

void OnNetDevDisconnect(int32_t loginId, const char *, int32_t, uintptr_t user)
{
    if (QObject *receiver = receiverOf(user))
        PostNetDevDisconnect(receiver, loginId);
}
