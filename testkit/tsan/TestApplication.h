// The application object of Qt test programs. Under the thread checker it takes in each event
// what the thread that posted it did before (see QtSync.cpp); elsewhere it is QApplication.
#pragma once

#include <QApplication>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);

class TestApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override
    {
        __tsan_acquire(event);
        return QApplication::notify(receiver, event);
    }
};
#else
using TestApplication = QApplication;
#endif
