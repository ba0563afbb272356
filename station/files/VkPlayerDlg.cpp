#include "VkPlayerDlg.h"

#include "VkButtons.h"
#include "VkLanguage.h"
#include "VkSliderBar.h"
#include "VkTrace.h"
#include "VkWrappers.h"

#include "VideoSurface/VideoSurface.h"
#include "vidrel/PlayApi.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTransform>

// The in-memory window the playback library draws into, shown through Qt.
class VkVideoWindow : public QWidget {
public:
    explicit VkVideoWindow(QWidget *parent) : QWidget(parent)
    {
        m_handle = VideoSurface::CreateWindow(VideoSurface::Rect{0, 0, 928, 540});
        connect(&m_timer, &QTimer::timeout, this, [this] { update(); });
        m_timer.start(40);
    }
    ~VkVideoWindow() override { VideoSurface::DestroyWindow(m_handle); }
    void *Handle() const { return reinterpret_cast<void *>(m_handle); }

protected:
    void resizeEvent(QResizeEvent *) override
    {
        VideoSurface::MoveWindow(m_handle, VideoSurface::Rect{0, 0, std::max(1, width()), std::max(1, height())});
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), Qt::black);
        VideoSurface::Picture pic;
        if (!VideoSurface::ReadWindow(m_handle, &pic) || pic.width <= 0 || pic.height <= 0)
            return;
        const QImage img(reinterpret_cast<const uchar *>(pic.pixels.data()), pic.width, pic.height,
                         pic.width * 4, QImage::Format_RGB32);
        p.drawImage(rect(), img);
    }

private:
    VideoSurface::WindowHandle m_handle;
    QTimer m_timer;
};

using RedButton = XGlowingWidgetWrapper<VkPushButton, kVkGlowRed, 0, 45>;

VkPlayerDlg::VkPlayerDlg(QWidget *parent)
    : QDialog(parent, Qt::CustomizeWindowHint | Qt::FramelessWindowHint | Qt::Dialog),
      m_close(new RedButton(this)),
      m_video(new VkVideoWindow(this))
{
    setModal(true);
    setMouseTracking(true);
    resize(928, 667);
    m_posTimer.setInterval(200);
    m_btnPlay = new VkPushButton(this);
    m_btnPlay->setCheckable(true);
    m_btnFast = new VkPushButton(this);
    m_btnSlow = new VkPushButton(this);
    m_btnPrev = new VkPushButton(this);
    m_btnNext = new VkPushButton(this);
    m_btnLeft = new VkPushButton(this);
    m_btnRight = new VkPushButton(this);
    const struct {
        VkPushButton *b;
        const char *text;
    } labels[] = {{m_btnFast, ">>"}, {m_btnSlow, "<<"}, {m_btnPrev, "<"}, {m_btnNext, ">"}, {m_btnLeft, "L"},
                  {m_btnRight, "R"}};
    for (const auto &l : labels) {
        l.b->setText(QLatin1String(l.text));
        l.b->SetTextColor(0xFFFFFFFFu);
    }
    m_btnPlay->setText(QStringLiteral("||"));
    m_btnPlay->SetTextColor(0xFFFFFFFFu);
    m_slider = new VkProgressBar(this, Qt::Horizontal);
    m_slider->SetRange(0, 100);
    m_volumeSlider = new VkProgressBar(this, Qt::Vertical);
    m_volumeSlider->SetRange(0, 100);
    m_volumeSlider->SetProgress(50);
    m_volumeSlider->hide();
    m_played = new QLabel(QStringLiteral("00:00:00"), this);
    m_total = new QLabel(QStringLiteral("00:00:00"), this);
    m_rate = new QLabel(this);
    for (QLabel *l : {m_played, m_total, m_rate})
        l->setStyleSheet(QStringLiteral("color: white"));

    connect(m_close, &QPushButton::clicked, this, &VkPlayerDlg::OnBtnClose);
    connect(&m_posTimer, &QTimer::timeout, this, &VkPlayerDlg::OnSetPlayPos);
    connect(m_btnPlay, &QPushButton::toggled, this, &VkPlayerDlg::OnBtnPlay);
    connect(m_btnFast, &QPushButton::clicked, this, &VkPlayerDlg::OnBtnFast);
    connect(m_btnSlow, &QPushButton::clicked, this, &VkPlayerDlg::OnBtnSlow);
    connect(m_slider, &VkProgressBar::LeftbuttonDown, this, &VkPlayerDlg::OnSliderButtonDown);
    connect(m_slider, &VkProgressBar::LeftbuttonUp, this, &VkPlayerDlg::OnSliderButtonUp);
    connect(m_slider, &VkProgressBar::ReleaseCapture, this, &VkPlayerDlg::OnReleasedCaptureSlider);
    connect(m_volumeSlider, &VkProgressBar::LeftbuttonUp, this, &VkPlayerDlg::OnVolumeSliderButtonUp);
    connect(m_btnPrev, &QPushButton::clicked, this, &VkPlayerDlg::OnBtnPrePhoto);
    connect(m_btnNext, &QPushButton::clicked, this, &VkPlayerDlg::OnBtnNextPhoto);
    connect(m_btnLeft, &QPushButton::clicked, this, &VkPlayerDlg::OnBtnTurnLeft);
    connect(m_btnRight, &QPushButton::clicked, this, &VkPlayerDlg::OnBtnTurnRight);
}

