/*
 * Searches stored recordings, shows them as thumbnails or as a table, and deletes, edits, copies
 * or plays the chosen ones. A query thread does the searching, deleting and editing; it announces
 * each found row by a queued signal and the page answers through a semaphore. Record i, table row
 * i and thumbnail i belong together, so additions and removals must touch all three. The loading,
 * deleting and editing flags keep these tasks apart, while copies run in jobs of their own. A
 * session number, raised at log-out, keeps late results of the former user off the page.
 */
#include "VkFileMgrPage.h"

#include "VkButtons.h"
#include "VkChoosers.h"
#include "VkComboBox.h"
#include "VkDateTime.h"
#include "VkFileCopy.h"
#include "VkFileInfoEdit.h"
#include "VkLanguage.h"
#include "VkLineEdit.h"
#include "VkMessageBox.h"
#include "VkSessionMgr.h"
#include "VkSizeText.h"
#include "VkTableWidget.h"
#include "VkTextFit.h"
#include "VkThumbnailPanel.h"
#include "VkPlayerDlg.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QProgressDialog>
#include <QRegExpValidator>

// DeleteChecked waits for this pool to run empty before it hands files to the delete task. The
// semaphore beside it has one permit, so it has a single holder at a time.
QThreadPool g_ThumbnailPool;
QSemaphore g_ThumbnailSemaphore(1);

static QString T(const char *key) { return GetLanguageText(QLatin1String(key)); }

// Process-wide tick for the search button's guard.
static qint64 TickMs()
{
    // Started once, by the first call, which therefore returns about 0. The value is a span and
    // not a time of day, so setting the system clock does not upset the guard.
    static QElapsedTimer t = [] {
        QElapsedTimer e;
        e.start();
        return e;
    }();
    return t.elapsed();
}

VkFileMgrPage::VkFileMgrPage(QWidget *parent, VkSessionMgr *session) : QWidget(parent), m_session(session)
{
    m_btnRefresh = new VkPushButton(this);
    m_btnDelete = new VkPushButton(this);
    m_btnEdit = new VkPushButton(this);
    m_btnCopy = new VkPushButton(this);
    m_btnThumbMode = new VkPushButton(this);
    m_btnListMode = new VkPushButton(this);
    for (VkPushButton *b : {m_btnThumbMode, m_btnListMode})
        b->setCheckable(true);
    m_btnThumbMode->setChecked(true);
    m_thumbs = new VkThumbnailPanel(this);
    m_list = new VkTableWidget(this);
    static const struct {
        const char *key;
        int width;
    } cols[] = {{"T_index", 80},     {"T_name", 180},      {"T_type", 70},         {"T_time", 300},
                {"T_size", 100},     {"T_uploadDss", 140}, {"T_casenumber", 230}, {"T_casenote", 170}};
    // The time column at least as wide as a recording's span in the list's 14-pixel font.
    QFont cellFont = font();
    cellFont.setPixelSize(14);
    // The sample has the full length of two time stamps with the "--" between them; 12 pixels are
    // added as margin. The column takes the larger of this and its 300 pixels.
    const int spanWidth = QFontMetrics(cellFont).horizontalAdvance(QStringLiteral("0000-00-00 00:00:00--0000-00-00 00:00:00")) + 12;
    for (int i = 0; i < 8; ++i)
        m_list->AddColumn(i, T(cols[i].key), i == 3 ? qMax(cols[i].width, spanWidth) : cols[i].width);
    m_list->SetShowCheckBox(true);
    m_list->resize(824, 540);
    m_player = new VkPlayerDlg(this);
    m_player->hide();
    m_caseCode = new VkLineEdit(this);
    // A validator must match the whole input, so the field takes just ASCII letters and digits.
    m_caseCode->setValidator(new QRegExpValidator(QRegExp(QStringLiteral("[a-zA-Z0-9]+$")), m_caseCode));
    m_caseCode->setMaxLength(24);
    m_caseMemo = new VkLineEdit(this);
    // The kit's fields write in white; these lie on white skins.
    m_caseCode->SetTextColor(Qt::black);
    m_caseMemo->SetTextColor(Qt::black);
    m_status = new QLabel(this);
    QFont f = m_status->font();
    f.setPixelSize(16);
    f.setBold(true);
    m_status->setFont(f);
    // The thread gets the address of the page's semaphore, so the page must stop the thread before
    // the semaphore goes; the destructor does so.
    m_query = new QueryThread(session, m_list, &m_rowSem, this);
    m_important = new VkCheckBox(this);
    m_important->setCheckable(true);
    m_police = new VkComboBox(this);
    m_type = new VkComboBox(this);
    m_range = new VkComboBox(this);
    // Their titles left of the value, as on the log page: without a caption box none showed.
    for (VkComboBox *c : {m_police, m_type, m_range})
        c->SetTextRect(QRect(0, 0, 80, 30));
    m_start = new VkDateTimeSelector(this);
    m_end = new VkDateTimeSelector(this);
    m_btnSearch = new VkPushButton(this);

    // The choices come first because DurationChanged reads the period's index to set both dates.
    FillChoices();
    DurationChanged();

    // Queued, so the slots run in the page's own thread from its event loop and may touch widgets.
    // It also means that a signal can still arrive after the page has stopped the task that sent
    // it; the flags tested in the slots deal with that.
    connect(m_query, &QueryThread::NotifyQueryInfo, this, &VkFileMgrPage::GetFileInfo, Qt::QueuedConnection);
    connect(m_query, &QueryThread::NotifyAllLoaderDown, this, &VkFileMgrPage::AllLoaderDown, Qt::QueuedConnection);
    connect(m_query, &QueryThread::FilesRemoved, this, &VkFileMgrPage::DeleteFihished, Qt::QueuedConnection);
    connect(m_query, &QueryThread::EditingDone, this, &VkFileMgrPage::EditFinished, Qt::QueuedConnection);
    connect(m_query, &QueryThread::CellChanged, this, &VkFileMgrPage::OnCellChanged, Qt::QueuedConnection);
    connect(m_query, &QueryThread::EntryRenamed, this, &VkFileMgrPage::OnEntryRenamed, Qt::QueuedConnection);
    connect(m_btnSearch, &QPushButton::clicked, this, &VkFileMgrPage::OnLoadVedioPreview);
    connect(m_btnRefresh, &QPushButton::clicked, this, &VkFileMgrPage::Refresh);
    connect(m_btnDelete, &QPushButton::clicked, this, &VkFileMgrPage::Delete);
    connect(m_btnEdit, &QPushButton::clicked, this, &VkFileMgrPage::EditFileInfo);
    connect(m_btnCopy, &QPushButton::clicked, this, &VkFileMgrPage::CopyFile);
    connect(m_range, &VkComboBox::SelectedChanged, this, &VkFileMgrPage::DurationChanged);
    connect(m_list, &VkTableWidget::ItemClicked, this, &VkFileMgrPage::ShowFile);
    connect(m_thumbs, &VkThumbnailPanel::ShowItemFile, this, &VkFileMgrPage::ShowFile);
    connect(m_thumbs, &VkThumbnailPanel::ItemChecked, this, &VkFileMgrPage::SetListItemCheckedbyNail);
    connect(m_list, &VkTableWidget::ItemChecked, this, &VkFileMgrPage::SetNailItemCheckedybList);
    connect(m_btnThumbMode, &QPushButton::clicked, this, [this] { SetThumbnailMode(true); });
    connect(m_btnListMode, &QPushButton::clicked, this, [this] { SetThumbnailMode(false); });
    SetThumbnailMode(true);
}

