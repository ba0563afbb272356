// Mimora's start-up: the device threads, the device of 100 channels, its listener, the
// connection to the platform, then the idle event loop.
#pragma once

#include <functional>

class CDevice;

// Reads the station's settings again and gives the device the platform's address, the port
// setting and the device account.
void ApplyPlatformSettings(CDevice &device);

// Reads the platform address and connects until a connection procedure succeeds, sleeping
// retryMs after every attempt (also the successful one). maxAttempts < 0: without end.
// Returns the number of attempts made.
int ConnectUntilLinked(CDevice &device, int retryMs, int maxAttempts = -1,
                       const std::function<void(int)> &sleeper = nullptr);

// The program's fixed ports; each can be moved by an environment variable (tests run several
// programs at once): MIMORA_PLATFORM_PORT, MIMORA_LOCAL_PORT, MIMORA_DISCOVERY_PORT.
struct MimoraPorts {
    int platform = 9500;
    int local = 36666;
    int discovery = 5050;
};
MimoraPorts ReadMimoraPorts();

// The entry point: -1 when the device cannot be set up, else the event loop's result.
int MimoraMain(int argc, char **argv);
