// The USB camera settings dialog against a recorder on the fake USB bus: what each action
// checks before it sends, what reaches the camera, and what the dialog shows.
#include "DevTestEnv.h"
#include "PanelTestEnv.h"
#include "VkDsjConfig.h"
#include "VkMessageBox.h"
#include "VkSessionMgr.h"

#include "caddow/Caddow.h"
#include "fakeusb.h"

#include <QButtonGroup>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Runs each action of the camera settings dialog against a simulated USB camera and compares the
// warning raised, the status text and the parameter the camera ends up with. The fixture plugs the
// camera in, waits for the arrival callback to deliver a device number, logs in with it and hands
// it to a new dialog. Tests fill the dialog's fields, start an action through Act and read the
// camera back through Param. The callback and the waiting test share the arrival number under one
// mutex, and the library settings are undone after each test.
void fastSleep(unsigned ms)
{
    // Waits are cut to a two-hundredth: a requested 1000 ms becomes 5000 microseconds, or 5 ms.
    std::this_thread::sleep_for(std::chrono::microseconds(ms * 5));
}

std::mutex g_lock;
std::condition_variable g_cv;
// Zero means that nothing has arrived. TearDown restores it, or the next test's wait would end at
// once with the previous test's number.
int g_arrived = 0;

void onDevice(int device, bool arrived, uintptr_t)
{
    // Departures are ignored, so the number stays as it was after an unplug.
    if (!arrived)
        return;
    std::lock_guard<std::mutex> g(g_lock);
    g_arrived = device;
    g_cv.notify_all();
}

class DsjConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteNamedTexts(world, {}, {"T_PWDNumsEqualsSix", "Msg_pwdlength", "Msg_SetPasswdSucceed", "Msg_SetPasswdFailed",
                                    "Msg_DevidLenthErr", "Msg_Devidillegal", "Msg_SetSNSucceed", "Msg_SetSNFailed",
                                    "Msg_SucceedGetSN", "Msg_FailedGetSN", "Msg_SetTimeYearErr",
                                    "Msg_SetTimeSucceed", "Msg_SetTimeFailed"});
        fakeusb_reset();
        Dsj_SetUsbLibrary(FAKEUSB_PATH);
        Dsj_SetSleeper(fastSleep);
        Dsj_SetLogFolder(world.file("log").toUtf8().constData());
        fake = fakeusb_plug(1, 0x4255, 2);
        fakeusb_set_account(fake, "admin", "123456");
        fakeusb_set_param(fake, "id", "POLICE42");
        fakeusb_set_param(fake, "sn", "SN0000000000001");
        fakeusb_set_param(fake, "autodail", "disable");
        // The camera, its account, the library path and the sleeper are all in place before the
        // library starts.
        ASSERT_EQ(0, Dsj_Usbinit(onDevice, 0));
        std::unique_lock<std::mutex> g(g_lock);
        // The predicate also covers an arrival reported before the wait begins, when the
        // notification itself would be missed.
        ASSERT_TRUE(g_cv.wait_for(g, std::chrono::seconds(20), [] { return g_arrived != 0; }));
        device = g_arrived;
        // Released before the login, so that a further arrival callback is not blocked on the
        // mutex meanwhile.
        g.unlock();
        ASSERT_EQ(0, DSJ_Login(device, u"admin", u"123456"));
        dialog = std::make_unique<VkDsjConfig>(nullptr);
        // The number and capability are set while the dialog is still hidden, because showing it
        // reads the camera.
        dialog->SetDevId(device);
        dialog->SetCapability(2);
    }
    void TearDown() override
    {
        // The dialog goes first, while the library it talks to is still running.
        dialog.reset();
        Dsj_Usbuninit();
        Dsj_SetSleeper(nullptr);
        Dsj_SetUsbLibrary(nullptr);
        Dsj_SetLogFolder(nullptr);
        g_arrived = 0;
        fakeusb_reset();
    }
    QString Param(const char *key) const
    {
        // A parameter the camera does not have comes back as "<unset>", which keeps "never sent"
        // apart from an empty value.
        char out[256] = {};
        return fakeusb_get_param(fake, key, out, sizeof out) ? QString::fromUtf8(out) : QStringLiteral("<unset>");
    }
    // Runs an action; the warning it raised (answered with OK), empty when none.
    QString Act(void (VkDsjConfig::*action)())
    {
        QString warning;
        // A modal box holds the action in a nested event loop. This timer keeps firing inside that
        // loop and answers the box, so the action can return.
        QTimer answer;
        QObject::connect(&answer, &QTimer::timeout, [&] {
            if (auto *box = qobject_cast<VkMessageBox *>(QApplication::activeModalWidget())) {
                warning = box->GetTitle() + " " + box->GetMessage();
                // These members are written only when a notice appears; after an action without
                // one they still describe the earlier notice.
                okText = box->GetOkButton()->text();
                withCancel = box->GetCancelButton()->isVisibleTo(box);
                owner = box->parentWidget();
                box->accept();
            } else if (auto *other = qobject_cast<QDialog *>(QApplication::activeModalWidget())) {
                // Any other modal dialog is closed too, so the test does not hang, and its class
                // name in the result makes the comparison fail.
                warning = QStringLiteral("a %1, not the station's notice").arg(other->metaObject()->className());
                other->reject();
            }
        });
        answer.start(5);
        (dialog.get()->*action)();
        QCoreApplication::processEvents();
        return warning;
    }

    TempWorld world;
    // The last warning's OK text, whether it offered Cancel, and the window it belongs to.
    QString okText;
    bool withCancel = false;
    QWidget *owner = nullptr;
    // The fake's own handle, used to plug, unplug and set parameters; device is the number the
    // library reported for the same camera.
    int fake = 0;
    int device = 0;
    std::unique_ptr<VkDsjConfig> dialog;
};

} // namespace

