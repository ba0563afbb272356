#include <quillet/VkMgr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <thread>
#include <unistd.h>

#include "frame.h"
#include "text.h"

using namespace quillet;
using web::http::methods;

namespace {

constexpr int kAttempts = 21;
constexpr std::chrono::milliseconds kRetryGap{10};

// Rename that never replaces an existing file.
bool renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without RENAME_NOREPLACE: a hard link fails on an existing name as well.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

void removeWithRetries(const std::string& path) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
        std::this_thread::sleep_for(kRetryGap);
    }
}

// Text after the last slash or backslash.
std::u16string lastComponent(const std::u16string& name) {
    std::size_t cut = name.find_last_of(u"/\\");
    return cut == std::u16string::npos ? name : name.substr(cut + 1);
}

}  // namespace

int VkMgrGetVersionInfo(const char16_t* url, const char16_t* token, unsigned char* buffer, int size) {
    if (!url || !token || !buffer || size < 0) return -1;
    try {
        // The bytes go straight into the caller's buffer, and no further than its end.
        std::size_t filled = 0;
        const http::Reply reply =
            exchange(url, textRequest(methods::GET, "/qel/VkVersion.xml", std::string(), kJsonType), http::Link::Fresh,
                     static_cast<std::uint64_t>(size), [&](const char* data, std::size_t n) {
                         std::memcpy(buffer + filled, data, n);
                         filled += n;
                         return true;
                     });
        return reply.status == 200 ? 0 : -1;
    } catch (const http::TooLarge&) {
        std::printf("version file does not fit %d bytes\n", size);
        return -1;
    } catch (const std::exception& e) {
        std::printf("%s\n", e.what());
        return -1;
    } catch (...) {
        return -1;
    }
}

int VkMgrDownloadFile(const char16_t* url, const char16_t* token, const char16_t* fileName, const char16_t* folder,
                      unsigned int expectedSize) {
    if (!url || !token || !fileName || !folder) return -1;
    std::string tempPath;
    try {
        const std::u16string name = fileName;
        const std::u16string stored = lastComponent(name);
        // The name reaches the request line and the local folder: refuse what could bend either.
        if (hasControl(name) || stored.empty() || stored == u"." || stored == u"..") return -1;
        const std::string remote = "/qel/" + encodePath(utf8(name));
        const std::string dir = utf8(folder);
        tempPath = dir + "/upgradefile.tmp";
        const std::string finalPath = dir + "/" + utf8(stored);

        ::unlink(tempPath.c_str());
        OwnedFd out{::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
        if (out.fd < 0) return -1;

        std::uint64_t count = 0;
        bool ok = false;
        try {
            http::Request request;
            request.method = methods::GET;
            request.target = remote;
            // No more than the announced size is ever written; the time-out counts from the
            // body's last progress, since a package may take longer than one time-out to arrive.
            const http::Reply reply = exchange(
                url, request, http::Link::Fresh, expectedSize,
                [&](const char* data, std::size_t n) {
                    for (std::size_t done = 0; done < n;) {
                        const ssize_t w = ::write(out.fd, data + done, n - done);
                        if (w < 0 && errno == EINTR) continue;
                        if (w <= 0) return false;
                        done += static_cast<std::size_t>(w);
                    }
                    count += n;
                    return true;
                },
                true);
            // Only a real answer is a package: an error page of the right size is not.
            ok = reply.status == 200;
        } catch (...) {
            ok = false;
        }
        const bool closed = ::close(out.fd) == 0;
        out.fd = -1;

        if (ok && closed && count == expectedSize) {
            for (int attempt = 0; attempt < kAttempts; ++attempt) {
                if (renameNoReplace(tempPath, finalPath)) return 0;
                std::this_thread::sleep_for(kRetryGap);
            }
            note("package kept as " + tempPath + ": it could not take the name " + finalPath);
            return -1;
        }
        removeWithRetries(tempPath);
        return -1;
    } catch (...) {
        if (!tempPath.empty()) removeWithRetries(tempPath);
        return -1;
    }
}
