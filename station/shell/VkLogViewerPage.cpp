/*
 * Searches the log table on a worker thread and shows the rows found in a table on the GUI thread.
 * LoadLog checks the request and starts a run; the run sends one row at a time and waits until
 * AddLogInfo has placed it and released a permit. The end of the run reaches LoadLogDown, which
 * writes the status line or starts a search that had to wait. Four flags, used on the GUI thread
 * only, decide whether rows and ends still in the event queue count. The page also starts and
 * stops the log writer.
 */
#include "VkLogViewerPage.h"

#include "VkAddLog.h"
#include "VkDatabase.h"
#include "VkLanguage.h"
#include "VkMessageBox.h"
#include "VkProcess.h"
#include "VkSessionMgr.h"
#include "VkTableWidget.h"

#include <QLabel>
#include <QPainter>
#include <QSqlQuery>
#include <QVariant>

namespace {

QString T(const char *key) { return GetLanguageText(QLatin1String(key)); }

std::function<qint64()> &tickSource()
{
    // A function-local static is built at first use, so it is ready whatever the order of static
    // initialisation. One source serves all pages.
    static std::function<qint64()> tick = SystemUptimeMs;
    return tick;
}

using MessageSink = std::function<void(QWidget *, const QString &, const QString &)>;

MessageSink &messageSink()
{
    static MessageSink sink = [](QWidget *parent, const QString &title, const QString &text) {
        VkMessageBox box(parent, text, title, false);
        box.exec();
    };
    return sink;
}

} // namespace

// ---------------------------------------------------------------- query thread

QueryLogThread::QueryLogThread(QSemaphore *handshake)
    : m_handshake(handshake), m_sleep([](int ms) { QThread::msleep(ulong(ms)); })
{
}

QueryLogThread::~QueryLogThread()
{
    // A QThread must not be destroyed while it runs. The wait has no time limit, so the owner
    // calls Stop first.
    wait();
}

// Takes effect with the next Restart. The run reads these fields while this method takes no lock,
// so call it only between runs.
void QueryLogThread::SetQuery(const QString &start, const QString &end, const QString &serial)
{
    m_start = start;
    m_end = end;
    m_serial = serial;
}

void QueryLogThread::Restart()
{
    // The old run must be over before the flag is cleared; otherwise a run told to stop could miss
    // the request and carry on.
    wait();
    m_stop = false;
    start(QThread::InheritPriority);
}

void QueryLogThread::Stop()
{
    // Only raises the flag and does not wait. The run looks at it before each row and at least
    // every 50 ms while it waits for a permit.
    m_stop = true;
}

void QueryLogThread::run()
{
    QMutexLocker lock(&m_lock);
    bool success = false;
    if (!m_stop) {
        // This thread's own connection to the log database.
        QSqlQuery q(GetLogDatabase());
        // Rows are read once from first to last, so the query need not keep those already passed.
        q.setForwardOnly(true);
        q.prepare(QStringLiteral("select * from DevLogs where DevSeriel = ? and LogTime >= ? and LogTime <= ? "
                                 "order by LogTime desc;"));
        // The station's own rows carry an empty serial (written as text, not NULL).
        q.addBindValue(m_serial.isEmpty() ? QStringLiteral("") : m_serial);
        q.addBindValue(m_start);
        q.addBindValue(m_end);
        success = q.exec();
        for (int i = 0; success && !m_stop && q.next(); ++i) {
            // Takes away permits left over from a stop, which releases two. With them still there,
            // the next rows would be sent without waiting for the page.
            while (m_handshake->tryAcquire(1)) {
            }
            // With "select *", values 0 to 3 depend on the column order of DevLogs: type, time,
            // content and user must stay its first four columns.
            emit NotifyLogInfo(i, q.value(0).toString(), q.value(1).toString(), q.value(2).toString(),
                               q.value(3).toString());
            // The page releases one permit per shown row; a stop ends the wait too, so a
            // row the page dropped while stopping cannot hold the thread.
            while (!m_handshake->tryAcquire(1, 50)) {
                if (m_stop)
                    break;
            }
            // Index 9999 is the 10,000th row, so a run sends at most kMaxRows rows. LoadLogDown
            // relies on this limit to tell that there may be more.
            if (i == kMaxRows - 1)
                break;
            m_sleep(10);
        }
    }
    // Sent on each way out, also after a stop or a failed query. The page leaves its restarting
    // and draining states only through this signal.
    emit NotifyTaskDown(success);
}