void VkFileMgrPage::SetThumbnailMode(bool on)
{
    // A click has already toggled the checkable button. Setting both again keeps the button of the
    // active mode checked when it is pressed a second time.
    m_btnThumbMode->setChecked(on);
    m_btnListMode->setChecked(!on);
    m_thumbs->setVisible(on);
    m_list->setVisible(!on);
    if (on)
        m_thumbs->ArrangeItems();
}

VkFileMgrPage::~VkFileMgrPage()
{
    // A search waiting for the page's reply must be let go before the thread is stopped.
    m_query->SetCurrentTask(QueryThread::TaskIdle);
    // The task is set to idle before the release, so a thread woken here already finds that it
    // should end. Stop comes last, when nothing holds the thread in its wait.
    m_rowSem.release();
    m_query->Stop();
    m_thumbs->StopAll();
    for (VkFileCopier *job : findChildren<VkFileCopier *>())
        job->Cancel();  // each waits for its thread as the page's child goes
}

void VkFileMgrPage::FillChoices()
{
    // The lists are refilled, not added to: a language change leaves one language in them.
    // The period keeps its choice, which the dates were set from.
    const int range = qMax(0, m_range->GetCurrentIndex());
    m_range->SetText(T("T_timegap"));
    m_range->Clear();
    m_range->SetItems({T("T_latestthrday"), T("T_latestweek"), T("T_latesthalfmon"), T("T_latestmon")});
    m_range->SetCurrentIndex(range);
    m_type->SetText(T("T_filetype"));
    m_type->Clear();
    m_type->SetItems({T("T_record"), T("T_image"), T("T_audio"), T("T_all")});
    // Unlike the period, the file type falls back to its first entry on each refill.
    m_type->SetCurrentIndex(0);
    FillOfficers();
}

