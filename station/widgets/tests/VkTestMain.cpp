// One QApplication for all widget tests; runs in the folder that holds Skin/.
#include <QApplication>
#include <QDir>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
#ifdef VK_BIN_DIR
    QDir::setCurrent(QStringLiteral(VK_BIN_DIR));
#endif
    return RUN_ALL_TESTS();
}
