/*
 * Keeps values that belong to the whole process, so they can be read without a VkSessionMgr
 * object. The two integers are atomics and need no lock. The three strings share one mutex, and
 * each getter makes its returned copy while holding it.
 */
#include "VkSessionMgr.h"

#include <mutex>

namespace {
std::mutex g_cameraLock;
QString g_usbCameraPwd = QStringLiteral(VK_DEFAULT_USBCAM_PWD);
QString g_linkPwd = QStringLiteral(VK_DEFAULT_LINK_PWD);
QString g_vendorCode = QStringLiteral(VK_DEFAULT_VENDOR_CODE);
} // namespace

std::atomic<int> VkSessionMgr::s_logDuration{1};
std::atomic<int> VkSessionMgr::s_language{0};

int VkSessionMgr::GetLogDuration() { return s_logDuration.load(); }
int VkSessionMgr::GetLanguage() { return s_language.load(); }

QString VkSessionMgr::GetUsbCameraPassword()
{
    std::lock_guard<std::mutex> lock(g_cameraLock);
    return g_usbCameraPwd;
}

QString VkSessionMgr::GetLinkPassword()
{
    std::lock_guard<std::mutex> lock(g_cameraLock);
    return g_linkPwd;
}

// Both passwords change under one lock. An empty argument puts the built-in default back, so an
// empty password is never stored here.
void VkSessionMgr::SetCameraPasswords(const QString &usb, const QString &link)
{
    std::lock_guard<std::mutex> lock(g_cameraLock);
    g_usbCameraPwd = usb.isEmpty() ? QStringLiteral(VK_DEFAULT_USBCAM_PWD) : usb;
    g_linkPwd = link.isEmpty() ? QStringLiteral(VK_DEFAULT_LINK_PWD) : link;
}

QString VkSessionMgr::GetVendorCameraCode()
{
    std::lock_guard<std::mutex> lock(g_cameraLock);
    return g_vendorCode;
}

void VkSessionMgr::SetVendorCameraCode(const QString &code)
{
    std::lock_guard<std::mutex> lock(g_cameraLock);
    g_vendorCode = code.isEmpty() ? QStringLiteral(VK_DEFAULT_VENDOR_CODE) : code;
}