void VkFileMgrPage::FillOfficers()
{
    m_police->SetText(T("T_policename"));
    QStringList names = m_session ? m_session->GetPoliceNameList() : QStringList();
    names << T("T_allpolice");
    // The choice is read before Clear takes it away. A name that is still listed is kept; one that
    // has gone, or the all-officers text of the former language, gives way to today's all-officers
    // entry.
    const QString keep = m_police->GetCurrentText();
    m_police->Clear();
    m_police->SetItems(names);
    m_police->SetCurrentText(names.contains(keep) && !keep.isEmpty() ? keep : T("T_allpolice"));
}

void VkFileMgrPage::SetSkinPath(const QString &skin)
{
    // The file name is appended to skin directly, so the path must end with its separator.
    auto skinButton = [&](VkPushButton *b, const char *normal, const char *down) {
        b->SetNormalPixmap(QPixmap(skin + QLatin1String(normal)));
        b->SetDownPixmap(QPixmap(skin + QLatin1String(down)));
    };
    skinButton(m_btnRefresh, "VkFile_Refresh_Normal.png", "VkFile_Refresh_Down.png");
    skinButton(m_btnDelete, "VkFile_Delete_Normal.png", "VkFile_Delete_Down.png");
    skinButton(m_btnEdit, "VkFile_Upload_Normal.png", "VkFile_Upload_Down.png");
    skinButton(m_btnCopy, "VkFile_Copy_Normal.png", "VkFile_Copy_Down.png");
    skinButton(m_btnSearch, "VkFile_Search_Normal.png", "VkFile_Search_Down.png");
    skinButton(m_btnListMode, "VkFileMgr_FileListMode_Normal.png", "VkFileMgr_FileListMode_Down.png");
    skinButton(m_btnThumbMode, "VkFileMgr_FilePanelMode_Normal.png", "VkFileMgr_FilePanelMode_Down.png");
    // The checked state borrows the pressed picture, so the button of the active mode looks held
    // down.
    m_btnListMode->SetCheckedNormalPixmap(QPixmap(skin + QStringLiteral("VkFileMgr_FileListMode_Down.png")));
    m_btnThumbMode->SetCheckedNormalPixmap(QPixmap(skin + QStringLiteral("VkFileMgr_FilePanelMode_Down.png")));
    m_thumbs->SetSkinPath(skin);
    m_player->SetSkinPath(skin);
    m_important->SetUncheckedPixmap(QPixmap(skin + QStringLiteral("VkCheckBox_Normal.png")));
    m_important->SetCheckedPixmap(QPixmap(skin + QStringLiteral("VkCheckBox_Checked.png")));
    for (VkLineEdit *e : {m_caseCode, m_caseMemo}) {
        e->SetNormalPixmap(QPixmap(skin + QStringLiteral("VkSetting_Editline_Normal.png")));
        e->SetDownPixmap(QPixmap(skin + QStringLiteral("VkSetting_Editline_Down.png")));
    }
    m_pixToolBar = QPixmap(skin + QStringLiteral("VkFile_ToolBar_Bg.png"));
    m_pixSearchBar = QPixmap(skin + QStringLiteral("VkFile_Search_Bg.png"));
    m_list->SetSkinPath(skin);
    for (VkComboBox *c : {m_police, m_type, m_range})
        c->SetSkinPath(skin);
    m_start->SetSkinPath(skin);
    m_end->SetSkinPath(skin);
    update();
}

bool VkFileMgrPage::IsDeleting() const { return m_deleting; }
bool VkFileMgrPage::IsEditing() const { return m_editing; }
QString VkFileMgrPage::StatusText() const { return m_status->text(); }

void VkFileMgrPage::SetStatus(const QString &text, bool red)
{
    // Any new text replaces the search summary, so the flag drops here. A caller that shows the
    // summary has to set it again after this call.
    m_foundShown = false;
    m_status->setStyleSheet(red ? QStringLiteral("color: red") : QStringLiteral("color: black"));
    m_status->setText(text);
}

void VkFileMgrPage::DealDevChangeMsg(VkDeviceItem *) {}

void VkFileMgrPage::OnChangeLanguage()
{
    FillChoices();
    static const char *cols[] = {"T_index",  "T_name",      "T_type",       "T_time",
                                 "T_size",   "T_uploadDss", "T_casenumber", "T_casenote"};
    for (int i = 0; i < 8; ++i)
        m_list->SetColumnTitle(i, T(cols[i]));
    // What the last search found, told again in the new language.
    m_thumbs->CalcuateCheckedFiles();
    // The summary is rebuilt just when it is what the status line shows; other messages stay as
    // they were written.
    if (m_foundShown && !m_results.isEmpty()) {
        SetStatus(FoundStatus());
        m_foundShown = true;
    }
    update();
}

