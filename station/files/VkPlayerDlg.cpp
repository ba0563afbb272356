/*
 * Plays one record of a file list in a frameless modal dialog: pictures are painted by the dialog
 * itself from m_shown, while video and sound go through the PLAY_ library on the single port
 * kPort. PlayFile picks the way by RecordType, opens the file and starts m_posTimer, which then
 * drives the slider, the time text and the end-of-file handling. Video is drawn by the library
 * into an in-memory surface that a child widget repaints on a timer. The control bar only lays out
 * and shows its controls; the dialog handles the playback signals. StopPlay has to come before
 * another file is opened and before the surface is replaced.
 */
#include "VkPlayerDlg.h"

#include "VkButtons.h"
#include "VkLanguage.h"
#include "VkSliderBar.h"
#include "VkTrace.h"
#include "VkWrappers.h"

#include "VideoSurface/VideoSurface.h"
#include "vidrel/PlayApi.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QDateTime>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTransform>

// The in-memory window the playback library draws into, shown through Qt.
class VkVideoWindow : public QWidget {
public:
    // The library draws into the surface without telling this widget, so a 40 ms timer repaints
    // it, about 25 times a second. The starting size lasts only until the first resize event.
    explicit VkVideoWindow(QWidget *parent) : QWidget(parent)
    {
        m_handle = VideoSurface::CreateWindow(VideoSurface::Rect{0, 0, 928, 540});
        connect(&m_timer, &QTimer::timeout, this, [this] { update(); });
        m_timer.start(40);
    }
    ~VkVideoWindow() override { VideoSurface::DestroyWindow(m_handle); }
    // The value is good only until Clear, which destroys this surface and makes another; PlayFile
    // therefore asks for it anew at each opening.
    void *Handle() const { return reinterpret_cast<void *>(m_handle); }
    QImage Picture() const
    {
        VideoSurface::Picture pic;
        if (!VideoSurface::ReadWindow(m_handle, &pic) || pic.width <= 0 || pic.height <= 0)
            return QImage();
        // QImage only wraps the pixel buffer, which belongs to the local pic and dies on return,
        // so the deep copy is what makes the result usable by the caller. The stride is four bytes
        // a pixel.
        return QImage(reinterpret_cast<const uchar *>(pic.pixels.data()), pic.width, pic.height, pic.width * 4,
                      QImage::Format_RGB32)
            .copy();
    }
    quint64 PictureCount() const { return VideoSurface::PresentCount(m_handle); }
    // A fresh surface, without the last picture drawn (only while nothing plays into it).
    void Clear()
    {
        // The handle changes here. Anything still drawing into the old one would lose its target,
        // which is why ForgetFiles calls StopPlay first.
        VideoSurface::DestroyWindow(m_handle);
        m_handle = VideoSurface::CreateWindow(VideoSurface::Rect{0, 0, std::max(1, width()), std::max(1, height())});
        update();
    }

protected:
    void resizeEvent(QResizeEvent *) override
    {
        // The surface follows the widget's size but is kept at least 1 x 1, also when the layout
        // leaves no room.
        VideoSurface::MoveWindow(m_handle, VideoSurface::Rect{0, 0, std::max(1, width()), std::max(1, height())});
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), Qt::black);
        VideoSurface::Picture pic;
        if (!VideoSurface::ReadWindow(m_handle, &pic) || pic.width <= 0 || pic.height <= 0)
            return;
        // No copy is needed here, unlike in Picture: pic outlives the drawing. The picture is
        // stretched over the whole widget without keeping its proportions.
        const QImage img(reinterpret_cast<const uchar *>(pic.pixels.data()), pic.width, pic.height,
                         pic.width * 4, QImage::Format_RGB32);
        p.drawImage(rect(), img);
    }

private:
    VideoSurface::WindowHandle m_handle;
    QTimer m_timer;
};

using RedButton = XGlowingWidgetWrapper<VkPushButton, kVkGlowRed, 0, 45>;

static const QRgb kSliderColour = 0xFF157BCAu;
static const QColor kBandColour(83, 105, 119, 185);
// The widget kit's bars take 0 for horizontal and 1 for vertical (not Qt's values).
constexpr int kBarHorizontal = 0, kBarVertical = 1;

// ---- volume pop-up

VkVolumeCtrlPanel::VkVolumeCtrlPanel(QWidget *parent) : QWidget(parent), m_slider(new VkProgressBar(this, kBarVertical))
{
    m_slider->setGeometry(8, 16, 38, 112);
    m_slider->SetColor(QColor::fromRgba(kSliderColour));
    // The slider counts in percent; VkPlayerDlg::OnVolumeSliderButtonUp converts to the library's
    // scale of 0 to 0xFFFF.
    m_slider->SetRange(0, 100);
    m_slider->SetProgress(50);
}

void VkVolumeCtrlPanel::SetSkinPath(const QString &dir)
{
    m_bg = QPixmap(dir + QStringLiteral("VkPlayerDlg_VolumeController_Bg.png"));
    m_slider->SetThumbPixmap(QPixmap(dir + QStringLiteral("VkPlayerDlg_VolumeController_ProgressBarThumb_Normal.png")));
    m_slider->SetThumbDownPixmap(QPixmap(dir + QStringLiteral("VkPlayerDlg_VolumeController_ProgressBarThumb_Down.png")));
    m_slider->SetBgPixmap(QPixmap(dir + QStringLiteral("VkPlayerDlg_VolumeController_Progress_Bg.png")));
    m_slider->SetPercentPixmap(QPixmap(dir + QStringLiteral("VkPlayerDlg_VolumeController_Progress_Percent.png")));
    update();
}

