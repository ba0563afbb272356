#include <quillet/VkMgr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <thread>
#include <unistd.h>

#include <cpprest/filestream.h>

#include "frame.h"
#include "text.h"

using namespace quillet;
using namespace web::http;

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
        auto client = makeClient(url);
        http_request request(methods::GET);
        request.set_request_uri(web::uri("/qel/VkVersion.xml"));
        request.set_body(std::string(), kJsonType);
        http_response response = send(client, request);
        if (response.status_code() != status_codes::OK) {
            // Take the error page in, so its reading ends here and not on the client's threads later.
            response.content_ready().wait();
            return -1;
        }
        std::vector<unsigned char> body = response.extract_vector().get();
        if (body.size() > static_cast<std::size_t>(size)) {
            std::printf("version file of %zu bytes does not fit %d bytes\n", body.size(), size);
            return -1;
        }
        // An empty file has no bytes to copy, and no buffer to copy them from.
        if (!body.empty()) std::memcpy(buffer, body.data(), body.size());
        return 0;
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
        concurrency::streams::ostream out;
        try {
            out = concurrency::streams::fstream::open_ostream(tempPath, std::ios::out | std::ios::binary | std::ios::trunc)
                      .get();
        } catch (...) {
            return -1;
        }

        std::size_t count = 0;
        bool ok = false;
        try {
            auto client = makeClient(url);
            http_request request(methods::GET);
            request.set_request_uri(web::uri(remote));
            http_response response = send(client, request);
            // Only a real answer is a package: an error page of the right size is not.
            if (response.status_code() == status_codes::OK) {
                count = response.body().read_to_end(out.streambuf()).get();
                ok = true;
            } else {
                response.content_ready().wait();
            }
        } catch (...) {
            ok = false;
        }
        out.close().wait();

        if (ok && count == expectedSize) {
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
