#include "VkUiProbe.h"

#include "VaskorDlg.h"
#include "VkButtons.h"
#include "VkComboBox.h"
#include "VkLabel.h"
#include "VkDeviceItem.h"
#include "VkDevicePanel.h"
#include "VkDsjConfig.h"
#include "VkFileMgrPage.h"
#include "VkLineEdit.h"
#include "VkLogViewerPage.h"
#include "VkLoginDialog.h"
#include "VkSettingDlg.h"
#include "VkStorageMgrPage.h"
#include "VkMessageBox.h"
#include "VkPlayerDlg.h"
#include "VkSliderBar.h"
#include "VkTableWidget.h"
#include "VkThumbnailPanel.h"
#include "VkTitleBar.h"
#include "VkUpgradePage.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTextStream>
#include <QToolTip>

#include <typeinfo>
#include <utility>

VkUiProbe *VkUiProbe::FromEnvironment(VaskorDlg *window)
{
    const QString folder = qEnvironmentVariable("VASKOR_UI_PROBE");
    return folder.isEmpty() ? nullptr : new VkUiProbe(window, folder);
}

VkUiProbe::VkUiProbe(VaskorDlg *window, const QString &folder) : QObject(window), m_window(window), m_folder(folder)
{
    connect(&m_timer, &QTimer::timeout, this, &VkUiProbe::Tick);
    m_timer.start(500);
}

void VkUiProbe::Tick()
{
    TakeCommands();
    WriteState();
}

// "at NAME x y w h": the widget's place on the screen, while it is shown.
void VkUiProbe::Place(QTextStream &out, const QString &name, const QWidget *w)
{
    if (!w || !w->isVisible())
        return;
    const QPoint at = w->mapToGlobal(QPoint(0, 0));
    out << "at " << name << ' ' << at.x() << ' ' << at.y() << ' ' << w->width() << ' ' << w->height() << '\n';
}

