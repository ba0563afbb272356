// Session store of the station: options, station users and rights, officers,
// the two local databases; the language lookup lives in VkLanguage.h.
#pragma once

#include <QDataStream>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <mutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>

// One officer and the serials of the devices bound to him or her.
struct PoliceInfo {
    QString userId;
    QString policeName;
    QString policeId;
    QString department;
    QString departmentName;
    quint16 channelId = 0;
    QStringList devSerials;
};

class VkSessionMgr : public QObject {
    Q_OBJECT
public:
    // One station user; a record the table does not hold reads as "Default".
    struct VkUserProperty {
        VkUserProperty();
        VkUserProperty(const QString &id, const QString &password, qint32 rights);
        QString userId;
        QString password;
        qint32 rights;
    };

    enum UserRight {
        RightAddDelUser = 1,
        RightUpgradeDev = 2,
        RightDelFile = 4,
        RightLogMgr = 8,
        RightBindDev = 16,
        RightAll = 31,
    };

    // Save scopes of SaveSettings.
    enum SaveScope { SaveAll = 0, SaveOptions = 1, SaveOfficers = 2 };

    static constexpr int kOptionCount = 19;

    explicit VkSessionMgr(QObject *parent = nullptr);
    ~VkSessionMgr() override;

    // ---- options ----
    QString GetSavePath() const;
    QString GetSvrIp() const;
    QString GetSvrPort() const;
    int GetAutoUpload() const;
    int GetTimeFrom() const;
    int GetTimeTo() const;
    QString GetSecurityKey() const;
    bool GetOverWrite() const;
    int GetPriorityPort() const;
    void GetCloudInfo(QString &ip, int &port, QString &user, QString &password) const;
    // The account the platform logs in with at the station's device simulator (settings
    // "SimulatorUser" and "SimulatorPwd", the password protected at rest). Empty: none, and
    // the simulator refuses every login.
    void GetSimulatorAccount(QString &user, QString &password) const;
    bool GetAutoLogin() const;
    QString GetCurUser() const;
    bool GetAutoUpgrade() const;
    bool GetIfConvert() const;  // always false: files are never converted before upload
    // Process-wide, so that the log writer and the language lookup need no store.
    static int GetLogDuration();
    static int GetLanguage();
    // Passwords of the station's accounts towards cameras (settings "UsbCameraPwd" and
    // "LinkCameraPwd", protected at rest); process-wide for the device callbacks. Any thread.
    static QString GetUsbCameraPassword();
    static QString GetLinkPassword();
    // The six-digit access code of other vendors' USB cameras (setting "VendorCameraCode",
    // protected at rest). Any thread.
    static QString GetVendorCameraCode();

    void SetSavePath(const QString &path);
    void SetSvrAddress(const QString &ip, const QString &port);
    void SetAutoUpload(int mode);
    void SetTimeRange(int from, int to);
    void SetSecurityKey(const QString &key);
    void SetOverWrite(bool on);
    void SetIfConvert(bool on);
    void SetAutoLogin(bool on);
    void SetPriorityPort(int port);
    void SetCloudInfo(const QString &ip, int port, const QString &user, const QString &password);
    void SetSimulatorAccount(const QString &user, const QString &password);
    void SetLanguage(int language);
    void SetAutoUpgrade(bool on);
    void SetLogDuration(int months);

    void LoadSettings();
    void SaveSettings(int scope);

    // ---- station users ----
    int CheckUser(const QString &id, const QString &password);  // 0 ok, 1 no such user, 2 wrong password
    bool CheckUserPassword(const QString &id, const QString &password) const;
    void SetCurrentUser(const QString &id, const QString &password);
    QString GetCurrentUser() const;
    bool HasUser(const QString &id) const;
    QStringList GetUserList() const;
    int GetUserCount() const;
    int GetUserRights(const QString &id) const;
    QString GetUserPassword(const QString &id) const;
    void SetUserProperty(const VkUserProperty &user);
    void SetUserRights(const QString &id, int rights);
    void RemoveUser(const QString &id);

    // ---- officers ----
    QList<PoliceInfo> GetPoliceList() const;
    QStringList GetPoliceNameList() const;
    void GetPoliceNameList(QStringList &names) const;
    QStringList GetAllBoundDevs() const;
    PoliceInfo GetPoliceByDev(const QString &serial) const;
    void AddPolice(const PoliceInfo &police);
    void UpdatePolice(const PoliceInfo &police);
    void RemovePolice(const QString &policeId);
    void BindDev(const QString &policeId, const QString &serial);
    void UnbindDev(const QString &policeId, const QString &serial);

    // Where the settings tree lives (the native INI file on Linux).
    static QString SettingsFileName();

signals:
    void UserChanged();

private:
    struct Options {
        QString savePath, svrIp, svrPort;
        int autoUpload = 0, timeFrom = 0, timeTo = 0;
        QString securityKey;
        bool overWrite = false;
        int priorityPort = 0;
        QString cloudIp;
        int cloudPort = 0;
        QString cloudUser, cloudUserPwd;
        QString simulatorUser, simulatorPwd;
        bool autoLogin = false;
        QString curUser;
        bool autoUpgrade = false;
        bool ifConvert = false;
    };

    void ReadSettings();
    void ReadUsers();
    void ReadOfficers();
    bool WriteOfficers();
    void EnsureAdmin();
    QString DefaultAdminPassword() const;

    mutable std::mutex m_optLock;  // options are read from worker threads
    Options m_opt;
    QString m_defaultAdminPwd;  // setting "DefaultAdminPwd", kept across saves

    QMap<QString, VkUserProperty> m_users;
    QString m_currentUser;

    mutable std::mutex m_policeLock;
    QList<PoliceInfo> m_police;

    static void SetCameraPasswords(const QString &usb, const QString &link);
    static void SetVendorCameraCode(const QString &code);

    static std::atomic<int> s_logDuration;
    static std::atomic<int> s_language;
};

Q_DECLARE_METATYPE(VkSessionMgr::VkUserProperty)

QDataStream &operator<<(QDataStream &out, const VkSessionMgr::VkUserProperty &user);
QDataStream &operator>>(QDataStream &in, VkSessionMgr::VkUserProperty &user);

// First letters of the Mandarin readings: Latin letters upper-cased, digits kept,
// CJK U+4E00..U+9FA5 through the initials table, everything else dropped.
QString GetNameInitials(const QString &text);