// ---------------------------------------------------------------- page

qint64 VkLogViewerPage::s_lastClick = 0;

void VkLogViewerPage::SetTickSource(std::function<qint64()> tick)
{
    tickSource() = std::move(tick);
}

void VkLogViewerPage::SetMessageSink(std::function<void(QWidget *, const QString &, const QString &)> sink)
{
    messageSink() = std::move(sink);
}

VkLogViewerPage::VkLogViewerPage(QWidget *parent, VkSessionMgr *session)
    : QWidget(parent),
      m_logKind(new GlowCombo(this)),
      m_range(new GlowCombo(this)),
      m_start(new GlowSelector(this)),
      m_end(new GlowSelector(this)),
      m_device(new GlowCombo(this)),
      m_search(new GlowButton(this)),
      m_table(new VkTableWidget(this)),
      m_status(new QLabel(this)),
      m_session(session),
      m_query(new QueryLogThread(&m_handshake)),
      m_writer(new VkAddlogThread)
{
    m_logKind->SetTextRect(QRect(0, 0, 80, 30));
    m_range->SetTextRect(QRect(0, 0, 80, 30));
    m_device->SetTextRect(QRect(0, 0, 79, 30));
    m_device->SetText(T("T_devicenum"));
    FillKindAndRange();

    m_search->SetTextColor(0xFFFFFFFFu);
    m_search->setText(T("Btn_search"));

    m_table->SetShowCheckBox(false);
    // The order fixes the cell numbers used in AddLogInfo and OnChangeLanguage: 0 index, 1 type, 2
    // time, 3 content, 4 user.
    const struct {
        const char *key;
        int width;
    } columns[] = {{"T_index", 70}, {"T_type", 160}, {"T_time", 220}, {"T_logcontain", 660}, {"T_loguser", 126}};
    for (int i = 0; i < 5; ++i)
        m_table->AddColumn(i, T(columns[i].key), columns[i].width);

    m_status->setTextFormat(Qt::RichText);
    QFont f = m_status->font();
    f.setPixelSize(18);
    f.setBold(false);
    m_status->setFont(f);

    const QDate today = QDate::currentDate();
    m_end->SetDateTime(QDateTime(today, QTime(23, 59, 59)));
    // Two days back plus today makes three days, the same period as the first option of the range
    // box.
    m_start->SetDateTime(QDateTime(today.addDays(-2), QTime(0, 0, 0)));

    connect(m_range, &VkComboBox::ItemClicked, this, &VkLogViewerPage::DurationChanged);
    connect(m_search, &QPushButton::clicked, this, &VkLogViewerPage::LoadLog);
    connect(m_logKind, &VkComboBox::ItemClicked, this, &VkLogViewerPage::LogTypeChanged);
    // The signals are emitted on the worker thread. Queued delivery runs the slots on the GUI
    // thread in the order sent, so the rows of a run arrive before its end.
    connect(m_query, &QueryLogThread::NotifyTaskDown, this, &VkLogViewerPage::LoadLogDown, Qt::QueuedConnection);
    connect(m_query, &QueryLogThread::NotifyLogInfo, this, &VkLogViewerPage::AddLogInfo, Qt::QueuedConnection);

    m_writer->StartLog();
}

VkLogViewerPage::~VkLogViewerPage()
{
    m_searching = false;
    m_restarting = false;
    m_handshake.release(2);
    // Must come before the delete below, whose wait would otherwise last until the whole search is
    // done.
    m_query->Stop();
    m_writer->StopLog();
    delete m_writer;
    delete m_query;  // waits for a run to end
}