void VkUiProbe::WriteState()
{
    QSaveFile file(m_folder + QStringLiteral("/state.txt"));
    if (!file.open(QIODevice::WriteOnly))
        return;
    QTextStream out(&file);
    out.setCodec("UTF-8");
    VkTitleBar *title = m_window->TitleBar();
    VkFileMgrPage *files = m_window->FileMgrPage();
    out << "window " << (m_window->isVisible() ? 1 : 0) << '\n';
    out << "page " << (files->isVisible() ? "files" : m_window->DevicePanel()->isVisible() ? "devices" : "other")
        << '\n';
    Place(out, QStringLiteral("files-button"), title->FilePageButton());
    Place(out, QStringLiteral("devices-button"), title->DevicePageButton());
    // Texts from the language file and faces from the skin, or nothing where either was not found.
    VkLoginDialog *login = m_window->LoginPage();
    QStringList languages;
    for (int i = 0; i < login->LanguageBox()->GetOptionList()->GetCount(); ++i)
        languages << login->LanguageBox()->GetOptionList()->GetItem(i);
    out << "texts files-button=" << title->FilePageButton()->text() << " login-button=" << login->LoginButton()->text()
        << " languages=" << languages.join(QLatin1Char(',')) << '\n';
    out << "skin files-button=" << (title->FilePageButton()->CurrentFace().isNull() ? 0 : 1)
        << " login-button=" << (login->LoginButton()->CurrentFace().isNull() ? 0 : 1) << '\n';
    for (const QString &line : m_window->DevicePanel()->MessageArea()->GetLines())
        out << "panel-message " << line << '\n';

    for (VkDeviceItem *tile : GetDevMap()) {
        if (tile->IsFree())
            continue;
        out << "tile " << tile->GetDevSerial() << " officer=" << tile->GetPoliceName()
            << " battery=" << tile->GetBattery() << " collecting=" << (tile->IsCollecting() ? 1 : 0)
            << " progress=" << (tile->ProgressBar() ? tile->ProgressBar()->GetValue() : -1) << '\n';
    }
    // The station's own busy test (a collection, or its log lines not yet written): an upgrade
    // push and an exit are refused while it holds.
    out << "collecting " << (VkDevicePanel::HasCollectingDev() ? 1 : 0) << '\n';

    // The search bar's one plain button.
    for (QPushButton *b : files->findChildren<QPushButton *>(QString(), Qt::FindDirectChildrenOnly))
        if (typeid(*b) == typeid(VkPushButton) && b->geometry().bottom() < files->OfficerChoice()->geometry().bottom() + 20)
            Place(out, QStringLiteral("search-button"), b);

    // The search's drop-down choices, with the rows of an open one by their places in the list.
    for (const auto &[name, choice] : {std::make_pair(QStringLiteral("officer"), files->OfficerChoice()),
                                       std::make_pair(QStringLiteral("type"), files->FileTypeChoice())}) {
        Place(out, name, choice);
        out << name << "-choice " << choice->GetCurrentText() << '\n';
        const VkListWidget *list = choice->GetOptionList();
        if (!list->isVisible())
            continue;
        const QPoint at = list->mapToGlobal(QPoint(0, 0));
        for (int i = 0; i < list->GetCount(); ++i)
            out << "at " << name << "-item#" << i << ' ' << at.x() << ' '
                << at.y() + i * list->GetRowHeight() - list->GetScrollOffset().y() << ' ' << list->width() << ' '
                << list->GetRowHeight() << '\n';
    }

    const QList<FileRecord> &results = files->Results();
    out << "results " << results.size() << '\n';
    for (int i = 0; i < results.size(); ++i)
        out << "result " << i << ' ' << results[i].FileName << '\n';
    VkThumbnailPanel *thumbs = files->Thumbnails();
    for (int i = 0; i < thumbs->Count(); ++i) {
        VkThumbnailPanelItem *item = thumbs->Item(i);
        if (!item || !item->isVisible())
            continue;
        // The middle of the picture: the play mark of a recording.
        const QPoint at = item->mapToGlobal(item->GetImageRect().center());
        out << "thumb " << i << " loaded=" << (item->HasThumbnail() ? 1 : 0) << " open " << at.x() << ' ' << at.y()
            << " caption " << item->Caption() << '\n';
    }
    // The cameras' tiles, and the tooltip shown now, as the user reads it.
    for (VkDeviceItem *tile : GetDevMap())
        if (!tile->IsFree())
            Place(out, QStringLiteral("tile#") + tile->GetDevSerial(), tile);
    if (QToolTip::isVisible())
        out << "tooltip " << QToolTip::text() << '\n';

    VkPlayerDlg *player = files->Player();
    out << "player visible=" << (player->isVisible() ? 1 : 0) << " index=" << player->CurrentIndex()
        << " position=" << player->Position() << " total=" << player->TotalTime()
        << " picture=" << player->ShownPicture().width() << 'x' << player->ShownPicture().height()
        << " caption=" << player->Caption() << '\n';
    Place(out, QStringLiteral("player"), player);
    // Checked: the button shows the pause mark (the file plays); the pictures drawn so far;
    // whether play is offered at all.
    out << "player-play checked=" << (player->Controller()->PlayButton()->isChecked() ? 1 : 0)
        << " pictures=" << player->VideoPictureCount()
        << " shown=" << (player->Controller()->PlayButton()->isVisible() ? 1 : 0) << '\n';
    Place(out, QStringLiteral("player-play"), player->Controller()->PlayButton());
    Place(out, QStringLiteral("player-fast"), player->Controller()->FastButton());
    // The operation-log rows the log page shows: type, content and user as drawn.
    VkLogViewerPage *logPage = m_window->LogViewerPage();
    out << "log-choice kind=" << logPage->LogKindBox()->GetCurrentIndex() << " device=" << logPage->DeviceBox()->GetCurrentText()
        << '\n';
    const VkTableWidget *logs = logPage->Table();
    out << "log-rows " << logs->GetRowCount() << '\n';
    for (int i = 0; i < logs->GetRowCount() && i < 200; ++i)  // the first ones, as the screen shows them
        out << "log-row " << i << ' ' << logs->GetCellText(i, 1) << '|' << logs->GetCellText(i, 3) << '|'
            << logs->GetCellText(i, 4) << '\n';
    // The upgrade page: the upgrades under way, the package chosen, its version, the bar and the
    // status line as read.
    VkUpgradePage *upgrade = m_window->UpgradePage();
    out << "upgrade running=" << upgrade->RunningCount() << " path=" << upgrade->PathEdit()->text()
        << " version=" << upgrade->UpgradeVersion() << " progress=" << upgrade->Progress()->GetValue()
        << " status=" << upgrade->Status()->text().remove(QRegularExpression(QStringLiteral("<[^>]*>"))) << '\n';
    Place(out, QStringLiteral("main"), m_window);
    out << "login visible=" << (m_window->LoginPage()->isVisible() ? 1 : 0) << '\n';
    // The dialog that takes the input now (a notice, the officer binding), where it stands.
    if (QWidget *modal = QApplication::activeModalWidget())
        Place(out, QStringLiteral("modal ") + QString::fromLatin1(modal->metaObject()->className()), modal);
    for (QWidget *w : QApplication::topLevelWidgets())
        if (qobject_cast<QDialog *>(w) && w->isVisible() && w != m_window)
            Place(out, QStringLiteral("dialog ") + QString::fromLatin1(w->metaObject()->className()), w);

    // A question the program waits on, with its two answers.
    for (VkMessageBox *box : m_window->findChildren<VkMessageBox *>()) {
        if (!box->isVisible())
            continue;
        out << "message " << box->GetMessage() << '\n';
        Place(out, QStringLiteral("message-ok"), box->GetOkButton());
        Place(out, QStringLiteral("message-cancel"), box->GetCancelButton());
    }
    out.flush();
    file.commit();
}

