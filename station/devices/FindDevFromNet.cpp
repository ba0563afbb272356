/*
 * A background loop that finds cameras by network search, logs them in and posts new logins to a
 * receiver object. The search callback fills the candidate list on another thread, so the list is
 * shared under a mutex; the loop empties it, lets a search fill it, then works from a copy.
 * Cameras that logged in stay in a map, and while an entry lasts its camera is not logged in
 * again.
 */
#include "FindDevFromNet.h"

#include "VkDevCallbacks.h"
#include "VkDevClock.h"
#include "VkDevicePanel.h"
#include "VkSessionMgr.h"
#include "XDealDevEvent.h"

#include "netsdk/NetSdk.h"
#include "netsdk/NetSdkRecords.h"

#include <QMutexLocker>

#include <cstring>

FindDevFromNet::FindDevFromNet(QObject *receiver) : m_receiver(receiver) {}

FindDevFromNet::~FindDevFromNet()
{
    StopSearch();
}

void FindDevFromNet::StartSearch()
{
    m_run = true;
    start(QThread::InheritPriority);
}

void FindDevFromNet::StopSearch()
{
    // The flag must fall before the wait, because the loop ends only when it reads false; the
    // pauses look at it every 10 ms.
    m_run = false;
    wait();
}

void FindDevFromNet::OnSearchDevice(const void *record, uintptr_t user)
{
    auto *self = reinterpret_cast<FindDevFromNet *>(user);
    if (!self || !record)
        return;
    using namespace netsdk;
    const std::string type = getText(record, kSearchType, kSearchTypeLen);
    if (type != "RQV" && type != "RQV520")
        return;
    const std::string address = getText(record, kSearchAddress, kSearchAddressLen);
    // Seven characters is the shortest dotted IPv4 address, as in 1.1.1.1.
    if (address.size() < 7)
        return;
    QMutexLocker lock(&self->m_candidateLock);
    if (self->m_candidates.size() >= kMaxCandidates)
        return;
    Slot s;
    s.address = QString::fromUtf8(address.data(), int(address.size()));
    s.port = get16(record, kSearchPort);
    self->m_candidates.append(s);
}

bool FindDevFromNet::Pause(int steps)
{
    for (int i = 0; i < steps && m_run; ++i)
        DevClock()->SleepMs(10);
    return m_run;
}

void FindDevFromNet::run()
{
    while (m_run) {
        if (!Pause(100))
            break;
        {
            QMutexLocker lock(&m_candidateLock);
            m_candidates.clear();
        }
        const int32_t search = CLIENT_StartSearchDevices(&FindDevFromNet::OnSearchDevice,
                                                         reinterpret_cast<uintptr_t>(this), nullptr);
        const bool running = Pause(200);
        // The search is closed even when a stop cut the window short, so the thread does not end
        // with it still open.
        if (search != 0)
            CLIENT_StopSearchDevices(search);
        if (!running)
            break;
        LogInCandidates();
        Sweep();
    }
}

void FindDevFromNet::LogInCandidates()
{
    QList<Slot> candidates;
    {
        QMutexLocker lock(&m_candidateLock);
        candidates = m_candidates;
    }
    for (const Slot &c : candidates) {
        if (!m_run)
            return;
        bool known = false;
        for (const Slot &k : m_known)
            known = known || (k.address == c.address && k.port == c.port);
        if (known)
            continue;
        int devNo = kFirstDevNo;
        // Takes the lowest free number from 200 up: with 200 and 202 known, the next camera gets
        // 201.
        while (m_known.contains(devNo))
            ++devNo;
        NetSdkDeviceInfo info{};
        int error = 0;
        const QByteArray address = c.address.toUtf8();
        const QByteArray password = VkSessionMgr::GetLinkPassword().toUtf8();
        const int32_t login = CLIENT_Login(address.constData(), c.port, kLinkCameraUser, password.constData(), &info, &error);
        // A camera that refuses is simply tried again in the next cycle.
        if (login == 0)
            continue;
        Slot k = c;
        k.devNo = devNo;
        k.time = DevClock()->NowMs();
        // Entered at once, so a second record of the same address and port in this list is skipped
        // as known.
        m_known.insert(devNo, k);
        const QString serial = QString::fromUtf8(info.serial, int(strnlen(info.serial, sizeof info.serial)));
        if (m_receiver)
            PostDevArrival(m_receiver, devNo, c.port, c.address, serial, login);
    }
}

void FindDevFromNet::Sweep()
{
    const quint64 now = DevClock()->NowMs();
    for (auto it = m_known.begin(); it != m_known.end();) {
        // An entry stays while HasDevId reports its number, whatever its age; otherwise it goes
        // once older than 6000 ms.
        if (HasDevId(it.key()) || now - it->time <= kKeepMs)
            ++it;
        else
            it = m_known.erase(it);
    }
}