// A refused entry is told in the station's own notice, as everywhere else in the station.
TEST_F(DsjConfig, WarningsAreTheStationsNotice)
{
    dialog->show();
    dialog->PasswordEdit()->setText("12345");
    EXPECT_EQ("<T_notice> <Msg_pwdlength>", Act(&VkDsjConfig::OnBtnModifypwd));
    EXPECT_EQ("<Btn_ok>", okText);
    EXPECT_FALSE(withCancel);
    EXPECT_EQ(dialog.get(), owner);
}

TEST_F(DsjConfig, PasswordIsCheckedThenSentWithoutSpaces)
{
    dialog->show();
    EXPECT_EQ(QLineEdit::Password, dialog->PasswordEdit()->echoMode()) << "typed in the clear otherwise";
    struct Case {
        QString typed;
        QString warning;
        QString sent;
    } cases[] = {
        {"12345", "<T_notice> <Msg_pwdlength>", "<unset>"},
        {"12345a", "<T_notice> <T_PWDNumsEqualsSix>", "<unset>"},
        {"1 2 3 4 5 6", "", "123456"},
        {"1234567", "<T_notice> <Msg_pwdlength>", "123456"},
    };
    // The rows share one camera, so order matters: "1 2 3 4 5 6" stores 123456, and the refused
    // "1234567" after it must leave that value there.
    for (const Case &c : cases) {
        dialog->PasswordEdit()->setText(c.typed);
        EXPECT_EQ(c.warning, Act(&VkDsjConfig::OnBtnModifypwd)) << c.typed;
        EXPECT_EQ(c.sent, Param("pwd")) << c.typed;
        EXPECT_EQ(c.typed, dialog->PasswordEdit()->text()) << "a refused entry stays";
    }
    EXPECT_EQ("<Msg_SetPasswdSucceed>", dialog->StatusText());

    // The station's own login password is taken without the digit rules.
    QDir().mkpath(QFileInfo(world.settingsFile()).path());
    world.write("config/Orvex Tech/Vaskor.conf", "[General]\nUsbCameraPwd=abc\n");
    // The temporary is gone after this statement, but the loaded password stays readable through
    // the static getter.
    std::make_unique<VkSessionMgr>();  // loads the camera passwords
    ASSERT_EQ("abc", VkSessionMgr::GetUsbCameraPassword());
    // Three letters would fail both the length and the digit rule; they pass only because they
    // equal the password just loaded.
    dialog->PasswordEdit()->setText("abc");
    EXPECT_EQ("", Act(&VkDsjConfig::OnBtnModifypwd));
    EXPECT_EQ("abc", Param("pwd"));
    QFile::remove(world.settingsFile());
    // The password outlives the fixture, so it is loaded again with the file removed.
    std::make_unique<VkSessionMgr>();
}

TEST_F(DsjConfig, IdIsCheckedAndSentInUpperCase)
{
    dialog->show();
    struct Case {
        QString typed;
        QString warning;
        QString sent;
    } cases[] = {
        {"", "<T_notice> <Msg_DevidLenthErr>", "POLICE42"},
        {"ABCDEFGHIJKLMNOP", "<T_notice> <Msg_DevidLenthErr>", "POLICE42"},
        {"AB-12", "<T_notice> <Msg_Devidillegal>", "POLICE42"},
        {"AB\u00e912", "<T_notice> <Msg_Devidillegal>", "POLICE42"},
        {"ab_c@1 2", "", "AB_C@12"},
        {"ABCDEFGHIJKLMNO", "", "ABCDEFGHIJKLMNO"},
    };
    // Refused rows come first and must leave the id from SetUp. The length limit lies between 15
    // and 16 characters, and "ab_c@1 2" loses its space and arrives as AB_C@12.
    for (const Case &c : cases) {
        dialog->IdEdit()->setText(c.typed);
        EXPECT_EQ(c.warning, Act(&VkDsjConfig::OnBtnsetdevid)) << c.typed;
        EXPECT_EQ(c.sent, Param("id")) << c.typed;
    }
    EXPECT_EQ("<Msg_SetSNSucceed>", dialog->StatusText());
}

