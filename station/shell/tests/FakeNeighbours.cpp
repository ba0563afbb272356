/*
 * Replaces the main window's neighbours (device libraries, device panel, search, upload, file,
 * settings and upgrade classes) with bodies that do no real work, so the window's code can link
 * and run without devices or a network. Fakes that matter to a test pass a line of text to J(),
 * which appends it to the one FakeJournal; the rest are empty definitions that leave no trace.
 * Answers flow the other way: a test sets fields of the journal, and fakes such as
 * HasCollectingDev or GetDevId return them. Between cases Reset() puts both the recorded calls and
 * the answers back to their starting state.
 */
#include "FakeNeighbours.h"

#include "FindDevFromNet.h"
#include "FindZYDev.h"
#include "VkDevCallbacks.h"
#include "VkDevLibs.h"
#include "VkDevicePanel.h"
#include "VkFileMgrPage.h"
#include "VkSettingDlg.h"
#include "VkUpdateThread.h"
#include "VkUpgradePage.h"
#include "VkUsbPort.h"
#include "VkUploadFileThread.h"

// The journal is built on first use, so a fake called while globals are still being constructed
// would already find it ready.
FakeJournal &FakeJournal::Get()
{
    static FakeJournal j;
    return j;
}

void FakeJournal::Add(const QString &call)
{
    QMutexLocker l(&lock);
    calls << call;
}

// Hands over the entries and empties the journal in one locked step: an entry added meanwhile
// lands either in this result or in the next one, never in both or neither. After Add("a") and
// Add("b"), Take() gives a, b and a second Take() gives an empty list.
QStringList FakeJournal::Take()
{
    QMutexLocker l(&lock);
    QStringList out;
    out.swap(calls);
    return out;
}

// Clears calls directly instead of through Take(), which would lock the same non-recursive mutex
// again and hang. The fakes read the answer fields without this lock, so change or reset them only
// while no other thread is calling a fake. An answer field added to the struct needs its default
// restored here too, or it leaks into the next test.
void FakeJournal::Reset()
{
    QMutexLocker l(&lock);
    calls.clear();
    collecting = deleting = editing = false;
    devByLogin.clear();
    acceptUDisk = false;
    zyId.clear();
    zyText2.clear();
    zyText3.clear();
}

namespace {
void J(const QString &call) { FakeJournal::Get().Add(call); }
} // namespace

// ---- device libraries and their callbacks
CRQV520Linker g_RQV520Linker(u"adb");
// Records nothing, because the global linker above is constructed before main and an entry from
// here would precede any test.
CRQV520Linker::CRQV520Linker(const char16_t *) {}
CRQV520Linker::~CRQV520Linker() {}
const char16_t *CRQV520Linker::GetDefaultAdbPath() { return u"adb"; }
// The entry says "set" only when both the callback and the user value are non-zero; if either is
// missing it says "null". The two init fakes further down follow the same rule.
bool CRQV520Linker::InitLinker(RQV520LinkCallback cb, uintptr_t user)
{
    J(QString("InitLinker %1").arg(cb && user ? "set" : "null"));
    return true;
}
void CRQV520Linker::DeInitLinker() { J("DeInitLinker"); }
void CRQV520Linker::UnconnectedDev(int32_t devNo) { J(QString("UnconnectedDev %1").arg(devNo)); }
int Dsj_Usbinit(DSJ_DeviceCallback cb, uintptr_t user)
{
    J(QString("Dsj_Usbinit %1").arg(cb && user ? "set" : "null"));
    return 0;
}
int Dsj_Usbuninit()
{
    J("Dsj_Usbuninit");
    return 0;
}
bool CLIENT_Init(fNetSdkDisconnect cb, uintptr_t user)
{
    J(QString("CLIENT_Init %1").arg(cb && user ? "set" : "null"));
    return true;
}
void CLIENT_SetConnectTime(int waitMs, int tries) { J(QString("CLIENT_SetConnectTime %1 %2").arg(waitMs).arg(tries)); }
void CLIENT_Cleanup() { J("CLIENT_Cleanup"); }
// These callbacks only give the window something to register; an event delivered to them changes
// nothing and leaves no entry.
int32_t OnLinkDevChange(int32_t, uint16_t, const char16_t *, uintptr_t) { return 0; }
void OnUsbDevChange(int, bool, uintptr_t) {}
void OnNetDevDisconnect(int32_t, const char *, int32_t, uintptr_t) {}

// ---- device panel and search threads
QMutex g_StorageWatchMutex;
QString g_StorageWatchText;
void RestartUsbHub() { J("RestartUsbHub"); }