void VkVolumeCtrlPanel::SetShowPercent(bool on)
{
    m_showPercent = on;
    update();
}

void VkVolumeCtrlPanel::SetValueText(const QString &text)
{
    m_value = text;
    update();
}

void VkVolumeCtrlPanel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    if (m_bg.isNull())
        p.fillRect(rect(), QColor(0x2B, 0x36, 0x45));
    else
        p.drawPixmap(rect(), m_bg);
    p.setPen(Qt::white);
    // The upper text is the current value, the lower one the fixed end of the scale. SetMode
    // switches both off for pictures.
    if (m_showPercent) {
        QFont f = p.font();
        f.setPixelSize(10);
        p.setFont(f);
        p.drawText(QRect(10, 6, 39, 10), Qt::AlignCenter, m_value + QLatin1Char('%'));
        p.drawText(QRect(10, 130, 39, 10), Qt::AlignCenter, QStringLiteral("0%"));
    }
}

// ---- control bar

VkPlayerControllerPanel::VkPlayerControllerPanel(VkPlayerDlg *dlg) : QWidget(dlg), m_dlg(dlg)
{
    setMouseTracking(true);
    m_btnPlay = new VkPushButton(this);
    m_btnPlay->setCheckable(true);
    m_btnFast = new VkPushButton(this);
    m_btnSlow = new VkPushButton(this);
    m_btnPrev = new VkPushButton(this);
    m_btnNext = new VkPushButton(this);
    m_btnLeft = new VkPushButton(this);
    m_btnRight = new VkPushButton(this);
    m_slider = new VkProgressBar(this, kBarHorizontal);
    m_slider->SetColor(QColor::fromRgba(kSliderColour));
    m_slider->SetRange(0, 100);
    m_slider->SetProgress(0);
    m_btnVolume = new VkPushButton(this);
    m_btnVolume->setCheckable(true);
    // The pop-up is a child of the dialog and not of the bar, because it stands above the bar and
    // a child would be clipped to the bar's own area. Its geometry is therefore in dialog
    // coordinates.
    m_volume = new VkDroppingVolume(dlg);
    m_volume->setGeometry(830, 460, 55, 140);
    m_volume->hide();
    m_btnFull = new VkPushButton(this);
    m_btnFull->setCheckable(true);
    m_rate = new QLabel(this);
    m_rate->setStyleSheet(QStringLiteral("color: white"));
    m_rate->setAlignment(Qt::AlignCenter);
    m_rate->resize(120, 24);
    // Connected to toggled and not to clicked, so that setChecked from code has the same effect as
    // a click: a double click on the picture switches to full screen this way, and StopPlay closes
    // the volume pop-up.
    connect(m_btnFull, &QPushButton::toggled, this, &VkPlayerControllerPanel::OnBtnZoomDlg);
    connect(m_btnVolume, &QPushButton::toggled, this, &VkPlayerControllerPanel::OnBtnVolume);
}

void VkPlayerControllerPanel::SetSkinPath(const QString &dir)
{
    // dir is put straight before the file names, so it must end with a separator. The checked
    // pictures are optional, but checked and checkedDown have to be given together.
    auto skin = [&](VkPushButton *b, const char *normal, const char *down, const char *checked = nullptr,
                    const char *checkedDown = nullptr) {
        b->SetNormalPixmap(QPixmap(dir + QLatin1String(normal)));
        b->SetDownPixmap(QPixmap(dir + QLatin1String(down)));
        if (checked) {
            b->SetCheckedNormalPixmap(QPixmap(dir + QLatin1String(checked)));
            b->SetCheckedDownPixmap(QPixmap(dir + QLatin1String(checkedDown)));
        }
        b->update();
    };
    skin(m_btnPlay, "VkPlayerDlg_Controller_Play_Normal.png", "VkPlayerDlg_Controller_Play_Down.png",
         "VkPlayerDlg_Controller_Pause_Normal.png", "VkPlayerDlg_Controller_Pause_Down.png");
    skin(m_btnSlow, "VkPlayerDlg_Controller_FastBackward_Normal.png", "VkPlayerDlg_Controller_FastBackward_Down.png");
    skin(m_btnFast, "VkPlayerDlg_Controller_FastForward_Normal.png", "VkPlayerDlg_Controller_FastForward_Down.png");
    skin(m_btnVolume, "VkPlayerDlg_Controller_Volume_Normal.png", "VkPlayerDlg_Controller_Volume_Down.png");
    skin(m_btnFull, "VkPlayerDlg_Controller_FullScreen_Normal.png", "VkPlayerDlg_Controller_FullScreen_Down.png",
         "VkPlayerDlg_Controller_ExitFullScreen_Normal.png", "VkPlayerDlg_Controller_ExitFullScreen_Down.png");
    m_slider->SetThumbPixmap(QPixmap(dir + QStringLiteral("VkPlayerDlg_Controller_ProgressBarThumb_Normal.png")));
    m_slider->SetThumbDownPixmap(QPixmap(dir + QStringLiteral("VkPlayerDlg_Controller_ProgressBarThumb_Down.png")));
    m_slider->SetBgPixmap(QPixmap(dir + QStringLiteral("VkPlayerDlg_Controller_Progress_Bg.png")));
    m_slider->SetPercentPixmap(QPixmap(dir + QStringLiteral("VkPlayerDlg_Controller_Progress_Percent.png")));
    skin(m_btnPrev, "VkPlayerDlg_Controller_PrePhoto_Normal.png", "VkPlayerDlg_Controller_PrePhoto_Down.png");
    skin(m_btnNext, "VkPlayerDlg_Controller_NextPhoto_Normal.png", "VkPlayerDlg_Controller_NextPhoto_Down.png");
    skin(m_btnLeft, "VkPlayerDlg_Controller_TurnLeft_Normal.png", "VkPlayerDlg_Controller_TurnLeft_Down.png");
    skin(m_btnRight, "VkPlayerDlg_Controller_TurnRight_Normal.png", "VkPlayerDlg_Controller_TurnRight_Down.png");
    m_volume->SetSkinPath(dir);
}

