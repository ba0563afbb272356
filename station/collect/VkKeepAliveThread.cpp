// The keep-alive thread: holds the upload thread's platform session alive, drops it when the
// platform stops answering, and uses it for the officer list, the version report and the
// PC clock.
#include "VkUploadFileThread.h"

#include "VkAddLog.h"
#include "VkDevClock.h"
#include "VkLanguage.h"
#include "VkPcClock.h"
#include "VkPlatformText.h"
#include "VkSessionMgr.h"

#include "quillet/VkMgr.h"

#include <QMutexLocker>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// The station software's version as the login dialog shows it; reported without "V" and "R".
const QString kVersion = QStringLiteral("V1.000.0002.4.R");

// Several requests made before the thread takes the flag merge into one fetch.
std::atomic<bool> g_policeSyncRequested{false};

// Also the pause after a failed try for the token lock, so it bounds how late an idle thread
// notices a stop.
constexpr int kCycleMs = 20;
constexpr quint64 kKeepAliveMs = 9000;
// The minute 00:00 spans thousands of 20 ms cycles; the guard lets the first of them set the clock
// and holds back the rest.
constexpr quint64 kMidnightGuardMs = 60000;
constexpr int kOfficersMax = 300;
const QString kTimeFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");

QString text(const char *key)
{
    return GetLanguageText(QLatin1String(key));
}

QString field(const char16_t *f)
{
    return QString::fromUtf16(f);
}

// The platform's list is the master; officers are matched by PoliceID.
void AlignOfficers(VkSessionMgr &store, const VkUserInfo *records, int count)
{
    // A local list, so the changes made to the store below do not disturb the search or the
    // removal walk.
    const QList<PoliceInfo> station = store.GetPoliceList();
    QStringList walked;
    for (int i = 0; i < count; ++i) {
        const VkUserInfo &r = records[i];
        const QString policeId = field(r.PoliceID);
        // The array arrives zeroed before the fetch, so the first record with neither ID marks the
        // end of what the platform filled in.
        if (policeId.isEmpty() && field(r.UserID).isEmpty())
            break;
        walked << policeId;
        const quint16 channel = quint16(r.ID);
        const auto found = std::find_if(station.begin(), station.end(),
                                        [&](const PoliceInfo &p) { return p.policeId == policeId; });
        if (found != station.end()) {
            // The store is written only when one of the four fields differs, so an unchanged list
            // causes no updates.
            if (found->channelId != channel || found->policeName != field(r.PoliceName) ||
                found->department != field(r.Department) || found->departmentName != field(r.DepartmentName)) {
                PoliceInfo changed = *found;
                // Starts from the station's own record, so fields the platform does not send here
                // keep their values.
                changed.channelId = channel;
                changed.policeName = field(r.PoliceName);
                changed.department = field(r.Department);
                changed.departmentName = field(r.DepartmentName);
                store.UpdatePolice(changed);
            }
        } else {
            PoliceInfo added;
            added.policeId = policeId;
            added.policeName = field(r.PoliceName);
            added.department = field(r.Department);
            added.departmentName = field(r.DepartmentName);
            added.channelId = channel;
            store.AddPolice(added);
        }
    }
    // Walks the earlier snapshot, so officers added just now are not looked at; those the
    // platform's list did not name leave the station.
    for (const PoliceInfo &p : station) {
        if (!walked.contains(p.policeId))
            store.RemovePolice(p.policeId);
    }
}

} // namespace

void RequestPoliceSync()
{
    g_policeSyncRequested = true;
}

bool PoliceSyncRequested()
{
    return g_policeSyncRequested.load();
}

VkKeepAliveThread::VkKeepAliveThread(VkSessionMgr *session, char16_t *token, QMutex *tokenLock)
    : m_session(session), m_token(token), m_tokenLock(tokenLock)
{
}

void VkKeepAliveThread::StartKeepAlive()
{
    m_running = true;
    start(QThread::InheritPriority);
}

