#include "VaskorDlg.h"
#include "VkProcess.h"

#include "Infra/Log.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    // The station's lines carry time and level word only.
    Orvex::Infra::useShortLogForm();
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