void VkFileMgrPage::OnLoadVedioPreview()
{
    const qint64 now = TickMs();
    // A press within 3 seconds of the last accepted one is dropped: after one at 5000, 7999 is
    // ignored and 8000 counts. The value -1 means no search yet, and without that test a first
    // press near tick 0 would be refused.
    if (m_lastSearchMs >= 0 && now - m_lastSearchMs < 3000)
        return;
    m_lastSearchMs = now;
    if (!m_pending)
        Search();
}

// Starts a search, or puts it off. If one is running it is stopped and m_pending is set; its end
// signal then reaches StoppedSearchEnded, which calls this method again. During a delete or an
// edit the request is refused with a message and not remembered.
void VkFileMgrPage::Search()
{
    if (m_query->CurrentTask() == QueryThread::TaskSearch) {
        m_pending = true;
        m_loading = false;
        m_query->SetCurrentTask(QueryThread::TaskIdle);
        m_rowSem.release();
        m_thumbs->StopAll();
        return;
    }
    // The thread no longer has the search task, but its last signals have not been handled yet.
    // There is nothing to wake, so the new search just waits for that end to arrive.
    if (m_loading) {
        m_pending = true;
        m_loading = false;
        m_thumbs->StopAll();
        return;
    }
    if (m_draining) {
        m_pending = true;  // runs when the stopped search has ended
        return;
    }
    if (m_deleting) {
        SetStatus(T("Msg_isdeletingsearchlater"), true);
        return;
    }
    if (m_editing) {
        SetStatus(T("Msg_iseditingsearchlater"), true);
        return;
    }
    // The three are cleared together, since a row number must mean the same record in each. This
    // happens before the dates are compared, so a refused period leaves the page empty too.
    m_thumbs->Clear();
    m_list->Clear();
    m_results.clear();
    const QDateTime s = m_start->GetDateTime(), e = m_end->GetDateTime();
    if (e < s) {
        VkMessageBox box(this, T("Msg_endtimeisearlier"), T("T_notice"), false);
        box.exec();
        return;
    }
    m_loading = true;
    m_query->SetImportantOnly(m_important->isChecked());
    // Kept to let FoundStatus recognise the all-devices text after a language change.
    m_searchDevices = T("T_alldev");
    m_query->SetDeviceText(m_searchDevices);
    m_query->SetPoliceName(m_police->GetCurrentText());
    m_query->SetCaseCode(m_caseCode->text());
    m_query->SetCaseMemo(m_caseMemo->text());
    // Remembered because the user may pick another type while the results are still on show, and
    // the summary must name the type that was searched.
    m_typeIndex = m_type->GetCurrentIndex();
    const int st[6] = {s.date().year(), s.date().month(), s.date().day(),
                       s.time().hour(), s.time().minute(), s.time().second()};
    const int en[6] = {e.date().year(), e.date().month(), e.date().day(),
                       e.time().hour(), e.time().minute(), e.time().second()};
    m_query->SetCondition(m_typeIndex, st, en);
    // Lets the thread's previous run end completely before it gets the next task.
    m_query->wait();
    m_query->StartTask(QueryThread::TaskSearch);
    SetStatus(T("Msg_issearching"));
}

// Takes over one row from the query thread; a negative i reports that the search failed. Each
// accepted row ends with a release of the semaphore, which is the reply the thread waits for
// before it goes on.
void VkFileMgrPage::GetFileInfo(int i)
{
    if (i < 0 && StoppedSearchEnded())
        return;
    // Late rows of a stopped search are dropped without a reply; whoever stopped it has already
    // released the semaphore if the search was still running.
    if (m_pending || m_draining || !m_loading)
        return;
    if (i < 0) {
        m_loading = false;
        SetStatus(T("Msg_searchfail"), true);
        return;
    }
    FileRecord row;
    if (i != m_results.size() || !m_query->TakeRow(i, &row)) {
        // Out of step with the list: stop the search rather than leave it waiting for a reply.
        m_loading = false;
        m_query->SetCurrentTask(QueryThread::TaskIdle);
        m_rowSem.release();
        SetStatus(T("Msg_searchederr"));
        return;
    }
    SetStatus(T("Msg_issnaping"));
    // The list is the GUI thread's alone; the thread only hands the row over.
    m_results.append(row);
    // A reference into m_results, so the key set below is part of the stored record and goes along
    // to the thumbnail panel and later to the player.
    FileRecord &r = m_results[i];
    if (m_session)
        r.SecurityKey = m_session->GetSecurityKey();
    m_list->InsertRow(i, QString::asprintf("%d", i + 1));
    QString shown = r.FileName;
    // When the path does not contain the name, each "Z" and "z" is left out of the name shown. The
    // record itself keeps its name unchanged.
    if (!r.FilePath.contains(r.FileName))
        shown.remove(QLatin1Char('Z')).remove(QLatin1Char('z'));
    m_list->SetCellText(i, 1, shown);
    const QString span = FormatRecordTime(r.Start) + QStringLiteral("--") + FormatRecordTime(r.End);
    // Types 0 and 1 are listed as recordings and 2 and 18 as audio, both with start and end. Type
    // 9 is an image and has a single time. For other types the type and time cells stay unset.
    switch (r.RecordType) {
    case 0:
    case 1:
        m_list->SetCellText(i, 2, T("T_record"));
        m_list->SetCellText(i, 3, span);
        break;
    case 9:
        m_list->SetCellText(i, 2, T("T_image"));
        m_list->SetCellText(i, 3, FormatRecordTime(r.Start));
        break;
    case 2:
    case 18:
        m_list->SetCellText(i, 2, T("T_audio"));
        m_list->SetCellText(i, 3, span);
        break;
    default:
        break;
    }
    m_list->SetCellText(i, 4, VkSizeText(r.FileSize));
    m_list->SetCellText(i, 6, r.CaseCode);
    m_list->SetCellText(i, 7, r.CaseMemo);
    // 1 and 4 read as waiting, 2 and 6 as uploaded, and any other value as not uploaded.
    const char *up = (r.UploadStatus == 1 || r.UploadStatus == 4)   ? "Msg_waitforupload"
                     : (r.UploadStatus == 2 || r.UploadStatus == 6) ? "Msg_uploaded"
                                                                    : "Msg_nouploaded";
    m_list->SetCellText(i, 5, T(up));
    m_thumbs->AddItem(r, 0);
    m_thumbs->ArrangeItems();
    // Comes last, so the next row is not asked for until this one is in the records, the table and
    // the thumbnails.
    m_rowSem.release();
}

