// The player dialog: a packaged recording played (pictures drawn, position, pause, seeking,
// speed to the end, volume), picture paging and turning, the speed steps and their label, full
// screen, and a file that does not open.
#include "FilesEnv.h"
#include "MediaKit.h"
#include "VkButtons.h"
#include "VkPlayerDlg.h"
#include "VkSliderBar.h"

#include "vidrel/PlayApi.h"

#include <QSet>
#include <QTest>

namespace {

class PlayerTest : public FilesEnv {
protected:
    FileRecord Picture(const QString &name, QSize size)
    {
        QImage img(size, QImage::Format_RGB32);
        img.fill(QColor(200, 80, 40));
        const QString path = world.file(name);
        img.save(path);
        FileRecord r;
        r.FilePath = path;
        r.FileName = name;
        r.RecordType = 9;
        return r;
    }

    // A packaged recording of the given length in save/, as the file list hands it to the player.
    FileRecord Recording(const char *name, int seconds, int recordType, bool audioOnly = false)
    {
        QDir().mkpath(world.file("save"));
        MediaKit::DavOptions o;
        o.seconds = seconds;
        o.audioOnly = audioOnly;
        FileRecord r;
        r.FilePath = QString::fromStdString(MediaKit::makeDav(world.file("save").toStdString(), name, o).path);
        r.FileName = name;
        r.RecordType = recordType;
        const int s[6] = {2026, 3, 10, 10, 0, 0}, e[6] = {2026, 3, 10, 10, 0, seconds};
        std::copy(s, s + 6, r.Start);
        std::copy(e, e + 6, r.End);
        return r;
    }
};

// A double click as a person makes it: the first click's press and release, then the double click.
void DoubleClick(QWidget *w, const QPoint &at)
{
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseDClick(w, Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, at);
}

// Distinct colours on a coarse grid: a flat or black picture has one or two.
int Colours(const QImage &img)
{
    QSet<QRgb> seen;
    for (int y = 0; y < img.height(); y += 4)
        for (int x = 0; x < img.width(); x += 4)
            seen.insert(img.pixel(x, y));
    return seen.size();
}

// White ink in the middle of the dialog above the control bar: a message drawn there.
int WhiteInTheMiddle(VkPlayerDlg &dlg)
{
    const QImage shot = dlg.grab().toImage();
    const QRect area = dlg.PictureArea();
    const int middle = (dlg.height() - 50) / 2;
    int white = 0;
    for (int x = area.left() + 2; x < area.right() - 2; ++x)
        for (int y = middle - 12; y < middle + 12; ++y)
            white += shot.pixelColor(x, y).lightness() > 200 ? 1 : 0;
    return white;
}

TEST_F(PlayerTest, RecordingPlaysPausesSeeksAndEnds)
{
    const FileRecord r = Recording("cam.dav", 4, 0);

    VkPlayerDlg dlg(nullptr);
    dlg.SetSkinPath(VK_SKIN_DIR "/");
    dlg.show();
    dlg.PlayFile({r}, 0, 0);
    VkPlayerControllerPanel *bar = dlg.Controller();
    EXPECT_EQ(bar->TotalText(), "00:00:04");
    EXPECT_FALSE(dlg.FileMissing());

    // Pictures reach the video window and the position moves.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Colours(dlg.VideoPicture()) > 20; }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.Position() > 0; }, 10000));
    EXPECT_EQ(bar->PositionSlider()->GetProgress(), dlg.Position());

    // Pause holds the position and the pictures; play goes on.
    bar->PlayButton()->click();
    ASSERT_FALSE(bar->PlayButton()->isChecked());
    QTest::qWait(300);
    const float held = PLAY_GetPlayPos(VkPlayerDlg::kPort);
    const QImage still = dlg.VideoPicture();
    QTest::qWait(600);
    EXPECT_FLOAT_EQ(PLAY_GetPlayPos(VkPlayerDlg::kPort), held);
    EXPECT_TRUE(dlg.VideoPicture() == still) << "the pattern's gradient moves with every new picture";
    bar->PlayButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return PLAY_GetPlayPos(VkPlayerDlg::kPort) > held; }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !(dlg.VideoPicture() == still); }, 5000));

    // Volume from the pop-up's slider.
    bar->VolumePanel()->Slider()->SetProgress(40);
    emit bar->VolumePanel()->Slider()->LeftbuttonUp();
    EXPECT_EQ(PLAY_GetVolume(VkPlayerDlg::kPort), 40 * 0xFFFF / 100);
    EXPECT_EQ(bar->VolumePanel()->ValueText(), "40");

    // Seeking from the slider.
    emit bar->PositionSlider()->LeftbuttonDown();
    bar->PositionSlider()->SetProgress(60);
    emit bar->PositionSlider()->ReleaseCapture();
    emit bar->PositionSlider()->LeftbuttonUp();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.Position() >= 60; }, 3000));

    // Four times as fast to the end: the player stops at the start, at normal speed.
    bar->FastButton()->click();
    bar->FastButton()->click();
    EXPECT_EQ(dlg.Speed(), 4);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !bar->PlayButton()->isChecked(); }, 10000));
    EXPECT_EQ(dlg.Speed(), 1);
    EXPECT_EQ(dlg.RateText(), "");
    EXPECT_EQ(bar->PlayedText(), "00:00:00");
    EXPECT_EQ(bar->PositionSlider()->GetProgress(), 0);

    // Play again: from the start.
    bar->PlayButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.Position() > 0 && dlg.Position() < 100; }, 5000));

    dlg.OnBtnClose();
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.Position(), 0);
}

