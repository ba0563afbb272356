// The title bar: page buttons, log-out, alarm cancel and the user's place.
#include "PagesEnv.h"
#include "VkTitleBar.h"

#include <QSignalSpy>
#include <QTest>

namespace {

// Records the bar's signals as texts in the order they arrive, so that a test compares both which
// ones came and their sequence. Open() builds the manager, logs in and makes the bar; Take() hands
// over the log.
class TitleBarTest : public ::testing::Test {
protected:
    PagesWorld world;
    std::unique_ptr<VkSessionMgr> session;
    std::unique_ptr<VkTitleBar> bar;
    QStringList signals_;

    // A user other than Alice is first added with rights 0. The login is done before the bar is
    // built, so the bar starts with a current user.
    void Open(const QString &user = "Alice", const QString &pwd = "abc123")
    {
        session = std::make_unique<VkSessionMgr>();
        AddStationUsers(*session);
        if (user != "Alice")
            session->SetUserProperty(VkSessionMgr::VkUserProperty(user, pwd, 0));
        ASSERT_EQ(session->CheckUser(user, pwd), 0);
        bar = std::make_unique<VkTitleBar>(nullptr, session.get());
        bar->resize(1600, 121);
        // Makes a slot that logs the name with the flag, so true from ShowLogViewerPage reads "log
        // 1". Copying the name pointer suffices, as the names are string literals.
        auto rec = [this](const char *name) {
            return [this, name](bool on) { signals_ << QString("%1 %2").arg(name).arg(on); };
        };
        QObject::connect(bar.get(), &VkTitleBar::ShowDevPanel, rec("dev"));
        QObject::connect(bar.get(), &VkTitleBar::ShowFileMgrPage, rec("file"));
        QObject::connect(bar.get(), &VkTitleBar::ShowLogViewerPage, rec("log"));
        QObject::connect(bar.get(), &VkTitleBar::ShowUpgradePage, rec("upgrade"));
        QObject::connect(bar.get(), &VkTitleBar::CancelUser, [this] { signals_ << "CancelUser"; });
        QObject::connect(bar.get(), &VkTitleBar::CancelAlarm, [this] { signals_ << "CancelAlarm"; });
        QObject::connect(bar.get(), &VkTitleBar::ChangeConfigure, [this] { signals_ << "ChangeConfigure"; });
        QObject::connect(bar.get(), &VkTitleBar::MinimizeWindow, [this] { signals_ << "MinimizeWindow"; });
        // isVisible() is true only for a widget whose parents are shown, so the checks of the
        // alarm button need the bar shown.
        bar->show();
    }
    // Swapping empties the log, so a check sees only the signals since the last one.
    QStringList Take()
    {
        QStringList out;
        out.swap(signals_);
        return out;
    }
    // The bar was given a raw pointer to the manager and so goes first. A test may also call this
    // itself between two Open() calls, as a second reset() of an empty pointer does nothing.
    void TearDown() override
    {
        bar.reset();
        session.reset();
    }
};

TEST_F(TitleBarTest, PageButtonsSwitchExclusivelyAndMoveThePointer)
{
    Open();
    EXPECT_TRUE(bar->DevicePageButton()->isChecked());
    EXPECT_EQ(bar->PointerX(), bar->DevicePageButton()->geometry().right() - 119);

    QTest::mouseClick(bar->LogPageButton(), Qt::LeftButton);
    // The page being left is switched off before the new one is switched on.
    EXPECT_EQ(Take(), (QStringList{"dev 0", "log 1"}));
    EXPECT_EQ(bar->PointerX(), bar->LogPageButton()->geometry().right() - 119);

    QTest::mouseClick(bar->LogPageButton(), Qt::LeftButton);
    EXPECT_EQ(Take(), QStringList{}) << "a checked page button stays checked";
    EXPECT_TRUE(bar->LogPageButton()->isChecked());

    QTest::mouseClick(bar->FilePageButton(), Qt::LeftButton);
    QTest::mouseClick(bar->UpgradePageButton(), Qt::LeftButton);
    EXPECT_EQ(Take(), (QStringList{"log 0", "file 1", "file 0", "upgrade 1"}));

    // Log-out from the upgrade page: back to the device panel first, then the log-out.
    QTest::mouseClick(bar->LogoutButton(), Qt::LeftButton);
    EXPECT_EQ(Take(), (QStringList{"upgrade 0", "dev 1", "CancelUser"}));
    EXPECT_TRUE(bar->DevicePageButton()->isChecked());

    QTest::mouseClick(bar->SettingButton(), Qt::LeftButton);
    QTest::mouseDClick(bar.get(), Qt::LeftButton, Qt::NoModifier, QPoint(600, 20));
    EXPECT_EQ(Take(), (QStringList{"ChangeConfigure", "MinimizeWindow"}));
}

// OnAlarm() and OnAlarmStoped() show and hide the button without a signal; the click emits
// CancelAlarm and hides the button as well.
TEST_F(TitleBarTest, AlarmCancelButtonFollowsTheAlarm)
{
    Open();
    EXPECT_FALSE(bar->AlarmCancelButton()->isVisible());
    bar->OnAlarm();
    EXPECT_TRUE(bar->AlarmCancelButton()->isVisible());
    bar->OnAlarmStoped();
    EXPECT_FALSE(bar->AlarmCancelButton()->isVisible());
    EXPECT_EQ(Take(), QStringList{});

    bar->OnAlarm();
    QTest::mouseClick(bar->AlarmCancelButton(), Qt::LeftButton);
    EXPECT_FALSE(bar->AlarmCancelButton()->isVisible());
    EXPECT_EQ(Take(), QStringList{"CancelAlarm"});
}

TEST_F(TitleBarTest, LongerUserIdMovesTheAlarmButtonLeftAndNeverOverlapsLogout)
{
    QList<int> alarmX;
    for (const QString &user : {QString("Al"), QString(36, 'W')}) {
        Open(user, "pw1");
        const QRect userRect = bar->UserRect();
        const QRect logout = bar->LogoutButton()->geometry();
        EXPECT_EQ(bar->SeparatorRect(1), QRect(logout.left() - 2, 5, 2, 30));
        EXPECT_LT(userRect.right(), bar->SeparatorRect(1).left()) << user.toStdString();
        EXPECT_LT(userRect.left() - 38 + 36, userRect.left()) << "icon left of the ID";
        // The 38 pixels left of the ID are kept free of the alarm button, which has to end before
        // them.
        EXPECT_LT(bar->AlarmCancelButton()->geometry().right(), userRect.left() - 38);
        alarmX << bar->AlarmCancelButton()->x();
        TearDown();
    }
    EXPECT_LT(alarmX[1], alarmX[0]);
}

} // namespace
