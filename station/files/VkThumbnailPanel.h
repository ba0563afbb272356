// The file page's picture view: a scrolling grid of tiles, six to a row, each making its
// thumbnail on the one-thread thumbnail pool (a video's first decoded picture, written as BMP).
#pragma once

#include "QueryThread.h"

#include <QImage>
#include <QList>
#include <QMutex>
#include <QPixmap>
#include <QRunnable>
#include <QSemaphore>
#include <QWidget>

#include <atomic>
#include <memory>

class VkCheckBox;
class VkScrollBar;

// A decoded picture in planar Y, U, V (4:2:0) as a 24-bit BMP file with padded rows.
QByteArray YuvToBmp(const unsigned char *yuv, int width, int height);

// How long a loader waits for a video's first picture (5 s in use).
void SetThumbnailWaitMs(int ms);

class VkThumbnailPanelItem : public QWidget {
    Q_OBJECT
public:
    explicit VkThumbnailPanelItem(QWidget *parent);
    ~VkThumbnailPanelItem() override;

    void SetPictures(const QPixmap &playNormal, const QPixmap &playDown, const QPixmap &checked,
                     const QPixmap &unchecked);
    void SetFileInfo(const FileRecord &record, long loginHandle);
    void SetChecked(bool checked) { m_checked = checked; }
    bool IsChecked() const { return m_checked; }
    QString Caption() const { return m_caption; }
    // The tile less its 20-pixel caption strip.
    QRect GetImageRect() const;
    QRect rect() const { return GetImageRect(); }

    void LoadThumbnail();
    void CancelLoad();
    void StopLoader();
    bool HasThumbnail() const;

    class XThumbLoader : public QRunnable {
    public:
        explicit XThumbLoader(VkThumbnailPanelItem *tile);
        void run() override;
        static void OnThumbDecodedFrame(int port, unsigned char *buffer, int size, struct PlayFrameInfo *info,
                                        void *user, int frameSeq);

        VkThumbnailPanelItem *tile;
        FileRecord record;
        long loginHandle = 0;
        bool ready = false;
        bool queued = false;
        bool wrote = false;  // the first picture reached the snapshot file
        // Handing the loader to the pool publishes everything the GUI thread wrote before
        // (the tile, the record); the pool's own queue lock is not relied on for that.
        std::atomic<unsigned> handed{0};
    };

signals:
    void ItemClicked(VkThumbnailPanelItem *pItem);
    void ItemChecked(VkThumbnailPanelItem *pItem, bool bChecked);

protected:
    void paintEvent(QPaintEvent *) override;
    void mouseMoveEvent(QMouseEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void mouseDoubleClickEvent(QMouseEvent *) override;
    void leaveEvent(QEvent *) override;

private:
    QRect PlayRect() const;
    QRect HotRect() const;
    QRect CheckRect() const;
    QString SourcePath() const;

    bool m_hover = false;
    QPixmap m_playNormal, m_playDown;
    QPixmap m_thumb;
    QString m_caption;
    QPixmap m_checkedPix, m_uncheckedPix;
    bool m_checked = false;
    std::unique_ptr<QImage> m_image;
    mutable QMutex m_mutex;
    QSemaphore m_sem{0};
    XThumbLoader m_loader;
    friend class XThumbLoader;
};

class VkThumbnailPanel : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int viewOffset READ ViewOffset WRITE SetViewOffset)
public:
    explicit VkThumbnailPanel(QWidget *parent);
    ~VkThumbnailPanel() override;

    void SetSkinPath(const QString &dir);
    void AddItem(const FileRecord &record, long loginHandle);
    void Clear();
    void StopAll();
    void DeleteItems(const QList<int> &indexes);
    void SetItemChecked(int index, bool checked);
    void LoadVisible();
    int Count() const { return m_items.size(); }
    VkThumbnailPanelItem *Item(int i) const { return m_items.value(i); }
    VkCheckBox *SelectAllBox() const { return m_selectAll; }
    int ViewOffset() const { return m_viewOffset; }
    void SetViewOffset(int v) { m_viewOffset = v; }

public slots:
    void ArrangeItems();
    void OnBtnSelectAllChecked(bool bChecked);
    void ThisItemChecked(VkThumbnailPanelItem *pCheckedItem, bool bChecked);
    void ItemShow(VkThumbnailPanelItem *pItem);
    void CalcuateCheckedFiles();
    void OnValueChanged(int nVal);

signals:
    void ItemChecked(int nIndex, bool bChecked);
    void ShowItemFile(int nIndex);

protected:
    void paintEvent(QPaintEvent *) override {}
    void resizeEvent(QResizeEvent *) override;
    void mousePressEvent(QMouseEvent *) override;
    void mouseMoveEvent(QMouseEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void wheelEvent(QWheelEvent *) override;

private:
    void SetBoxText(int checked);
    void ClampAndArrange();

    QWidget *m_content;
    QList<VkThumbnailPanelItem *> m_items;
    VkScrollBar *m_scroll;
    QPoint m_lastPos;
    int m_viewOffset = 0;
    int m_contentHeight = 0;
    QPixmap m_playNormal, m_playDown, m_checked, m_unchecked;
    VkCheckBox *m_selectAll;
    bool m_allChecked = false;
    // What the tiles before m_placed were last placed for.
    int m_placed = 0;
    QRect m_layout;
    int m_viewOffsetPlaced = 0;
};
