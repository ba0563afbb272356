// What comes from outside the library as text: USB instance IDs built from sysfs values, and
// adb's output.
#include <cstddef>
#include <cstdint>
#include <string>

#include "AdbRunner.h"
#include "UsbScan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!data) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    tethra::UsbId id;
    if (tethra::parseInstanceId(text, id)) tethra::serialAllowed(id.serial);
    tethra::AdbRun run;
    run.ran = true;
    run.exitStatus = size % 2;
    run.output = text;
    tethra::classifyForward(run);
    return 0;
}
