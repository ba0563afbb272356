/*
 * Keeps the USB call table behind an atomic pointer, so it can be swapped while other threads call
 * UsbCalls; a replacement table must outlive its use.
 */
#include "VkDevLibs.h"

#include <atomic>

CRQV520Linker g_RQV520Linker(CRQV520Linker::GetDefaultAdbPath());

namespace {
const VkUsbCalls kLibrary{DSJ_Login, DSJ_GetSN, DSJ_GetID, DSJ_ResetBus, DSJ_GetBatCap, DSJ_Logout};
std::atomic<const VkUsbCalls *> g_usb{&kLibrary};
} // namespace

const VkUsbCalls &UsbCalls()
{
    return *g_usb.load();
}

void SetUsbCalls(const VkUsbCalls *calls)
{
    g_usb.store(calls ? calls : &kLibrary);
}
