// The file converter over the real playback library, packager and encoders; ffprobe and ffmpeg
// read what it writes.
#include "VkFileConverter.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QSemaphore>
#include <QTemporaryDir>

#include "ConvTestUtil.h"
#include "MediaKit.h"
#include "vidrel/PlayApi.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

std::string Shell(const std::string &command)
{
    std::string out;
    if (FILE *p = popen((command + " 2>&1").c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p))
            out += buf;
        pclose(p);
    }
    return out;
}

// H.264 (a key frame every 25 pictures) with AAC sound, as ffmpeg writes it.
std::string MakeSource(const QString &dir, const char *name, int width, int height, int seconds, int sampleRate,
                       int channels)
{
    const std::string path = QDir(dir).filePath(QString::fromLatin1(name)).toStdString();
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    Shell("ffmpeg -y -v error -f lavfi -i testsrc2=size=" + size + ":rate=25 -f lavfi -i sine=frequency=440:sample_rate=" +
        std::to_string(sampleRate) + " -t " + std::to_string(seconds) + " -ac " + std::to_string(channels) +
        " -c:v libx264 -preset ultrafast -g 25 -bf 0 -pix_fmt yuv420p -c:a aac -b:a 48k " + path);
    return path;
}

std::string Probe(const std::string &path, const char *stream, const char *entries)
{
    return Shell(std::string("ffprobe -v error -count_frames -select_streams ") + stream + " -show_entries stream=" +
               entries + " -of csv=p=0 " + path);
}

// Checksums of every decoded picture.
std::string PictureSums(const std::string &path)
{
    return Shell("ffmpeg -v error -i " + path + " -map 0:v -f framemd5 - | grep -v '^#'");
}

double Duration(const std::string &path, const char *stream)
{
    return std::atof(Probe(path, stream, "duration").c_str());
}

// Pictures the playback library itself hands to a decode callback for the file, to the file's end.
int EnginePictures(const std::string &path)
{
    struct Count {
        std::atomic<int> pictures{0};
        QSemaphore end{0};
    } count;
    int port = -1;
    if (!PLAY_GetFreePort(&port) || !PLAY_OpenFile(port, path.c_str()))
        return -1;
    PLAY_SetFileEndCallBack(port, [](int, void *user) { static_cast<Count *>(user)->end.release(1); }, &count);
    PLAY_SetDecodeCallBack(
        port,
        [](int, PlayFrameData *, PlayFrameInfoEx *info, void *user) {
            if (info && info->kind == 0)
                ++static_cast<Count *>(user)->pictures;
        },
        &count);
    PLAY_Play(port, nullptr);
    const bool ended = count.end.tryAcquire(1, 30000);
    PLAY_Stop(port);
    PLAY_CloseFile(port);
    return ended ? count.pictures.load() : -1;
}

struct Converted {
    qint64 size;
    bool finished;
    std::string path;
};

Converted ConvertOnce(VkFileConverter &converter, const std::string &source, int width = 320, int height = 240)
{
    const QString src = QString::fromStdString(source);
    const QString target = src.left(src.size() - 4) + QStringLiteral("s.mp4");
    const qint64 size = converter.Convert(src, target, width, height);
    return {size, converter.IsFinished(), target.toStdString()};
}

class FileConverter : public testing::Test {
protected:
    QTemporaryDir m_dir;
    QSemaphore m_wake{0};
};

} // namespace

TEST_F(FileConverter, ASourceOfTheTargetSizePassesItsPicturesThroughAndEncodesTheSound)
{
    const struct {
        int sampleRate, channels;
    } cases[] = {{8000, 1}, {44100, 2}};
    VkFileConverter converter(&m_wake);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.sampleRate) + " Hz, " + std::to_string(c.channels) + " channels");
        const std::string source = MakeSource(m_dir.path(), "pass.mp4", 320, 240, 3, c.sampleRate, c.channels);
        testing::internal::CaptureStdout();
        const Converted out = ConvertOnce(converter, source);
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(console, "[StreamConvertor] : Choose Scaler Mode! \n");
        ASSERT_TRUE(out.finished);
        EXPECT_EQ(out.size, QFileInfo(QString::fromStdString(out.path)).size());
        EXPECT_EQ(Shell("ffmpeg -v error -i " + out.path + " -f null -"), "");
        EXPECT_EQ(Probe(out.path, "v:0", "codec_name,width,height,nb_read_frames"), "h264,320,240,75\n");
        EXPECT_EQ(Probe(out.path, "a:0", "codec_name,sample_rate,channels"),
                  "aac," + std::to_string(c.sampleRate) + "," + std::to_string(c.channels) + "\n");
        // The compressed pictures are the source's own: every decoded picture is the same.
        const std::string sums = PictureSums(source);
        EXPECT_FALSE(sums.empty());
        EXPECT_EQ(PictureSums(out.path), sums);
        // No sound lost at the end; at most the source's own priming (the playback library hands it on)
        // and the last frame's filling added.
        const double sound = Duration(out.path, "a:0"), frame = 1024.0 / c.sampleRate;
        EXPECT_GE(sound, Duration(source, "a:0") - 0.001);
        EXPECT_LE(sound, Duration(source, "a:0") + 4 * frame);
    }
}