// A sound recording plays on the port with the audio picture and, at its end, the player resets.
TEST_F(PlayerTest, SoundRecordingPlaysToItsEnd)
{
    const FileRecord r = Recording("talk.dav", 2, 2, true);

    VkPlayerDlg dlg(nullptr);
    dlg.SetSkinPath(VK_SKIN_DIR "/");
    dlg.show();
    dlg.PlayFile({r}, 0, 0);
    VkPlayerControllerPanel *bar = dlg.Controller();
    EXPECT_EQ(bar->GetMode(), VkPlayerControllerPanel::ModeAudio);
    EXPECT_EQ(PLAY_GetVolume(VkPlayerDlg::kPort), 0xFFFF);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.Position() > 0; }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !bar->PlayButton()->isChecked(); }, 10000));
    EXPECT_EQ(bar->PositionSlider()->GetProgress(), 0);
    EXPECT_EQ(bar->PlayedText(), "00:00:00");
    dlg.OnBtnClose();
}

TEST_F(PlayerTest, FullScreenKeysAndMissingFiles)
{
    VkPlayerDlg dlg(nullptr);
    dlg.SetSkinPath(VK_SKIN_DIR "/");
    FileRecord pic = Picture("p.png", {64, 48});
    FileRecord audio = pic;
    audio.RecordType = 18;
    dlg.show();
    dlg.PlayFile({pic}, 0, 0);
    ASSERT_EQ(dlg.geometry(), dlg.NormalGeometry());

    // A double click on the picture switches, and the full-screen button follows.
    const QPoint inside = dlg.PictureArea().center();
    DoubleClick(&dlg, inside);
    EXPECT_TRUE(dlg.IsFullScreen());
    EXPECT_EQ(dlg.geometry(), dlg.FullScreenGeometry());
    EXPECT_TRUE(dlg.Controller()->FullScreenButton()->isChecked());
    dlg.Controller()->FullScreenButton()->click();
    EXPECT_FALSE(dlg.IsFullScreen());
    EXPECT_EQ(dlg.geometry(), dlg.NormalGeometry());

    // Escape does not close the player.
    QTest::keyClick(&dlg, Qt::Key_Escape);
    EXPECT_TRUE(dlg.isVisible());

    // Audio: no full screen by double click, the volume pop-up opens from its button.
    dlg.PlayFile({audio}, 0, 0);
    DoubleClick(&dlg, inside);
    EXPECT_FALSE(dlg.IsFullScreen());
    EXPECT_FALSE(dlg.Controller()->FullScreenButton()->isVisible());
    dlg.Controller()->VolumeButton()->click();
    EXPECT_TRUE(dlg.Controller()->VolumePanel()->isVisible());
    dlg.OnBtnClose();
    EXPECT_FALSE(dlg.Controller()->VolumePanel()->isVisible()) << "closing shuts the pop-up";

    // A record whose file is gone says so instead of playing, picture or video.
    for (int type : {9, 0}) {
        FileRecord gone = pic;
        gone.FilePath = world.file("gone.dav");
        gone.RecordType = quint8(type);
        dlg.show();
        dlg.PlayFile({gone}, 0, 0);
        EXPECT_TRUE(dlg.FileMissing());
        // The message is drawn in white in the middle of the dialog above the control bar.
        EXPECT_GT(WhiteInTheMiddle(dlg), 20) << "type " << type;
    }
}