// The end, or the failure, of a stopped search: a search that waited for it runs now.
bool VkFileMgrPage::StoppedSearchEnded()
{
    // False means that no stopped search was being waited for, and the caller handles the signal
    // as one of the current search.
    if (!m_pending && !m_draining)
        return false;
    // Both flags must be down before Search runs; with m_draining still set it would only mark
    // itself pending again and never start.
    m_draining = false;
    if (m_pending) {
        m_pending = false;
        Search();
    }
    return true;
}

void VkFileMgrPage::AllLoaderDown()
{
    if (StoppedSearchEnded() || !m_loading)
        return;
    m_loading = false;
    if (m_results.isEmpty()) {
        SetStatus(T("Msg_searchednodata"));
        return;
    }
    SetStatus(FoundStatus());
    m_foundShown = true;
}

// Needs at least one record, since it reads the first and the last; both callers check that. The
// period shown runs from the start of the last row to the end of the first.
QString VkFileMgrPage::FoundStatus() const
{
    static const char *types[] = {"T_record", "T_image", "T_audio", "T_all"};
    const QString typeText = T(types[qBound(0, m_typeIndex, 3)]);
    const QStringList v = {T("Msg_havefound"), typeText, T("Msg_count"), QString::number(m_results.size()),
                           T("Msg_timegap"), FormatRecordTime(m_results.last().Start),
                           FormatRecordTime(m_results.first().End), T("Msg_devnum"),
                           // the all-devices text of the search, in today's language
                           m_results.first().DevSeriel == m_searchDevices ? T("T_alldev") : m_results.first().DevSeriel};
    QString text;
    // A full result of kMaxRows rows may not be everything there is, so the text then carries an
    // added hint.
    if (m_results.size() < QueryThread::kMaxRows)
        text = QString::fromUtf8("%1%2 %3:%4\t\t%5%6--%7\t\t%8\xEF\xBC\x9A%9");
    else
        text = QStringLiteral("%1%2 %3:%4 %5%6--%7 %8:%9,") + T("Msg_extend");
    // Each arg call fills the lowest marker left, so the order of v decides which value lands in
    // %1 to %9.
    for (const QString &s : v)
        text = text.arg(s);
    return text;
}

void VkFileMgrPage::Delete()
{
    const QString user = m_session ? m_session->GetCurrentUser() : QString();
    // The right is tested before anything else, and without a session the answer is no.
    if (!m_session || !(m_session->GetUserRights(user) & VkSessionMgr::RightDelFile)) {
        VkMessageBox(this, T("Msg_nopermission"), T("T_notice"), false).exec();
        return;
    }
    if (m_loading) {
        SetStatus(T("Msg_issnapingdolater"), true);
        return;
    }
    if (m_deleting) {
        SetStatus(T("Msg_isdeletingdolater"), true);
        return;
    }
    if (m_editing) {
        SetStatus(T("Msg_iseditingsearchlater"), true);
        return;
    }
    if (m_list->GetCheckedRows().isEmpty()) {
        VkMessageBox(this, T("Msg_selectfile"), T("T_notice"), false).exec();
        return;
    }
    VkMessageBox ask(this, T("Msg_suretodelfile"), T("T_deletelocalfile"), true);
    if (ask.exec() != QDialog::Accepted)
        return;
    // Messages are still handled while the question is open, so DeleteChecked tests the flags and
    // the checked rows once more.
    DeleteChecked();
}