void VkKeepAliveThread::StopKeepAlive()
{
    // Returns once the current cycle is over, including a platform call already under way. It must
    // be called from another thread.
    m_running = false;
    wait();
}

// A cycle with a session sends the keep-alive when it is due and then does at most one thing more:
// drop the dead session, fetch the officers, or handle version and clock.
void VkKeepAliveThread::run()
{
    const std::shared_ptr<VkDevClock> clock = DevClock();
    bool keptAlive = false;  // no keep-alive yet: the first goes out at once
    quint64 lastKeepAlive = 0;
    quint64 lastTimeSync = 0;
    bool firstCycle = true;
    // The removal edits in place, hence the copy: "V1.000.0002.4.R" becomes "1.000.0002.4.", with
    // its last dot kept.
    const std::u16string version = ToU16(QString(kVersion).remove(QLatin1Char('V')).remove(QLatin1Char('R')));

    while (m_running) {
        // Tried and not waited for: while another thread holds the token for a long call, this one
        // can still see a stop.
        if (!m_tokenLock->tryLock()) {
            clock->SleepMs(kCycleMs);
            continue;
        }
        std::unique_ptr<VkUserInfo[]> officers;
        bool fetched = false;
        if (m_token[0] != u'\0') {
            const std::u16string base = ToU16(QStringLiteral("http://") + m_session->GetSvrIp());
            bool alive = true;
            if (!keptAlive || clock->NowMs() - lastKeepAlive > kKeepAliveMs) {
                alive = VkMgrKeepAlive(base.c_str(), m_token) == 0;
                // Taken after the answer, so the nine seconds do not include the time a slow
                // platform needed.
                lastKeepAlive = clock->NowMs();
                keptAlive = true;
            }
            if (!alive) {
                // Logout needs the token and so comes before it is wiped. An empty first character
                // is what tells later cycles that there is no session.
                VkMgrLogout(base.c_str(), m_token);
                std::fill(m_token, m_token + 16, u'\0');
                emit TrigAlarm(1);
                AddLog(text("T_uploadstation"), text("T_patformoff"), QString());
            } else if (g_policeSyncRequested.exchange(false)) {
                // Taken before the fetch: a request made while this one runs gets its own pass.
                officers.reset(new VkUserInfo[kOfficersMax]());
                fetched = VkMgrGetUserinfo(base.c_str(), m_token, officers.get(), kOfficersMax) == 0;
            } else {
                const QDateTime now = PcClock()->LocalNow();
                const bool midnight = now.time().hour() == 0 && now.time().minute() == 0 &&
                                      clock->NowMs() - lastTimeSync > kMidnightGuardMs;
                if (midnight || firstCycle) {
                    if (firstCycle)
                        VkMgrUploadVersion(base.c_str(), m_token, version.c_str());
                    // Noted before the time is asked for, so a failed answer is not followed by
                    // another try 20 ms later.
                    lastTimeSync = clock->NowMs();
                    firstCycle = false;
                    char16_t platformTime[64] = {};
                    if (VkMgrGetTime(base.c_str(), m_token, platformTime) == 0) {
                        // Anything but exactly this form is an invalid time, which the clock refuses.
                        const QDateTime to = QDateTime::fromString(field(platformTime), kTimeFormat);
                        PcClock()->SetLocal(to);
                        AddLog(text("T_setsystime"),
                               QStringLiteral("%1 %2 %3").arg(now.toString(kTimeFormat), text("T_timeto"),
                                                             to.toString(kTimeFormat)),
                               QString());
                    }
                }
            }
        }
        // The officers were copied into a local array under the lock; matching them against the
        // store needs no token, so the lock is not held for that work.
        m_tokenLock->unlock();
        if (fetched)
            AlignOfficers(*m_session, officers.get(), kOfficersMax);
        clock->SleepMs(kCycleMs);
    }
}