// Shows the controls that fit the mode. Video has play, speed, position, volume and full screen;
// audio lacks speed and full screen; a picture has only previous, next, the two turns and full
// screen. Several of these share the same place on the bar, so resizeEvent relies on this method
// never showing both groups at once. SetUnplayable calls it with the unchanged mode to bring
// hidden controls back.
void VkPlayerControllerPanel::SetMode(int mode)
{
    m_mode = mode;
    const bool video = mode == ModeVideo, picture = mode == ModePicture, audio = mode == ModeAudio;
    for (QWidget *w : std::initializer_list<QWidget *>{m_btnPlay, m_slider, m_btnVolume})
        w->setVisible(!picture);
    for (QWidget *w : std::initializer_list<QWidget *>{m_btnFast, m_btnSlow, m_rate})
        w->setVisible(video);
    m_btnFull->setVisible(!audio);
    for (QWidget *w : std::initializer_list<QWidget *>{m_btnPrev, m_btnNext, m_btnLeft, m_btnRight})
        w->setVisible(picture);
    m_volume->SetShowPercent(!picture);
    update();
}

void VkPlayerControllerPanel::SetPlayedText(const QString &text)
{
    m_playedText = text;
    // Only the text's own rectangle is repainted, as the timer changes this text again and again
    // during play.
    update(m_playedRect);
}

void VkPlayerControllerPanel::SetTotalText(const QString &text)
{
    m_totalText = text;
    update(m_totalRect);
}

void VkPlayerControllerPanel::OnBtnZoomDlg(bool bClicked) { m_dlg->SetFullScreen(bClicked); }

void VkPlayerControllerPanel::OnBtnVolume(bool bClicked)
{
    if (bClicked) {
        PlaceVolumePanel();
        m_volume->show();
        m_volume->raise();
    } else {
        m_volume->hide();
    }
}

// With the dialog at 928 x 667 the bar sits at (8, 607) and the button's centre at (834, 636) in
// the dialog. The 55 x 140 pop-up then gets its left edge at 807 and its top at 467, so its last
// row is 606, just above the bar. The y of 0 given to moveCenter does not matter, since moveBottom
// replaces it.
void VkPlayerControllerPanel::PlaceVolumePanel()
{
    // Centred on the volume button, its bottom on the bar's top edge (dialog coordinates).
    const QPoint button = m_btnVolume->geometry().center() + pos();
    QRect r(QPoint(0, 0), m_volume->size());
    r.moveCenter(QPoint(button.x(), 0));
    r.moveBottom(y() - 1);
    m_volume->setGeometry(r);
}

// Everything on the right hangs on the bar's width. The turn-left button overlaps the volume
// button, and previous and next lie over the slider; SetMode keeps them from being visible
// together.
void VkPlayerControllerPanel::resizeEvent(QResizeEvent *)
{
    const int w = width();
    const int tw = QFontMetrics(m_rate->font()).horizontalAdvance(QStringLiteral("01:01:30"));
    m_rate->setGeometry(w / 2 - 53, 0, 120, 24);
    m_btnPlay->setGeometry(5, 5, 50, 50);
    m_btnSlow->setGeometry(75, 10, 40, 40);
    m_btnFast->setGeometry(125, 10, 40, 40);
    m_btnPrev->setGeometry(w / 2 - 90, 10, 40, 40);
    m_btnNext->setGeometry(w / 2 + 50, 10, 40, 40);
    m_btnFull->setGeometry(w - 55, 10, 40, 40);
    m_btnLeft->setGeometry(w - 115, 10, 40, 40);
    m_btnRight->setGeometry(w - 165, 10, 40, 40);
    m_btnVolume->setGeometry(w - 105, 10, 40, 40);
    // Leaves 10 pixels on both sides: the played time ends at tw + 185 and the slider starts at tw
    // + 195; the slider ends at w - tw - 135 and the total time starts at w - tw - 125. On a very
    // narrow bar the width stops at 0 instead of turning negative.
    m_slider->setGeometry(tw + 195, 9, std::max(0, w - 2 * tw - 330), 42);
    m_playedRect = QRect(185, 19, tw, 22);
    m_totalRect = QRect(w - tw - 125, 19, tw, 22);
    // An open pop-up is not a child of the bar and would stay behind when the dialog changes size.
    if (m_volume->isVisible())
        PlaceVolumePanel();
}