// No child widgets are created: the pointers stay null, so no fake method may dereference them.
VkDevicePanel::VkDevicePanel(QWidget *parent, VkSessionMgr *store)
    : QWidget(parent), m_scrollBar(nullptr), m_countLine(nullptr), m_storageLine(nullptr), m_msgArea(nullptr),
      m_store(store), m_watch(nullptr), m_dsjConfig(nullptr)
{
}
VkDevicePanel::~VkDevicePanel() {}
// The class name is part of the entry because several pages share method names such as SetSkinPath
// and EndSession, and their order could not be checked otherwise.
void VkDevicePanel::SetSkinPath(const QString &skin) { J("VkDevicePanel::SetSkinPath " + skin); }
bool VkDevicePanel::AddUsbDev(int devNo, const QString &serial)
{
    J(QString("AddUsbDev %1 %2").arg(devNo).arg(serial));
    return true;
}
// Reports success but stores nothing: a login ID added here is not found by FindDevIdByLoginId
// until the test enters it in devByLogin itself.
bool VkDevicePanel::AddNetDev(int devNo, const QString &serial, int loginId)
{
    J(QString("AddNetDev %1 %2 %3").arg(devNo).arg(serial).arg(loginId));
    return true;
}
bool VkDevicePanel::AddAdbDev(int devNo, const QString &serial, int loginId)
{
    J(QString("AddAdbDev %1 %2 %3").arg(devNo).arg(serial).arg(loginId));
    return true;
}
// The call is recorded even when it is then refused. The four texts are filled in by one arg()
// call, so a "%" sequence inside an ID or path is not taken for a placeholder. For example 3,
// "A1", "/media/x", "t3", "t2" gives "AddUDiskDev 3 A1 /media/x t3 t2".
bool VkDevicePanel::AddUDiskDev(int number, const QString &id, const QString &drive, const QString &third,
                                const QString &second)
{
    J(QString("AddUDiskDev %1 %2 %3 %4 %5").arg(number).arg(id, drive, third, second));
    return FakeJournal::Get().acceptUDisk && !id.isEmpty();
}
void VkDevicePanel::RemoveDev(int devNo) { J(QString("RemoveDev %1").arg(devNo)); }
// With devByLogin holding 7 -> 2, login 7 gives 2 and login 8 gives -1; the lookup adds no key to
// the map.
int VkDevicePanel::FindDevIdByLoginId(int loginId)
{
    J(QString("FindDevIdByLoginId %1").arg(loginId));
    return FakeJournal::Get().devByLogin.value(loginId, -1);
}
bool VkDevicePanel::HasCollectingDev() { return FakeJournal::Get().collecting; }
// withTime is written as a number, so ShowMsg("hello", true) is recorded as "ShowMsg hello 1".
void VkDevicePanel::ShowMsg(const QString &text, bool withTime) { J(QString("ShowMsg %1 %2").arg(text).arg(withTime)); }
void VkDevicePanel::EndSession() { J("VkDevicePanel::EndSession"); }
void VkDevicePanel::OnPriorityPortChanged() {}
void VkDevicePanel::UpdateStorageStatus() {}
void VkDevicePanel::OnChangeLanguage() {}
void VkDevicePanel::OnAlarm(int) {}
void VkDevicePanel::OnCancelAlarm() {}
void VkDevicePanel::CurrentDevChanged(VkDeviceItem *) {}
void VkDevicePanel::DealMsg(QString) {}
void VkDevicePanel::OnAddDevByManul(int, QString, int, QString, int, QString, int) {}
void VkDevicePanel::AddDevByManul(int) {}
void VkDevicePanel::OnDsjConfig(int) {}
void VkDevicePanel::paintEvent(QPaintEvent *) {}
void VkDevicePanel::resizeEvent(QResizeEvent *) {}
void VkDevicePanel::timerEvent(QTimerEvent *) {}
// QWidget's handlers are not called, so mouse and wheel events stay accepted here and do not pass
// on to the parent widget.
void VkDevicePanel::mousePressEvent(QMouseEvent *) {}
void VkDevicePanel::mouseReleaseEvent(QMouseEvent *) {}
void VkDevicePanel::mouseMoveEvent(QMouseEvent *) {}
void VkDevicePanel::wheelEvent(QWheelEvent *) {}
void VkDevicePanel::showEvent(QShowEvent *) {}

