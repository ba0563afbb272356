/*
 * Uploads a local file to an object store in numbered chunks and returns the path the store
 * reports. One call runs in fixed order: a form request obtains an id, each chunk is read and
 * posted as a multipart body carrying that id, and a merge request is repeated until the store
 * gives a path or the upload fails. The `running` flag is polled between chunks and merge
 * attempts, and clearing it there ends the call with -1. Exceptions from inside, such as a reply
 * without a code, become -1 at the public entry point.
 */
#include "upload.h"

#include <quillet/VkMgr.h>

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "frame.h"
#include "text.h"

using namespace quillet;
using web::http::methods;

namespace quillet {
namespace {
std::atomic<std::uint64_t> g_chunkSize{kChunkSize};
}

void setChunkSizeForTest(std::uint64_t bytes) { g_chunkSize = bytes ? bytes : kChunkSize; }

// Below 1e17 a whole number prints digits only, 1234.0 as "1234"; 17 significant digits keep other
// values exact, 0.5 as "0.5".
std::string lengthText(double size) {
    char buf[40];
    if (std::floor(size) == size && std::fabs(size) < 1e17)
        std::snprintf(buf, sizeof buf, "%.0f", size);
    else
        std::snprintf(buf, sizeof buf, "%.17g", size);
    return buf;
}

}  // namespace quillet