// Recordings that are there but give no picture or sound: the player says the file cannot be
// played and offers no play, speed or position; the next good recording plays as before.
TEST_F(PlayerTest, ARecordingThatCannotBeDecodedSaysSoAndOffersNoPlay)
{
    QDir().mkpath(world.file("save"));
    auto dav = [&](const char *name, MediaKit::DavOptions o) {
        o.seconds = 2;
        FileRecord r = Recording(name, 2, 0);
        r.FilePath = QString::fromStdString(MediaKit::makeDav(world.file("save").toStdString(), name, o).path);
        return r;
    };
    MediaKit::DavOptions unknownCodec;  // and no sound
    unknownCodec.videoEncode = 99;
    unknownCodec.audio = false;
    MediaKit::DavOptions locked;  // pictures encrypted, and no key
    locked.key = "0123456789abcdef";
    locked.encryptLength = 64;
    locked.audio = false;
    FileRecord noise = Recording("noise.dav", 12, 0);
    {
        QFile f(noise.FilePath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QByteArray bytes(200000, '\0');
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char((i * 7919) >> 3);
        f.write(bytes);
    }
    FileRecord noiseSound = noise;
    noiseSound.RecordType = 2;
    const struct {
        const char *what;
        FileRecord record;
    } cases[] = {{"not a recording", noise},
                 {"a sound file that is not one", noiseSound},
                 {"pictures of an unknown kind", dav("unknown.dav", unknownCodec)},
                 {"pictures locked", dav("locked.dav", locked)}};
    const FileRecord good = Recording("good.dav", 2, 0);

    VkPlayerDlg dlg(nullptr);
    dlg.SetSkinPath(VK_SKIN_DIR "/");
    VkPlayerControllerPanel *bar = dlg.Controller();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        dlg.show();
        dlg.PlayFile({c.record}, 0, 0);
        EXPECT_TRUE(QTest::qWaitFor([&] { return bar->PlayButton()->isHidden(); }, 10000)) << "play still offered";
        EXPECT_FALSE(bar->PlayButton()->isChecked()) << "the pause mark";
        for (QWidget *w : std::initializer_list<QWidget *>{bar->FastButton(), bar->SlowButton(), bar->PositionSlider()})
            EXPECT_TRUE(w->isHidden());
        EXPECT_FALSE(dlg.FileMissing());
        EXPECT_GT(WhiteInTheMiddle(dlg), 20) << "no word";
        dlg.OnBtnClose();

        dlg.show();
        dlg.PlayFile({good}, 0, 0);
        for (QWidget *w : std::initializer_list<QWidget *>{bar->PlayButton(), bar->FastButton(), bar->SlowButton(),
                                                           bar->PositionSlider()})
            EXPECT_FALSE(w->isHidden());
        EXPECT_TRUE(bar->PlayButton()->isChecked());
        EXPECT_TRUE(QTest::qWaitFor([&] { return Colours(dlg.VideoPicture()) > 20; }, 10000));
        dlg.OnBtnClose();
    }

    // A file started while another plays takes the port over: it plays, it is not called
    // unplayable.
    dlg.show();
    dlg.PlayFile({good}, 0, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.Position() > 0; }, 10000));
    dlg.PlayFile({good}, 0, 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return dlg.Position() > 0; }, 10000));
    EXPECT_FALSE(bar->PlayButton()->isHidden());
    dlg.OnBtnClose();

    // Pictures of an unknown kind with their sound: the sound plays, and play is offered again at
    // the end.
    MediaKit::DavOptions heard;
    heard.videoEncode = 99;
    dlg.show();
    dlg.PlayFile({dav("heard.dav", heard)}, 0, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.Position() > 0; }, 10000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !bar->PlayButton()->isChecked(); }, 10000));
    EXPECT_FALSE(bar->PlayButton()->isHidden());
    dlg.OnBtnClose();
}

