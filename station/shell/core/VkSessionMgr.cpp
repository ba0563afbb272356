/*
 * Holds the station's options, user accounts and officers in memory and keeps them in two places:
 * a per-user settings file and an XML file in the program folder. Construction loads both, and a
 * setter that changes something saves the part it belongs to through SaveSettings. Options and
 * officers each have their own mutex, and the save functions take these themselves, so a caller
 * must have released them before it saves. Secrets are held in clear text in memory and pass
 * through VkProtect on the way out and VkUnprotectOrKeep on the way in.
 */
#include "VkSessionMgr.h"

#include "VkDataProtect.h"
#include "VkDatabase.h"
#include "VkLanguage.h"
#include "VkPrivateFiles.h"
#include "VkSharedNames.h"
#include "VkTrace.h"

#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <unistd.h>

#ifndef VK_DEFAULT_ADMIN_PWD
// A build may define its own value. It has to be a string literal, because QStringLiteral is
// applied to it directly.
#define VK_DEFAULT_ADMIN_PWD "888888"
#endif

namespace {

const char *const kOrg = VkShared::kSettingsOrg;
const char *const kApp = VkShared::kSettingsApp;
// ReadSettings takes the absence of this account as the sign of a first start, and EnsureAdmin
// puts it back at each read.
const QString kAdmin = QStringLiteral("admin");
// The administrator's first password: a setting, defaulting to the build's value.
const QString kDefaultAdminPwdKey = QStringLiteral("DefaultAdminPwd");
// The station's passwords towards cameras: settings, defaulting to the build's values.
const QString kUsbCameraPwdKey = QStringLiteral("UsbCameraPwd");
const QString kLinkCameraPwdKey = QStringLiteral("LinkCameraPwd");
const QString kVendorCameraCodeKey = QStringLiteral("VendorCameraCode");
// Read by the device simulator the station starts.
const QString kSimulatorUserKey = QStringLiteral("SimulatorUser");
const QString kSimulatorPwdKey = QStringLiteral("SimulatorPwd");
// In the program folder, beside the databases.
QString officerFile()
{
    return VkProgramFile(QStringLiteral("VkPoliceNotes.xml"));
}
// Lies in the same folder as officerFile, because rename can replace a file only within one file
// system.
QString officerTemp()
{
    return VkProgramFile(QStringLiteral("VkPoliceNotes1.xml"));
}

// An officer file value as the file can hold it. A lone surrogate half came back from the file as
// "?", and U+FFFE or U+FFFF made the whole file unreadable, every officer with it: each becomes
// U+FFFD, which reads back as itself. Applied on reading too, so that what was read is saved and
// read again unchanged.
QString officerText(QString text)
{
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A proper pair is kept and stepped over as one: D83D followed by DE00 stays. D83D
        // followed by a letter becomes U+FFFD, and the letter is looked at next. One code unit
        // replaces one, so the length and the index stay valid.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate() || c.unicode() >= 0xFFFE)
            text[i] = QChar::ReplacementCharacter;
    }
    return text;
}

const char *const *const kOptionKeys = VkShared::kOptionKeys;
// ReadSettings and SaveSettings address the options by their position in this table. The check
// catches a differing count but not a changed order, so a new option needs the same position in
// the table and in both functions.
static_assert(VkShared::OptionCount == VkSessionMgr::kOptionCount, "one option table");

void registerTypes()
{
    // The initialiser of a local static runs once, even when several threads arrive together.
    // QSettings stores a user record as a variant with its type name and streamed bytes, so both
    // spellings of the name must be registered before a record is read.
    static bool done = [] {
        qRegisterMetaType<VkSessionMgr::VkUserProperty>("VkSessionMgr::VkUserProperty");
        qRegisterMetaType<VkSessionMgr::VkUserProperty>("VkUserProperty");
        qRegisterMetaTypeStreamOperators<VkSessionMgr::VkUserProperty>("VkSessionMgr::VkUserProperty");
        qRegisterMetaTypeStreamOperators<VkSessionMgr::VkUserProperty>("VkUserProperty");
        return true;
    }();
    (void)done;
}

} // namespace

// ---------------------------------------------------------------- user record

