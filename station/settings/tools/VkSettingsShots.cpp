// Renders the settings dialog of a sample station, one PNG per page and state, into a folder:
//   vk_settings_shots OUTDIR        (with the program folder's Skin/ and language file;
//                                    under Xvfb for a real display)
//   vk_settings_shots --chinese OUTDIR   the same in Chinese (English otherwise)
//   vk_settings_shots --selftest    renders into a temporary folder and checks the pictures.
// The station's settings, databases and officer file live in a temporary folder, never in
// the user's own.
#include "VkLanguage.h"
#include "VkMessageBox.h"
#include "VkPasswordMgrPage.h"
#include "VkSessionMgr.h"
#include "VkSettingDlg.h"
#include "VkSettingsUi.h"
#include "VkStorageMgrPage.h"
#include "VkTrace.h"
#include "VkUserMgrPage.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <memory>
#include "QtLeaks.h"

extern "C" const char *__lsan_default_suppressions()
{
    return kQtLeakSuppressions;
}

extern "C" const char *__lsan_default_options()
{
    return kQtLeakOptions;
}

namespace {

void Settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

class Shots {
public:
    explicit Shots(const QString &out) : m_out(out) {}

    void Save(QWidget *w, const QString &name)
    {
        Settle();
        const QString file = m_out + "/" + name + ".png";
        if (!w->grab().save(file))
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        m_files << file;
    }
    QStringList Files() const { return m_files; }

private:
    QString m_out;
    QStringList m_files;
};

// Sample station: administrator and two officers' accounts, storage and server values.
void Prepare(VkSessionMgr &s, const QString &folder, int language)
{
    s.SetLanguage(language);
    s.SetUserProperty({"bob", "bob123", VkSessionMgr::RightDelFile | VkSessionMgr::RightBindDev});
    s.SetUserProperty({"carl", "carl12", VkSessionMgr::RightLogMgr});
    s.SetSavePath(folder + "/records1/;" + folder + "/records2/");
    s.SetSvrAddress("10.20.0.5:8080", "ST0042");
    s.SetLogDuration(6);
    s.SetAutoUpload(1);
    s.SetTimeRange(22, 6);
    s.SetCloudInfo("10.20.0.9", 9000, "station42", "Cl0udPw");
    s.SetOverWrite(true);
}

// A notice a press answers with, as it shows.
void SaveNotice(Shots &shots, const QString &name, const std::function<void()> &press)
{
    VkSettingsNoticeSink() = [&shots, &name](QWidget *parent, const QString &title, const QString &text) {
        VkMessageBox box(parent, text, title, false);
        box.show();
        shots.Save(&box, name);
    };
    press();
    VkResetSettingsNoticeSink();
}

void Render(Shots &shots, const QString &work, int language)
{
    auto session = std::make_unique<VkSessionMgr>();
    Prepare(*session, work, language);
    session->CheckUser("admin", session->GetUserPassword("admin"));

    QWidget main;
    main.setWindowTitle("Station");
    main.resize(1280, 800);
    QPalette back = main.palette();
    back.setColor(QPalette::Window, QColor(0x2B3D4B));
    main.setPalette(back);
    main.setAutoFillBackground(true);
    main.show();
    VkSettingDlg dlg(&main, session.get());
    dlg.SetSkinPath(VkSkinDir());
    dlg.show();
    dlg.open();

    // Password page: a wrong old password, a short new one, a differing confirmation.
    VkPasswordMgrPage *pwd = dlg.PasswordMgrPage();
    using PRow = VkPasswordMgrPage::Row;
    pwd->PasswordEdit(PRow::OldRow)->setText("000000");
    pwd->OnOldPswFinished();
    pwd->PasswordEdit(PRow::NewRow)->setText("abc");
    pwd->OnNewPswFinished();
    pwd->PasswordEdit(PRow::ConfirmRow)->setText("abd");
    pwd->OnPswConformedFinished();
    shots.Save(&dlg, "1-password-errors");
    pwd->PasswordEdit(PRow::OldRow)->setText(session->GetUserPassword("admin"));
    pwd->PasswordEdit(PRow::NewRow)->setText("Abc123");
    pwd->PasswordEdit(PRow::ConfirmRow)->setText("Abc123");
    shots.Save(&dlg, "2-password-valid");

    // User page: the administrator looks at bob, then adds and deletes.
    dlg.PageBtn(VkSettingDlg::UserPage)->click();
    VkUserMgrPage *users = dlg.UserMgrPage();
    SaveNotice(shots, "3-users-delete-nobody-notice", [users] { users->DeleteButton()->click(); });
    users->UserList()->OnItemClicked("bob");
    shots.Save(&dlg, "3-users-rights");
    users->AddButton()->click();
    users->Field(VkUserMgrPage::UserRow)->setText("admin");
    users->Field(VkUserMgrPage::NewRow)->setText("pw1234");
    users->Field(VkUserMgrPage::ConfirmRow)->setText("pw12");
    users->OnPswConformedFinished();
    users->RightBox(1)->click();
    shots.Save(&dlg, "4-users-add");
    users->CancelButton()->click();
    users->UserList()->OnItemClicked("carl");
    users->DeleteButton()->click();
    shots.Save(&dlg, "5-users-delete");
    users->CancelButton()->click();

    // Storage page as stored, then a refused OK as its notice shows it.
    dlg.PageBtn(VkSettingDlg::StoragePage)->click();
    shots.Save(&dlg, "6-storage");
    VkStorageMgrPage *storage = dlg.StorageMgrPage();
    storage->PlatformEdit()->setText("10.20.0");
    SaveNotice(shots, "7-storage-notice", [storage] { storage->OkButton()->click(); });
    storage->OnBtnCancel();

    // An ordinary user sees its own rights only.
    dlg.CloseBtn()->click();
    session->CheckUser("bob", "bob123");
    dlg.show();
    dlg.PageBtn(VkSettingDlg::UserPage)->click();
    shots.Save(&dlg, "8-users-ordinary");
    SaveNotice(shots, "9-users-ordinary-add-notice", [users] { users->AddButton()->click(); });
    dlg.hide();
}

// Every picture has the dialog's size, its title band and the page's light body.
bool Check(const QStringList &files)
{
    bool ok = files.size() == 10;
    for (const QString &f : files) {
        const QImage img(f);
        const bool dialog = f.endsWith("notice.png") || img.size() == QSize(1089, 680);
        const bool band = !img.isNull() && img.pixelColor(300, 30) == QColor(83, 105, 119);
        const bool body = f.endsWith("notice.png") || img.pixelColor(1060, 500) == QColor(255, 253, 250);
        if (!dialog || !band || !body) {
            std::fprintf(stderr, "%s: unexpected picture\n", qPrintable(f));
            ok = false;
        }
    }
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const bool selftest = app.arguments().contains("--selftest");
    QStringList args = app.arguments().mid(1);
    args.removeAll("--selftest");
    const int language = args.removeAll("--chinese") > 0 ? 0 : 1;
    if (!selftest && args.size() != 1) {
        std::fprintf(stderr, "usage: vk_settings_shots [--chinese] OUTDIR | --selftest\n");
        return 2;
    }

    // The program folder's skin and language file, seen from a temporary station folder.
    const QString programDir = QCoreApplication::applicationDirPath();
    QTemporaryDir work;
    QTemporaryDir outTemp;
    const QString out = selftest ? outTemp.path() : QDir(args[0]).absolutePath();
    QDir().mkpath(out);
    QFile::link(programDir + "/Skin", work.path() + "/Skin");
    QFile::link(programDir + "/vaskorlang.xml", work.path() + "/vaskorlang.xml");
    QDir().mkpath(work.path() + "/records1");
    QDir().mkpath(work.path() + "/records2");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, work.path() + "/config");
    QDir::setCurrent(work.path());
    VkSetProgramDir(work.path());

    Shots shots(out);
    Render(shots, work.path(), language);
    CloseLanguageFile();
    for (const QString &f : shots.Files())
        std::printf("%s\n", qPrintable(f));
    return Check(shots.Files()) ? 0 : 1;
}