// Removes the checked rows from the page at once and leaves the files to the query thread, which
// gets the removed records. DeleteFihished clears the flag when it is done.
void VkFileMgrPage::DeleteChecked()
{
    const QList<int> rows = m_list->GetCheckedRows();
    if (rows.isEmpty() || m_loading || m_deleting || m_editing)
        return;
    SetStatus(T("Msg_isdeletingfilewaitlater"));
    m_thumbs->StopAll();
    // StopAll comes first and the wait second, so that no job of the pool is still at work when
    // the files are handed over for deletion.
    g_ThumbnailPool.waitForDone();
    m_deleting = true;
    m_taskSession = m_sessionNo;
    QList<FileRecord> doomed;
    for (int k = 0; k < rows.size(); ++k) {
        // Each record taken out moves the later ones up by one, so k is subtracted: for rows 2 and
        // 5 the calls are takeAt(2) and takeAt(4). This relies on the rows being in ascending
        // order.
        const int at = rows[k] - k;
        if (at >= 0 && at < m_results.size())
            doomed << m_results.takeAt(at);
    }
    // The panel and the table get the original row numbers, not the shifted ones, as each removes
    // the whole set in one call.
    m_thumbs->DeleteItems(rows);
    m_list->RemoveRows(rows);
    m_query->wait();
    m_query->SetOperator(m_session ? m_session->GetCurrentUser() : QString());
    m_query->SetFilesToDelete(doomed);
    m_query->StartTask(QueryThread::TaskDelete);
    // The remaining rows close the gaps, so the numbers in the first column are written anew from
    // 1.
    for (int i = 0; i < m_list->GetRowCount(); ++i)
        m_list->SetCellText(i, 0, QString::asprintf("%d", i + 1));
}

void VkFileMgrPage::DeleteFihished()
{
    m_deleting = false;
    // The flag above is cleared in any case, or the page would stay blocked; the message appears
    // only if the user who began the task is still logged in.
    if (m_taskSession == m_sessionNo)
        SetStatus(T("Msg_filedeleted"));
}

void VkFileMgrPage::EditFileInfo()
{
    if (m_loading || m_pending || m_deleting || m_editing)
        return;
    const QList<int> rows = m_list->GetCheckedRows();
    if (rows.isEmpty()) {
        VkMessageBox(this, T("Msg_selectfile"), T("T_notice"), false).exec();
        return;
    }
    VkFileInfoEdit dlg(this, T("E_editfile"), rows.size());
    // 1 is what the dialog's OK button passes to done().
    if (dlg.exec() != 1)
        return;
    EditChecked(dlg.IsMarkImportant(), dlg.GetCaseNumber(), dlg.GetCasePlace(), dlg.GetCaseNote());
}

void VkFileMgrPage::EditChecked(bool markImportant, const QString &number, const QString &place, const QString &note)
{
    // Read again rather than taken from the dialog's caller, since events are handled while the
    // dialog is open. The checks are repeated for the same reason.
    const QList<int> rows = m_list->GetCheckedRows();
    if (rows.isEmpty() || m_loading || m_pending || m_deleting || m_editing)
        return;
    m_editing = true;
    m_taskSession = m_sessionNo;
    m_query->wait();
    // The thread reports changes by row number. m_editing blocks searching and deleting until
    // EditFinished, so these numbers stay valid unless the session ends.
    m_query->SetEditInfo(rows, m_results, markImportant, number, place, note);
    m_query->StartTask(QueryThread::TaskEdit);
}

void VkFileMgrPage::EditFinished()
{
    m_editing = false;
    if (m_taskSession == m_sessionNo)
        SetStatus(T("Msg_fileinfoedited"));
}

// The two views mirror each other's check marks. Deleting, editing and copying ask the table, so a
// mark set on a thumbnail has to reach it.
void VkFileMgrPage::SetListItemCheckedbyNail(int index, bool checked) { m_list->SetItemChecked(index, checked); }

void VkFileMgrPage::SetNailItemCheckedybList(int index, bool checked) { m_thumbs->SetItemChecked(index, checked); }

QWidget *VkFileMgrPage::GetTopmostWidget() { return window(); }

void VkFileMgrPage::OnCellChanged(int row, int column, const QString &text) { m_list->SetCellText(row, column, text); }

void VkFileMgrPage::OnEntryRenamed(int index, const QString &name)
{
    // A log-out during an edit empties the records while the thread works on, so a late index may
    // point past the end.
    if (index >= 0 && index < m_results.size())
        m_results[index].FileName = name;
}