void VkPlayerControllerPanel::paintEvent(QPaintEvent *)
{
    if (m_mode == ModePicture)
        return;
    QPainter p(this);
    // In the normal window the bar is 912 wide, the dialog's 928 less 8 on each side, so the band
    // is drawn only on a wider dialog.
    if (width() > 928)  // full screen: the bar lies over the picture
        p.fillRect(rect(), kBandColour);
    p.setPen(Qt::white);
    p.drawText(m_playedRect, Qt::AlignCenter, m_playedText);
    p.drawText(m_totalRect, Qt::AlignCenter, m_totalText);
}

// ---- dialog

VkPlayerDlg::VkPlayerDlg(QWidget *parent)
    : QDialog(parent, Qt::CustomizeWindowHint | Qt::FramelessWindowHint | Qt::Dialog),
      m_close(new RedButton(this)),
      m_controller(new VkPlayerControllerPanel(this)),
      m_video(new VkVideoWindow(this))
{
    setModal(true);
    setMouseTracking(true);
    // Both rectangles are prepared here, and switching to full screen is just a change of geometry
    // between them. Without a screen they are equal, so the switch has no visible effect.
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        m_fullRect = QRect(QPoint(0, 0), screen->geometry().size());
        m_normalRect = QRect(0, 0, 928, 667);
        m_normalRect.moveCenter(screen->geometry().center());
    } else {
        m_normalRect = QRect(0, 0, 928, 667);
        m_fullRect = m_normalRect;
    }
    resize(928, 667);
    m_posTimer.setInterval(200);
    m_controller->SetMode(VkPlayerControllerPanel::ModeVideo);

    VkPlayerControllerPanel *c = m_controller;
    connect(m_close, &QPushButton::clicked, this, &VkPlayerDlg::OnBtnClose);
    connect(&m_posTimer, &QTimer::timeout, this, &VkPlayerDlg::OnSetPlayPos);
    // toggled also fires when code changes the button: PlayFile starts play by checking it, and
    // OnSetPlayPos pauses at the end by unchecking it.
    connect(c->PlayButton(), &QPushButton::toggled, this, &VkPlayerDlg::OnBtnPlay);
    connect(c->FastButton(), &QPushButton::clicked, this, &VkPlayerDlg::OnBtnFast);
    connect(c->SlowButton(), &QPushButton::clicked, this, &VkPlayerDlg::OnBtnSlow);
    connect(c->PositionSlider(), &VkProgressBar::LeftbuttonDown, this, &VkPlayerDlg::OnSliderButtonDown);
    connect(c->PositionSlider(), &VkProgressBar::LeftbuttonUp, this, &VkPlayerDlg::OnSliderButtonUp);
    connect(c->PositionSlider(), &VkProgressBar::ReleaseCapture, this, &VkPlayerDlg::OnReleasedCaptureSlider);
    connect(c->VolumePanel()->Slider(), &VkProgressBar::LeftbuttonUp, this, &VkPlayerDlg::OnVolumeSliderButtonUp);
    connect(c->PrevButton(), &QPushButton::clicked, this, &VkPlayerDlg::OnBtnPrePhoto);
    connect(c->NextButton(), &QPushButton::clicked, this, &VkPlayerDlg::OnBtnNextPhoto);
    connect(c->TurnLeftButton(), &QPushButton::clicked, this, &VkPlayerDlg::OnBtnTurnLeft);
    connect(c->TurnRightButton(), &QPushButton::clicked, this, &VkPlayerDlg::OnBtnTurnRight);
}

VkPlayerDlg::~VkPlayerDlg()
{
    // The controls and the video surface belong to child widgets, which are deleted only in the
    // base class destructor after this body. Stopping here ends the playback while they still
    // exist.
    StopPlay();
}

void VkPlayerDlg::SetSkinPath(const QString &dir)
{
    m_logoRecord = QPixmap(dir + QStringLiteral("VkPlayer_RecordLogo.png"));
    m_logoPhoto = QPixmap(dir + QStringLiteral("VkPlayer_PhotoLogo.png"));
    m_logoAudio = QPixmap(dir + QStringLiteral("VkPlayer_AudioLogo.png"));
    // The record logo stands until PlayFile chooses one by type.
    m_logo = m_logoRecord;
    m_close->SetNormalPixmap(QPixmap(dir + QStringLiteral("VkPopuDlg_BtnClose_Normal.png")));
    m_close->SetDownPixmap(QPixmap(dir + QStringLiteral("VkPopuDlg_BtnClose_Down.png")));
    m_controller->SetSkinPath(dir);
}

// Negative values count as 0, and the hours wrap after a day: 3725 gives 01:02:05, while 90000 (25
// hours) gives 01:00:00.
QString VkPlayerDlg::TimeText(int seconds)
{
    seconds = std::max(0, seconds);
    return QString::asprintf("%02d:%02d:%02d", (seconds / 3600) % 24, (seconds / 60) % 60, seconds % 60);
}

QImage VkPlayerDlg::ShownPicture() const
{
    QMutexLocker lock(&m_picMutex);
    return m_shown;
}

