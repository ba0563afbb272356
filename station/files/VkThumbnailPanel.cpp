/*
 * Shows recorded files as a scrolling grid, six tiles to a row, and makes each tile's thumbnail in
 * the background. The panel places the tiles and asks those in view to load; a tile hands its
 * loader to the shared pool, and the loader saves the first decoded picture as a bitmap in the
 * snapshot folder, then reads it back scaled. The tile's mutex guards the image and the loader's
 * flags between the GUI thread, the pool thread and the decoder's callback. A tile may be
 * destroyed only after its loader has been stopped, which its destructor sees to.
 */
#include "VkThumbnailPanel.h"

#include "VkButtons.h"
#include "VkLanguage.h"
#include "VkSliderBar.h"
#include "VkTrace.h"
#include "VkWrappers.h"

#include "vidrel/PlayApi.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <atomic>
#include <cmath>

// Builds a whole 24-bit BMP in memory from a planar picture: the full Y plane, then U, then V,
// each of those halved both ways. Empty input gives an empty array.
QByteArray YuvToBmp(const unsigned char *yuv, int width, int height)
{
    if (!yuv || width <= 0 || height <= 0)
        return QByteArray();
    // A width of 178 needs 534 bytes, which becomes 536.
    const int stride = (width * 3 + 3) & ~3;  // rows padded to four bytes
    const int image = stride * height;
    QByteArray out(54 + image, '\0');
    auto put32 = [&](int at, quint32 v) {
        for (int i = 0; i < 4; ++i)
            out[at + i] = char((v >> (8 * i)) & 0xFF);
    };
    out[0] = 'B';
    out[1] = 'M';
    put32(2, quint32(out.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, quint32(width));
    put32(22, quint32(height));
    out[26] = 1;
    out[28] = 24;
    put32(34, quint32(image));
    const unsigned char *yp = yuv;
    // Halves round up, so an odd width or height still has a chroma sample for its last column or
    // row: 5 pixels take 3 samples.
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    const unsigned char *up = yuv + width * height;
    const unsigned char *vp = up + cw * ch;
    // Limiting comes before the narrowing to a byte; without it a value such as 260 would wrap
    // round to 4 and leave a dark speck in a bright area.
    auto clamp = [](double v) { return char(std::lround(std::min(255.0, std::max(0.0, v)))); };
    for (int y = 0; y < height; ++y) {
        char *row = out.data() + 54 + (height - 1 - y) * stride;  // bottom-up
        for (int x = 0; x < width; ++x) {
            // Decoded pictures are video range: 16 is black, 235 white.
            const double L = 1.164 * (yp[y * width + x] - 16.0);
            const double U = up[(y / 2) * cw + x / 2] - 128.0;
            const double V = vp[(y / 2) * cw + x / 2] - 128.0;
            row[x * 3 + 0] = clamp(L + 2.017 * U);
            row[x * 3 + 1] = clamp(L - 0.392 * U - 0.813 * V);
            row[x * 3 + 2] = clamp(L + 1.596 * V);
        }
    }
    return out;
}

// Atomic because the pool thread reads it while another thread may be setting it.
static std::atomic<int> s_frameWaitMs{5000};
void SetThumbnailWaitMs(int ms) { s_frameWaitMs = ms; }

// ---- tile

VkThumbnailPanelItem::VkThumbnailPanelItem(QWidget *parent)
    : QWidget(parent), m_image(new QImage), m_loader(this)
{
    // Without tracking, move events come only while a button is held, and the play mark would not
    // react to hovering.
    setMouseTracking(true);
}

VkThumbnailPanelItem::~VkThumbnailPanelItem()
{
    // The loader is a member of the tile, so it must be out of the pool and finished before the
    // members go.
    StopLoader();
}

void VkThumbnailPanelItem::SetPictures(const QPixmap &playNormal, const QPixmap &playDown, const QPixmap &checked,
                                       const QPixmap &unchecked)
{
    m_playNormal = playNormal;
    m_playDown = playDown;
    m_checkedPix = checked;
    m_uncheckedPix = unchecked;
}

void VkThumbnailPanelItem::SetFileInfo(const FileRecord &record, long loginHandle)
{
    m_caption = record.FileName;
    if (!record.FilePath.contains(record.FileName))
        m_caption.remove(QLatin1Char('Z')).remove(QLatin1Char('z'));
    // The record is handed over under the lock because the loader and the decoder callback read it
    // from other threads.
    QMutexLocker lock(&m_mutex);
    m_loader.record = record;
    m_loader.loginHandle = loginHandle;
}

QRect VkThumbnailPanelItem::GetImageRect() const
{
    QRect r = QWidget::rect();
    r.setBottom(r.bottom() - 20);
    return r;
}

QRect VkThumbnailPanelItem::PlayRect() const
{
    const QRect r = GetImageRect();
    return QRect(r.center().x() - 37, r.center().y() - 37, 76, 76);
}

// The area that reacts to the mouse, 50 pixels square, smaller than the 76 pixel play picture
// drawn around the same centre.
QRect VkThumbnailPanelItem::HotRect() const
{
    const QRect r = GetImageRect();
    return QRect(r.center().x() - 24, r.center().y() - 24, 50, 50);
}

QRect VkThumbnailPanelItem::CheckRect() const
{
    return QRect(0, 0, m_checkedPix.width(), m_checkedPix.height());
}

// Picks the picture file the thumbnail is read from: a fixed icon for types 18 and 2, the record's
// own file for type 9, and the saved snapshot for the rest, which exists only after a decode.
QString VkThumbnailPanelItem::SourcePath() const
{
    const FileRecord &r = m_loader.record;
    if (r.RecordType == 18 || r.RecordType == 2)
        return QCoreApplication::applicationDirPath() + QStringLiteral("/Skin/VkFileMgr_ThumbnailItem_Audio.png");
    if (r.RecordType == 9)
        return r.FilePath;
    return SnapshotPathFor(r.FileName);
}

bool VkThumbnailPanelItem::HasThumbnail() const
{
    QMutexLocker lock(&m_mutex);
    return m_image && !m_image->isNull();
}

// Asks for the thumbnail without ever blocking the GUI thread. A busy lock or an already queued
// loader makes it return, so callers may repeat the call freely. If the source is ready it is read
// here at most until an image is held; otherwise the loader goes to the pool. A decode that gave
// no picture leaves ready unset, so the next call tries again.
void VkThumbnailPanelItem::LoadThumbnail()
{
    if (!m_mutex.tryLock())
        return;
    if (m_loader.queued) {
        m_mutex.unlock();
        return;
    }
    if (m_loader.ready) {
        if (m_thumb.isNull() && m_image->isNull()) {
            const QString src = SourcePath();
            QImage img(src);
            if (!img.isNull())
                *m_image = img.scaled(178, 133, Qt::KeepAspectRatio, Qt::FastTransformation);
        }
        m_mutex.unlock();
        update();
        return;
    }
    m_loader.queued = true;
    m_mutex.unlock();
    // Pairs with the acquire load at the start of run(), so that what this thread wrote before the
    // hand-over is visible to the pool thread.
    m_loader.handed.fetch_add(1, std::memory_order_release);
    g_ThumbnailPool.start(&m_loader);
}

// Takes the loader back only if the pool has not started it. Once it runs, tryTake fails and
// queued stays set until run() clears it.
void VkThumbnailPanelItem::CancelLoad()
{
    if (g_ThumbnailPool.tryTake(&m_loader)) {
        QMutexLocker lock(&m_mutex);
        m_loader.queued = false;
    }
}

void VkThumbnailPanelItem::StopLoader()
{
    CancelLoad();
    // A loader that already runs ends within its wait bound; the tile must outlive it.
    while (true) {
        {
            QMutexLocker lock(&m_mutex);
            if (!m_loader.queued)
                break;
        }
        // Released on every round, not once: a permit given before run() empties the semaphore
        // would be lost, and the loader would then sit out its full wait.
        m_sem.release();
        QThread::msleep(2);
    }
}

VkThumbnailPanelItem::XThumbLoader::XThumbLoader(VkThumbnailPanelItem *t) : tile(t)
{
    // The loader lives inside the tile and is queued again and again, so the pool must not delete
    // it.
    setAutoDelete(false);
}

// Runs on the decoder's side for each picture and keeps only the first usable one. The file is
// written under the tile's lock, so nobody who sees ready set can meet a half-written snapshot.
void VkThumbnailPanelItem::XThumbLoader::OnThumbDecodedFrame(int, unsigned char *buffer, int size, PlayFrameInfo *info,
                                                             void *user, int)
{
    auto *self = static_cast<XThumbLoader *>(user);
    if (!info || info->type != 3 || !buffer)
        return;
    QMutexLocker lock(&self->tile->m_mutex);
    if (self->wrote)
        return;
    // Computed in 64 bits with the same upward rounding as YuvToBmp, so the conversion never reads
    // past the buffer. A 1920 by 1080 picture needs 2073600 + 2 * 518400 = 3110400 bytes.
    const qint64 need = qint64(info->width) * info->height + 2LL * ((info->width + 1) / 2) * ((info->height + 1) / 2);
    if (size < need)
        return;
    const QString snap = SnapshotPathFor(self->record.FileName);
    QFile f(snap);
    if (!snap.isEmpty() && f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(YuvToBmp(buffer, info->width, info->height));
    self->wrote = true;
    self->ready = true;
    self->tile->m_sem.release();
}

// The pool thread's work: decode one picture if the type needs it, then load and scale the source.
// The tile's lock is not held while the file plays, because the decoder callback takes that same
// lock.
void VkThumbnailPanelItem::XThumbLoader::run()
{
    handed.load(std::memory_order_acquire);
    g_ThumbnailSemaphore.acquire();
    int type;
    {
        QMutexLocker lock(&tile->m_mutex);
        type = record.RecordType;
        wrote = false;
        if (type == 9 || type == 2 || type == 18)
            ready = true;
    }
    if (type != 9 && type != 2 && type != 18) {
        // Drops permits left from an earlier run, where a picture, the file end and StopLoader may
        // each have released one. A leftover would end the wait below before anything was decoded.
        tile->m_sem.acquire(tile->m_sem.available());
        int port = -1;
        if (PLAY_GetFreePort(&port) == 1) {
            const QByteArray path = QFile::encodeName(record.FilePath).left(4096);
            if (PLAY_OpenFile(port, path.constData()) == 1) {
                // Both callbacks are set before playing starts, so that an early picture or a very
                // short file's end is not missed.
                PLAY_SetDecCallBackEx(port, &XThumbLoader::OnThumbDecodedFrame, this);
                // A file that ends before any picture stops the wait at once.
                PLAY_SetFileEndCallBack(
                    port, [](int, void *user) { static_cast<XThumbLoader *>(user)->tile->m_sem.release(); }, this);
                if (PLAY_Play(port, nullptr) == 1)
                    tile->m_sem.tryAcquire(1, s_frameWaitMs);  // a file without pictures must not hold the pool
                PLAY_Stop(port);
                PLAY_CloseFile(port);
            }
            PLAY_ReleasePort(port);
        }
    }
    g_ThumbnailSemaphore.release();
    // Held to the end of the function: StopLoader reads queued under the same lock, so it cannot
    // go on before the image is stored and the repaint posted.
    QMutexLocker lock(&tile->m_mutex);
    if (ready) {
        const QString src = tile->SourcePath();
        QImage img(src);
        if (!img.isNull())
            *tile->m_image = img.scaled(178, 133, Qt::KeepAspectRatio, Qt::FastTransformation);
    }
    // The repaint is posted while the tile still counts this loader as running: once queued is
    // clear the GUI thread may destroy the tile, and nothing here may touch it after that.
    QMetaObject::invokeMethod(tile, "update", Qt::QueuedConnection);
    queued = false;
}

void VkThumbnailPanelItem::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QRect img = GetImageRect();
    p.fillRect(img, Qt::gray);
    // The loader delivers a QImage because pixmaps belong to the GUI thread; the first paint after
    // it converts the image once and keeps the result.
    if (m_thumb.isNull()) {
        if (m_mutex.tryLock()) {
            if (!m_image->isNull())
                m_thumb = QPixmap::fromImage(*m_image);
            m_mutex.unlock();
        } else {
            // The loader posts its repaint before it lets go of the lock: a paint that comes in
            // between must come again, or the tile stays grey with its picture loaded.
            QTimer::singleShot(20, this, qOverload<>(&QWidget::update));
        }
    }
    p.drawPixmap(img, m_thumb);
    if (m_loader.record.RecordType != 9)
        p.drawPixmap(PlayRect(), m_hover ? m_playDown : m_playNormal);
    p.drawPixmap(CheckRect(), m_checked ? m_checkedPix : m_uncheckedPix);
    p.setPen(Qt::black);
    p.drawText(QRect(0, height() - 20, width(), 20), Qt::AlignCenter, m_caption);
}

void VkThumbnailPanelItem::mouseMoveEvent(QMouseEvent *e)
{
    m_hover = HotRect().contains(e->pos());
    update();
}

// A release on the play mark opens the file, except for type 9, which opens by double click. One
// on the check picture in the corner flips the mark and repaints only that corner.
void VkThumbnailPanelItem::mouseReleaseEvent(QMouseEvent *e)
{
    if (HotRect().contains(e->pos()) && m_loader.record.RecordType != 9) {
        emit ItemClicked(this);
    } else if (CheckRect().contains(e->pos())) {
        m_checked = !m_checked;
        emit ItemChecked(this, m_checked);
        update(CheckRect());
    }
}

void VkThumbnailPanelItem::mouseDoubleClickEvent(QMouseEvent *)
{
    if (m_loader.record.RecordType == 9)
        emit ItemClicked(this);
}

void VkThumbnailPanelItem::leaveEvent(QEvent *)
{
    m_hover = false;
    update();
}

// ---- panel

using GlowTile = XGlowingWidgetWrapper<VkThumbnailPanelItem, kVkGlowBlue, 0, 45>;

VkThumbnailPanel::VkThumbnailPanel(QWidget *parent)
    : QWidget(parent), m_content(new QWidget(this)), m_scroll(new VkScrollBar(this, 1 /* vertical */)),
      m_selectAll(new VkCheckBox(this))
{
    m_selectAll->setCheckable(true);
    m_selectAll->setGeometry(16, 15, 200, 30);
    m_selectAll->SetAlignment(0x81);
    m_selectAll->setText(GetLanguageText(QStringLiteral("T_selectall")));
    m_selectAll->hide();
    connect(m_selectAll, &QPushButton::toggled, this, &VkThumbnailPanel::OnBtnSelectAllChecked);
    connect(m_scroll, &VkScrollBar::CurrentVal, this, &VkThumbnailPanel::OnValueChanged);
}

// Clearing here stops the loaders and empties the snapshot folder while the panel's members still
// exist.
VkThumbnailPanel::~VkThumbnailPanel()
{
    Clear();
}

// The directory must end with a separator, since file names are appended directly. Tiles receive
// these pictures when added, so call this before AddItem.
void VkThumbnailPanel::SetSkinPath(const QString &dir)
{
    m_playNormal = QPixmap(dir + QStringLiteral("VkFileMgr_ThumbnailItem_Normal.png"));
    m_playDown = QPixmap(dir + QStringLiteral("VkFileMgr_ThumbnailItem_Down.png"));
    m_checked = QPixmap(dir + QStringLiteral("VkCheckBox_Checked.png"));
    m_unchecked = QPixmap(dir + QStringLiteral("VkCheckBox_Normal.png"));
    m_selectAll->SetUncheckedPixmap(m_unchecked);
    m_selectAll->SetCheckedPixmap(m_checked);
}

// Adds a hidden tile; it gets its place and its thumbnail at the next ArrangeItems. One pool
// thread means thumbnails are made one after another.
void VkThumbnailPanel::AddItem(const FileRecord &record, long loginHandle)
{
    g_ThumbnailPool.setMaxThreadCount(1);
    auto *tile = new GlowTile(m_content);
    tile->SetPictures(m_playNormal, m_playDown, m_checked, m_unchecked);
    tile->SetFileInfo(record, loginHandle);
    tile->hide();  // shown by the arrangement once it is in view
    // Tiles do not overlap; newer ones go below, so painting the first screen does not walk all
    // the later tiles stacked above it.
    tile->lower();
    connect(tile, &VkThumbnailPanelItem::ItemClicked, this, &VkThumbnailPanel::ItemShow);
    connect(tile, &VkThumbnailPanelItem::ItemChecked, this, &VkThumbnailPanel::ThisItemChecked);
    m_items << tile;
}

void VkThumbnailPanel::SetBoxText(int checked)
{
    m_selectAll->setText(QStringLiteral("%1(%2/%3)")
                             .arg(GetLanguageText(QStringLiteral("T_selectall")))
                             .arg(checked)
                             .arg(m_items.size()));
}

void VkThumbnailPanel::ArrangeItems()
{
    // The 32 pixels are the scroll bar's and the 50 the select-all row's. A panel of 1112 by 610
    // gives cells of 180 by 140 and tiles of 175 by 133.
    const int cw = (width() - 32) / 6, ch = (height() - 50) / 4;
    const int tw = std::min(cw - 5, 178), th = std::min(ch - 5, 133);
    const QRect view(0, 0, width(), height());
    // Rows arrive one at a time and each is followed by an arrangement: tiles already placed for
    // the same size and offset keep their place, so only the new ones are placed and only the
    // ones in view are asked for their thumbnail. Tiles out of view are hidden, which keeps the
    // painting of thousands of tiles from costing on every move.
    const QRect layout(cw, ch, width(), height());
    const int from = (layout == m_layout && m_viewOffsetPlaced == m_viewOffset) ? std::min(m_placed, m_items.size()) : 0;
    m_layout = layout;
    m_viewOffsetPlaced = m_viewOffset;
    auto cellOf = [&](int j) {
        const QRect cell((j % 6) * cw, (j / 6) * ch, cw, ch);
        QRect r(0, 0, tw, th);
        r.moveCenter(cell.center());
        r.translate(0, -m_viewOffset);
        return r;
    };
    for (int j = from; j < m_items.size(); ++j) {
        VkThumbnailPanelItem *t = m_items[j];
        const QRect r = cellOf(j);
        t->setGeometry(r);
        const bool inView = r.intersects(view);
        t->setVisible(inView);
        if (inView)
            t->LoadThumbnail();
        else
            t->CancelLoad();
    }
    // A cell height of 0, as in a very low panel, would divide by zero below.
    if (from > 0 && ch > 0) {
        // The placed tiles in view may still lack their thumbnail.
        const int firstRow = std::max(0, (m_viewOffset - ch) / ch);
        const int lastRow = (m_viewOffset + height()) / ch + 1;
        for (int j = firstRow * 6; j < std::min(from, (lastRow + 1) * 6); ++j)
            if (cellOf(j).intersects(view))
                m_items[j]->LoadThumbnail();
    }
    m_placed = m_items.size();
    int checked = 0;
    for (VkThumbnailPanelItem *t : m_items)
        checked += t->IsChecked() ? 1 : 0;
    // Rows are rounded up: 13 tiles give 12 / 6 + 1 = 3 rows. An empty panel counts as one row.
    m_contentHeight = m_items.isEmpty() ? ch : ((m_items.size() - 1) / 6 + 1) * ch;
    m_scroll->SetRange(0, m_contentHeight);
    m_scroll->SetValue(height());
    m_scroll->SetScrollPos(m_viewOffset);
    m_selectAll->setVisible(!m_items.isEmpty());
    // Set before setChecked, whose toggled signal runs OnBtnSelectAllChecked; finding the two
    // equal, that slot returns and leaves the tiles' marks alone.
    m_allChecked = !m_items.isEmpty() && checked == m_items.size();
    m_selectAll->setChecked(m_allChecked);
    SetBoxText(checked);
}

// The order matters: loaders are stopped and the pool drained first, so none can use a deleted
// tile or write a snapshot after the folder is emptied. Every file in that folder goes, whichever
// tile it came from.
void VkThumbnailPanel::Clear()
{
    StopAll();
    g_ThumbnailPool.waitForDone();
    qDeleteAll(m_items);
    m_items.clear();
    m_placed = 0;
    QDir snap(VkProgramDir() + QStringLiteral("/Snapshot/"));
    for (const QFileInfo &fi : snap.entryInfoList(QDir::Files | QDir::Hidden | QDir::System))
        QFile::remove(fi.absoluteFilePath());
    m_selectAll->setText(GetLanguageText(QStringLiteral("T_selectall")));
    m_selectAll->hide();
    m_selectAll->setChecked(false);
    m_viewOffset = 0;
    m_scroll->SetValue(0);
}

void VkThumbnailPanel::StopAll()
{
    for (VkThumbnailPanelItem *t : m_items)
        t->StopLoader();
}

// Indexes must be ascending and distinct. Each removal moves later tiles up by one, hence the
// subtraction: for 2 and 5 it takes 2, then 4. Deleting a tile waits for its loader.
void VkThumbnailPanel::DeleteItems(const QList<int> &indexes)
{
    for (int k = 0; k < indexes.size(); ++k) {
        const int at = indexes[k] - k;
        if (at < 0 || at >= m_items.size())
            continue;
        delete m_items.takeAt(at);
    }
    m_placed = 0;  // later tiles moved up
    ArrangeItems();
    CalcuateCheckedFiles();
}

void VkThumbnailPanel::SetItemChecked(int index, bool checked)
{
    if (index < 0 || index >= m_items.size())
        return;
    m_items[index]->SetChecked(checked);
    m_items[index]->update();
    CalcuateCheckedFiles();
}

// Asks again for thumbnails in view without moving anything, which also serves tiles whose earlier
// request met a busy lock.
void VkThumbnailPanel::LoadVisible()
{
    const QRect view(0, 0, width(), height());
    for (VkThumbnailPanelItem *t : m_items)
        if (t->geometry().intersects(view))
            t->LoadThumbnail();
}

// Acts only on a real change by the user. When one tile of a fully checked set is unchecked,
// m_allChecked is already false as the box follows, so the other tiles keep their marks.
void VkThumbnailPanel::OnBtnSelectAllChecked(bool bChecked)
{
    if (bChecked == m_allChecked)
        return;
    m_allChecked = bChecked;
    for (int i = 0; i < m_items.size(); ++i) {
        m_items[i]->SetChecked(bChecked);
        emit ItemChecked(i, bChecked);
        m_items[i]->update();
    }
    SetBoxText(bChecked ? m_items.size() : 0);
}

// Turns the tile into its position in the list, so receivers' indexes hold only while their list
// keeps the same order.
void VkThumbnailPanel::ThisItemChecked(VkThumbnailPanelItem *pCheckedItem, bool bChecked)
{
    emit ItemChecked(m_items.indexOf(pCheckedItem), bChecked);
    CalcuateCheckedFiles();
}

void VkThumbnailPanel::ItemShow(VkThumbnailPanelItem *pItem) { emit ShowItemFile(m_items.indexOf(pItem)); }

void VkThumbnailPanel::CalcuateCheckedFiles()
{
    int checked = 0;
    for (VkThumbnailPanelItem *t : m_items)
        checked += t->IsChecked() ? 1 : 0;
    m_allChecked = !m_items.isEmpty() && checked == m_items.size();
    m_selectAll->setChecked(m_allChecked);
    SetBoxText(checked);
}

void VkThumbnailPanel::OnValueChanged(int nVal)
{
    m_viewOffset = nVal;
    ArrangeItems();
}

void VkThumbnailPanel::resizeEvent(QResizeEvent *e)
{
    m_scroll->setGeometry(width() - 33, 0, 32, height());
    m_content->setGeometry(0, 50, width(), std::max(0, height() - 50));
    // Keeps the relative scroll position: offset 300 at height 600 becomes 400 at height 800. The
    // first resize has no valid old height and is skipped, which also avoids dividing by zero.
    if (e->oldSize().height() > 0)
        m_viewOffset = height() * m_viewOffset / e->oldSize().height();
    ArrangeItems();
}

void VkThumbnailPanel::mousePressEvent(QMouseEvent *e) { m_lastPos = e->globalPos(); }

void VkThumbnailPanel::mouseMoveEvent(QMouseEvent *e)
{
    if (e->buttons() == Qt::NoButton)
        return;
    // Dragging up by 10 pixels raises the offset by 10. It may run past either end during the
    // drag; the release brings it back.
    m_viewOffset -= e->globalPos().y() - m_lastPos.y();
    m_lastPos = e->globalPos();
    ArrangeItems();
}

// Keeps the offset between 0 and the content height less the visible area: 1400 high in an area of
// 560 stops at 840. Content that fits is pinned to the top. The height used is the one from the
// last arrangement.
void VkThumbnailPanel::ClampAndArrange()
{
    const int area = m_content->height();
    if (m_viewOffset < 0 || m_contentHeight <= area)
        m_viewOffset = 0;
    else if (m_viewOffset > m_contentHeight - area)
        m_viewOffset = m_contentHeight - area;
    ArrangeItems();
}

void VkThumbnailPanel::mouseReleaseEvent(QMouseEvent *) { ClampAndArrange(); }

void VkThumbnailPanel::wheelEvent(QWheelEvent *e)
{
    // An eighth of the area is half a row, as four rows fill it: 70 pixels for an area of 560.
    const int step = m_content->height() / 8;
    m_viewOffset += e->angleDelta().y() <= 0 ? step : -step;
    ClampAndArrange();
}
