// Replies of the legacy camera's control pipe, as a camera of any family may send them, through
// every request of the older families and the standard recorder interface. The input is a run
// of replies, each a length byte (255: the read stalls) and that many bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "caddow/Caddow.h"
#include "caddow/Legacy.h"
#include "fakeusb.h"

namespace {

std::thread::id fuzzThread;

// The fuzzing thread never waits; the hot-plug thread keeps its own pace.
void sleeper(unsigned ms) {
    if (std::this_thread::get_id() != fuzzThread) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void noDevice(int, bool, uintptr_t) {}

int camera() {
    static const int fake = [] {
        fuzzThread = std::this_thread::get_id();
        fakeusb_reset();
        Dsj_SetUsbLibrary(FAKEUSB_PATH);
        Dsj_SetSleeper(sleeper);
        const int dev = fakeusb_plug(1, 0x4255, 0x0001);
        fakeusb_set_legacy(dev, FAKEUSB_FAMILY_OLDER, "123456", "ZY12345678901", 13);
        Dsj_Usbinit(noDevice, 0);
        while (ConnectDV() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return dev;
    }();
    return fake;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int dev = camera();
    // Replies an earlier input left unread must not reach this one.
    fakeusb_forget_requests(dev);
    fakeusb_legacy_drop_raw(dev);
    for (size_t at = 0; at < size;) {
        const int length = data[at++];
        if (length == 255) {
            fakeusb_legacy_raw_reply(dev, nullptr, -1);
            continue;
        }
        const size_t n = size - at < static_cast<size_t>(length) ? size - at : static_cast<size_t>(length);
        fakeusb_legacy_raw_reply(dev, data + at, static_cast<int>(n));
        at += n;
    }

    // Exactly the room each call may fill, so that a byte too many is caught.
    std::vector<unsigned char> id(13), idCode(5);
    Login("123456");
    GetID(id.data());
    BFTD_Login("123456");
    BFTD_GetID(id.data());
    MD_Login("123456");
    MD_GetID(id.data());
    TCL_Login("123456");
    TCL_GetID(id.data());
    const _ST_tm tm{1, 2, 3, 4, 5, 2017, 0, 0, 0};
    SetTime(&tm);
    SetPassword("654321");
    SetID("ZY0000000001");
    unsigned short status = 0;
    Init_Device("12345", status);
    GetIDCode(idCode.data(), status);
    ZFY_INFO info{};
    GetZFYInfo(&info, "123456", status);
    WriteZFYInfo(&info, "123456", status);
    SyncDevTime("123456", status);
    int width = 0, height = 0, energy = 0;
    ReadDeviceResolution(&width, &height, "123456", status);
    ReadDeviceBatteryDumpEnergy(&energy, "123456", status);
    return 0;
}