QImage VkPlayerDlg::VideoPicture() const { return m_video->Picture(); }
quint64 VkPlayerDlg::VideoPictureCount() const { return m_video->PictureCount(); }

bool VkPlayerDlg::FileMissing() const
{
    // With no file chosen, as after ForgetFiles has emptied the list, nothing is reported missing
    // and the message in paintEvent stays away.
    if (m_index < 0 || m_index >= m_list.size())
        return false;
    const QString path = m_list[m_index].FilePath;
    return path.isEmpty() || !QFileInfo::exists(path);
}

// Shows the snapshot belonging to the file name if there is one on disk, and otherwise the
// recording's own file. m_index must already point at r, because FileMissing looks the entry up
// through it.
void VkPlayerDlg::LoadPicture(const FileRecord &r)
{
    m_caption = r.FileName;
    QString path = SnapshotPathFor(r.FileName);
    if (!r.FilePath.isEmpty() && (path.isEmpty() || !QFileInfo::exists(path)))
        path = r.FilePath;
    QMutexLocker lock(&m_picMutex);
    m_shown = QImage(path);
    m_loaded = m_shown;
    // Set only for a file that exists but gives no picture; a file that is gone is reported by
    // FileMissing on its own.
    m_unplayable = m_shown.isNull() && !FileMissing();
    update();
}

// The library's file reader has read the whole file; 0: it found nothing it can play in it.
void VkPlayerDlg::OnIndexed(int, int result, void *user)
{
    auto *self = static_cast<VkPlayerDlg *>(user);
    if (result != 0)
        return;
    // The number of the opening travels with the queued call. If the user has opened another file
    // before the call runs, the numbers differ and the late word about the old file is dropped
    // instead of stopping the new one.
    const int opening = self->m_opening;
    // Queued, because SetUnplayable closes the file and changes widgets: that has to run from the
    // dialog's event loop and not inside the library's own callback.
    QMetaObject::invokeMethod(
        self, [self, opening] {
            if (self->m_playing && opening == self->m_opening)
                self->SetUnplayable(true);
        },
        Qt::QueuedConnection);
}

void VkPlayerDlg::OnSound(int, unsigned char *, int, int, int, void *user)
{
    // The sound data itself is not used. The count only lets OnSetPlayPos tell whether the file
    // gave any sound.
    ++static_cast<VkPlayerDlg *>(user)->m_soundBlocks;
}

// A file that does not open, that holds nothing to play, or that ends without a picture or a
// sound: nothing shows and nothing plays, so the controls offer none of it and the picture area
// says why.
void VkPlayerDlg::SetUnplayable(bool on)
{
    m_unplayable = on;
    VkPlayerControllerPanel *c = m_controller;
    if (!on) {
        // The video widget is not shown again here; PlayFile decides that afterwards for a video.
        c->SetMode(c->GetMode());  // the mode's controls again
        return;
    }
    StopPlay();
    {
        // The button goes back to its play look without its toggle reaching OnBtnPlay.
        QSignalBlocker quiet(c->PlayButton());
        c->PlayButton()->setChecked(false);
    }
    // The kit's buttons look the same disabled: gone, they promise nothing.
    for (QWidget *w : std::initializer_list<QWidget *>{c->PlayButton(), c->FastButton(), c->SlowButton(),
                                                        c->PositionSlider(), c->VolumeButton(), c->RateLabel()})
        w->hide();
    c->SetPlayedText(QString());
    c->SetTotalText(QString());
    m_video->hide();
    update();
}