TEST_F(PlayerTest, ControlBarFollowsTheModeAndTheSize)
{
    VkPlayerDlg dlg(nullptr);
    dlg.SetSkinPath(VK_SKIN_DIR "/");
    dlg.show();
    VkPlayerControllerPanel *bar = dlg.Controller();
    QWidget *play = bar->PlayButton(), *slider = bar->PositionSlider(), *volume = bar->VolumeButton(),
            *fast = bar->FastButton(), *slow = bar->SlowButton(), *full = bar->FullScreenButton(),
            *prev = bar->PrevButton(), *next = bar->NextButton(), *left = bar->TurnLeftButton(),
            *right = bar->TurnRightButton();
    struct Case {
        int mode;
        QList<QWidget *> shown, hidden;
        bool percent;
    } cases[] = {
        {VkPlayerControllerPanel::ModeVideo, {play, slider, volume, fast, slow, full}, {prev, next, left, right}, true},
        {VkPlayerControllerPanel::ModePicture, {full, prev, next, left, right}, {play, slider, volume, fast, slow}, false},
        {VkPlayerControllerPanel::ModeAudio, {play, slider, volume}, {fast, slow, full, prev, next, left, right}, true},
    };
    for (const Case &c : cases) {
        bar->SetMode(c.mode);
        for (QWidget *w : c.shown)
            EXPECT_FALSE(w->isHidden()) << "mode " << c.mode;
        for (QWidget *w : c.hidden)
            EXPECT_TRUE(w->isHidden()) << "mode " << c.mode;
        EXPECT_EQ(bar->VolumePanel()->ShowPercent(), c.percent);
    }

    // The bar lies along the bottom; the pop-up opens centred above the volume button.
    EXPECT_EQ(bar->geometry(), QRect(8, dlg.height() - 60, dlg.width() - 16, 59));
    bar->SetMode(VkPlayerControllerPanel::ModeVideo);
    bar->VolumeButton()->click();
    const QRect button = bar->VolumeButton()->geometry().translated(bar->pos());
    bar->VolumePanel()->DropAnimation()->setCurrentTime(bar->VolumePanel()->DropAnimation()->duration());
    EXPECT_EQ(bar->VolumePanel()->geometry().size(), QSize(55, 140));
    EXPECT_EQ(bar->VolumePanel()->geometry().bottom(), bar->y() - 1);
    EXPECT_LE(std::abs(bar->VolumePanel()->geometry().center().x() - button.center().x()), 1);
    bar->VolumeButton()->click();
    EXPECT_TRUE(bar->VolumePanel()->isHidden());
}