void VkFileMgrPage::CopyFile()
{
    if (m_list->GetCheckedRows().isEmpty()) {
        VkMessageBox(this, T("Msg_selectfile"), T("T_notice"), false).exec();
        return;
    }
    const QString dir = VkChooseFolder(this, QStringLiteral("copy target"), T("Msg_storagepath"));
    // An empty or relative path starts no copy.
    if (QDir::isAbsolutePath(dir))
        CopyCheckedTo(dir);
}

// Returns the number of files handed to the job, not the number copied: the copy is still running
// when this returns, and its result arrives with Done.
int VkFileMgrPage::CopyCheckedTo(const QString &dir)
{
    QStringList sources;
    for (int row : m_list->GetCheckedRows())
        if (row >= 0 && row < m_results.size())
            sources << m_results[row].FilePath;
    if (sources.isEmpty())
        return 0;
    // Each copy is its own job with its own progress window; the page stays usable meanwhile.
    auto *job = new VkFileCopier(this);
    auto *progress = new QProgressDialog(this);
    progress->setWindowModality(Qt::NonModal);
    progress->setWindowTitle(QString::fromUtf8("\xE6\x96\x87\xE4\xBB\xB6\xE6\xAD\xA3\xE5\x9C\xA8\xE6\x8B\xB7"
                                               "\xE8\xB4\x9D\xE4\xB8\xAD..."));  // "file is being copied..."
    progress->setRange(0, 100);
    progress->setMinimumDuration(500);
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    // With job as context the lambda is disconnected once the job is deleted, so a late click on
    // cancel cannot reach a dead pointer.
    connect(progress, &QProgressDialog::canceled, job, [job] { job->Cancel(); });
    connect(job, &VkFileCopier::Progress, progress, [progress](int files, int total, qint64 bytes, qint64 totalBytes) {
        progress->setLabelText(QStringLiteral("%1 / %2").arg(files).arg(total));
        // 512 of 2048 bytes give 25. Files that are all empty have a total of 0, which would
        // divide by zero, and show as 100.
        progress->setValue(totalBytes > 0 ? int(bytes * 100 / totalBytes) : 100);
    });
    // A log-out takes the progress window away (EndSession); the copy itself goes on.
    const QPointer<QProgressDialog> shown(progress);
    connect(job, &VkFileCopier::Done, this, [this, shown, session = m_sessionNo](int copied, int skipped) {
        if (shown)
            shown->deleteLater();
        if (session != m_sessionNo)
            return;
        // Files left out (a file of that name already there, or unreadable) must not pass unnoticed.
        QString text = QStringLiteral("%1 %2").arg(T("Msg_filecopied")).arg(copied);
        if (skipped > 0)
            text += QStringLiteral(", %1 %2").arg(T("Msg_filenotcopied")).arg(skipped);
        SetStatus(text, skipped > 0);
    });
    // The job deletes itself through the event loop after its thread has ended. Until then it is a
    // child of the page, which is how IsCopying and the destructor find it.
    connect(job, &QThread::finished, job, &QObject::deleteLater);
    job->Start(sources, dir, m_session ? m_session->GetCurrentUser() : QString());
    return sources.size();
}

bool VkFileMgrPage::IsCopying() const
{
    // A finished job can still be a child until its deferred deletion, so being found is not
    // enough and isRunning decides.
    for (VkFileCopier *job : findChildren<VkFileCopier *>())
        if (job->isRunning())
            return true;
    return false;
}

// Puts the page back to its empty state at log-out. A running search is stopped; deletes, edits
// and copies go on, but their end no longer writes to the status line.
void VkFileMgrPage::EndSession()
{
    // Tasks and copies remember the number they began under, and from here on it no longer
    // matches.
    ++m_sessionNo;
    if (m_loading || m_pending) {
        // Stopped as a new search stops it; its rows and its end are then ignored.
        if (m_query->CurrentTask() == QueryThread::TaskSearch) {
            m_query->SetCurrentTask(QueryThread::TaskIdle);
            m_rowSem.release();
        }
        // Set even if the thread is already through, because its end signal may still be queued. A
        // search by the next user waits for that signal instead of taking it for its own.
        m_draining = true;
        m_loading = false;
        m_pending = false;
    }
    m_player->ForgetFiles();
    // Each copy's Done handler holds a QPointer, which turns null here, and its progress
    // connection ends with the window.
    for (QProgressDialog *progress : findChildren<QProgressDialog *>())
        delete progress;
    m_thumbs->Clear();
    m_list->Clear();
    m_results.clear();
    SetStatus(QString());
    // The next user may search at once, without waiting out the 3 seconds.
    m_lastSearchMs = -1;
    // The search fields as a new page has them.
    m_caseCode->clear();
    m_caseMemo->clear();
    m_important->setChecked(false);
    m_type->SetCurrentIndex(0);
    m_range->SetCurrentIndex(0);
    // Called directly, so the dates return to today's default even if the period's index was
    // already 0.
    DurationChanged();
    FillOfficers();
    m_police->SetCurrentText(T("T_allpolice"));
    update();
}

