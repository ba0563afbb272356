// The upload thread's file converter: a recorded video turned into a small H.264 + AAC MP4 file.
// The playback engine reads and decodes the source; frames already of the target size pass
// through, other pictures are scaled and encoded; the sound is always encoded to AAC.
#pragma once

#include "VkUploadFileThread.h"

#include <QMutex>
#include <QSemaphore>
#include <QString>

#include <atomic>
#include <deque>
#include <vector>

#include "Component/ComPtr.h"
#include "StreamPackage/StreamPackage.h"

typedef struct AAC_ENC_Handle AAC_ENC_Handle;
struct PlayDemuxInfo;
struct PlayDemuxData;
struct PlayFrameData;
struct PlayFrameInfoEx;

class VkFileConverter : public VkUploadConverter {
public:
    // wake: released once by the end of the source and once by the owner when it stops.
    explicit VkFileConverter(QSemaphore *wake);
    ~VkFileConverter() override;
    VkFileConverter(const VkFileConverter &) = delete;
    VkFileConverter &operator=(const VkFileConverter &) = delete;

    qint64 Convert(const QString &source, const QString &target, int width, int height) override;
    bool IsFinished() const override { return m_finished; }

    static void OnFileEndCallback(int port, void *user);
    static void OnDemuxCallback(int port, unsigned char *data, int length, PlayDemuxInfo *info, PlayDemuxData *record,
                                void *user);
    static void OnDecodeCallback(int port, PlayFrameData *data, PlayFrameInfoEx *info, void *user);

private:
    typedef Orvex::Component::TComPtr<Orvex::StreamPackage::IFilePackage> PackagePtr;

    void OnDemuxFrame(unsigned char *data, int length, const PlayDemuxInfo *info, const PlayDemuxData *record);
    void OnDecodedFrame(const PlayFrameData *data, const PlayFrameInfoEx *info);
    int ScaleFrame(const PlayFrameData *data);
    int EncodeVideo();
    int EncodeAudio(const PlayFrameData *data, const PlayFrameInfoEx *info);
    void FlushEncoder();
    void Close();
    void PutVideo(int length, unsigned char kind, bool draining);
    void PutAudio(int length);
    void PutAacFrame(const unsigned char *frame, int length);
    void VideoGiven(bool key);
    void SetAudioEdit();

    int m_x264Handle = 0;
    int m_scalerHandle = 0;
    AAC_ENC_Handle *m_aacHandle = nullptr;
    int m_port = -1;
    PackagePtr m_package;
    std::atomic<bool> m_reencode{false};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_finished{false};
    int m_srcWidth = 0, m_srcHeight = 0;
    int m_dstWidth = 0, m_dstHeight = 0;
    int m_frameRate = 0;
    std::vector<unsigned char> m_yuvOut;
    std::vector<unsigned char> m_h264Out;
    std::vector<unsigned char> m_aacOut;
    QSemaphore *m_wake;

    QSemaphore m_ownWake{0};  // when no owner semaphore is given
    // The engine calls from its demultiplexing and decoding threads: one frame at a time reaches
    // the encoders and the MP4 writer, and none after the stop.
    QMutex m_feedLock;
    int m_scalerWidth = 0, m_scalerHeight = 0;  // input size the scaler was opened for
    unsigned char m_h264Kind = 0;               // frame kind of the last encoded picture
    int m_audioChannels = 0, m_audioRate = 0, m_audioBits = 0;  // the audio the AAC encoder was opened for
    // The writer drops sound until it has a key picture, and the first picture may come late (from
    // the H.264 encoder or the other callback): sound frames wait for it, so the track starts with
    // the priming its edit skips.
    bool m_videoInWriter = false;
    std::deque<std::vector<unsigned char>> m_heldAudio;
    long long m_droppedAudioFrames = 0;  // AAC frames from the start the writer never got
};