VkSessionMgr::VkUserProperty::VkUserProperty() : userId(QStringLiteral("Default")), rights(0) {}

VkSessionMgr::VkUserProperty::VkUserProperty(const QString &id, const QString &pwd, qint32 r)
    : userId(id), password(pwd), rights(r)
{
}

// The stream form carries the password as the store hands it over: the store protects
// it before writing and unprotects it after reading (QSettings runs these operators
// under its own lock, where the key file cannot be looked up).
QDataStream &operator<<(QDataStream &out, const VkSessionMgr::VkUserProperty &user)
{
    // The order and types of these three fields are the stored format. operator>> must read them
    // the same way, and a changed field would make the records already in the settings file
    // unreadable.
    return out << user.userId << user.password << user.rights;
}

QDataStream &operator>>(QDataStream &in, VkSessionMgr::VkUserProperty &user)
{
    return in >> user.userId >> user.password >> user.rights;
}

// ---------------------------------------------------------------- construction

namespace {

// The settings hold the users' passwords and the protected secrets. A start narrows what is
// there; a save makes the folder and the file the user's alone before anything is written.
void keepSettingsPrivate(bool create)
{
    const QString file = VkSessionMgr::SettingsFileName();
    // The folder comes first, since with create the file can be made only in a folder that exists.
    VkKeepFolderPrivate(QFileInfo(file).absolutePath(), create);
    VkKeepFilePrivate(file, create);
}

} // namespace

VkSessionMgr::VkSessionMgr(QObject *parent) : QObject(parent)
{
    // Must come before LoadSettings, where ReadUsers turns stored variants back into user records.
    // The calls in between pass false for create, so they narrow existing files before they are
    // read and make none on a first start.
    registerTypes();
    OpenStationDatabases();
    keepSettingsPrivate(false);
    VkKeepFilePrivate(VkProtectionKeyFile(), false);
    LoadSettings();
}

VkSessionMgr::~VkSessionMgr()
{
    CloseStationDatabases();
    SaveSettings(SaveAll);
    // A text lookup after this point would open the language file again.
    CloseLanguageFile();
    AppendDevErr("~VkSessionMgr\n");
}

QString VkSessionMgr::SettingsFileName()
{
    // A temporary object serves only to ask Qt for the path. The shorter constructor used for
    // reading and writing implies the same native format and user scope, so this is the file those
    // calls work on.
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, kOrg, kApp).fileName();
}

// ---------------------------------------------------------------- load and save

void VkSessionMgr::LoadSettings()
{
    try {
        ReadSettings();
        return;
    } catch (const std::exception &) {
    }
    // Qt gives up on a damaged value (a count no memory could hold) by throwing. Start as on a
    // first start rather than not at all, and keep the damaged file for a look.
    const QString file = SettingsFileName();
    // QFile::rename refuses to overwrite, so the file kept from an earlier failure has to go
    // first. Only the latest damaged file is kept.
    QFile::remove(file + QStringLiteral(".unreadable"));
    // If the file cannot be moved aside it is deleted, because the second read below would
    // otherwise meet the same damaged value, and nothing catches an exception there.
    if (!QFile::rename(file, file + QStringLiteral(".unreadable")))
        QFile::remove(file);
    AppendDevErr("settings file unreadable: kept as .unreadable, defaults used\n");
    ReadSettings();
}