TEST_F(FileConverter, ASourceThatCannotBeOpenedEndsAtOnceUnfinished)
{
    VkFileConverter converter(&m_wake);
    const QString missing = m_dir.filePath(QStringLiteral("missing.mp4"));
    {
        testing::internal::CaptureStdout();
        const auto started = std::chrono::steady_clock::now();
        converter.Convert(missing, missing + QStringLiteral(".out.mp4"), 320, 240);
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_FALSE(converter.IsFinished());
        EXPECT_NE(console.find("[Error] : PLAY_OpenFile Failed! \n"), std::string::npos) << console;
    }
    // A target that cannot be written is found before the source is touched.
    testing::internal::CaptureStdout();
    const std::string source = MakeSource(m_dir.path(), "fine.mp4", 320, 240, 1, 8000, 1);
    converter.Convert(QString::fromStdString(source), m_dir.filePath(QStringLiteral("no/such/dir/out.mp4")), 320, 240);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[Error] : Open dstFile Failed! \n"), std::string::npos);
    EXPECT_FALSE(converter.IsFinished());

    // A target path longer than the 511 bytes a path may have is refused, not cut to another name.
    const QString longTarget = m_dir.filePath(QString(600, QLatin1Char('n')) + QStringLiteral(".mp4"));
    testing::internal::CaptureStdout();
    converter.Convert(QString::fromStdString(source), longTarget, 320, 240);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[Error] : File Path Too Long! \n"), std::string::npos);
    EXPECT_FALSE(converter.IsFinished());
}

TEST_F(FileConverter, ALargerSourceIsScaledAndEncodedAndTheNextConversionStartsAfresh)
{
    VkFileConverter converter(&m_wake);
    const std::string large = MakeSource(m_dir.path(), "large.mp4", 1280, 720, 2, 16000, 1);
    const Converted out = ConvertOnce(converter, large);
    ASSERT_TRUE(out.finished);
    EXPECT_EQ(out.size, QFileInfo(QString::fromStdString(out.path)).size());
    EXPECT_EQ(Shell("ffmpeg -v error -i " + out.path + " -f null -"), "");
    // Every picture the engine decodes, the first included, scaled and encoded.
    const int decoded = EnginePictures(large);
    EXPECT_EQ(Probe(large, "v:0", "nb_read_frames"), std::to_string(decoded) + "\n") << "the pictures the decoder held at the end too";
    EXPECT_EQ(Probe(out.path, "v:0", "codec_name,width,height,nb_read_frames"),
              "h264,320,240," + std::to_string(decoded) + "\n");
    EXPECT_EQ(Probe(out.path, "a:0", "codec_name,sample_rate,channels"), "aac,16000,1\n");
    // The pictures are the source's, not merely some pictures of the right size.
    const std::string psnr = Shell("ffmpeg -v info -i " + out.path + " -i " + large +
                                   " -lavfi \"[1:v]scale=320:240[s];[0:v][s]psnr\" -f null - 2>&1 | grep -o 'average:[0-9.]*'");
    ASSERT_EQ(psnr.compare(0, 8, "average:"), 0) << psnr;
    EXPECT_GT(std::atof(psnr.c_str() + 8), 30.0) << psnr;

    // Already at the target size: passed through, whatever the conversion before did.
    const std::string small = MakeSource(m_dir.path(), "small.mp4", 320, 240, 1, 16000, 1);
    const Converted second = ConvertOnce(converter, small);
    ASSERT_TRUE(second.finished);
    EXPECT_EQ(PictureSums(second.path), PictureSums(small));
}

TEST_F(FileConverter, TheOwnerStoppingEndsTheConversionUnfinishedWithAReadableFile)
{
    VkFileConverter converter(&m_wake);
    const std::string source = MakeSource(m_dir.path(), "long.mp4", 320, 240, 90, 8000, 1);
    std::thread owner([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        m_wake.release(1);
    });
    m_wake.release(1);  // an old release does not end the next conversion
    const auto started = std::chrono::steady_clock::now();
    const Converted out = ConvertOnce(converter, source);
    const auto took = std::chrono::steady_clock::now() - started;
    owner.join();
    EXPECT_FALSE(out.finished);
    EXPECT_LT(took, std::chrono::milliseconds(1200)); // 90 s play in 1.5 s at the engine's pace
    EXPECT_EQ(Shell("ffmpeg -v error -i " + out.path + " -f null -"), "");
    const int pictures = std::atoi(Probe(out.path, "v:0", "nb_read_frames").c_str());
    EXPECT_GT(pictures, 0);
    EXPECT_LT(pictures, 90 * 25);
}