namespace {

constexpr std::chrono::milliseconds kMergeWait{500};

// POSTs a form and returns the parsed reply, or nothing when the status is not 200.
std::optional<value> postForm(const char16_t* url, const char* path, const std::string& form) {
    return exchangeJson(url, textRequest(methods::POST, path, form, kFormType), http::Link::Fresh);
}

// Reads exactly `len` bytes at `offset`; false on a read error or an early end of file.
bool readFully(int fd, unsigned char* dst, std::uint64_t len, std::uint64_t offset) {
    while (len > 0) {
        ssize_t n = ::pread(fd, dst, len, static_cast<off_t>(offset));
        // An interrupted read moved nothing and is repeated as it was; a short read advances all
        // three counters below.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        dst += n;
        len -= static_cast<std::uint64_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

std::u16string multipartHead(const std::u16string& name, std::uint64_t chunk, std::uint64_t chunks,
                             const std::u16string& id) {
    // The delimiter in the body is the declared boundary with two extra hyphens in front; the
    // Content-Type header carries it without them.
    const std::u16string delimiter = u"--" + utf16(kBoundary);
    std::u16string head;
    auto part = [&](const char16_t* partName, const std::u16string& val) {
        head += delimiter + u"\r\n";
        head += u"Content-Disposition:form-data;name=\"" + std::u16string(partName) + u"\"\r\n";
        head += u"\r\n";
        head += val + u"\r\n";
    };
    part(u"filename", name);
    part(u"chunk", utf16(std::to_string(chunk)));
    part(u"chunks", utf16(std::to_string(chunks)));
    part(u"id", id);
    head += delimiter + u"\r\n";
    head += u"Content-Disposition:form-data;name=\"file\";filename=\"" + quotedParam(name) + u"\"\r\n";
    head += u"Content-Type:application/octet-stream\r\n";
    // The empty line ends the part's headers, so the file bytes must follow the head directly.
    head += u"\r\n";
    return head;
}

bool codeIs(const std::string& code, std::initializer_list<const char*> accepted) {
    for (const char* c : accepted)
        if (code == c) return true;
    return false;
}

int upload(const char16_t* url, const char16_t* fileName, const char16_t* localPath, double fileSize,
           char16_t* storedPath, const std::atomic<bool>& running) {
    const std::u16string name = fromC(fileName);
    if (breaksLine(name)) return -1;  // would break the multipart headers
    if (!std::isfinite(fileSize) || fileSize < 0) return -1;
    const std::uint64_t size = static_cast<std::uint64_t>(fileSize);
    // Read once, so a change of the setting during an upload cannot shift the chunk limits against
    // the announced count.
    const std::uint64_t chunkSize = g_chunkSize;

    // Step 1: upload id.
    std::optional<value> idReply = postForm(
        url, "/orvexFS/file/getid.do",
        "filename=" + encodeValue(utf8(name)) + "&md5=test&length=" + lengthText(fileSize));
    if (!idReply) return -1;
    const std::u16string id = textMember(*idReply, "id");
    if (id.empty() || breaksLine(id)) return -1;

    // Step 2: the file.
    const std::string path = utf8(localPath);
    if (path.size() >= 4096) return -1;
    OwnedFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return -1;
    // Rounds up: 50 MiB in 20 MiB chunks gives 3, sent as 20, 20 and 10 MiB. An empty file gives 0
    // and goes straight to the merge.
    const std::uint64_t chunks = (size + chunkSize - 1) / chunkSize;

    // Step 3: chunks.
    std::string tail = "\r\n--" + std::string(kBoundary) + "--";
    std::uint64_t offset = 0, index = 0;
    while (running.load() && offset < size) {
        const std::uint64_t len = std::min(size - offset, chunkSize);
        const std::string head = NarrowFromWide(multipartHead(name, index, chunks, id));
        if (head.empty()) return -1;  // the name or id has no form in the code page
        std::string body(head.size() + len + tail.size(), '\0');
        std::copy(head.begin(), head.end(), body.begin());
        // Leaving the loop early keeps offset below size, which the check after the close turns
        // into -1.
        if (!readFully(file.fd, reinterpret_cast<unsigned char*>(&body[head.size()]), len, offset)) break;
        std::copy(tail.begin(), tail.end(), body.begin() + static_cast<std::ptrdiff_t>(head.size() + len));

        const std::string type = std::string("multipart/form-data;boundary=") + kBoundary;
        std::optional<value> reply = exchangeJson(
            url, textRequest(methods::POST, "/orvexFS/file/upload.do", std::move(body), type.c_str()), http::Link::Fresh);
        if (!reply) break;
        if (!codeIs(reply->at("code").as_string(), {"1000", "2000"})) break;
        // Progress counts only after the store accepted the chunk.
        ++index;
        offset += len;
    }

    // Step 4.
    ::close(file.fd);
    file.fd = -1;
    if (offset < size) return -1;

    // Step 5: merge.
    const std::string form = "id=" + encodeValue(utf8(id));
    int retries = 0;
    for (;;) {
        if (!running.load()) return -1;
        std::optional<value> reply = postForm(url, "/orvexFS/file/getFilePathAndMerge.do", form);
        if (!reply) {
            // Not ready to answer: ask again, but not in a tight loop.
            if (running.load()) pause(kMergeWait);
            continue;
        }
        const std::string code = reply->at("code").as_string();
        if (codeIs(code, {"1107", "1101"})) {
            const std::u16string stored = textMember(*reply, "path");
            if (stored.empty()) return -1;
            // The caller's buffer must hold 256 units, terminator included; a longer path is cut
            // and still counts as success.
            copyOut(storedPath, 256, stored, "stored path");
            return 0;
        }
        // These codes are retried only for a file of several chunks, after four half-second pauses
        // that end early once `running` is cleared. `retries` counts all three codes, so "1102"
        // gives up on its second turn, or on its first if an earlier "1105" was counted.
        if (codeIs(code, {"1105", "1104", "1102"}) && chunks > 1) {
            for (int i = 0; i < 4 && running.load(); ++i) pause(kMergeWait);
            ++retries;
            if (code == "1102" && retries >= 2) return -1;
            continue;
        }
        return -1;
    }
}

}  // namespace

int VkMgrUploadFile(const char16_t* url, const char16_t* fileName, const char16_t* localPath, double fileSize,
                    char16_t* storedPath, const std::atomic<bool>& running) {
    if (!url || !fileName || !localPath || !storedPath) return -1;
    try {
        return upload(url, fileName, localPath, fileSize, storedPath, running);
    } catch (...) {
        return -1;
    }
}