void VkFileMgrPage::ShowFile(int index)
{
    if (index < 0 || index >= m_results.size())
        return;
    m_player->raise();
    m_player->show();
    // The player gets the whole result list and the index, not just one file; EndSession tells it
    // to forget them.
    m_player->PlayFile(m_results, index, 0);
}

// Runs no new search: records and table stay as they are, and just the panel is asked to load what
// is in view.
void VkFileMgrPage::Refresh() { m_thumbs->LoadVisible(); }

// Sets both dates from the chosen period. Today counts as a full day up to 23:59:59, so going back
// 2 days covers three days, 6 a week and 14 fifteen days.
void VkFileMgrPage::DurationChanged()
{
    const QDate today = QDate::currentDate();
    const QDateTime end(today, QTime(23, 59, 59));
    QDate first;
    switch (m_range->GetCurrentIndex()) {
    case 1:
        first = today.addDays(-6);
        break;
    case 2:
        first = today.addDays(-14);
        break;
    case 3:
        // 15 March gives 16 February. addMonths stops at the end of a shorter month, so 31 March
        // goes to 28 February in a common year and then to 1 March.
        first = today.addMonths(-1).addDays(1);
        break;
    default:
        first = today.addDays(-2);
        break;
    }
    m_end->SetDateTime(end);
    m_start->SetDateTime(QDateTime(first, QTime(0, 0, 0)));
    m_start->update();
    m_end->update();
}

void VkFileMgrPage::resizeEvent(QResizeEvent *)
{
    m_range->setGeometry(50, 12, 210, 30);
    m_start->setGeometry(270, 12, 240, 30);
    m_end->setGeometry(550, 12, 240, 30);
    m_important->setGeometry(892, 12, 60, 30);
    m_type->setGeometry(50, 58, 210, 30);
    m_police->setGeometry(270, 58, 240, 30);
    m_caseCode->setGeometry(620, 58, 170, 30);
    m_caseMemo->setGeometry(894, 60, 170, 30);
    m_btnSearch->setGeometry(1076, 54, 202, 38);
    const int xs[4] = {50, 152, 254, 354};
    VkPushButton *tools[4] = {m_btnRefresh, m_btnDelete, m_btnEdit, m_btnCopy};
    for (int i = 0; i < 4; ++i)
        tools[i]->setGeometry(xs[i], 109, 102, 60);
    // Leaves 600 pixels for the tools on the left and the mode buttons on the right: a width of
    // 1280 gives 680. The text keeps at least 100 on a narrow page.
    m_status->setGeometry(470, 124, qMax(100, width() - 600), 30);
    m_btnThumbMode->setGeometry(width() - 120, 115, 47, 47);
    m_btnListMode->setGeometry(width() - 67, 115, 47, 47);
    // Table and thumbnails fill the same area, as SetThumbnailMode shows one of them at a time.
    // The qMax keeps the height from going negative on a page lower than 180.
    m_list->setGeometry(0, 180, width(), qMax(0, height() - 180));
    m_thumbs->setGeometry(0, 180, width(), qMax(0, height() - 180));
}

void VkFileMgrPage::showEvent(QShowEvent *)
{
    // The officers are read afresh at each showing, so changes to them appear without a restart; a
    // choice that is still listed is kept.
    FillOfficers();
}

void VkFileMgrPage::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(QWidget::rect(), Qt::white);
    p.drawPixmap(QRect(0, 0, width(), 100), m_pixSearchBar);
    p.drawPixmap(QRect(0, 100, width(), 78), m_pixToolBar);
    // Drawn after the tool bar and over its last 8 pixels, since the bar reaches down to 178 and
    // this strip starts at 170. The views begin right below it at 180.
    p.fillRect(QRect(0, 170, width(), 10), QColor(0xE1E4E9));
    p.setPen(QColor(0xC1C2C4));
    p.drawLine(0, 179, width(), 179);
    QFont f = font();
    f.setPixelSize(16);
    p.setFont(f);
    p.setPen(Qt::black);
    p.drawText(QRect(512, 12, 36, 30), Qt::AlignCenter, QStringLiteral("--"));
    p.drawText(QRect(800, 12, 90, 30), Qt::AlignRight | Qt::AlignVCenter, T("T_SearchImportantFile"));
    // The two case fields' names, in the room left of each.
    VkDrawFittedText(p, QRect(516, 58, 98, 30), Qt::AlignRight | Qt::AlignVCenter, T("T_casenumber"));
    VkDrawFittedText(p, QRect(796, 60, 92, 30), Qt::AlignRight | Qt::AlignVCenter, T("T_casenote"));
}