FindDevFromNet::FindDevFromNet(QObject *receiver) : m_receiver(receiver) {}
FindDevFromNet::~FindDevFromNet() {}
// Only records the request: no search is started, and run() has no body.
void FindDevFromNet::StartSearch() { J("FindDevFromNet::StartSearch"); }
void FindDevFromNet::StopSearch() { J("FindDevFromNet::StopSearch"); }
void FindDevFromNet::run() {}

// The semaphore is kept but neither acquired nor released by this fake.
FindZYDev::FindZYDev(QSemaphore *driveSemaphore) : m_drive(driveSemaphore) {}
FindZYDev::~FindZYDev() {}
void FindZYDev::StartFind() { J("FindZYDev::StartFind"); }
void FindZYDev::StopFind() { J("FindZYDev::StopFind"); }
QString FindZYDev::GetDevId() const { return FakeJournal::Get().zyId; }
QString FindZYDev::GetDevText2() const { return FakeJournal::Get().zyText2; }
QString FindZYDev::GetDevText3() const { return FakeJournal::Get().zyText3; }
// Wipes the journal's own answer fields, so the three getters return empty texts until the test
// sets them again.
void FindZYDev::ClearDevInfo()
{
    J("FindZYDev::ClearDevInfo");
    FakeJournal::Get().zyId.clear();
    FakeJournal::Get().zyText2.clear();
    FakeJournal::Get().zyText3.clear();
}
void FindZYDev::run() {}

// ---- upload
char16_t g_platformToken[16] = {};
QMutex g_platformTokenLock;
std::atomic<bool> g_uploadEnabled{true};
QMutex g_uploadLock;
void RequestPoliceSync() {}
// Stays false even after RequestPoliceSync(), which remembers nothing.
bool PoliceSyncRequested() { return false; }
VkKeepAliveThread::VkKeepAliveThread(VkSessionMgr *session, char16_t *token, QMutex *tokenLock)
    : m_session(session), m_token(token), m_tokenLock(tokenLock)
{
}
void VkKeepAliveThread::StartKeepAlive() {}
void VkKeepAliveThread::StopKeepAlive() {}
void VkKeepAliveThread::run() {}
// The keep-alive member only stores the addresses of the global token and its lock.
VkUploadFileThread::VkUploadFileThread(VkSessionMgr *session)
    : m_session(session), m_keepAlive(session, g_platformToken, &g_platformTokenLock)
{
}
VkUploadFileThread::~VkUploadFileThread() {}
void VkUploadFileThread::StartUpload() { J("VkUploadFileThread::StartUpload"); }
void VkUploadFileThread::StopUpload() { J("VkUploadFileThread::StopUpload"); }
void VkUploadFileThread::run() {}

// ---- file page
QThreadPool g_ThumbnailPool;
QSemaphore g_ThumbnailSemaphore(1);
VkFileMgrPage::VkFileMgrPage(QWidget *parent, VkSessionMgr *session) : QWidget(parent), m_session(session) {}
void VkFileMgrPage::SetSkinPath(const QString &skin) { J("VkFileMgrPage::SetSkinPath " + skin); }
// This query and the next leave no entry, so asking them does not disturb the recorded order.
bool VkFileMgrPage::IsDeleting() const { return FakeJournal::Get().deleting; }
bool VkFileMgrPage::IsEditing() const { return FakeJournal::Get().editing; }
void VkFileMgrPage::DealDevChangeMsg(VkDeviceItem *) { J("VkFileMgrPage::DealDevChangeMsg"); }
void VkFileMgrPage::OnChangeLanguage() { J("VkFileMgrPage::OnChangeLanguage"); }
void VkFileMgrPage::EndSession() { J("VkFileMgrPage::EndSession"); }
VkFileMgrPage::~VkFileMgrPage() {}
void VkFileMgrPage::paintEvent(QPaintEvent *) {}
void VkFileMgrPage::resizeEvent(QResizeEvent *) {}
void VkFileMgrPage::showEvent(QShowEvent *) {}
void VkFileMgrPage::OnLoadVedioPreview() {}
void VkFileMgrPage::Refresh() {}
void VkFileMgrPage::Delete() {}
void VkFileMgrPage::EditFileInfo() {}
void VkFileMgrPage::CopyFile() {}
void VkFileMgrPage::ShowFile(int) {}
void VkFileMgrPage::GetFileInfo(int) {}
void VkFileMgrPage::AllLoaderDown() {}
void VkFileMgrPage::DeleteFihished() {}
void VkFileMgrPage::EditFinished() {}
void VkFileMgrPage::DurationChanged() {}
void VkFileMgrPage::SetListItemCheckedbyNail(int, bool) {}
void VkFileMgrPage::SetNailItemCheckedybList(int, bool) {}
QWidget *VkFileMgrPage::GetTopmostWidget() { return window(); }
void VkFileMgrPage::OnCellChanged(int, int, const QString &) {}
void VkFileMgrPage::OnEntryRenamed(int, const QString &) {}

