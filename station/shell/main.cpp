#include "VaskorDlg.h"
#include "VkProcess.h"
#include "VkUiProbe.h"

#include "TestApplication.h"

#include "Infra/Log.h"

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Under the thread checker each event takes in what the thread that posted it did before, as in
// the test programs (testkit/tsan/QtSync.cpp); elsewhere this is QApplication itself.
using VkApplication = TestApplication;

int g_quitPipe[2] = {-1, -1};

void onTerminate(int)
{
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_quitPipe[1], &c, 1);
}

// A terminate request (log-out, shutdown, kill) leaves through the normal exit path, so the
// simulator and the workers the window started are ended with it.
void quitOnTerminate(QObject *parent)
{
    if (::pipe2(g_quitPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto *notifier = new QSocketNotifier(g_quitPipe[0], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char c;
        while (::read(g_quitPipe[0], &c, 1) > 0) {
        }
        QCoreApplication::quit();
    });
    struct sigaction sa {};
    sa.sa_handler = onTerminate;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

} // namespace

int main(int argc, char *argv[])
{
    // The station's lines carry time and level word only.
    Orvex::Infra::useShortLogForm();
    // Tests run many stations at once, each from its own folder: each counts its own.
    SetProcessFolderScope(qEnvironmentVariable("VASKOR_PROCESS_FOLDER"));
    // The starting process counts itself: more than one means another instance runs.
    if (GetProcessCount(QStringLiteral("Vaskor"), nullptr) > 1)
        return 0;
    int code;
    {
        VkApplication app(argc, argv);
        quitOnTerminate(&app);
        auto *dlg = new VaskorDlg(nullptr);
        VkUiProbe::FromEnvironment(dlg);
        dlg->show();
        code = app.exec();
        delete dlg;
    }
    return code;
}