void VkSessionMgr::ReadSettings()
{
    // The options are gathered in a local copy and published in one step near the end, so that
    // another thread sees either the old set or the new one, not a mixture.
    QSettings s(kOrg, kApp);
    ReadUsers();

    Options o;
    QVariant v[kOptionCount];
    s.beginReadArray(QLatin1String(VkShared::kOptionsArray));
    for (int i = 0; i < kOptionCount; ++i) {
        s.setArrayIndex(i);
        v[i] = s.value(QLatin1String(kOptionKeys[i]));
    }
    // Leaves the array's group. The keys read from here on lie at the top level and would be
    // searched for inside the array otherwise.
    s.endArray();
    m_defaultAdminPwd = VkUnprotectOrKeep(
        s.value(kDefaultAdminPwdKey, QStringLiteral(VK_DEFAULT_ADMIN_PWD)).toString());
    // A stored but empty value falls back to the build's password as well. This has to be settled
    // before EnsureAdmin runs, which gives the password to a newly made administrator.
    if (m_defaultAdminPwd.isEmpty())
        m_defaultAdminPwd = QStringLiteral(VK_DEFAULT_ADMIN_PWD);
    SetCameraPasswords(VkUnprotectOrKeep(s.value(kUsbCameraPwdKey).toString()),
                       VkUnprotectOrKeep(s.value(kLinkCameraPwdKey).toString()));
    SetVendorCameraCode(VkUnprotectOrKeep(s.value(kVendorCameraCodeKey).toString()));

    o.simulatorUser = s.value(kSimulatorUserKey).toString();
    o.simulatorPwd = VkUnprotectOrKeep(s.value(kSimulatorPwdKey).toString());

    // The index is the option's position in kOptionKeys, and the list written by SaveSettings must
    // keep the same order. A missing key leaves an invalid variant, which converts to an empty
    // text, 0 or false.
    o.savePath = v[0].toString();
    o.svrIp = v[1].toString();
    o.svrPort = v[2].toString();
    o.autoUpload = v[3].toInt();
    o.timeFrom = v[4].toInt();
    o.timeTo = v[5].toInt();
    o.securityKey = VkUnprotectOrKeep(v[6].toString());
    int logDuration = v[7].toInt();
    o.overWrite = v[8].toBool();
    o.priorityPort = v[9].toInt();
    o.cloudIp = v[10].toString();
    o.cloudPort = v[11].toInt();
    o.cloudUser = v[12].toString();
    o.cloudUserPwd = VkUnprotectOrKeep(v[13].toString());
    o.autoLogin = v[14].toBool();
    o.curUser = v[15].toString();
    s_language = v[16].toInt();
    UseQtTexts(s_language);
    o.autoUpgrade = v[17].toBool();
    o.ifConvert = v[18].toBool();
    // A missing or unreadable number reads as 0 and is taken as one month.
    if (logDuration == 0)
        logDuration = 1;
    s_logDuration = logDuration;

    // Has to be found out before EnsureAdmin adds the account, after which a first start can no
    // longer be told from a later one. On a first start autoUpload is 2 whatever the file gave.
    const bool firstStart = !m_users.contains(kAdmin);
    if (firstStart)
        o.autoUpload = 2;
    {
        std::lock_guard<std::mutex> lock(m_optLock);
        m_opt = o;
    }
    EnsureAdmin();
    ReadOfficers();
}

void VkSessionMgr::ReadUsers()
{
    QSettings s(kOrg, kApp);
    m_users.clear();
    const int n = s.beginReadArray(QStringLiteral("VkUserInfo"));
    // The count is the file's word: read the records that are there, not as many as it says.
    QList<int> present;
    // Qt names the groups of an array from 1, so group "3" is index 2. Names that are no number,
    // or lie beyond the stored count, are passed over.
    for (const QString &group : s.childGroups()) {
        bool ok = false;
        const int i = group.toInt(&ok) - 1;
        if (ok && i >= 0 && i < n)
            present << i;
    }
    // The groups come as texts, where "10" sorts before "2". In numeric order the record with the
    // highest index wins when two carry the same user ID, because insert replaces the earlier one.
    std::sort(present.begin(), present.end());
    for (int i : qAsConst(present)) {
        s.setArrayIndex(i);
        const QVariant v = s.value(QStringLiteral("VkUser"));
        VkUserProperty u = v.canConvert<VkUserProperty>() ? v.value<VkUserProperty>() : VkUserProperty();
        u.password = VkUnprotectOrKeep(u.password);  // clear text of an earlier version is taken as is
        m_users.insert(u.userId, u);
    }
    s.endArray();
}

void VkSessionMgr::EnsureAdmin()
{
    // An existing administrator keeps the password and gets full rights back; only a missing one
    // is made with the default password.
    auto it = m_users.find(kAdmin);
    if (it == m_users.end())
        m_users.insert(kAdmin, VkUserProperty(kAdmin, m_defaultAdminPwd, RightAll));
    else
        it->rights = RightAll;
}