TEST_F(DsjConfig, ClockYearsOutsideTheCamerasRangeAreRefused)
{
    dialog->show();
    struct Case {
        int year;
        QString status;
        bool sent;
    } cases[] = {{2007, "<Msg_SetTimeYearErr>", false}, {2008, "<Msg_SetTimeSucceed>", true},
                 {2038, "<Msg_SetTimeYearErr>", false}, {2037, "<Msg_SetTimeSucceed>", true}};
    // The accepted years run from 2008 to 2037 inclusive. A refused year is told in the status
    // text and not in a box, so Act returns an empty string for every row.
    for (const Case &c : cases) {
        // Emptied for each row, so a matching year can only come from this row's action.
        fakeusb_set_param(fake, "time", "");
        dialog->TimeSelector()->SetDateTime(QDateTime(QDate(c.year, 2, 3), QTime(4, 5, 6)));
        EXPECT_EQ("", Act(&VkDsjConfig::OnBtnsettime));
        EXPECT_EQ(c.status, dialog->StatusText()) << c.year;
        EXPECT_EQ(c.sent, Param("time").startsWith(QString::number(c.year))) << c.year << " " << Param("time");
    }
}

TEST_F(DsjConfig, OpeningReadsTheCameraAndClearsWhatWasTyped)
{
    dialog->SetCapability(1);
    dialog->show();
    EXPECT_EQ("POLICE42", dialog->IdEdit()->text());
    EXPECT_FALSE(dialog->GetSerialButton()->isEnabled()) << "capability 1 reads no serial";
    EXPECT_TRUE(dialog->AutoDialGroup()->buttons().at(1)->isChecked()) << "disabled: stop";
    EXPECT_FALSE(dialog->AutoDialGroup()->buttons().at(0)->isChecked());

    dialog->PasswordEdit()->setText("654321");
    dialog->IdEdit()->setText("typed");
    dialog->OnBtnClose();
    EXPECT_FALSE(dialog->isVisible());
    fakeusb_set_param(fake, "id", "NEWID");
    fakeusb_set_param(fake, "autodail", "sometimes");
    dialog->SetCapability(2);
    // The id and dial setting were changed while the dialog was hidden; showing it again is what
    // picks them up.
    dialog->show();
    EXPECT_EQ("", dialog->PasswordEdit()->text());
    EXPECT_EQ("NEWID", dialog->IdEdit()->text());
    EXPECT_TRUE(dialog->GetSerialButton()->isEnabled());
    EXPECT_FALSE(dialog->AutoDialGroup()->buttons().at(0)->isChecked());
    EXPECT_FALSE(dialog->AutoDialGroup()->buttons().at(1)->isChecked()) << "another value ticks neither";

    EXPECT_EQ("", Act(&VkDsjConfig::OnBtnGetDeviceSN));
    EXPECT_EQ("SN0000000000001", dialog->SerialEdit()->text());
    EXPECT_EQ("<Msg_SucceedGetSN>", dialog->StatusText());

    // The camera goes away: every action fails, the fields stay.
    fakeusb_unplug(fake);
    // The failure appears in the status text only, without a box, and the serial read earlier is
    // not erased.
    EXPECT_EQ("", Act(&VkDsjConfig::OnBtnGetDeviceSN));
    EXPECT_EQ("<Msg_FailedGetSN>", dialog->StatusText());
    EXPECT_EQ("SN0000000000001", dialog->SerialEdit()->text());
    dialog->IdEdit()->setText("X1");
    EXPECT_EQ("", Act(&VkDsjConfig::OnBtnsetdevid));
    EXPECT_EQ("<Msg_SetSNFailed>", dialog->StatusText());
}

TEST_F(DsjConfig, ReopeningShowsTheTimeOfNowAndNoOtherCamerasSerial)
{
    dialog->show();
    EXPECT_EQ("", Act(&VkDsjConfig::OnBtnGetDeviceSN));
    ASSERT_EQ("SN0000000000001", dialog->SerialEdit()->text());
    // What the selector held since it was built, long before this opening.
    dialog->TimeSelector()->SetDateTime(QDateTime(QDate(2020, 1, 1), QTime(0, 0, 0)));
    dialog->OnBtnClose();

    dialog->show();
    // Two seconds either way allow for the time between opening the dialog and this comparison.
    EXPECT_LE(qAbs(dialog->TimeSelector()->GetDateTime().secsTo(QDateTime::currentDateTime())), 2)
        << dialog->TimeSelector()->GetDateTime().toString(Qt::ISODate).toStdString();
    EXPECT_EQ("SN0000000000001", dialog->SerialEdit()->text()) << "the same camera keeps its serial";
    fakeusb_set_param(fake, "time", "");
    EXPECT_EQ("", Act(&VkDsjConfig::OnBtnsettime));
    EXPECT_TRUE(Param("time").startsWith(QString::number(QDate::currentDate().year()))) << Param("time").toStdString();
    dialog->OnBtnClose();

    // Opened for another camera: its serial is not the last one's.
    dialog->SetDevId(device + 1000);
    // Only one camera is plugged in, so this number belongs to none. The old serial has to vanish
    // even though no new one can replace it.
    dialog->show();
    EXPECT_EQ("", dialog->SerialEdit()->text());
}
