// Runs one operation in a process of its own and prints its result, how long it took and how far
// the process's resident memory rose above where it stood before the call:
//   quillet_probe OPERATION BASE_URL FOLDER   ->   "<result> <milliseconds> <KiB>"
// OPERATION: keepalive, users, upload (the object store's id request), version, package.
#include <quillet/VkMgr.h>

#include "ProcStatus.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string op = argv[1], folder = argv[3];
    const std::u16string url = u16(argv[2]);
    const std::u16string local = u16(folder + "/clip.mp4");
    std::ofstream(folder + "/clip.mp4") << "0123456789";
    std::vector<unsigned char> version(4096, 0);
    std::unique_ptr<VkUserInfo[]> users(new VkUserInfo[300]());
    char16_t stored[256];
    const std::atomic<bool> running{true};

    // The peak from here on only.
    Testkit::resetPeak();
    const long before = Testkit::statusKiB("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    int rc = -2;
    if (op == "keepalive") rc = VkMgrKeepAlive(url.c_str(), u"tk");
    if (op == "users") rc = VkMgrGetUserinfo(url.c_str(), u"tk", users.get(), 300);
    if (op == "upload") rc = VkMgrUploadFile(url.c_str(), u"clip.mp4", local.c_str(), 10, stored, running);
    if (op == "version") rc = VkMgrGetVersionInfo(url.c_str(), u"tk", version.data(), 4095);
    if (op == "package") rc = VkMgrDownloadFile(url.c_str(), u"tk", u"V2.bin", u16(folder).c_str(), 1000);
    const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
    std::printf("%d %ld %ld\n", rc, ms, Testkit::statusKiB("VmHWM:") - before);
    return 0;
}