void VkLogViewerPage::FillKindAndRange()
{
    // Each keeps the option it showed (the first at construction): the dates were set from
    // the period and the device box is shown for the kind, so a reset would show a search the
    // page does not run.
    const int kind = qMax(0, m_logKind->GetCurrentIndex()), range = qMax(0, m_range->GetCurrentIndex());
    m_logKind->SetText(T("T_logtype"));
    m_logKind->Clear();
    m_logKind->SetItems({T("T_devicelog"), T("T_nativelog")});
    m_logKind->SetCurrentIndex(kind);
    m_range->SetText(T("T_timegap"));
    m_range->Clear();
    m_range->SetItems({T("T_latestthrday"), T("T_latestweek"), T("T_latesthalfmon"), T("T_latestmon")});
    m_range->SetCurrentIndex(range);
}

void VkLogViewerPage::SetSkinPath(const QString &skin)
{
    m_searchBg = QPixmap(skin + QStringLiteral("VkFile_Search_Bg.png"));
    m_toolBg = QPixmap(skin + QStringLiteral("VkFile_ToolBar_Bg.png"));
    m_search->SetNormalPixmap(QPixmap(skin + QStringLiteral("VkFile_Search_Normal.png")));
    m_search->SetDownPixmap(QPixmap(skin + QStringLiteral("VkFile_Search_Down.png")));
    for (VkComboBox *c : {static_cast<VkComboBox *>(m_logKind), static_cast<VkComboBox *>(m_range),
                          static_cast<VkComboBox *>(m_device)})
        c->SetSkinPath(skin);
    m_start->SetSkinPath(skin);
    m_end->SetSkinPath(skin);
    m_table->SetSkinPath(skin);
    update();
}

void VkLogViewerPage::DealDevChangeMsg(VkDeviceItem *pCurentDevInfo)
{
    m_curDev = pCurentDevInfo;
}

void VkLogViewerPage::OnChangeLanguage()
{
    // Programmatic selection: the date fields and the device box stay as they are.
    FillKindAndRange();
    m_device->SetText(T("T_devicenum"));
    const char *keys[] = {"T_index", "T_type", "T_time", "T_logcontain", "T_loguser"};
    for (int i = 0; i < 5; ++i)
        m_table->UpdateColumnTitle(i, T(keys[i]));
    // The rows found, as the new language says them.
    for (int row = 0; row < m_written.size() && row < m_table->GetRowCount(); ++row) {
        // Translated from the stored text and not from the shown one, so repeated language changes
        // lose nothing.
        m_table->SetCellText(row, 1, InCurrentLanguage(m_written[row].value(0)));
        m_table->SetCellText(row, 3, InCurrentLanguage(m_written[row].value(1)));
    }
    update();
}

void VkLogViewerPage::EndSession()
{
    if (m_searching || m_restarting) {
        // Its rows and its end are ignored; a search asked for meanwhile runs after that end.
        m_query->Stop();
        // Released after Stop, so a thread woken from its wait finds the flag raised and sends no
        // further row.
        m_handshake.release(2);
        m_draining = true;
    }
    m_searching = false;
    m_restarting = false;
    // A search that the departing user asked for while draining is dropped; m_draining itself
    // stays set until the stopped run reports its end.
    m_waiting = false;
    m_table->Clear();
    m_written.clear();
    m_status->clear();
    m_logKind->SetCurrentIndex(0);
    m_range->SetCurrentIndex(0);
    // Setting an index from code does not act as a click, so the dates and the device box are
    // brought into line by hand.
    DurationChanged();
    LogTypeChanged();
    FillDevices(QString());  // the first camera, as a new page chooses
}