TEST_F(PlayerTest, PicturesArePagedAndTurned)
{
    VkPlayerDlg dlg(nullptr);
    const QList<FileRecord> list = {Picture("a.png", {40, 20}), Picture("b.png", {30, 30}), Picture("c.png", {10, 50})};
    dlg.PlayFile(list, 0, 0);
    EXPECT_EQ(dlg.ShownPicture().size(), QSize(40, 20));
    dlg.OnBtnTurnRight();
    EXPECT_EQ(dlg.ShownPicture().size(), QSize(20, 40));
    dlg.OnBtnTurnRight();
    dlg.OnBtnTurnLeft();
    EXPECT_EQ(dlg.ShownPicture().size(), QSize(20, 40)) << "turns add up";
    dlg.OnBtnPrePhoto();
    EXPECT_EQ(dlg.CurrentIndex(), 2) << "back from the first goes to the last";
    EXPECT_EQ(dlg.Caption(), "c.png");
    EXPECT_EQ(dlg.ShownPicture().size(), QSize(10, 50)) << "a new picture starts unturned";
    dlg.OnBtnNextPhoto();
    EXPECT_EQ(dlg.CurrentIndex(), 0);
    dlg.PlayFile(list, 3, 0);
    EXPECT_EQ(dlg.CurrentIndex(), 0) << "an index past the list changes nothing";
}

// The picture preview's title logo shows a picture, not one white block (a stop mark): its
// middle holds the mark's ink and the ground between.
TEST(PlayerLogos, ThePicturePreviewsLogoIsAPicture)
{
    const QImage logo(VK_SKIN_DIR "/VkPlayer_PhotoLogo.png");
    ASSERT_FALSE(logo.isNull());
    int ink = 0, all = 0;
    const QRect middle(logo.width() / 3, logo.height() / 3, logo.width() / 3, logo.height() / 3);
    for (int y = middle.top(); y <= middle.bottom(); ++y)
        for (int x = middle.left(); x <= middle.right(); ++x, ++all)
            ink += QColor(logo.pixel(x, y)).lightness() > 200 ? 1 : 0;
    EXPECT_GT(ink, all / 10);
    EXPECT_LT(ink, all * 7 / 10) << "a white block";
}

TEST_F(PlayerTest, SpeedStepsFollowTheTable)
{
    VkPlayerDlg dlg(nullptr);
    struct Step {
        bool fast;
        int want;
        const char *label;
    } steps[] = {{true, 2, "<T_playrate> : 2 X"},   {true, 4, "<T_playrate> : 4 X"},  {true, 8, "<T_playrate> : 8 X"},
                 {true, 1, ""},                     {false, -2, "<T_playrate> : 1/2 X"}, {false, -4, "<T_playrate> : 1/4 X"},
                 {false, -8, "<T_playrate> : 1/8 X"}, {false, 1, ""},                    {false, -2, ""},
                 {true, 1, ""},                     {true, 2, ""},                       {false, 1, ""}};
    for (const Step &s : steps) {
        s.fast ? dlg.OnBtnFast() : dlg.OnBtnSlow();
        EXPECT_EQ(dlg.Speed(), s.want);
        if (*s.label) {
            EXPECT_EQ(dlg.RateText(), s.label);
        }
    }
}

TEST_F(PlayerTest, TimesAndFilesThatDoNotPlay)
{
    struct Case {
        int seconds;
        const char *text;
    } cases[] = {{0, "00:00:00"}, {61, "00:01:01"}, {3600 * 25 + 2, "01:00:02"}, {-5, "00:00:00"}};
    for (const Case &c : cases)
        EXPECT_EQ(VkPlayerDlg::TimeText(c.seconds), c.text);

    VkPlayerDlg dlg(nullptr);
    FileRecord r;
    r.FilePath = world.file("missing.dav");
    r.FileName = "missing.dav";
    const int s[6] = {2026, 3, 10, 10, 0, 0}, e[6] = {2026, 3, 10, 10, 2, 5};
    std::copy(s, s + 6, r.Start);
    std::copy(e, e + 6, r.End);
    dlg.PlayFile({r}, 0, 0);
    EXPECT_EQ(dlg.TotalTime(), 125);
    dlg.OnSetPlayPos();  // nothing opened: the position stays
    EXPECT_EQ(dlg.Position(), 0);
    dlg.OnBtnClose();
    EXPECT_FALSE(dlg.isVisible());
}

} // namespace