VkPlayerDlg::~VkPlayerDlg()
{
    StopPlay();
}

void VkPlayerDlg::SetSkinPath(const QString &dir)
{
    m_logoRecord = QPixmap(dir + QStringLiteral("VkPlayer_RecordLogo.png"));
    m_logoPhoto = QPixmap(dir + QStringLiteral("VkPlayer_PhotoLogo.png"));
    m_logoAudio = QPixmap(dir + QStringLiteral("VkPlayer_AudioLogo.png"));
    m_logo = m_logoRecord;
    m_close->SetNormalPixmap(QPixmap(dir + QStringLiteral("VkPopuDlg_BtnClose_Normal.png")));
    m_close->SetDownPixmap(QPixmap(dir + QStringLiteral("VkPopuDlg_BtnClose_Down.png")));
}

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

void VkPlayerDlg::LoadPicture(const FileRecord &r)
{
    m_caption = r.FileName;
    QString path = SnapshotPathFor(r.FileName);
    if (!r.FilePath.isEmpty() && (path.isEmpty() || !QFileInfo::exists(path)))
        path = r.FilePath;
    QMutexLocker lock(&m_picMutex);
    m_shown = QImage(path);
    m_loaded = m_shown;
    update();
}

void VkPlayerDlg::PlayFile(const QList<FileRecord> &list, int index, long)
{
    if (index < 0 || index >= list.size())
        return;
    const FileRecord r = list[index];
    m_list = list;
    m_index = index;
    m_type = r.RecordType;
    m_logo = m_logoRecord;
    m_modeTitle = GetLanguageText(QStringLiteral("T_playrecord"));
    const bool picture = m_type == 9;
    for (VkPushButton *b : {m_btnPrev, m_btnNext, m_btnLeft, m_btnRight})
        b->setVisible(picture);
    for (QWidget *w : std::initializer_list<QWidget *>{m_btnPlay, m_btnFast, m_btnSlow, m_slider, m_played, m_total,
                                                       m_rate})
        w->setVisible(!picture);
    if (picture) {
        m_video->hide();
        m_logo = m_logoPhoto;
        m_modeTitle = GetLanguageText(QStringLiteral("T_previewimage"));
        LoadPicture(r);
        return;
    }
    if (m_type == 18 || m_type == 2) {
        m_video->hide();
        QMutexLocker lock(&m_picMutex);
        m_shown = QImage(QCoreApplication::applicationDirPath() + QStringLiteral("/Skin/VkPlayerDlg_Controller_AudioBg.png"));
        m_modeTitle = GetLanguageText(QStringLiteral("T_playaudio"));
        m_logo = m_logoAudio;
    } else {
        m_video->show();
    }
    m_position = 0;
    m_caption = r.FileName;
    const QDateTime s(QDate(r.Start[0], r.Start[1], r.Start[2]), QTime(r.Start[3], r.Start[4], r.Start[5]));
    const QDateTime e(QDate(r.End[0], r.End[1], r.End[2]), QTime(r.End[3], r.End[4], r.End[5]));
    m_totalTime = (s.isValid() && e.isValid()) ? int(s.secsTo(e)) : 0;
    m_played->setText(QStringLiteral("00:00:00"));
    m_total->setText(TimeText(m_totalTime));
    const QByteArray path = QFile::encodeName(r.FilePath);
    m_playing = PLAY_OpenFile(kPort, path.constData()) == 1;
    if (m_playing) {
        PLAY_Play(kPort, m_video->Handle());
        PLAY_PlaySoundShare(kPort);
        PLAY_SetVolume(kPort, 0xFFFF);
    } else {
        AppendDevErr("player: file does not open");
    }
    m_volumeSlider->SetProgress(100);
    m_volume = 100;
    m_rate->clear();
    if (m_btnPlay->isChecked())
        OnBtnPlay(true);
    else
        m_btnPlay->setChecked(true);
    m_posTimer.start();
    update();
}

void VkPlayerDlg::StopPlay()
{
    m_posTimer.stop();
    m_position = 0;
    m_speed = 1;
    m_rate->clear();
    m_slider->SetProgress(0);
    if (m_playing) {
        PLAY_Stop(kPort);
        PLAY_CloseFile(kPort);
        m_playing = false;
    }
    QMutexLocker lock(&m_picMutex);
    m_shown = QImage();
    m_loaded = QImage();
}

void VkPlayerDlg::OnBtnClose()
{
    StopPlay();
    hide();
}

