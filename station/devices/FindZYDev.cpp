/*
 * A polling loop that recognises a connected camera by trying one vendor protocol after another
 * until one answers. A successful probe stores the camera's ID, asks the camera to become a disk
 * and then blocks on the shared semaphore, so probing rests until a release comes or the time runs
 * out. The ID and texts pass through a mutex because their readers may be on other threads.
 * Stopping joins the thread before the device is closed, so no probe is cut off in mid-call.
 */
#include "FindZYDev.h"

#include "VkDevClock.h"
#include "VkSessionMgr.h"
#include "VkTrace.h"

#include "caddow/Legacy.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cstring>

namespace {

// The switch failures go to their own trace file beside the program's other traces, readable
// by this user only.
void traceSwitchFailed()
{
    QFile f(QDir(VkProgramDir()).filePath(QStringLiteral("zyGetIderr.txt")));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    f.write("toUDiskMode failed!\n");
}

QString idText(const unsigned char *id, size_t size)
{
    // The length is capped because an ID that fills its field may have no terminating zero.
    const char *p = reinterpret_cast<const char *>(id);
    return QString::fromLatin1(p, int(strnlen(p, size)));
}

_ST_tm stTime(const QDateTime &now)
{
    // The month is counted from 0 but the year is stored in full: 5 March 2024 gives tm_mon 2 and
    // tm_year 2024.
    _ST_tm t{};
    t.tm_sec = now.time().second();
    t.tm_min = now.time().minute();
    t.tm_hour = now.time().hour();
    t.tm_mday = now.date().day();
    t.tm_mon = now.date().month() - 1;
    t.tm_year = now.date().year();
    t.tm_yday = 0;
    t.tm_isdst = 0;
    return t;
}

} // namespace

// The calls of one legacy family; the TCL family sets its clock in its own form.
struct VkLegacyFamily {
    // ProbeFamily takes 0 as success from login and from toDiskMode.
    int (*login)(const char *code);
    int (*setTime)(const _ST_tm *time);  // null: TCL_SetTime
    int (*getId)(unsigned char *id);
    // How many bytes of the ID may count as text; it must not exceed the 16-byte buffer in
    // ProbeFamily.
    size_t idSize;
    int minIdSize;  // a shorter ID is not this family's camera
    int (*toDiskMode)();
};

namespace {
const VkLegacyFamily kBftd{BFTD_Login, BFTD_SetTime, BFTD_GetID, 16, 0, BFTD_IntoUDiskMode};
const VkLegacyFamily kOlder{Login, SetTime, GetID, 16, 0, IntoUDiskMode};
const VkLegacyFamily kTcl{TCL_Login, nullptr, TCL_GetID, 10, 0, TCL_IntoUDiskMode};
const VkLegacyFamily kMd{MD_Login, MD_SetTime, MD_GetID, 16, 3, MD_IntoUDiskMode};
} // namespace

FindZYDev::FindZYDev(QSemaphore *driveSemaphore) : m_drive(driveSemaphore) {}

FindZYDev::~FindZYDev()
{
    if (isRunning())
        StopFind();
}

void FindZYDev::StartFind()
{
    m_run = true;
    start(QThread::InheritPriority);
}

void FindZYDev::StopFind()
{
    m_run = false;
    // Wakes a thread blocked in WaitForDrive, which could otherwise hold up the join for as long
    // as three minutes.
    if (m_drive)
        m_drive->release(1);
    wait();
    DisconnectDV();
}

QString FindZYDev::GetDevId() const
{
    QMutexLocker lock(&m_lock);
    return m_id;
}

QString FindZYDev::GetDevText2() const
{
    QMutexLocker lock(&m_lock);
    return m_text2;
}

QString FindZYDev::GetDevText3() const
{
    QMutexLocker lock(&m_lock);
    return m_text3;
}

void FindZYDev::ClearDevInfo()
{
    QMutexLocker lock(&m_lock);
    m_id.clear();
    m_text2.clear();
    m_text3.clear();
}

void FindZYDev::Pause(int ms)
{
    DevClock()->SleepMs(ms);
}

void FindZYDev::Found(const QString &id)
{
    {
        // Stored before the probe asks for disk mode, so the ID can already be read when the drive
        // appears.
        QMutexLocker lock(&m_lock);
        m_id = id;
    }
    // Only a release after this camera's switch may end the wait for its drive.
    if (m_drive)
        m_drive->tryAcquire(m_drive->available());
}

void FindZYDev::WaitForDrive()
{
    if (m_drive)
        DevClock()->Acquire(*m_drive, kHandOverMs);
}

void FindZYDev::run()
{
    while (m_run) {
        if (ConnectDV() == 0) {
            const QByteArray code = VkSessionMgr::GetVendorCameraCode().toLatin1();
            bool handled = ProbeStandard(code);
            if (!handled && m_run) {
                Pause(200);
                handled = ProbeFamily(kBftd, code);
            }
            if (!handled && m_run) {
                Pause(200);
                // The chain stops at the first family that claims the camera. kMd comes last and
                // also gives up on an ID under 3 characters, which leaves the camera to the call
                // below.
                handled = ProbeFamily(kOlder, code) || ProbeFamily(kTcl, code) || ProbeFamily(kMd, code);
            }
            if (!handled && m_run) {
                Pause(200);
                // Fourteen digits on a 24-hour clock: 5 March 2024, 14:07:09 becomes
                // 20240305140709.
                const QByteArray now = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss")).toUtf8();
                JY_IntoUDiskMode(now.constData());
            }
        }
        Pause(20);
    }
}

bool FindZYDev::ProbeStandard(const QByteArray &code)
{
    unsigned char idCode[8] = {};
    unsigned short status = 0;
    if (!GetIDCode(idCode, status))
        return false;
    Init_Device(reinterpret_cast<const char *>(idCode), status);
    ZFY_INFO info{};
    GetZFYInfo(&info, code.constData(), status);
    Found(QString::fromLatin1(info.serial, int(strnlen(info.serial, sizeof info.serial))).left(7));
    Pause(200);
    // Here a true result leads to the wait, the reverse of the family calls, where 0 does. Without
    // it the probe still returns true, since the camera was recognised and no other protocol is to
    // be tried.
    if (SetMSDC(code.constData(), status))
        WaitForDrive();
    return true;
}

bool FindZYDev::ProbeFamily(const VkLegacyFamily &family, const QByteArray &code)
{
    if (family.login(code.constData()) != 0)
        return false;

    const QDateTime now = QDateTime::currentDateTime();
    Pause(200);
    if (family.setTime) {
        const _ST_tm t = stTime(now);
        family.setTime(&t);
    } else {
        // Unlike stTime, this form keeps the month counted from 1.
        const TCL_Time t{now.date().year(), quint16(now.date().month()), quint16(now.date().day()),
                         quint16(now.time().hour()), quint16(now.time().minute()), quint16(now.time().second())};
        TCL_SetTime(&t);
    }
    Pause(200);

    unsigned char id[16] = {};
    family.getId(id);
    const QString text = idText(id, family.idSize);
    if (text.size() < family.minIdSize)
        return false;
    Found(text);

    Pause(200);
    if (family.toDiskMode() != 0) {
        traceSwitchFailed();
        DisconnectDV();
    } else {
        WaitForDrive();
    }
    return true;
}