// Copies the list, so previous and next work without the caller. An index outside the list leaves
// the current playback untouched. Type 9 is shown as a picture and never reaches the port, types
// 18 and 2 play as audio over a still background, and every other type plays as video.
void VkPlayerDlg::PlayFile(const QList<FileRecord> &list, int index, long)
{
    if (index < 0 || index >= list.size())
        return;
    // A file still open on the port would keep the next one from opening.
    if (m_playing)
        StopPlay();
    const FileRecord r = list[index];
    m_list = list;
    m_index = index;
    m_type = r.RecordType;
    // Undoes what an earlier unplayable file hid; the SetMode calls below then choose the controls
    // for the new type.
    SetUnplayable(false);
    m_logo = m_logoRecord;
    m_modeTitle = GetLanguageText(QStringLiteral("T_playrecord"));
    if (m_type == 9) {
        m_video->hide();
        m_logo = m_logoPhoto;
        m_controller->SetMode(VkPlayerControllerPanel::ModePicture);
        m_modeTitle = GetLanguageText(QStringLiteral("T_previewimage"));
        LoadPicture(r);
        return;
    }
    if (m_type == 18 || m_type == 2) {
        m_video->hide();
        {
            QMutexLocker lock(&m_picMutex);
            m_shown = QImage(QCoreApplication::applicationDirPath() +
                             QStringLiteral("/Skin/VkPlayerDlg_Controller_AudioBg.png"));
        }
        m_modeTitle = GetLanguageText(QStringLiteral("T_playaudio"));
        m_logo = m_logoAudio;
        m_controller->SetMode(VkPlayerControllerPanel::ModeAudio);
    } else {
        // A file that is gone leaves the picture area to the message saying so.
        m_video->setVisible(!FileMissing());
        m_controller->SetMode(VkPlayerControllerPanel::ModeVideo);
    }
    m_position = 0;
    m_caption = r.FileName;
    const QDateTime s(QDate(r.Start[0], r.Start[1], r.Start[2]), QTime(r.Start[3], r.Start[4], r.Start[5]));
    const QDateTime e(QDate(r.End[0], r.End[1], r.End[2]), QTime(r.End[3], r.End[4], r.End[5]));
    // The length comes from the record's start and end times, not from the file: 10:00:00 to
    // 10:01:30 gives 90 and shows as 00:01:30. An invalid date or time gives 0, and an end before
    // the start shows as 00:00:00 through TimeText.
    m_totalTime = (s.isValid() && e.isValid()) ? int(s.secsTo(e)) : 0;
    m_controller->SetPlayedText(QStringLiteral("00:00:00"));
    m_controller->SetTotalText(TimeText(m_totalTime));
    const QByteArray path = QFile::encodeName(r.FilePath).left(4096);
    // Set before the opening, so that no word of the file is missed; they go with the file.
    ++m_opening;
    m_soundBlocks = 0;
    PLAY_SetFileRefCallBackEx(kPort, &VkPlayerDlg::OnIndexed, this);
    PLAY_SetAudioCallBack(kPort, &VkPlayerDlg::OnSound, this);
    m_playing = PLAY_OpenFile(kPort, path.constData()) == 1;
    if (m_playing) {
        // Taken before PLAY_Play, so that the very first picture already counts as a change when
        // OnSetPlayPos looks at the end of the file.
        m_picturesAtOpen = m_video->PictureCount();
        PLAY_Play(kPort, m_video->Handle());
        PLAY_PlaySoundShare(kPort);
        PLAY_SetVolume(kPort, 0xFFFF);
    } else {
        AppendDevErr("player: file does not open");
    }
    // The slider, the text and m_volume are set to match the full volume given to the library
    // above.
    m_controller->VolumePanel()->Slider()->SetProgress(100);
    m_controller->VolumePanel()->SetValueText(QStringLiteral("100"));
    m_volume = 100;
    m_controller->RateLabel()->clear();
    if (!m_playing) {
        SetUnplayable(true);
        return;
    }
    VkPushButton *play = m_controller->PlayButton();
    // StopPlay leaves this button as it was, so it may still be checked from the last file.
    // Checking it again would emit no toggled signal, and OnBtnPlay has to be called directly.
    if (play->isChecked())
        OnBtnPlay(true);
    else
        play->setChecked(true);
    m_posTimer.start();
    update();
}

// Puts playback and its controls back to the start; it does no harm when nothing is open. It takes
// m_picMutex at the end, so it must not be called by code that holds that lock.
void VkPlayerDlg::StopPlay()
{
    m_posTimer.stop();
    m_position = 0;
    m_speed = 1;
    m_controller->RateLabel()->clear();
    // Unchecking the button also hides an open volume pop-up, through its toggled signal.
    m_controller->VolumeButton()->setChecked(false);
    m_controller->PositionSlider()->SetProgress(0);
    if (m_playing) {
        // Stopped before closing, and m_playing is cleared with it: the other methods ask that
        // flag before they touch the port.
        PLAY_Stop(kPort);
        PLAY_CloseFile(kPort);
        m_playing = false;
    }
    QMutexLocker lock(&m_picMutex);
    m_shown = QImage();
    m_loaded = QImage();
}

// Leaves no trace of the files in the dialog: list, texts, picture and the last video frame. The
// order counts, as StopPlay must have ended the drawing before Clear destroys the surface.
void VkPlayerDlg::ForgetFiles()
{
    StopPlay();
    hide();
    m_list.clear();
    m_index = 0;
    m_type = 0;
    m_totalTime = 0;
    m_playedTime = 0;
    m_controller->SetPlayedText(QStringLiteral("00:00:00"));
    m_controller->SetTotalText(QStringLiteral("00:00:00"));
    m_caption.clear();
    m_modeTitle.clear();
    SetUnplayable(false);
    m_video->Clear();
}

void VkPlayerDlg::OnBtnClose()
{
    // The dialog is only hidden and keeps its list; ForgetFiles is what drops it.
    StopPlay();
    hide();
}

void VkPlayerDlg::SetFullScreen(bool on)
{
    m_fullScreen = on;
    // The resize event that follows lays out the bar and the picture area anew.
    setGeometry(on ? m_fullRect : m_normalRect);
}

// Runs every 200 ms while the timer is on and copies the library's position into the controls. At
// 100 percent it either declares the file unplayable or rewinds it and leaves it open and paused,
// ready to be played again.
void VkPlayerDlg::OnSetPlayPos()
{
    if (!m_playing)
        return;
    // Every forward move is shown, so fast play reaches the end and the player resets.
    const int p = int(PLAY_GetPlayPos(kPort) * 100.0f);
    m_position = std::max(0, std::min(100, p));
    m_controller->PositionSlider()->SetProgress(m_position);
    m_playedTime = int(PLAY_GetPlayedTime(kPort));
    m_controller->SetPlayedText(TimeText(m_playedTime));
    if (m_position >= 100 && m_video->PictureCount() == m_picturesAtOpen && m_soundBlocks == 0) {
        SetUnplayable(true);  // played through without one picture or sound
        return;
    }
    if (m_position >= 100) {
        m_posTimer.stop();
        // Goes through OnBtnPlay(false), which pauses the library before the rewind below.
        m_controller->PlayButton()->setChecked(false);
        PLAY_SetPlaySpeed(kPort, 1.0f);
        m_speed = 1;
        m_controller->RateLabel()->clear();
        m_controller->SetPlayedText(QStringLiteral("00:00:00"));
        m_controller->PositionSlider()->SetProgress(0);
        PLAY_SetPlayPos(kPort, 0.0f);
        // The controls show the start, but the position stays at 100 as the mark of a finished
        // file. OnBtnPlay looks for it to know that the timer has to be started again.
        m_position = 100;
    }
}