void VkPlayerDlg::OnSetPlayPos()
{
    if (!m_playing)
        return;
    // Every forward move is shown, so fast play reaches the end and the player resets.
    const int p = int(PLAY_GetPlayPos(kPort) * 100.0f);
    m_position = std::max(0, std::min(100, p));
    m_slider->SetProgress(m_position);
    m_playedTime = int(PLAY_GetPlayedTime(kPort));
    m_played->setText(TimeText(m_playedTime));
    if (m_position >= 100) {
        m_posTimer.stop();
        m_btnPlay->setChecked(false);
        PLAY_SetPlaySpeed(kPort, 1.0f);
        m_speed = 1;
        m_rate->clear();
        m_played->setText(QStringLiteral("00:00:00"));
        m_slider->SetProgress(0);
        PLAY_SetPlayPos(kPort, 0.0f);
        m_position = 100;
    }
}

void VkPlayerDlg::OnBtnPlay(bool bClicked)
{
    if (bClicked && m_position == 100) {
        m_posTimer.start();
        m_position = 0;
    }
    if (m_playing)
        PLAY_Pause(kPort, bClicked ? 0 : 1);
}

QString VkPlayerDlg::RateText() const { return m_rate->text(); }

void VkPlayerDlg::ApplySpeed()
{
    if (m_playing)
        PLAY_SetPlaySpeed(kPort, m_speed > 0 ? float(m_speed) : 1.0f / float(-m_speed));
    const QString word = GetLanguageText(QStringLiteral("T_playrate"));
    if (m_speed == 1)
        m_rate->clear();
    else if (m_speed > 1)
        m_rate->setText(QStringLiteral("%1 : %2 X").arg(word).arg(m_speed));
    else
        m_rate->setText(QStringLiteral("%1 : 1/%2 X").arg(word).arg(-m_speed));
}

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

void VkPlayerDlg::OnSliderButtonDown() { m_posTimer.stop(); }
void VkPlayerDlg::OnSliderButtonUp() { m_posTimer.start(200); }

void VkPlayerDlg::OnReleasedCaptureSlider()
{
    m_position = m_slider->GetProgress();
    if (m_playing)
        PLAY_SetPlayPos(kPort, float(m_position) / 100.0f);
}

void VkPlayerDlg::OnVolumeSliderButtonUp()
{
    m_volume = m_volumeSlider->GetProgress();
    if (m_playing)
        PLAY_SetVolume(kPort, quint16(m_volume * 0xFFFF / 100));
}

void VkPlayerDlg::OnBtnPrePhoto()
{
    if (m_list.size() <= 1)
        return;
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
    m_shown = m_shown.transformed(QTransform().rotate(-90), Qt::FastTransformation);
    update();
}

void VkPlayerDlg::OnBtnTurnRight()
{
    QMutexLocker lock(&m_picMutex);
    m_shown = m_shown.transformed(QTransform().rotate(90), Qt::FastTransformation);
    update();
}

void VkPlayerDlg::resizeEvent(QResizeEvent *)
{
    const int w = width(), h = height();
    m_close->setGeometry(w - 52, 15, 30, 30);
    m_video->setGeometry(0, 60, w, h - 60 - 67);
    const int y = h - 52;
    m_btnSlow->setGeometry(20, y, 40, 36);
    m_btnPlay->setGeometry(66, y, 40, 36);
    m_btnFast->setGeometry(112, y, 40, 36);
    m_played->setGeometry(165, y, 80, 36);
    m_slider->setGeometry(245, y + 10, w - 560, 16);
    m_total->setGeometry(w - 305, y, 80, 36);
    m_rate->setGeometry(w - 220, y + 6, 120, 24);
    m_volumeSlider->setGeometry(w - 90, h - 207, 38, 112);
    m_btnPrev->setGeometry(w / 2 - 110, y, 40, 36);
    m_btnNext->setGeometry(w / 2 - 60, y, 40, 36);
    m_btnLeft->setGeometry(w / 2 + 20, y, 40, 36);
    m_btnRight->setGeometry(w / 2 + 70, y, 40, 36);
}

void VkPlayerDlg::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const int w = width(), h = height();
    p.fillRect(rect(), QColor(0x1E, 0x26, 0x30));
    p.fillRect(QRect(0, 0, w, 60), QColor(83, 105, 119));
    p.fillRect(QRect(0, h - 67, w, 67), QColor(0x2B, 0x36, 0x45));
    p.drawPixmap(QRect(20, 15, 30, 30), m_logo);
    QFont f = font();
    f.setPixelSize(18);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRect(60, 0, w - 130, 60), Qt::AlignLeft | Qt::AlignVCenter, m_modeTitle + QStringLiteral("  ") + m_caption);
    QMutexLocker lock(&m_picMutex);
    if (!m_shown.isNull() && !m_video->isVisible()) {
        const QRect area(0, 60, w, h - 127);
        QSize s = m_shown.size().scaled(area.size(), Qt::KeepAspectRatio);
        QRect r(QPoint(0, 0), s);
        r.moveCenter(area.center());
        p.drawImage(r, m_shown);
    }
}