void VkLogViewerPage::DurationChanged()
{
    const QDate today = QDate::currentDate();
    QDate from;
    // Each period includes today: option 1 goes back 6 days for a week of 7. For a month, 15 March
    // gives 15 February plus one day, so 16 February.
    switch (m_range->GetCurrentIndex()) {
    case 0: from = today.addDays(-2); break;
    case 1: from = today.addDays(-6); break;
    case 2: from = today.addDays(-14); break;
    case 3: from = today.addMonths(-1).addDays(1); break;
    default: from = today; break;
    }
    m_end->SetDateTime(QDateTime(today, QTime(23, 59, 59)));
    m_start->SetDateTime(QDateTime(from, QTime(0, 0, 0)));
    m_start->update();
    m_end->update();
}

void VkLogViewerPage::LogTypeChanged()
{
    // Only the device log, option 0, is searched by camera.
    m_device->setVisible(m_logKind->GetCurrentIndex() == 0);
}

void VkLogViewerPage::showEvent(QShowEvent *)
{
    // The bound cameras may have changed while the page was hidden; the current choice is kept if
    // it is still among them.
    FillDevices(m_device->GetCurrentText());
}

void VkLogViewerPage::FillDevices(const QString &keep)
{
    const QStringList serials = m_session->GetAllBoundDevs();
    m_device->Clear();
    // Leaves the box empty, which LoadLog takes as nothing to search for.
    if (serials.isEmpty())
        return;
    m_device->SetItems(serials);
    if (m_device->HasItem(keep))
        m_device->SetCurrentText(keep);
    else
        m_device->SetCurrentIndex(0);
}

void VkLogViewerPage::Notify(const QString &titleKey, const QString &textKey)
{
    messageSink()(this, GetLanguageText(titleKey), GetLanguageText(textKey));
}

void VkLogViewerPage::LoadLog()
{
    // The restart under way already reads the fields when the old run ends, so another click adds
    // nothing.
    if (m_restarting)
        return;
    if (m_draining) {
        // The stopped run still has to report its end. LoadLogDown starts this search then;
        // several clicks meanwhile give one search.
        m_waiting = true;
        return;
    }
    const qint64 now = tickSource()();
    // Clicks within 3 seconds of the last accepted one are ignored: after one at 10000, 12999 is
    // dropped and 13000 passes. The value 0 means no earlier click, and LoadLogDown sets it to let
    // its own call through.
    if (s_lastClick != 0 && now - s_lastClick < 3000)
        return;
    s_lastClick = now;

    if (m_searching && m_query->isRunning()) {
        // Stop the run; its end starts the search again with the fields as they are then.
        m_searching = false;
        m_restarting = true;
        m_query->Stop();
        m_handshake.release(2);
        return;
    }
    // Checked at each start, so a search that was postponed is held to the rights of the user
    // logged in by then.
    if (!(m_session->GetUserRights(m_session->GetCurrentUser()) & VkSessionMgr::RightLogMgr)) {
        Notify(QStringLiteral("T_notice"), QStringLiteral("Msg_nopermission"));
        return;
    }
    const QDateTime start = m_start->GetDateTime();
    const QDateTime end = m_end->GetDateTime();
    if (end < start) {
        Notify(QStringLiteral("T_Notice"), QStringLiteral("Msg_endtimeisearlier"));
        return;
    }
    m_searching = true;
    m_table->Clear();
    m_written.clear();
    // Stays empty for the station's own log, whose rows are stored with an empty serial.
    QString serial;
    if (m_logKind->GetCurrentIndex() == 0) {
        if (m_device->GetItemCount() == 0) {
            m_searching = false;
            return;
        }
        serial = m_device->GetCurrentText();
    }
    m_status->setText(T("Msg_issearching"));
    m_query->SetQuery(FormatLogTime(start), FormatLogTime(end), serial);
    m_query->Restart();
}

