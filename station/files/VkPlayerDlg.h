// The file page's player: videos and audio on playback port 1, pictures fitted, paged and
// turned by quarter turns; a control bar along the bottom and a volume pop-up above its button.
#pragma once

#include "QueryThread.h"
#include "VkWrappers.h"

#include <QDialog>
#include <QImage>
#include <QMutex>
#include <QPixmap>
#include <QTimer>

#include <atomic>

class QLabel;
class VkPushButton;
class VkProgressBar;
class VkVideoWindow;
class VkPlayerDlg;

// The volume pop-up: a vertical slider over a background picture, with the value in percent.
class VkVolumeCtrlPanel : public QWidget {
    Q_OBJECT
public:
    explicit VkVolumeCtrlPanel(QWidget *parent);
    void SetSkinPath(const QString &dir);
    void SetShowPercent(bool on);
    bool ShowPercent() const { return m_showPercent; }
    VkProgressBar *Slider() const { return m_slider; }
    void SetValueText(const QString &text);
    QString ValueText() const { return m_value; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QPixmap m_bg;
    VkProgressBar *m_slider;
    QString m_value = QStringLiteral("50");
    bool m_showPercent = true;
};

// The pop-up as shown: it unrolls upwards from its bottom edge.
using VkDroppingVolume = XDroppingDownWidgetWrapper<VkVolumeCtrlPanel, 0>;

// The control bar along the bottom of the player.
class VkPlayerControllerPanel : public QWidget {
    Q_OBJECT
public:
    enum Mode { ModeVideo = 0, ModePicture = 1, ModeAudio = 2 };

    explicit VkPlayerControllerPanel(VkPlayerDlg *dlg);
    void SetMode(int mode);
    int GetMode() const { return m_mode; }
    void SetSkinPath(const QString &dir);
    void SetPlayedText(const QString &text);
    void SetTotalText(const QString &text);
    QString PlayedText() const { return m_playedText; }
    QString TotalText() const { return m_totalText; }

    VkPushButton *PlayButton() const { return m_btnPlay; }
    VkPushButton *FastButton() const { return m_btnFast; }
    VkPushButton *SlowButton() const { return m_btnSlow; }
    VkPushButton *PrevButton() const { return m_btnPrev; }
    VkPushButton *NextButton() const { return m_btnNext; }
    VkPushButton *TurnLeftButton() const { return m_btnLeft; }
    VkPushButton *TurnRightButton() const { return m_btnRight; }
    VkPushButton *VolumeButton() const { return m_btnVolume; }
    VkPushButton *FullScreenButton() const { return m_btnFull; }
    VkProgressBar *PositionSlider() const { return m_slider; }
    VkDroppingVolume *VolumePanel() const { return m_volume; }
    QLabel *RateLabel() const { return m_rate; }
    QRect PlayedRect() const { return m_playedRect; }

public slots:
    void OnBtnZoomDlg(bool bClicked);
    void OnBtnVolume(bool bClicked);

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;

private:
    void PlaceVolumePanel();

    VkPlayerDlg *m_dlg;
    VkPushButton *m_btnPlay, *m_btnFast, *m_btnSlow, *m_btnPrev, *m_btnNext, *m_btnLeft, *m_btnRight;
    QRect m_playedRect;
    QString m_playedText = QStringLiteral("00:00:00");
    VkProgressBar *m_slider;
    QRect m_totalRect;
    QString m_totalText = QStringLiteral("00:00:00");
    VkPushButton *m_btnVolume;
    VkDroppingVolume *m_volume;
    VkPushButton *m_btnFull;
    int m_mode = ModeVideo;
    QLabel *m_rate;
};

class VkPlayerDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kPort = 1;

    explicit VkPlayerDlg(QWidget *parent);
    ~VkPlayerDlg() override;

    void SetSkinPath(const QString &dir);
    void PlayFile(const QList<FileRecord> &list, int index, long loginHandle);
    void StopPlay();
    // Stops, hides, and lets go of the list, the file and its last picture.
    void ForgetFiles();
    void SetFullScreen(bool on);
    bool IsFullScreen() const { return m_fullScreen; }

    int Speed() const { return m_speed; }
    int Position() const { return m_position; }
    int TotalTime() const { return m_totalTime; }
    QString RateText() const;
    QString ModeTitle() const { return m_modeTitle; }
    QString Caption() const { return m_caption; }
    QImage ShownPicture() const;
    int CurrentIndex() const { return m_index; }
    VkPlayerControllerPanel *Controller() const { return m_controller; }
    QRect PictureArea() const { return m_pictureRect; }
    QRect NormalGeometry() const { return m_normalRect; }
    QRect FullScreenGeometry() const { return m_fullRect; }
    // What the playback library last drew into the video window.
    QImage VideoPicture() const;
    quint64 VideoPictureCount() const;
    // The current record's file is absent: the picture area says so.
    bool FileMissing() const;
    // hh:mm:ss, hours below 24.
    static QString TimeText(int seconds);

public slots:
    void OnBtnClose();
    void OnSetPlayPos();
    void OnBtnPlay(bool bClicked);
    void OnBtnFast();
    void OnBtnSlow();
    void OnSliderButtonDown();
    void OnSliderButtonUp();
    void OnReleasedCaptureSlider();
    void OnVolumeSliderButtonUp();
    void OnBtnPrePhoto();
    void OnBtnNextPhoto();
    void OnBtnTurnLeft();
    void OnBtnTurnRight();

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void showEvent(QShowEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void mouseDoubleClickEvent(QMouseEvent *) override;
    void keyPressEvent(QKeyEvent *) override;

private:
    void ApplySpeed();
    void LoadPicture(const FileRecord &r);
    void SetUnplayable(bool on);
    static void OnIndexed(int port, int result, void *user);
    static void OnSound(int port, unsigned char *pcm, int length, int stamp, int type, void *user);

    int m_speed = 1;
    int m_position = 0;
    int m_totalTime = 0;
    int m_playedTime = 0;
    int m_volume = 100;
    mutable QMutex m_picMutex;
    QImage m_shown, m_loaded;
    QPixmap m_logo, m_logoRecord, m_logoPhoto, m_logoAudio;
    QString m_caption;
    QRect m_titleRect, m_pictureRect, m_fullRect, m_normalRect;
    bool m_fullScreen = false;
    // A click ended on the player since it was shown: a double click is the player's only then.
    bool m_clickedHere = false;
    QTimer m_posTimer;
    VkPushButton *m_close;
    VkPlayerControllerPanel *m_controller;
    VkVideoWindow *m_video;
    QString m_modeTitle;
    QList<FileRecord> m_list;
    int m_index = 0;
    int m_type = 0;
    bool m_playing = false;
    // The file gave nothing to show or hear: the picture area says it cannot be played.
    bool m_unplayable = false;
    quint64 m_picturesAtOpen = 0;  // the video window's count when the file was opened
    // Read by the playback library's threads while a file is open: the files opened, so that a
    // late word on one is not taken for the next; the sound blocks played of the open one.
    std::atomic<int> m_opening{0};
    std::atomic<quint64> m_soundBlocks{0};
};