void VkPlayerDlg::OnBtnPlay(bool bClicked)
{
    // Only after the end of a file is the timer off and the position 100; an ordinary pause leaves
    // the timer running. Dragging the slider meanwhile replaces the 100, and play goes on from the
    // chosen place.
    if (bClicked && m_position == 100) {
        m_posTimer.start();
        m_position = 0;
    }
    if (m_playing)
        PLAY_Pause(kPort, bClicked ? 0 : 1);
}

QString VkPlayerDlg::RateText() const { return m_controller->RateLabel()->text(); }

// m_speed holds a multiple when positive and a divisor when negative: 4 plays at 4.0 and shows "4
// X", -4 plays at 0.25 and shows "1/4 X". It must not be 0. Normal speed shows no text.
void VkPlayerDlg::ApplySpeed()
{
    if (m_playing)
        PLAY_SetPlaySpeed(kPort, m_speed > 0 ? float(m_speed) : 1.0f / float(-m_speed));
    const QString word = GetLanguageText(QStringLiteral("T_playrate"));
    QLabel *rate = m_controller->RateLabel();
    if (m_speed == 1)
        rate->clear();
    else if (m_speed > 1)
        rate->setText(QStringLiteral("%1 : %2 X").arg(word).arg(m_speed));
    else
        rate->setText(QStringLiteral("%1 : 1/%2 X").arg(word).arg(-m_speed));
}

// Steps 1, 2, 4, 8 and then back to 1. From any slow speed one press returns to 1 first and does
// not pass through the slower steps.
void VkPlayerDlg::OnBtnFast()
{
    switch (m_speed) {
    case 1: m_speed = 2; break;
    case 2: m_speed = 4; break;
    case 4: m_speed = 8; break;
    case 8: case -2: case -4: case -8: m_speed = 1; break;
    default: m_speed = 2; break;
    }
    ApplySpeed();
}

// The mirror of OnBtnFast: 1, 1/2, 1/4, 1/8 and back to 1, and from any fast speed straight to 1.
void VkPlayerDlg::OnBtnSlow()
{
    switch (m_speed) {
    case 1: m_speed = -2; break;
    case 2: case 4: case 8: case -8: m_speed = 1; break;
    case -2: m_speed = -4; break;
    case -4: m_speed = -8; break;
    default: m_speed = -2; break;
    }
    ApplySpeed();
}

// While the thumb is held the timer rests; otherwise OnSetPlayPos would pull the slider back to
// the playing position every 200 ms.
void VkPlayerDlg::OnSliderButtonDown() { m_posTimer.stop(); }
void VkPlayerDlg::OnSliderButtonUp() { m_posTimer.start(200); }

void VkPlayerDlg::OnReleasedCaptureSlider()
{
    m_position = m_controller->PositionSlider()->GetProgress();
    if (m_playing)
        PLAY_SetPlayPos(kPort, float(m_position) / 100.0f);
}

void VkPlayerDlg::OnVolumeSliderButtonUp()
{
    VkVolumeCtrlPanel *panel = m_controller->VolumePanel();
    m_volume = panel->Slider()->GetProgress();
    panel->SetValueText(QString::number(m_volume));
    // Whole-number scaling, done in int before narrowing: 50 gives 50 * 65535 / 100 = 32767, and
    // 100 gives exactly 0xFFFF.
    if (m_playing)
        PLAY_SetVolume(kPort, quint16(m_volume * 0xFFFF / 100));
}

void VkPlayerDlg::OnBtnPrePhoto()
{
    if (m_list.size() <= 1)
        return;
    // Wraps around: from entry 0 of three it goes to entry 2. Each entry reached is loaded as a
    // picture, whatever its RecordType, and a list of one entry stays where it is.
    m_index = m_index <= 0 ? m_list.size() - 1 : m_index - 1;
    LoadPicture(m_list[m_index]);
}

void VkPlayerDlg::OnBtnNextPhoto()
{
    if (m_list.size() <= 1)
        return;
    m_index = m_index >= m_list.size() - 1 ? 0 : m_index + 1;
    LoadPicture(m_list[m_index]);
}

void VkPlayerDlg::OnBtnTurnLeft()
{
    QMutexLocker lock(&m_picMutex);
    // Turns the picture already shown, so presses add up and four of them bring it back. The file
    // is not changed; loading the picture again starts unturned. A quarter turn only moves pixels,
    // so the fast transformation loses nothing.
    m_shown = m_shown.transformed(QTransform().rotate(-90), Qt::FastTransformation);
    update();
}