QString VkSessionMgr::DefaultAdminPassword() const
{
    return m_defaultAdminPwd;
}

// SaveOptions writes the users and all settings, SaveOfficers only the officer file, and SaveAll
// both.
void VkSessionMgr::SaveSettings(int scope)
{
    if (scope == SaveAll || scope == SaveOptions) {
        Options o;
        {
            // Copies under the lock and works on the copy, so that readers of options do not wait
            // for the protection of secrets and the file access. m_optLock is not recursive:
            // calling this while holding it would deadlock.
            std::lock_guard<std::mutex> lock(m_optLock);
            o = m_opt;
        }
        QList<VkUserProperty> users;  // QMap order: ascending user IDs
        // The loop variable is a copy on purpose: protecting its password leaves the clear one in
        // m_users, which CheckUser compares with.
        for (VkUserProperty u : qAsConst(m_users)) {
            u.password = VkProtect(u.password);
            users << u;
        }
        const QString adminPwd = VkProtect(m_defaultAdminPwd);
        const QString securityKey = VkProtect(o.securityKey);
        const QString cloudPwd = VkProtect(o.cloudUserPwd);
        // The writer replaces the file by a copy that keeps the mode of the one there.
        keepSettingsPrivate(true);
        QSettings s(kOrg, kApp);
        // Drops every key, so that a removed user leaves no record behind. In return, everything
        // that is to survive must be written again below; a new setting that is read but not
        // written here would be lost at the next save.
        s.clear();
        s.beginWriteArray(QStringLiteral("VkUserInfo"));
        int i = 0;
        for (const VkUserProperty &u : qAsConst(users)) {
            s.setArrayIndex(i++);
            s.setValue(QStringLiteral("VkUser"), QVariant::fromValue(u));
        }
        s.endArray();
        // The values stand in the order of kOptionKeys, as ReadSettings expects them. The three
        // secrets appear in their protected form, not as the fields of o.
        const QVariant v[kOptionCount] = {
            o.savePath, o.svrIp, o.svrPort, o.autoUpload, o.timeFrom, o.timeTo,
            securityKey, s_logDuration.load(), o.overWrite, o.priorityPort, o.cloudIp,
            o.cloudPort, o.cloudUser, cloudPwd, o.autoLogin, o.curUser,
            s_language.load(), o.autoUpgrade, o.ifConvert};
        s.beginWriteArray(QLatin1String(VkShared::kOptionsArray));
        for (int k = 0; k < kOptionCount; ++k) {
            s.setArrayIndex(k);
            s.setValue(QLatin1String(kOptionKeys[k]), v[k]);
        }
        s.endArray();
        s.setValue(kDefaultAdminPwdKey, adminPwd);
        s.setValue(kUsbCameraPwdKey, VkProtect(GetUsbCameraPassword()));
        s.setValue(kLinkCameraPwdKey, VkProtect(GetLinkPassword()));
        s.setValue(kVendorCameraCodeKey, VkProtect(GetVendorCameraCode()));
        // With both values empty the two keys stay out of the file, since clear has already
        // removed them.
        if (!o.simulatorUser.isEmpty() || !o.simulatorPwd.isEmpty()) {
            s.setValue(kSimulatorUserKey, o.simulatorUser);
            s.setValue(kSimulatorPwdKey, VkProtect(o.simulatorPwd));
        }
        s.sync();
    }
    if (scope == SaveAll || scope == SaveOfficers)
        WriteOfficers();
}

// ---------------------------------------------------------------- option getters

#define VK_GET(type, name, field)                 \
    type VkSessionMgr::name() const               \
    {                                             \
        std::lock_guard<std::mutex> lock(m_optLock);            \
        return m_opt.field;                       \
    }

// Each getter returns a copy made under the lock, so the caller may keep it while another thread
// changes the option.
VK_GET(QString, GetSavePath, savePath)
VK_GET(QString, GetSvrIp, svrIp)
VK_GET(QString, GetSvrPort, svrPort)
VK_GET(int, GetAutoUpload, autoUpload)
VK_GET(int, GetTimeFrom, timeFrom)
VK_GET(int, GetTimeTo, timeTo)
VK_GET(QString, GetSecurityKey, securityKey)
VK_GET(bool, GetOverWrite, overWrite)
VK_GET(int, GetPriorityPort, priorityPort)
VK_GET(bool, GetAutoLogin, autoLogin)
VK_GET(QString, GetCurUser, curUser)
VK_GET(bool, GetAutoUpgrade, autoUpgrade)
#undef VK_GET