void VkUiProbe::TakeCommands()
{
    QFile file(m_folder + QStringLiteral("/commands.txt"));
    if (!file.open(QIODevice::ReadOnly) || !file.seek(m_commandsRead))
        return;
    const QByteArray added = file.readAll();
    const int end = added.lastIndexOf('\n');  // a line still being written waits
    if (end < 0)
        return;
    m_commandsRead += end + 1;
    for (const QByteArray &line : added.left(end).split('\n'))
        Run(QString::fromUtf8(line).trimmed());
}

// The actions of the buttons that a driver cannot tell apart on the screen, through the
// same slots the buttons call.
void VkUiProbe::Run(const QString &command)
{
    VkFileMgrPage *files = m_window->FileMgrPage();
    if (command == QLatin1String("next-picture"))
        files->Player()->OnBtnNextPhoto();
    else if (command == QLatin1String("previous-picture"))
        files->Player()->OnBtnPrePhoto();
    else if (command == QLatin1String("close-player"))
        files->Player()->OnBtnClose();
    else
        RunPageCommand(command);
}

// Pages and dialogs opened as the user opens them, for photographs of each. A dialog that
// runs modally is opened from the event loop, so the probe goes on writing its state.
void VkUiProbe::RunPageCommand(const QString &command)
{
    const QStringList words = command.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return;
    VkTitleBar *title = m_window->TitleBar();
    VkDeviceItem *tile = nullptr;
    for (VkDeviceItem *t : GetDevMap())
        if (!t->IsFree() && !tile)
            tile = t;
    const QString &verb = words[0];
    if (verb == QLatin1String("show-page") && words.size() == 2) {
        VkPushButton *b = words[1] == QLatin1String("files")     ? title->FilePageButton()
                          : words[1] == QLatin1String("logs")    ? title->LogPageButton()
                          : words[1] == QLatin1String("upgrade") ? title->UpgradePageButton()
                                                                 : title->DevicePageButton();
        b->click();
    } else if (verb == QLatin1String("settings") && words.size() == 2) {
        title->SettingButton()->click();
        m_window->SettingDlg()->PageBtn(VkSettingDlg::Page(qBound(0, words[1].toInt(), 2)))->click();
    } else if (verb == QLatin1String("upgrade-package") && words.size() >= 2) {
        // The package the user picks in the file dialog.
        const QString path = words.mid(1).join(QLatin1Char(' '));
        VkUpgradePage::SetFileChooser([path](QWidget *) { return path; });
        m_window->UpgradePage()->SelectButton()->click();
        VkUpgradePage::SetFileChooser(nullptr);
    } else if (verb == QLatin1String("upgrade-start")) {
        // A refusal runs modally: from the event loop.
        QMetaObject::invokeMethod(m_window->UpgradePage()->UpgradeButton(), "click", Qt::QueuedConnection);
    } else if (verb == QLatin1String("storage-edit") && words.size() >= 2) {
        // A field of the storage page typed over: "storage-edit savepath|logmonths|platform TEXT".
        VkStorageMgrPage *page = m_window->SettingDlg()->StorageMgrPage();
        VkLineEdit *edit = words[1] == QLatin1String("savepath")    ? page->SavePathEdit()
                           : words[1] == QLatin1String("logmonths") ? page->LogMonthsEdit()
                           : words[1] == QLatin1String("platform")  ? page->PlatformEdit()
                                                                    : nullptr;
        if (edit)
            edit->setText(words.mid(2).join(QLatin1Char(' ')));
    } else if (verb == QLatin1String("storage-ok")) {
        // Its notice runs modally: from the event loop.
        QMetaObject::invokeMethod(m_window->SettingDlg()->StorageMgrPage(), "OnBtnOk", Qt::QueuedConnection);
    } else if (verb == QLatin1String("close-settings")) {
        m_window->SettingDlg()->OnBtnClose();
    } else if (verb == QLatin1String("camera-settings") && tile) {
        QMetaObject::invokeMethod(tile, "OnDsjConfig", Qt::QueuedConnection);
    } else if (verb == QLatin1String("close-camera-settings")) {
        m_window->DevicePanel()->DsjConfig()->OnBtnClose();
    } else if (verb == QLatin1String("bind") && tile) {
        QMetaObject::invokeMethod(tile, "OnBindPolice", Qt::QueuedConnection);
    } else if (verb == QLatin1String("notice")) {
        // Delete with nothing marked: the file page's notice.
        QMetaObject::invokeMethod(m_window->FileMgrPage(), "Delete", Qt::QueuedConnection);
    } else if (verb == QLatin1String("close-dialog")) {
        if (auto *d = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
            d->reject();
    } else if (verb == QLatin1String("search-logs") && words.size() == 2) {
        // The log kind chosen (0 a device's, 1 the station's), then the search button.
        VkLogViewerPage *page = m_window->LogViewerPage();
        page->LogKindBox()->SetCurrentIndex(qBound(0, words[1].toInt(), 1));
        page->LogTypeChanged();
        page->SearchButton()->click();
    } else if (verb == QLatin1String("logout")) {
        title->LogoutButton()->click();
    } else if (verb == QLatin1String("language") && words.size() == 2) {
        m_window->LoginPage()->LanguageBox()->SetCurrentIndex(words[1].toInt());
        QMetaObject::invokeMethod(m_window->LoginPage(), "LangChanged");
    } else if (verb == QLatin1String("login") && words.size() == 3) {
        m_window->LoginPage()->UserEdit()->setText(words[1]);
        m_window->LoginPage()->PasswordEdit()->setText(words[2]);
        m_window->LoginPage()->LoginButton()->click();
    }
}
