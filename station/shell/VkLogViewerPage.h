// The operation-log page: searches DevLogs by period, kind and device on its own query
// thread and shows the rows page by page; it owns the log writer thread for the whole run.
#pragma once

#include "VkButtons.h"
#include "VkComboBox.h"
#include "VkDateTime.h"
#include "VkWrappers.h"

#include <QMutex>
#include <QPixmap>
#include <QSemaphore>
#include <QThread>
#include <QWidget>

#include <atomic>
#include <functional>

class QLabel;
class VkAddlogThread;
class VkDeviceItem;
class VkSessionMgr;
class VkTableWidget;

// Reads the matching rows on its own thread (and so through its own database
// connection) and hands them over one at a time: each row waits for a permit that the
// page releases once the row is in the table.
class QueryLogThread : public QThread {
    Q_OBJECT
public:
    static constexpr int kMaxRows = 10000;

    explicit QueryLogThread(QSemaphore *handshake);
    ~QueryLogThread() override;

    void SetQuery(const QString &start, const QString &end, const QString &serial);
    void Restart();
    void Stop();
    // The pause between two rows (10 ms); replaceable so tests need not wait.
    void SetSleeper(std::function<void(int ms)> sleeper) { m_sleep = std::move(sleeper); }

signals:
    void NotifyLogInfo(int nIndex, QString strType, QString strTime, QString strContent, QString strUser);
    void NotifyTaskDown(bool bSuccess);

protected:
    void run() override;

private:
    QMutex m_lock;  // held for the whole of a run
    std::atomic<bool> m_stop{false};
    QString m_start, m_end, m_serial;
    QSemaphore *m_handshake;
    std::function<void(int)> m_sleep;
};

class VkLogViewerPage : public QWidget {
    Q_OBJECT
public:
    using GlowCombo = XGlowingWidgetWrapper<VkComboBox, kVkGlowBlue, 0, 45>;
    using GlowSelector = XGlowingWidgetWrapper<VkDateTimeSelector, kVkGlowBlue, 0, 45>;
    using GlowButton = XGlowingWidgetWrapper<VkPushButton, kVkGlowBlue, 0, 45>;

    VkLogViewerPage(QWidget *parent, VkSessionMgr *session);
    ~VkLogViewerPage() override;  // writes every queued row before it returns
    void SetSkinPath(const QString &skin);
    VkDeviceItem *CurrentDevice() const { return m_curDev; }

    // Milliseconds since system start for the click guard; replaceable for tests.
    static void SetTickSource(std::function<qint64()> tick);
    // Message boxes go through here (modal by default); tests replace it.
    static void SetMessageSink(std::function<void(QWidget *parent, const QString &title, const QString &text)> sink);

    VkComboBox *LogKindBox() const { return m_logKind; }
    VkComboBox *RangeBox() const { return m_range; }
    VkComboBox *DeviceBox() const { return m_device; }
    VkDateTimeSelector *StartField() const { return m_start; }
    VkDateTimeSelector *EndField() const { return m_end; }
    VkPushButton *SearchButton() const { return m_search; }
    VkTableWidget *Table() const { return m_table; }
    QLabel *StatusLine() const { return m_status; }
    QueryLogThread *QueryThread() const { return m_query; }
    bool IsSearching() const { return m_searching; }
    bool IsRestarting() const { return m_restarting; }
    // The user logs out: the rows found and the search fields go; a running search is stopped.
    void EndSession();

public slots:
    void DealDevChangeMsg(VkDeviceItem *pCurentDevInfo);
    void OnChangeLanguage();
    void DurationChanged();
    void LoadLog();
    void LogTypeChanged();
    void LoadLogDown(bool bSuccess);
    void AddLogInfo(int nIndex, QString strType, QString strTime, QString strContent, QString strUser);

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void showEvent(QShowEvent *) override;

private:
    void FillKindAndRange();
    // The bound cameras in the device box, keep chosen again when it is still one of them.
    void FillDevices(const QString &keep);
    void Notify(const QString &titleKey, const QString &textKey);

    GlowCombo *m_logKind;
    GlowCombo *m_range;
    GlowSelector *m_start;
    GlowSelector *m_end;
    GlowCombo *m_device;
    GlowButton *m_search;
    VkTableWidget *m_table;
    QLabel *m_status;
    QPixmap m_searchBg, m_toolBg;
    VkSessionMgr *m_session;
    QSemaphore m_handshake{0};
    QueryLogThread *m_query;
    VkAddlogThread *m_writer;
    VkDeviceItem *m_curDev = nullptr;
    bool m_searching = false;
    bool m_restarting = false;
    // GUI thread only, as the flags above.
    bool m_draining = false;  // a search stopped at log-out has not yet told its end
    bool m_waiting = false;   // a search asked for while draining, run at that end
    QList<QStringList> m_written;  // type and content of each shown row, as stored

    static qint64 s_lastClick;  // tick of the last accepted search click, 0 at start
};