bool VkSessionMgr::GetIfConvert() const
{
    return false;
}

void VkSessionMgr::GetCloudInfo(QString &ip, int &port, QString &user, QString &password) const
{
    // One lock covers all four values, so the caller does not get the address of one account with
    // the password of another.
    std::lock_guard<std::mutex> lock(m_optLock);
    ip = m_opt.cloudIp;
    port = m_opt.cloudPort;
    user = m_opt.cloudUser;
    password = m_opt.cloudUserPwd;
}

// ---------------------------------------------------------------- option setters

// Stores the value and saves the tree only when it differs from the held one.
#define VK_SET(type, name, field)                 \
    void VkSessionMgr::name(type value)           \
    {                                             \
        {                                         \
            std::lock_guard<std::mutex> lock(m_optLock);        \
            if (m_opt.field == value)             \
                return;                           \
            m_opt.field = value;                  \
        }                                         \
        SaveSettings(SaveOptions);                \
    }

// An unchanged value returns without touching the file. In each setter the inner block ends before
// SaveSettings is called, which releases m_optLock in time for the save to take it.
VK_SET(const QString &, SetSavePath, savePath)
VK_SET(int, SetAutoUpload, autoUpload)
VK_SET(const QString &, SetSecurityKey, securityKey)
VK_SET(bool, SetOverWrite, overWrite)
VK_SET(bool, SetIfConvert, ifConvert)
VK_SET(bool, SetAutoLogin, autoLogin)
VK_SET(int, SetPriorityPort, priorityPort)
VK_SET(bool, SetAutoUpgrade, autoUpgrade)
#undef VK_SET

void VkSessionMgr::SetSvrAddress(const QString &ip, const QString &port)
{
    {
        std::lock_guard<std::mutex> lock(m_optLock);
        // Address and port change together and cost one save. The call returns early only when
        // both are equal; a new port alone is enough to store the pair.
        if (m_opt.svrIp == ip && m_opt.svrPort == port)
            return;
        m_opt.svrIp = ip;
        m_opt.svrPort = port;
    }
    SaveSettings(SaveOptions);
}

void VkSessionMgr::SetTimeRange(int from, int to)
{
    {
        // Both ends are replaced under one lock, so a save running on another thread cannot write
        // a new start with an old end.
        std::lock_guard<std::mutex> lock(m_optLock);
        if (m_opt.timeFrom == from && m_opt.timeTo == to)
            return;
        m_opt.timeFrom = from;
        m_opt.timeTo = to;
    }
    SaveSettings(SaveOptions);
}

void VkSessionMgr::SetCloudInfo(const QString &ip, int port, const QString &user, const QString &password)
{
    {
        std::lock_guard<std::mutex> lock(m_optLock);
        if (m_opt.cloudIp == ip && m_opt.cloudPort == port && m_opt.cloudUser == user
            && m_opt.cloudUserPwd == password)
            return;
        m_opt.cloudIp = ip;
        m_opt.cloudPort = port;
        m_opt.cloudUser = user;
        m_opt.cloudUserPwd = password;
    }
    SaveSettings(SaveOptions);
}

void VkSessionMgr::GetSimulatorAccount(QString &user, QString &password) const
{
    std::lock_guard<std::mutex> lock(m_optLock);
    user = m_opt.simulatorUser;
    password = m_opt.simulatorPwd;
}

void VkSessionMgr::SetSimulatorAccount(const QString &user, const QString &password)
{
    {
        std::lock_guard<std::mutex> lock(m_optLock);
        if (m_opt.simulatorUser == user && m_opt.simulatorPwd == password)
            return;
        // Emptying both values makes the save leave the simulator's keys out of the settings file.
        m_opt.simulatorUser = user;
        m_opt.simulatorPwd = password;
    }
    SaveSettings(SaveOptions);
}

