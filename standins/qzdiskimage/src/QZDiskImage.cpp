/*
 * Serves read-only file calls for recorder paths from ordinary files below a root directory.
 * Opening maps the path, opens the image and records its length and identity in a heap handle;
 * reads, seeks and tells then work on the position kept there, not on the descriptor's own offset.
 * The set of open handles decides which pointers are valid, so an unknown pointer is refused
 * without being dereferenced. The mutex covers that set and not the handles' contents, so calls on
 * one handle must not overlap.
 */
#include "QZDiskImage/QZDiskImage.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QZDiskImage {

struct CImageDiskFiles::Handle
{
    int fd = -1;
    uint64_t position = 0;
    uint64_t length = 0;
    std::string image;
    dev_t device = 0;
    ino_t inode = 0;
};

namespace {

const char kPrefix[] = "/mnt/";

// The recorder's own debug output.
void say(const char* text) { std::fprintf(stderr, "%s", text); }

// An open descriptor keeps working after its file is unlinked, so the path is looked up again and
// compared by device and inode. A different file put under the same name fails too.
bool sameFile(const CImageDiskFiles::Handle& h)
{
    struct stat st;
    return ::stat(h.image.c_str(), &st) == 0 && st.st_dev == h.device && st.st_ino == h.inode;
}

} // namespace

CImageDiskFiles::CImageDiskFiles(const std::string& root) : m_root(root) {}

CImageDiskFiles::~CImageDiskFiles()
{
    for (Handle* h : m_handles)
    {
        ::close(h->fd);
        delete h;
    }
}

std::string CImageDiskFiles::imagePath(const char* path) const
{
    if (!path || m_root.empty() || std::strncmp(path, kPrefix, sizeof kPrefix - 1) != 0)
        return std::string();
    const std::string rest(path + sizeof kPrefix - 1);
    // Every part must be a plain name: nothing may lead out of the root.
    size_t start = 0;
    // The <= gives an empty last part its turn: "/mnt/a/" splits into "a" and "" and is refused,
    // as is "/mnt/" alone. With root "/r", "/mnt/a/b" becomes "/r/a/b".
    while (start <= rest.size())
    {
        size_t end = rest.find('/', start);
        if (end == std::string::npos)
            end = rest.size();
        const std::string part = rest.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string::npos)
            return std::string();
        start = end + 1;
    }
    return m_root + "/" + rest;
}

CImageDiskFiles::Handle* CImageDiskFiles::live(void* file)
{
    std::lock_guard<std::mutex> g(m_lock);
    Handle* h = static_cast<Handle*>(file);
    return m_handles.count(h) ? h : nullptr;
}

void* CImageDiskFiles::qz_fopen(const char* path, const char* mode)
{
    const std::string image = imagePath(path);
    if (image.empty())
    {
        say("No such driver!\n");
        return nullptr;
    }
    // Recordings are only read here ("rb", and "rbe" from the file layer).
    if (!mode || mode[0] != 'r' || std::strpbrk(mode, "+wa"))
        return nullptr;
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    // A directory can also be opened read-only, so the file type is checked as well.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        if (fd >= 0)
            ::close(fd);
        say("No such file!\n");
        return nullptr;
    }
    Handle* h = new Handle;
    h->fd = fd;
    h->length = uint64_t(st.st_size);
    h->image = image;
    h->device = st.st_dev;
    h->inode = st.st_ino;
    std::lock_guard<std::mutex> g(m_lock);
    m_handles.insert(h);
    return h;
}

int CImageDiskFiles::qz_fclose(void* file)
{
    Handle* h = static_cast<Handle*>(file);
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Erasing under the lock lets one of two closing calls through; the other returns 0
        // without touching the handle.
        if (!m_handles.erase(h))
            return 0;
    }
    ::close(h->fd);
    delete h;
    return 0;
}

size_t CImageDiskFiles::qz_fread(void* buffer, size_t size, size_t count, void* file)
{
    Handle* h = live(file);
    if (!h || !buffer || size == 0)
        return 0;
    const uint64_t want = uint64_t(size) * count;
    // A removed disk is noticed before its cached bytes are handed out.
    if (!sameFile(*h))
    {
        errno = ENODEV;
        return 0;
    }
    uint64_t done = 0;
    int error = 0;
    // pread may deliver less than asked, so the loop runs until the request is met, the length
    // seen at open is reached or the file gives no more.
    while (done < want && h->position + done < h->length)
    {
        const ssize_t n = ::pread(h->fd, static_cast<char*>(buffer) + done, size_t(want - done), off_t(h->position + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error = errno;
        if (n <= 0)
            break;
        done += uint64_t(n);
    }
    // Bytes read before an error are still delivered as a short count; the error is reported when
    // nothing was read.
    if (done == 0 && want > 0 && (error == EIO || error == ENXIO || error == ENODEV))
    {
        errno = ENODEV;
        return 0;
    }
    h->position += done;
    // A partial element moves the position but is not counted: with 10 bytes left, size 4 and
    // count 3 return 2 and advance by 10.
    return size_t(done / size);
}

int CImageDiskFiles::qz_fseek(void* file, int32_t offset, int origin)
{
    Handle* h = live(file);
    if (!h)
        return -1;
    int64_t target;
    if (origin == 0)
        target = offset;
    else if (origin == 1)
        target = int64_t(h->position) + offset;
    else if (origin == 2)
        target = int64_t(h->length) + offset;
    else
        return -1;
    // Seeking exactly to the end is allowed, beyond it is refused and the position stays as it
    // was.
    if (target < 0 || uint64_t(target) > h->length)
        return -1;
    h->position = uint64_t(target);
    return 0;
}

int64_t CImageDiskFiles::qz_ftell(void* file)
{
    Handle* h = live(file);
    return h ? int64_t(h->position) : -1;
}

int32_t CImageDiskFiles::qz_ftell32(void* file)
{
    Handle* h = live(file);
    // Keeps the low 32 bits, so from 2 GiB on the result is negative: position 3221225472 gives
    // -1073741824.
    return h ? int32_t(uint32_t(h->position)) : -1;
}

} // namespace QZDiskImage