TEST_F(FileConverter, ACameraRecordingPassesItsPicturesWithoutTheirFrameHeaders)
{
    // The recorder's own format: H.264 pictures in framed records, G.711 sound between them.
    MediaKit::DavOptions options;
    const MediaKit::Recording dav = MediaKit::makeDav(m_dir.path().toStdString(), "cam.dav", options);
    VkFileConverter converter(&m_wake);
    const Converted out = ConvertOnce(converter, dav.path, 176, 144);
    ASSERT_TRUE(out.finished);
    EXPECT_EQ(Shell("ffmpeg -v error -i " + out.path + " -f null -"), "");
    EXPECT_EQ(Probe(out.path, "v:0", "codec_name,width,height,nb_read_frames"),
              "h264,176,144," + std::to_string(dav.videoCount()) + "\n");
    EXPECT_EQ(Probe(out.path, "a:0", "codec_name,sample_rate,channels"), "aac,8000,1\n");
    EXPECT_EQ(PictureSums(out.path), PictureSums(MediaKit::makeH264(options.seconds, options.rate, options.gop)));
}

// A recording's sound plays with the pictures it was recorded with, and the encoder's priming and
// padding make neither the sound nor the file longer than the recording (by more than one AAC frame).
TEST_F(FileConverter, ARecordingsSoundLinesUpWithItsPicturesAndLastsAsTheRecording)
{
    const struct {
        int sampleRate, width, height;  // 160x120 pictures pass through, others are scaled and encoded
    } cases[] = {{8000, 160, 120}, {16000, 160, 120}, {8000, 320, 240}, {16000, 320, 240}};
    VkFileConverter converter(&m_wake);
    const std::string dir = m_dir.path().toStdString();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.sampleRate) + " Hz, " + std::to_string(c.width) + "x" + std::to_string(c.height));
        const convtest::TimedRecording rec = convtest::timedRecording(dir, c.sampleRate, QZAVGEN);
        ASSERT_EQ(rec.source.size(), size_t(c.sampleRate * 24 / 10));
        const Converted out =
            ConvertOnce(converter, dir + "/timed" + std::to_string(c.sampleRate) + ".dav", c.width, c.height);
        ASSERT_TRUE(out.finished);
        const convtest::SoundTiming t = convtest::soundTiming(out.path, rec);
        const double frame = 1024.0 / c.sampleRate;
        EXPECT_NEAR(t.offsetMs, 0, 1) << out.path;
        EXPECT_NEAR(t.audioSeconds, rec.seconds(), frame) << out.path;
        EXPECT_NEAR(t.fileSeconds, rec.seconds(), frame) << out.path;
    }
}

// An MP4 made by ffmpeg skips its AAC encoder's priming with an edit list: the playback library
// hands the converter the sound from the edit's start, so the converted file plays its sound with
// its pictures too, and lasts as the source.
TEST_F(FileConverter, AnFfmpegMp4sSoundLinesUpAfterConversion)
{
    VkFileConverter converter(&m_wake);
    const std::string dir = m_dir.path().toStdString();
    for (const int rate : {8000, 16000}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        const convtest::TimedRecording rec = convtest::timedRecording(dir, rate, QZAVGEN);
        const std::string tag = dir + "/timed" + std::to_string(rate);
        const std::string source = tag + "_ffmpeg.mp4";
        Shell("ffmpeg -y -v error -r 25 -i '" + tag + ".h264' -f alaw -ar " + std::to_string(rate) + " -ac 1 -i '" + rec.alaw +
              "' -c:v copy -c:a aac -t 2.4 '" + source + "'");
        ASSERT_NEAR(convtest::soundTiming(source, rec).offsetMs, 0, 1) << "ffmpeg's own file lines up";
        const Converted out = ConvertOnce(converter, source, 160, 120);
        ASSERT_TRUE(out.finished);
        const convtest::SoundTiming t = convtest::soundTiming(out.path, rec);
        const double frame = 1024.0 / rate;
        EXPECT_NEAR(t.offsetMs, 0, 1) << out.path;
        EXPECT_NEAR(t.audioSeconds, rec.seconds(), frame) << out.path;
        EXPECT_NEAR(t.fileSeconds, rec.seconds(), frame) << out.path;
    }
}
