// The dialog of the manual add: what can be typed, what is read back, and what the next
// dialog shows.
#include "DevTestEnv.h"
#include "PanelTestEnv.h"
#include "VkAddDev.h"

#include <QSignalSpy>
#include <QTest>

TEST(AddDevDialog, TypingIsBoundedAndTheLastConfirmedAddressComesBack)
{
    TempWorld world;
    WriteNamedTexts(world);
    g_AddDevDlgText1.clear();
    g_AddDevDlgText2.clear();
    struct Case {
        const char *typed;
        QString ip;
    } cases[] = {
        {"192.168.1.255", "192.168.1.25"},  // a broadcast address cannot be typed in full
        {"192.168.1.254", "192.168.1.254"},
        {"300.1.1.1", "30.1.1.1"},
        {"10.0.0.1abc", "10.0.0.1"},
    };
    for (const Case &c : cases) {
        VkDevInfoEdit d(nullptr, "title");
        d.show();
        QTest::keyClicks(d.IpEdit(), c.typed);
        EXPECT_EQ(c.ip, d.GetIp()) << c.typed;
    }

    VkDevInfoEdit d(nullptr, "title");
    d.show();
    QTest::keyClicks(d.IpEdit(), "10.1.2.3");
    EXPECT_EQ(0, d.GetPort()) << "an empty port";
    QTest::keyClicks(d.PortEdit(), "655359");
    EXPECT_EQ("65535", d.PortEdit()->text()) << "at most five characters";
    d.PortEdit()->clear();
    QTest::keyClicks(d.PortEdit(), "37777");
    QSignalSpy accepted(&d, &QDialog::accepted);
    QTest::keyClick(d.PortEdit(), Qt::Key_Return);
    EXPECT_EQ(1, accepted.count()) << "Enter in the port edit confirms";
    EXPECT_EQ(37777, d.GetPort());

    // A cancelled dialog keeps what was confirmed before.
    VkDevInfoEdit second(nullptr, "title");
    second.show();
    EXPECT_EQ("10.1.2.3", second.GetIp());
    EXPECT_EQ("37777", second.PortEdit()->text());
    second.IpEdit()->setText("10.9.9.9");
    second.OnBtnCancel();
    VkDevInfoEdit third(nullptr, "title");
    third.show();
    EXPECT_EQ("10.1.2.3", third.GetIp());
}
