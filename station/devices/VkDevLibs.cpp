#include "VkDevLibs.h"

#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <dlfcn.h>

// No camera library is present yet: the calls keep their arguments and report success,
// and no device ever arrives.

CRQV520Linker g_RQV520Linker(CRQV520Linker::GetDefaultAdbPath());

CRQV520Linker::CRQV520Linker(const std::u16string &adbDir) : m_adbDir(adbDir) {}

std::u16string CRQV520Linker::GetDefaultAdbPath()
{
    // The folder of the module that holds this code (adb lies beside it).
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&CRQV520Linker::GetDefaultAdbPath), &info) || !info.dli_fname)
        return std::u16string();
    return QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath().toStdU16String();
}

bool CRQV520Linker::InitLinker(fLinkDevCallBack callback, uintptr_t user)
{
    if (!callback)
        return false;
    m_callback = callback;
    m_user = user;
    return true;
}

void CRQV520Linker::DeInitLinker()
{
    m_callback = nullptr;
    m_user = 0;
}

void CRQV520Linker::UnconnectedDev(int) {}

namespace {
QMutex g_usbLock;
fUsbDevCallBack g_usbCallback = nullptr;
} // namespace

int Dsj_Usbinit(fUsbDevCallBack callback, uintptr_t)
{
    if (!callback)
        return 104;
    QMutexLocker lock(&g_usbLock);
    g_usbCallback = callback;
    return 0;
}

int Dsj_Usbuninit()
{
    QMutexLocker lock(&g_usbLock);
    g_usbCallback = nullptr;
    return 0;
}

bool CLIENT_Init(fDisConnect, uintptr_t) { return true; }
bool CLIENT_SetConnectTime(int, int) { return true; }
void CLIENT_Cleanup() {}
