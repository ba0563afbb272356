#include "VkCloud.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Orvex::Kelm;

namespace {
constexpr int kPieceBytes = 1024;
constexpr int kBlockBytes = 1 << 20;
// The client refuses a piece while its cache is full; on a fast link the cache drains in far
// less than 10 ms, and a longer pause leaves the link idle for most of it.
constexpr std::chrono::microseconds kRefusedPieceRetry{200};
constexpr int kBucketExists = -80005;
constexpr size_t kBucketNameMax = 127;

// Options set before the login, in this order.
constexpr uint32_t kCacheBytes = 1310720;
constexpr uint32_t kConcurrency = 10;
const char kLogFolder[] = "./";

struct LocalFile {
    int fd = -1;
    ~LocalFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
};
} // namespace

VkCloud::VkCloud() = default;

VkCloud::~VkCloud()
{
    if (!Close())
        DropClient();  // going away: the client must not call back into this object
    m_layouts = CRedundanceCaps();
    m_bucket = CBucket();
}

void VkCloud::DropClient()
{
    CKelmFileSystem *client = m_client.exchange(nullptr);
    m_bucket = CBucket();
    m_bucketReady.clear();
    if (client) {
        client->setListener(nullptr);
        delete client;
    }
    m_started = false;
}

bool VkCloud::Init(const char *address, int port, const char *user, const char *password)
{
    if (m_started)
        return true;
    if (!address || !user || !password)
        return false;
    std::memset(m_address, 0, sizeof m_address);
    if (std::strlen(address) >= sizeof m_address)
        return false;
    std::strcpy(m_address, address);

    auto *client = new CKelmFileSystem();
    m_client = client;  // before the listener: the login reports through it
    if (!client->setListener(this)) {
        DropClient();
        return false;
    }
    client->setOption(KelmOptionBufferSize, &kCacheBytes, sizeof kCacheBytes);
    client->setOption(KelmOptionConcurrentLimit, &kConcurrency, sizeof kConcurrency);
    client->setOption(KelmOptionLogPath, kLogFolder, 2);

    m_config.host = address;
    m_config.port = port;
    m_config.user = user;
    m_config.password = password;
    m_started = client->initialize(m_config);
    // The caller's texts, the password among them, are not kept.
    m_config = Config{};

    if (m_started)
        ReadLayouts();
    else
        DropClient();
    return m_started;
}

bool VkCloud::Close()
{
    if (!m_started)
        return true;
    if (!m_client.load()->close())
        return false;
    DropClient();
    return true;
}

bool VkCloud::ReadLayouts()
{
    CRedundanceCaps caps;
    if (!m_client.load()->getRedundanceCaps(caps))
        return false;
    m_layouts = caps;
    return true;
}

bool VkCloud::CreateBucket(const char *storedName)
{
    if (!m_started || !storedName)
        return false;
    const char *slash = std::strchr(storedName, '/');
    if (!slash || size_t(slash - storedName) > kBucketNameMax)
        return false;
    const std::string bucket(storedName, size_t(slash - storedName));
    m_bucket = m_client.load()->createBucket(bucket.c_str());
    return m_bucket.isValid() || getLastError() == kBucketExists;
}

int VkCloud::ReadFully(int fd, char *buffer, int count)
{
    int have = 0;
    while (have < count) {
        const ssize_t n = ::read(fd, buffer + have, size_t(count - have));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return int(n);
        have += int(n);
    }
    return count;
}

bool VkCloud::UploadFile(const char *localPath, const char *storedName, bool bigFile, const std::atomic<bool> &goOn)
{
    CFile written;
    return WriteFile(localPath, storedName, bigFile, goOn, written) && CommitFile(written);
}

bool VkCloud::CommitFile(CFile &written)
{
    // A file whose commit failed is not stored, whatever was written.
    const bool committed = written.close();
    if (!committed)
        m_bucketDoubt = true;  // the next upload makes sure of the bucket again
    return committed;
}

bool VkCloud::WriteFile(const char *localPath, const char *storedName, bool bigFile, const std::atomic<bool> &goOn,
                        CFile &written)
{
    written = CFile();
    if (!m_started || !localPath || !storedName)
        return false;
    if (m_layouts.size() <= 0 && (!ReadLayouts() || m_layouts.size() <= 0))
        return false;
    const char *slash = std::strchr(storedName, '/');
    const std::string bucket = slash ? std::string(storedName, size_t(slash - storedName)) : std::string();
    if (m_bucketDoubt.exchange(false))
        m_bucketReady.clear();
    if (bucket.empty() || bucket != m_bucketReady) {
        m_bucketReady.clear();
        if (!CreateBucket(storedName))
            return false;
        m_bucketReady = bucket;
    }
    CKelmFileSystem *client = m_client.load();
    client->remove(storedName);  // a file left by an interrupted attempt is replaced

    const int last = m_layouts.size() - 1;
    CFile file = client->create(storedName, m_layouts.getDataNum(last), m_layouts.getParityNum(last), bigFile);
    if (!file.isValid()) {
        file.close();
        m_bucketReady.clear();  // perhaps the bucket went away: the next attempt makes sure again
        return false;
    }
    LocalFile local;
    local.fd = ::open(localPath, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (local.fd < 0 || ::fstat(local.fd, &st) != 0 || st.st_size <= 0) {
        file.close();
        return false;
    }

    // The file is read in blocks; the client gets it in pieces of 1024 bytes, one write each.
    std::vector<char> block(kBlockBytes);
    int64_t blockStart = 0, blockLength = 0;
    int64_t offset = 0;
    int64_t remaining = st.st_size;
    bool failed = false;
    while (goOn.load() && remaining > 0 && !failed) {
        if (m_state.load() != 1)
            break;
        if (offset < blockStart || offset >= blockStart + blockLength) {
            const int length = int(std::min<int64_t>(remaining, kBlockBytes));
            if (::lseek(local.fd, off_t(offset), SEEK_SET) != off_t(offset) ||
                ReadFully(local.fd, block.data(), length) < 1)
                break;
            blockStart = offset;
            blockLength = length;
        }
        const char *piece = block.data() + (offset - blockStart);
        const int length = int(std::min<int64_t>(kPieceBytes, blockStart + blockLength - offset));
        // The client may take less than the piece: the offset follows what it took, and the
        // rest goes with the next piece.
        for (;;) {
            const int taken = file.write(piece, unsigned(length));
            if (taken > 0) {
                offset += taken;
                remaining -= taken;
                break;
            }
            if (taken < 0) {
                failed = true;
                break;
            }
            if (!goOn.load() || m_state.load() != 1)
                break;
            std::this_thread::sleep_for(kRefusedPieceRetry);
        }
    }
    if (remaining != 0 || failed) {
        file.close();
        m_bucketReady.clear();  // the next attempt makes sure of the bucket again
        return false;
    }
    written = file;
    return true;
}

void VkCloud::onStateChanged(CKelmFileSystem *sender, int state)
{
    if (sender && sender == m_client.load())
        m_state = state;
}
