// Entry points of the camera link libraries (USB camera library, camera link library)
// and of the network device SDK as the station calls them. This layer only carries the
// calls until the libraries themselves are linked in.
#pragma once

#include <cstdint>
#include <string>

// Camera link library: device number, forwarded local TCP port (0: gone), text, user value.
using fLinkDevCallBack = int (*)(int devNo, unsigned short port, const char16_t *text, uintptr_t user);

class CRQV520Linker {
public:
    explicit CRQV520Linker(const std::u16string &adbDir);
    static std::u16string GetDefaultAdbPath();
    bool InitLinker(fLinkDevCallBack callback, uintptr_t user);
    void DeInitLinker();
    void UnconnectedDev(int devNo);

private:
    std::u16string m_adbDir;
    fLinkDevCallBack m_callback = nullptr;
    uintptr_t m_user = 0;
};

// The station's one camera link object, built before main.
extern CRQV520Linker g_RQV520Linker;

// USB camera library: device handle, arrival (true) or removal (false), user value.
using fUsbDevCallBack = int (*)(int handle, bool arrived, uintptr_t user);
int Dsj_Usbinit(fUsbDevCallBack callback, uintptr_t user);
int Dsj_Usbuninit();

// Network device SDK: lost login handle, address, port, user value.
using fDisConnect = void (*)(int64_t loginId, const char *ip, int port, uintptr_t user);
bool CLIENT_Init(fDisConnect callback, uintptr_t user);
bool CLIENT_SetConnectTime(int waitMs, int tryTimes);
void CLIENT_Cleanup();