void VkLogViewerPage::AddLogInfo(int nIndex, QString strType, QString strTime, QString strContent, QString strUser)
{
    // A dropped row releases no permit; the stopped thread leaves its wait through the stop flag.
    if (!m_searching || m_restarting || m_draining)
        return;
    // A row keeps the language it was written in; it is shown in the language of now.
    m_table->InsertRow(nIndex, QString::number(nIndex + 1));
    m_table->SetCellText(nIndex, 1, InCurrentLanguage(strType));
    m_table->SetCellText(nIndex, 2, strTime);
    m_table->SetCellText(nIndex, 3, InCurrentLanguage(strContent));
    m_table->SetCellText(nIndex, 4, strUser);
    // Rows normally arrive in order, so this appends. The bound keeps the position between 0 and
    // the list size, as insert requires.
    m_written.insert(qBound(0, nIndex, m_written.size()), {strType, strContent});
    // Comes last, so the thread sends the next row only when this one is in the table and rows do
    // not pile up in the event queue.
    m_handshake.release(1);
}

void VkLogViewerPage::LoadLogDown(bool bSuccess)
{
    // Tested first, because this end belongs to the run stopped at log-out and must not touch the
    // status line or the state of a new search.
    if (m_draining) {
        m_draining = false;
        if (m_waiting) {
            m_waiting = false;
            s_lastClick = 0;
            LoadLog();
        }
        return;
    }
    if (!m_searching && !m_restarting)
        return;
    if (m_restarting) {
        m_restarting = false;
        // Clears the click guard, which would otherwise reject this restart when the old run ends
        // within 3 seconds of the click.
        s_lastClick = 0;
        LoadLog();
        return;
    }
    const int rows = m_table->GetRowCount();
    if (!bSuccess) {
        // A failed query stays reported as failed (not as "0 rows found").
        m_status->setText(QStringLiteral("<a style=\"color:#FF0000\">%1</a>").arg(T("Msg_searchfailed").toHtmlEscaped()));
    } else if (rows < QueryLogThread::kMaxRows) {
        // The label shows rich text, so the translated words are escaped to appear literally.
        m_status->setText(QStringLiteral("%1:%2").arg(T("Msg_searchedlogcount")).arg(rows).toHtmlEscaped());
    } else {
        // A full table means that the run stopped at its limit, so the text adds a further message
        // to the count.
        m_status->setText(QStringLiteral("%1:%2\uFF0C%3")
                              .arg(T("Msg_searchedlogcount"))
                              .arg(rows)
                              .arg(T("Msg_logextend"))
                              .toHtmlEscaped());
    }
    m_searching = false;
}

void VkLogViewerPage::resizeEvent(QResizeEvent *)
{
    const int w = width(), h = height();
    m_range->setGeometry(50, 12, 210, 30);
    m_start->setGeometry(280, 12, 240, 30);
    m_end->setGeometry(550, 12, 240, 30);
    m_logKind->setGeometry(50, 58, 210, 30);
    m_device->setGeometry(280, 58, 240, 30);
    m_search->setGeometry(568, 54, 220, 38);
    // 198 is the 169 pixels above the table plus the 29 of the status bar below; paintEvent uses
    // the same numbers.
    m_table->setGeometry(0, 169, w, h - 198);
    m_status->setGeometry(20, h - 24, w, 24);
}

void VkLogViewerPage::paintEvent(QPaintEvent *)
{
    const int w = width(), h = height();
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    p.drawPixmap(QRect(0, 0, w, 109), m_searchBg);
    p.drawPixmap(QRect(0, 109, w, 60), m_toolBg);
    p.fillRect(QRect(0, 169, w, h - 198), QColor(QRgb(0xE1E4E9)));
    p.fillRect(QRect(0, h - 29, w, 29), QColor(QRgb(0xC1C2C4)));
    p.setPen(Qt::white);
    p.drawLine(0, h - 29, w, h - 29);
    p.setPen(Qt::black);
    p.drawText(QRect(520, 16, 30, 22), Qt::AlignCenter, QStringLiteral("--"));
    m_search->SetTextColor(0xFFFFFFFFu);
    // Set again at each paint: OnChangeLanguage does not retitle this button itself, but its
    // update call leads here.
    m_search->setText(T("Btn_search"));
}