void VkSessionMgr::SetLanguage(int language)
{
    // exchange stores the new value and returns the old one in a single atomic step, so when two
    // threads set the same language only one of them goes on to save.
    if (s_language.exchange(language) == language)
        return;
    UseQtTexts(language);
    SaveSettings(SaveOptions);
}

void VkSessionMgr::SetLogDuration(int months)
{
    if (s_logDuration.load() == months)
        return;
    // Zero and negative counts become 1: a call with -3 stores one month.
    s_logDuration = months <= 0 ? 1 : months;
    SaveSettings(SaveOptions);
}

// ---------------------------------------------------------------- station users

int VkSessionMgr::CheckUser(const QString &id, const QString &password)
{
    // Returns 1 for an unknown ID, 2 for a wrong password and 0 on success. Only success changes
    // the current user, and the choice is not written to the settings; SetCurrentUser does that.
    auto it = m_users.constFind(id);
    if (it == m_users.constEnd())
        return 1;
    if (it->password != password)
        return 2;
    // The first login after the start is no change of user and sends no signal. The comparison
    // needs the old ID, so it comes before the assignment, while the signal follows it so that its
    // receivers already see the new user.
    const bool changed = !m_currentUser.isEmpty() && m_currentUser != id;
    m_currentUser = id;
    if (changed)
        emit UserChanged();
    return 0;
}

bool VkSessionMgr::CheckUserPassword(const QString &id, const QString &password) const
{
    // Compares only and leaves the current user as it is, so it also serves to confirm a password
    // in the middle of a session.
    auto it = m_users.constFind(id);
    return it != m_users.constEnd() && it->password == password;
}

void VkSessionMgr::SetCurrentUser(const QString &id, const QString &password)
{
    if (!CheckUserPassword(id, password))
        return;
    m_currentUser = id;
    {
        std::lock_guard<std::mutex> lock(m_optLock);
        // The session's user has been set above in either case; a name already remembered in the
        // options only spares the save.
        if (m_opt.curUser == id)
            return;
        m_opt.curUser = id;
    }
    SaveSettings(SaveOptions);
}

QString VkSessionMgr::GetCurrentUser() const { return m_currentUser; }
bool VkSessionMgr::HasUser(const QString &id) const { return m_users.contains(id); }
// The map is sorted, so the IDs come in ascending order.
QStringList VkSessionMgr::GetUserList() const { return m_users.keys(); }
int VkSessionMgr::GetUserCount() const { return m_users.size(); }

int VkSessionMgr::GetUserRights(const QString &id) const
{
    // An unknown ID yields a default record, so the result is 0: no rights.
    return m_users.value(id).rights;
}

QString VkSessionMgr::GetUserPassword(const QString &id) const
{
    // The result is empty for an unknown ID too; HasUser tells that apart from an empty password.
    return m_users.value(id).password;
}

void VkSessionMgr::SetUserProperty(const VkUserProperty &user)
{
    // Adds the user, or replaces the whole record when the ID exists, password and rights
    // included.
    m_users.insert(user.userId, user);
    SaveSettings(SaveOptions);
}

void VkSessionMgr::SetUserRights(const QString &id, int rights)
{
    auto it = m_users.find(id);
    if (it == m_users.end())
        return;
    // For the administrator a reduced value lasts only until the settings are next read, when
    // EnsureAdmin restores all rights.
    it->rights = rights;
    SaveSettings(SaveOptions);
}

void VkSessionMgr::RemoveUser(const QString &id)
{
    // Three conditions refuse the removal: an unknown ID, a current user without RightAddDelUser,
    // and the current user's own account. Since nobody can remove himself, the account in use
    // stays in the map.
    if (!m_users.contains(id) || !(GetUserRights(m_currentUser) & RightAddDelUser) || id == m_currentUser)
        return;
    m_users.remove(id);
    SaveSettings(SaveOptions);
}

// ---------------------------------------------------------------- officers

QList<PoliceInfo> VkSessionMgr::GetPoliceList() const
{
    // The returned list is a snapshot. QList shares its data until one side changes, so the copy
    // is cheap and the lock is held only briefly.
    std::lock_guard<std::mutex> lock(m_policeLock);
    return m_police;
}

