// The file page (collected recordings).
#pragma once

#include "QueryThread.h"

#include <QList>
#include <QPixmap>
#include <QSemaphore>
#include <QThreadPool>
#include <QWidget>

class VkSessionMgr;
class VkDeviceItem;
class VkPushButton;
class VkTableWidget;
class VkLineEdit;
class VkCheckBox;
class VkComboBox;
class VkDateTimeSelector;
class QLabel;
class VkThumbnailPanel;
class VkPlayerDlg;

class VkFileMgrPage : public QWidget {
    Q_OBJECT
public:
    VkFileMgrPage(QWidget *parent, VkSessionMgr *session);
    ~VkFileMgrPage() override;
    void SetSkinPath(const QString &skin);
    bool IsDeleting() const;
    bool IsEditing() const;
    bool IsLoading() const { return m_loading; }

    // For the window's own use and for tests.
    VkTableWidget *ListView() const { return m_list; }
    VkThumbnailPanel *Thumbnails() const { return m_thumbs; }
    VkPlayerDlg *Player() const { return m_player; }
    // true: the thumbnail view; false: the list.
    void SetThumbnailMode(bool on);
    QueryThread *Query() const { return m_query; }
    const QList<FileRecord> &Results() const { return m_results; }
    QString StatusText() const;
    VkComboBox *FileTypeChoice() const { return m_type; }
    VkComboBox *OfficerChoice() const { return m_police; }
    VkComboBox *RangeChoice() const { return m_range; }
    VkLineEdit *CaseNumberEdit() const { return m_caseCode; }
    VkLineEdit *CaseNoteEdit() const { return m_caseMemo; }
    VkCheckBox *ImportantBox() const { return m_important; }
    VkDateTimeSelector *StartSelector() const { return m_start; }
    VkDateTimeSelector *EndSelector() const { return m_end; }
    // Runs a search now, past the button's 3-second guard.
    void Search();
    // Deletes the marked rows without asking (the caller has confirmed).
    void DeleteChecked();
    // Writes case information to the marked rows.
    void EditChecked(bool markImportant, const QString &number, const QString &place, const QString &note);
    // Starts copying the marked rows' files into dir on a copy thread of its own, with a
    // progress window; the number of files handed to it.
    int CopyCheckedTo(const QString &dir);
    bool IsCopying() const;
    // The user logs out: nothing of what this user searched, marked or opened stays for the
    // next one. A running search is stopped; deletions, edits and copies run on unseen.
    void EndSession();

public slots:
    void DealDevChangeMsg(VkDeviceItem *item);
    void OnChangeLanguage();
    void OnLoadVedioPreview();
    void Refresh();
    void Delete();
    void EditFileInfo();
    void CopyFile();
    void ShowFile(int index);
    void GetFileInfo(int index);
    void AllLoaderDown();
    void DeleteFihished();
    void EditFinished();
    void DurationChanged();
    // Both views hold the same selection.
    void SetListItemCheckedbyNail(int index, bool checked);
    void SetNailItemCheckedybList(int index, bool checked);
    QWidget *GetTopmostWidget();
    void OnCellChanged(int row, int column, const QString &text);
    void OnEntryRenamed(int index, const QString &name);

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void showEvent(QShowEvent *) override;

private:
    void SetStatus(const QString &text, bool red = false);
    bool StoppedSearchEnded();
    QString FoundStatus() const;
    void FillChoices();
    void FillOfficers();

    VkSessionMgr *m_session;
    QPixmap m_bg;
    QPixmap m_pixToolBar, m_pixSearchBar;
    VkPushButton *m_btnRefresh = nullptr, *m_btnDelete = nullptr, *m_btnEdit = nullptr, *m_btnCopy = nullptr;
    VkPushButton *m_btnThumbMode = nullptr, *m_btnListMode = nullptr;
    VkThumbnailPanel *m_thumbs = nullptr;
    VkTableWidget *m_list = nullptr;
    VkPlayerDlg *m_player = nullptr;
    VkLineEdit *m_caseCode = nullptr, *m_caseMemo = nullptr;
    QLabel *m_status = nullptr;
    QList<FileRecord> m_results;  // GUI thread only; the query thread hands rows over (TakeRow)
    QSemaphore m_rowSem{0};
    QueryThread *m_query = nullptr;
    VkCheckBox *m_important = nullptr;
    VkComboBox *m_police = nullptr, *m_type = nullptr, *m_range = nullptr;
    VkDateTimeSelector *m_start = nullptr, *m_end = nullptr;
    VkPushButton *m_btnSearch = nullptr;
    int m_typeIndex = 0;
    qint64 m_lastSearchMs = -1;
    bool m_loading = false;
    bool m_foundShown = false;
    QString m_searchDevices;  // the device text the last search was given  // the status tells what the last search found
    bool m_pending = false;
    // GUI thread only, as the flags around them.
    bool m_draining = false;  // a search stopped at log-out has not yet told its end
    int m_sessionNo = 0;      // counts log-outs: what ends in a later session shows nothing
    int m_taskSession = 0;    // the session the running deletion or edit was started in
    bool m_deleting = false;
    bool m_editing = false;
};
