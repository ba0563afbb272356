#include "VaskorDlg.h"
#include "VkProcess.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    // The starting process counts itself: more than one means another instance runs.
    if (GetProcessCount(QStringLiteral("Vaskor"), nullptr) > 1)
        return 0;
    int code;
    {
        QApplication app(argc, argv);
        auto *dlg = new VaskorDlg(nullptr);
        dlg->show();
        code = app.exec();
        delete dlg;
    }
    return code;
}