QStringList VkSessionMgr::GetPoliceNameList() const
{
    QStringList names;
    GetPoliceNameList(names);
    return names;
}

void VkSessionMgr::GetPoliceNameList(QStringList &names) const
{
    std::lock_guard<std::mutex> lock(m_policeLock);
    names.clear();
    for (const PoliceInfo &p : m_police)
        names << p.policeName;
}

QStringList VkSessionMgr::GetAllBoundDevs() const
{
    std::lock_guard<std::mutex> lock(m_policeLock);
    QStringList all;
    // Serials are collected in officer order, and one bound twice appears twice.
    for (const PoliceInfo &p : m_police)
        all << p.devSerials;
    return all;
}

PoliceInfo VkSessionMgr::GetPoliceByDev(const QString &serial) const
{
    std::lock_guard<std::mutex> lock(m_policeLock);
    // Tries the serial as given, all upper case and all lower case. A stored "AB12" is found for
    // "ab12", but a stored "Ab12" only for exactly "Ab12". The first officer in list order wins,
    // and no match gives an empty record.
    const QString upper = serial.toUpper(), lower = serial.toLower();
    for (const PoliceInfo &p : m_police) {
        if (p.devSerials.contains(serial) || p.devSerials.contains(upper) || p.devSerials.contains(lower))
            return p;
    }
    return PoliceInfo();
}

void VkSessionMgr::AddPolice(const PoliceInfo &police)
{
    {
        std::lock_guard<std::mutex> lock(m_policeLock);
        // The ID is not compared with those already held. The calls below that look an officer up
        // by ID act on the first match.
        m_police.append(police);
    }
    // The block above has released m_policeLock, which WriteOfficers takes again through
    // GetPoliceList.
    SaveSettings(SaveOfficers);
}

void VkSessionMgr::UpdatePolice(const PoliceInfo &police)
{
    {
        std::lock_guard<std::mutex> lock(m_policeLock);
        for (PoliceInfo &p : m_police) {
            if (p.policeId == police.policeId) {
                // Only these four fields are taken over. The user ID and the bound devices stay as
                // they are, whatever the passed record holds; devices change through BindDev and
                // UnbindDev.
                p.policeName = police.policeName;
                p.department = police.department;
                p.departmentName = police.departmentName;
                p.channelId = police.channelId;
                break;
            }
        }
    }
    SaveSettings(SaveOfficers);
}

void VkSessionMgr::RemovePolice(const QString &policeId)
{
    {
        std::lock_guard<std::mutex> lock(m_policeLock);
        for (int i = 0; i < m_police.size(); ++i) {
            if (m_police[i].policeId == policeId) {
                m_police.removeAt(i);
                break;
            }
        }
    }
    SaveSettings(SaveOfficers);
}

void VkSessionMgr::BindDev(const QString &policeId, const QString &serial)
{
    {
        std::lock_guard<std::mutex> lock(m_policeLock);
        for (PoliceInfo &p : m_police) {
            if (p.policeId == policeId) {
                // The serial is stored as given, and binding it a second time adds a second entry.
                p.devSerials.append(serial);
                break;
            }
        }
    }
    SaveSettings(SaveOfficers);
}

void VkSessionMgr::UnbindDev(const QString &policeId, const QString &serial)
{
    {
        std::lock_guard<std::mutex> lock(m_policeLock);
        for (PoliceInfo &p : m_police) {
            if (p.policeId == policeId) {
                // Removes one entry with exactly this spelling, so a serial bound twice is still
                // bound once afterwards. Upper and lower case count here, unlike in
                // GetPoliceByDev.
                p.devSerials.removeOne(serial);
                break;
            }
        }
    }
    SaveSettings(SaveOfficers);
}