void VkPlayerDlg::OnBtnTurnRight()
{
    QMutexLocker lock(&m_picMutex);
    m_shown = m_shown.transformed(QTransform().rotate(90), Qt::FastTransformation);
    update();
}

// Each showing starts in the normal size, whatever state the dialog was hidden in. The button is
// unchecked with its signals blocked, as the flag and the geometry are set here directly.
void VkPlayerDlg::showEvent(QShowEvent *e)
{
    QDialog::showEvent(e);
    m_fullScreen = false;
    m_clickedHere = false;
    {
        QSignalBlocker quiet(m_controller->FullScreenButton());
        m_controller->FullScreenButton()->setChecked(false);
    }
    setGeometry(m_normalRect);
}

void VkPlayerDlg::mouseReleaseEvent(QMouseEvent *e)
{
    // The first click of a double click is released before the double click is reported, so the
    // flag is already set when both clicks fell on the player. Clicks on the video widget arrive
    // here too, since it does not handle them itself.
    m_clickedHere = true;
    QDialog::mouseReleaseEvent(e);
}

void VkPlayerDlg::mouseDoubleClickEvent(QMouseEvent *e)
{
    // The window system makes a double click of two clicks close in time and place, whichever
    // window took the first: the click on a thumbnail that opened the player, followed by one
    // on the player, is not the player's.
    if (!m_clickedHere || m_controller->GetMode() == VkPlayerControllerPanel::ModeAudio ||
        !m_pictureRect.contains(e->pos()))
        return;
    // The button's toggle does the switch, so both stay in step.
    m_controller->FullScreenButton()->setChecked(!m_fullScreen);
}

// Escape and every other key are ignored: only the close button closes the player.
void VkPlayerDlg::keyPressEvent(QKeyEvent *e) { e->accept(); }

void VkPlayerDlg::resizeEvent(QResizeEvent *)
{
    const int w = width(), h = height();
    if (QScreen *screen = QGuiApplication::primaryScreen())
        m_fullRect = QRect(QPoint(0, 0), screen->geometry().size());
    m_titleRect = QRect(0, 0, w, 60);
    m_close->setGeometry(w - 52, 15, 30, 30);
    m_controller->setGeometry(8, h - 60, w - 16, 59);
    // The title and the bar take 60 rows each and the borders 8 columns each: at 928 x 667 this
    // leaves 912 x 547. The video lies one pixel further in, so the frame drawn by paintEvent
    // stays visible around it.
    m_pictureRect = QRect(8, 60, std::max(0, w - 16), std::max(0, h - 120));
    m_video->setGeometry(m_pictureRect.adjusted(1, 1, -1, -1));
    m_controller->raise();
}

void VkPlayerDlg::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const int w = width(), h = height();
    p.fillRect(m_pictureRect, QColor(0x1E, 0x26, 0x30));
    p.fillRect(QRect(0, 0, w, 60), kBandColour);
    p.fillRect(QRect(0, 60, 8, h - 120), kBandColour);
    p.fillRect(QRect(w - 8, 60, 8, h - 120), kBandColour);
    p.fillRect(QRect(0, h - 60, w, 60), kBandColour);
    p.setPen(Qt::white);
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    QRect logo(QPoint(0, 0), m_logo.size());
    logo.moveCenter(QRect(24, 16, 31, 28).center());
    p.drawPixmap(logo, m_logo);
    QFont f = font();
    f.setPixelSize(20);
    p.setFont(f);
    p.drawText(QRect(80, 16, 140, 28), Qt::AlignCenter, m_modeTitle);
    p.drawText(m_titleRect, Qt::AlignCenter, m_caption);
    p.setPen(Qt::black);
    p.drawRect(m_pictureRect.adjusted(0, 0, -1, -1));
    if (FileMissing() || m_unplayable) {
        // The texts have no message of their own for a file that is there but does not play:
        // this one says it cannot be played.
        p.setPen(Qt::white);
        p.drawText(QRect(0, 0, w, h - 50), Qt::AlignCenter, GetLanguageText(QStringLiteral("Msg_FileNotExistsToPlay")));
        return;
    }
    // In video mode the child widget draws the picture. Otherwise painting does not wait for the
    // lock: if it is taken, this paint goes without the picture. Each path past this test must
    // reach the unlock below.
    if (m_controller->GetMode() == VkPlayerControllerPanel::ModeVideo || !m_picMutex.tryLock())
        return;
    if (!m_shown.isNull()) {
        const QRect area = m_pictureRect.adjusted(1, 1, -1, -1);
        const int tw = area.width(), th = area.height(), pw = m_shown.width(), ph = m_shown.height();
        QSize s(tw, th);
        // Fits the picture into the area with its proportions kept, enlarging small ones too. In
        // an area of 910 x 545, a 1920 x 1080 picture compares 982800 with 1046400, so the width
        // is filled and the height becomes 511; one of 1080 x 1920 fills the height and becomes
        // 306 wide. Multiplying in 64 bits avoids overflow, and the null test above rules out a
        // division by zero.
        if (qint64(tw) * ph < qint64(pw) * th)
            s.setHeight(int(qint64(tw) * ph / pw));
        else
            s.setWidth(int(qint64(th) * pw / ph));
        QRect r(QPoint(0, 0), s);
        r.moveCenter(area.center());
        p.drawImage(r, m_shown);
    }
    m_picMutex.unlock();
}
