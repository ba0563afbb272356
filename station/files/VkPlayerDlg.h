// The file page's player: videos and audio on playback port 1, pictures fitted, paged and
// turned by quarter turns.
#pragma once

#include "QueryThread.h"

#include <QDialog>
#include <QImage>
#include <QMutex>
#include <QPixmap>
#include <QTimer>

class QLabel;
class VkPushButton;
class VkProgressBar;
class VkVideoWindow;

class VkPlayerDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kPort = 1;

    explicit VkPlayerDlg(QWidget *parent);
    ~VkPlayerDlg() override;

    void SetSkinPath(const QString &dir);
    void PlayFile(const QList<FileRecord> &list, int index, long loginHandle);
    void StopPlay();

    int Speed() const { return m_speed; }
    int Position() const { return m_position; }
    int TotalTime() const { return m_totalTime; }
    QString RateText() const;
    QString ModeTitle() const { return m_modeTitle; }
    QString Caption() const { return m_caption; }
    QImage ShownPicture() const;
    int CurrentIndex() const { return m_index; }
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

private:
    void ApplySpeed();
    void LoadPicture(const FileRecord &r);

    int m_speed = 1;
    int m_position = 0;
    int m_totalTime = 0;
    int m_playedTime = 0;
    int m_volume = 100;
    mutable QMutex m_picMutex;
    QImage m_shown, m_loaded;
    QPixmap m_logo, m_logoRecord, m_logoPhoto, m_logoAudio;
    QString m_caption;
    QTimer m_posTimer;
    VkPushButton *m_close;
    VkVideoWindow *m_video;
    QString m_modeTitle;
    QList<FileRecord> m_list;
    int m_index = 0;
    int m_type = 0;
    bool m_playing = false;

    // control bar
    VkPushButton *m_btnPlay, *m_btnFast, *m_btnSlow, *m_btnPrev, *m_btnNext, *m_btnLeft, *m_btnRight;
    VkProgressBar *m_slider;
    VkProgressBar *m_volumeSlider;
    QLabel *m_played, *m_total, *m_rate;
};