void VkSessionMgr::ReadOfficers()
{
    // Filled without the lock, so other threads can use the old list while the file is read and
    // parsed. A missing file leaves it empty.
    QList<PoliceInfo> list;
    VkKeepFilePrivate(officerFile(), false);
    QFile f(officerFile());
    if (f.open(QIODevice::ReadOnly)) {
        QDomDocument doc;
        if (doc.setContent(&f)) {
            const QDomElement root = doc.documentElement();
            // Each child of the root counts as an officer and each child of that as a device; the
            // tag names are not looked at.
            for (QDomElement e = root.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
                const auto text = [&e](const char *name) { return officerText(e.attribute(QLatin1String(name))); };
                PoliceInfo p;
                p.userId = text("UserID");
                p.policeName = text("PoliceName");
                p.department = text("Department");
                p.departmentName = text("DepartmentName");
                p.policeId = text("PoliceID");
                bool ok = false;
                const uint ch = e.attribute(QStringLiteral("ChannelID")).toUInt(&ok);
                // Text that is not a number gives channel 0.
                p.channelId = ok ? quint16(ch) : 0;
                // The attribute name is part of the file format and must be spelled the same way
                // in WriteOfficers.
                for (QDomElement d = e.firstChildElement(); !d.isNull(); d = d.nextSiblingElement())
                    p.devSerials << officerText(d.attribute(QStringLiteral("DevSeriel")));
                list << p;
            }
        }
    }
    std::lock_guard<std::mutex> lock(m_policeLock);
    m_police = list;
}

bool VkSessionMgr::WriteOfficers()
{
    // Officers change from the GUI thread and from the keep-alive thread: one writer of
    // the file at a time, each writing the list as it is when its turn comes.
    static std::mutex fileLock;
    // Lock order: fileLock first, then m_policeLock inside GetPoliceList. Whoever calls this must
    // not hold m_policeLock.
    std::lock_guard<std::mutex> fileLocker(fileLock);
    const QList<PoliceInfo> list = GetPoliceList();
    QDomDocument doc;
    // The declared encoding also steers the output, since save is told to take it from the
    // document; it has to agree with the stream's codec.
    doc.appendChild(doc.createProcessingInstruction(QStringLiteral("xml"),
                                                    QStringLiteral("version=\"1.0\" encoding=\"UTF-8\"")));
    QDomElement root = doc.createElement(QStringLiteral("PoliceNotes"));
    doc.appendChild(root);
    for (const PoliceInfo &p : list) {
        QDomElement e = doc.createElement(QStringLiteral("RootInfo"));
        e.setAttribute(QStringLiteral("UserID"), officerText(p.userId));
        e.setAttribute(QStringLiteral("PoliceName"), officerText(p.policeName));
        e.setAttribute(QStringLiteral("Department"), officerText(p.department));
        e.setAttribute(QStringLiteral("DepartmentName"), officerText(p.departmentName));
        e.setAttribute(QStringLiteral("PoliceID"), officerText(p.policeId));
        e.setAttribute(QStringLiteral("ChannelID"), QString::number(p.channelId));
        for (const QString &serial : p.devSerials) {
            QDomElement d = doc.createElement(QStringLiteral("DevInfo"));
            d.setAttribute(QStringLiteral("DevSeriel"), officerText(serial));
            e.appendChild(d);
        }
        root.appendChild(e);
    }

    // The good file is replaced only by a completely written and flushed copy.
    const QString file = officerFile(), temp = officerTemp();
    QFile tmp(temp);
    // Officers' names: the copy is the user's alone before a byte is written, and rename keeps that.
    if (!VkKeepFilePrivate(temp, true) || !tmp.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QTextStream out(&tmp);
    out.setCodec("UTF-8");
    doc.save(out, 3, QDomNode::EncodingFromDocument);
    out.flush();
    // The data moves in three steps: from the text stream to the file object, from there to the
    // kernel, and with fsync to the disk. The first failure ends the chain. Without fsync, a power
    // cut could leave the new name on an incomplete file.
    const bool written = out.status() == QTextStream::Ok && tmp.flush() && ::fsync(tmp.handle()) == 0;
    tmp.close();
    // The error state is read after close, so a failure there still stops the replacement.
    // std::rename replaces an existing target in one step, where QFile::rename would refuse it.
    if (!written || tmp.error() != QFileDevice::NoError
        || std::rename(QFile::encodeName(temp).constData(), QFile::encodeName(file).constData()) != 0) {
        // The officer file has not been touched at this point, so the last good state stays on
        // disk and only the copy is discarded.
        QFile::remove(temp);
        AppendDevErr("officer file not written\n");
        return false;
    }
    return true;
}