// ---- settings and upgrade
VkSettingDlg::VkSettingDlg(QWidget *parent, VkSessionMgr *session) : QDialog(parent), m_session(session) {}
void VkSettingDlg::SetSkinPath(const QString &skin) { J("VkSettingDlg::SetSkinPath " + skin); }
void VkSettingDlg::paintEvent(QPaintEvent *) {}
VkSettingDlg::~VkSettingDlg() {}
void VkSettingDlg::OnBtnClose() {}
void VkSettingDlg::EndSession() { J("VkSettingDlg::EndSession"); }
// Being empty, it also drops QDialog's own key handling: Escape does not close this dialog.
void VkSettingDlg::keyPressEvent(QKeyEvent *) {}
void VkSettingDlg::resizeEvent(QResizeEvent *) {}
void VkSettingDlg::showEvent(QShowEvent *) {}
void VkSettingDlg::hideEvent(QHideEvent *) {}
VkUpgradePage::VkUpgradePage(QWidget *parent, VkSessionMgr *session) : QWidget(parent), m_session(session), m_copy(nullptr) {}
VkUpgradePage::~VkUpgradePage() {}
void VkUpgradePage::SetSkinPath(const QString &skin) { J("VkUpgradePage::SetSkinPath " + skin); }
void VkUpgradePage::DealDevChangeMsg(VkDeviceItem *) { J("VkUpgradePage::DealDevChangeMsg"); }
// Records the serial, whereas DealDevChangeMsg records only that it was called.
void VkUpgradePage::DealDevRemoved(QString serial) { J("VkUpgradePage::DealDevRemoved " + serial); }
void VkUpgradePage::OnAutoUpgradeProgress(QString, QString, int, int, QString) {}
void VkUpgradePage::OnChangeLanguage() { J("VkUpgradePage::OnChangeLanguage"); }
void VkUpgradePage::EndSession() { J("VkUpgradePage::EndSession"); }
void VkUpgradePage::OnIfCheckboxEnabled(bool) {}
void VkUpgradePage::OnSelectFile() {}
void VkUpgradePage::OnUpgrade() {}
void VkUpgradePage::OnUpgradeProgress(QString, long, int) {}
void VkUpgradePage::OnBtnChangeStatus() {}
void VkUpgradePage::OnCopyFileRet(QString, int) {}
void VkUpgradePage::paintEvent(QPaintEvent *) {}
void VkUpgradePage::resizeEvent(QResizeEvent *) {}
void VkUpgradePage::showEvent(QShowEvent *) {}
VkUpdateThread::VkUpdateThread(VkSessionMgr *session) : m_session(session) {}
VkUpdateThread::~VkUpdateThread() {}
void VkUpdateThread::run() {}
VkUpdateServiceThread::VkUpdateServiceThread(VkDevicePanel *panel, VkSessionMgr *session)
    : m_update(session), m_panel(panel), m_session(session)
{
    // Signal to signal, as the real listener forwards its package thread's announcement.
    connect(&m_update, &VkUpdateThread::UpgradeFileCollected, this, &VkUpdateServiceThread::UpgradeFileCollected);
}
VkUpdateServiceThread::~VkUpdateServiceThread() {}
void VkUpdateServiceThread::StartService() { J("VkUpdateServiceThread::StartService"); }
void VkUpdateServiceThread::StopService() { J("VkUpdateServiceThread::StopService"); }
void VkUpdateServiceThread::run() {}
VkDevAutoUpgradeThread::VkDevAutoUpgradeThread(VkDevicePanel *panel, VkUpgradePage *page) : m_panel(panel), m_page(page) {}
VkDevAutoUpgradeThread::~VkDevAutoUpgradeThread() {}
void VkDevAutoUpgradeThread::StartAutoUpgrade() { J("VkDevAutoUpgradeThread::StartAutoUpgrade"); }
void VkDevAutoUpgradeThread::StopAutoUpgrade() { J("VkDevAutoUpgradeThread::StopAutoUpgrade"); }
// Silent, so a removal passed to this thread does not show in the journal; only the upgrade page's
// entry does.
void VkDevAutoUpgradeThread::DealDevRemoved(QString) {}
void VkDevAutoUpgradeThread::run() {}
