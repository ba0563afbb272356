// File download: a reader thread queues the recorder's bulk transfers, a writer thread finds
// the USBD frames in them and writes each frame's data at its offset into the local file. Both
// threads of a recorder serve one download after another while its session lasts.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "Core.h"
#include "Frames.h"
#include "Replies.h"

using namespace caddow;

namespace {

constexpr size_t kThrottleBlocks = 100;

void report(DSJ_DeviceEntry& e, int progress) {
    std::lock_guard<std::mutex> g(e.reportLock);
    // One end result per download: the caller acts on the first 100 or negative value, and a
    // later one (a read failing after the file completed or could not be opened) would tell it
    // something else.
    if (e.endReported) return;
    if (progress == 100 || progress < 0) e.endReported = true;
    if (e.progressCallback) e.progressCallback(e.number, progress, e.progressUser);
}

void freeBlock(CLmalloc& pool, Block* b) {
    pool.free(b->data);
    pool.free(b);
}

// The reader's part of one download.
void readData(DSJ_DeviceEntry& e) {
    if (!e.downloadRunning.load()) {
        report(e, -1);
        return;
    }
    bool ended = false;
    bool told = false;      // the writer knows of the end
    bool lastFull = false;  // the last transfer read was a full one: more, or an empty one, follows
    int failure = 0;  // -4 or -5
    long long reads = 0;
    while (e.downloadRunning.load() && !ended) {
        // The transfer goes straight into a block of the pool.
        std::unique_lock<std::mutex> q(*e.queueLock);
        void* rec = e.pool->allocate(sizeof(Block));
        void* data = rec ? e.pool->allocate(kTransferBytes) : nullptr;
        if (!data) {
            if (rec) e.pool->free(rec);
            size_t queued = e.queue.size();
            q.unlock();
            if (e.progressCallback) {
                char line[96];
                std::snprintf(line, sizeof line, "read count = %lld dataque size = %zu\n", reads, queued);
                traceLine(line);
            }
            failure = -4;
            break;
        }
        q.unlock();
        int r = usbBulkRead(e.handle, kEndpointIn, static_cast<uint8_t*>(data), static_cast<int>(kTransferBytes), 1000);
        ++reads;
        if (r <= 0) {
            e.pool->free(data);
            e.pool->free(rec);
        }
        if (r < 0) {
            // A read that fails once the file is complete or a stop is under way is no failure.
            if (!e.downloadRunning.load()) break;
            if (e.progressCallback) {
                char line[64];
                std::snprintf(line, sizeof line, "read ret = %d\n", r);
                traceLine(line);
            }
            failure = -5;
            break;
        }
        if (r == 0) {
            ended = true;
            break;
        }
        q.lock();
        Block* b = new (rec) Block{static_cast<uint8_t*>(data), 0, static_cast<uint32_t>(r)};
        e.queue.push_back(b);
        if (r < static_cast<int>(kTransferBytes)) ended = told = e.dataEnded = true;  // with its block
        lastFull = !ended;
        // The writer is woken once the lock is free, so that it need not wait for it again.
        const bool wake = e.writerWaiting;
        if (e.queue.size() <= kThrottleBlocks) {
            q.unlock();
            if (wake) e.queueChanged.notify_all();
        } else {
            if (wake) e.queueChanged.notify_all();
            // The writer is behind: hold off for up to 100 ms, less once it has caught up by half.
            e.readerWaiting = true;
            e.queueChanged.wait_for(q, std::chrono::milliseconds(100), [&] {
                return e.queue.size() <= kThrottleBlocks / 2 || !e.downloadRunning.load();
            });
            e.readerWaiting = false;
        }
    }
    if (!ended && !failure && lastFull && e.fileWhole.load()) {
        // The file is whole and its last transfer was full: the recorder closes it with an empty
        // transfer, which stays on the endpoint until read. Left there, the next download would
        // take it for the end of its own data.
        uint8_t* data = static_cast<uint8_t*>(e.pool->allocate(kTransferBytes));
        if (data) {
            usbBulkRead(e.handle, kEndpointIn, data, static_cast<int>(kTransferBytes), 1000);
            e.pool->free(data);
        }
    }
    if ((ended && !told) || failure) {
        // The writer reports how the data ended once it has used every block queued before,
        // so that a bad frame received earlier decides the result, whatever the timing; it
        // also ends the download then, so the reader need not wait for it.
        std::unique_lock<std::mutex> q(*e.queueLock);
        if (failure)
            e.readerEnd = failure;
        else
            e.dataEnded = true;
        q.unlock();
        e.queueChanged.notify_all();
    }
}

bool writeAll(int fd, const uint8_t* data, size_t n, int64_t offset) {
    while (n > 0) {
        ssize_t w = pwrite(fd, data, n, offset);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
        offset += w;
    }
    return true;
}

// Frames' data is gathered and written in page-aligned runs of about 1 MiB: 16344-byte writes
// straddling pages made the final commit to disk markedly slower than the disk allows.
class StagedWriter {
public:
    static constexpr size_t kStage = 1u << 20;
    static constexpr int64_t kPage = 4096;

    StagedWriter(int fd, int64_t start) : fd_(fd), start_(start), written_(start) {
        buf_.reserve(kStage + kTransferBytes);
    }
    // Data that continues the file where the last call left it.
    bool add(const uint8_t* data, size_t n) {
        buf_.insert(buf_.end(), data, data + n);
        return buf_.size() < kStage || flush(false);
    }
    bool flush(bool all) {
        size_t n = buf_.size();
        if (!all) {
            int64_t aligned = (start_ + static_cast<int64_t>(n)) / kPage * kPage;
            if (aligned <= start_) return true;
            n = static_cast<size_t>(aligned - start_);
        }
        if (n == 0) return true;
        if (!writeAll(fd_, buf_.data(), n, start_)) return false;
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
        start_ += static_cast<int64_t>(n);
        written_ = start_;
        return true;
    }
    int64_t written() const { return written_; }  // end of the data handed to the file

private:
    int fd_;
    int64_t start_;
    int64_t written_;
    std::vector<uint8_t> buf_;
};

// The writer's part of one download.
void writeFile(DSJ_DeviceEntry& e) {
    if (!e.downloadRunning.load()) {
        report(e, -1);
        return;
    }
    std::string path;
    int fd = -1;
    const int64_t start = e.nextOffset.load();
    if (toUtf8(e.savePath, path) && !path.empty()) {
        if (start != 0) {
            fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        } else {
            fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            // Full size at once; an empty file has nothing to pre-allocate.
            static const uint8_t zero = 0;
            if (fd >= 0 && e.fileSize > 0 && !writeAll(fd, &zero, 1, e.fileSize - 1)) {
                close(fd);
                fd = -1;
            }
        }
    }
    if (fd < 0) {
        report(e, -1);
        return;
    }

    int64_t expected = start;
    // A file is complete when every byte the listing gave arrived, no more and no fewer: frames
    // that tell of another size or run past it are the recorder contradicting its listing.
    const int64_t listed = e.fileSize;
    FrameParser parser;
    StagedWriter file(fd, start);
    // Every end is reported only once the data before it is in the file, so that the caller's
    // resume point never lies past it.
    auto end = [&](int progress) {
        if (!file.flush(true)) progress = -1;
        report(e, progress);
    };
    if (start == 0 && e.fileSize == 0) {
        e.downloadRunning = false;  // before the report: a read failing now is no failure
        report(e, 100);             // nothing to wait for
    } else {
        while (e.downloadRunning.load()) {
            std::unique_lock<std::mutex> q(*e.queueLock);
            if (e.queue.empty()) {
                if (e.dataEnded || e.readerEnd) {
                    // The recorder stopped sending before the file was complete: without this
                    // the download would wait for data that never comes.
                    int how = e.readerEnd ? e.readerEnd : -2;
                    q.unlock();
                    end(how);
                    break;
                }
                e.writerWaiting = true;
                e.queueChanged.wait_for(q, std::chrono::milliseconds(10), [&] {
                    return !e.queue.empty() || e.dataEnded || e.readerEnd || !e.downloadRunning.load();
                });
                e.writerWaiting = false;
                continue;
            }
            Block* b = e.queue.front();
            size_t used = 0;
            FrameParser::Result res = parser.feed(b->data + b->position, b->length - b->position, used);
            b->position += static_cast<uint32_t>(used);
            if (b->position >= b->length) {
                e.queue.pop_front();
                freeBlock(*e.pool, b);
                if (e.readerWaiting && e.queue.size() <= kThrottleBlocks / 2) e.queueChanged.notify_all();
            }
            q.unlock();
            if (res == FrameParser::Result::BlockUsed) continue;
            if (res == FrameParser::Result::BadHead) {
                end(-3);
                break;
            }
            const DSJ_FrameHead& h = parser.head();
            size_t n = parser.dataLength();
            if (h.totalSize != listed || static_cast<int64_t>(n) > listed - expected) {
                char line[160];
                std::snprintf(line, sizeof line, "hd.ntotalsize=%lld listed=%lld offset=%lld datalen=%lld\n",
                              static_cast<long long>(h.totalSize), static_cast<long long>(listed),
                              static_cast<long long>(h.offset), static_cast<long long>(n));
                traceLine(line);
                end(-2);
                break;
            }
            if (parser.tailLength() != h.frameLength || h.offset != expected) {
                char line[160];
                std::snprintf(line, sizeof line, "tl.nframelen=%lld hd.nframelen=%lld recieved_size=%lld offset=%lld\n",
                              static_cast<long long>(parser.tailLength()), static_cast<long long>(h.frameLength),
                              static_cast<long long>(expected), static_cast<long long>(h.offset));
                traceLine(line);
                end(-2);
                break;
            }
            if (!file.add(parser.data(), n)) {
                report(e, -1);
                break;
            }
            expected += static_cast<int64_t>(n);
            int percent = static_cast<int>(expected * 100 / listed);
            if (expected < listed) {
                report(e, percent);
                continue;
            }
            // Complete: stop the reader before the last report, so that a read failing after
            // it is not taken for a failed download.
            e.fileWhole = true;
            e.downloadRunning = false;
            end(percent);
            break;
        }
    }
    file.flush(true);
    {
        // A stop (the recorder's removal) may come before the queued data is used up: the
        // read failure that came first is still the caller's result.
        std::unique_lock<std::mutex> q(*e.queueLock);
        int pending = e.readerEnd;
        q.unlock();
        if (pending) report(e, pending);
    }
    fsync(fd);
    close(fd);
    e.downloadRunning = false;
    // where the data in the file ends: a resume continues there
    e.nextOffset = file.written();
    { std::lock_guard<std::mutex> q(*e.queueLock); }
    e.queueChanged.notify_all();
}

// A transfer thread: each download handed to it in turn, until the session ends.
void transferThread(DSJ_DeviceEntry* ep, const char* name, void (*part)(DSJ_DeviceEntry&),
                    uint64_t DSJ_DeviceEntry::*did, std::condition_variable DSJ_DeviceEntry::*given) {
    pthread_setname_np(pthread_self(), name);
    DSJ_DeviceEntry& e = *ep;
    std::mutex& lock = *e.queueLock;
    for (;;) {
        std::unique_lock<std::mutex> q(lock);
        (e.*given).wait(q, [&] { return e.threadsEnd || e.downloads > e.*did; });
        if (e.threadsEnd) return;
        const uint64_t download = e.downloads;
        q.unlock();
        part(e);
        q.lock();
        e.*did = download;
        q.unlock();
        e.downloadDone.notify_all();
    }
}

// Both threads running, started now when they are not yet.
bool startTransferThreads(DSJ_DeviceEntry& e) {
    try {
        if (!e.writer.joinable())
            e.writer = std::thread(transferThread, &e, "dsj-writer", writeFile, &DSJ_DeviceEntry::writerDid,
                                   &DSJ_DeviceEntry::writerGiven);
        if (!e.reader.joinable())
            e.reader = std::thread(transferThread, &e, "dsj-reader", readData, &DSJ_DeviceEntry::readerDid,
                                   &DSJ_DeviceEntry::readerGiven);
    } catch (...) {
        return false;
    }
    return true;
}

}  // namespace

namespace caddow {

void stopDownloadLocked(DSJ_DeviceEntry& e, OwedEnd* owed) {
    if (e.ticket < 0) return;
    e.ticket = -1;
    e.downloadRunning = false;
    if (e.queueLock) {
        std::unique_lock<std::mutex> q(*e.queueLock);
        e.queueChanged.notify_all();
        e.downloadDone.wait(q, [&] { return e.readerDid == e.downloads && e.writerDid == e.downloads; });
    }
    if (owed) {
        // A read failing once the stop began is no failure to the threads: the recorder is gone,
        // and its reads fail.
        std::lock_guard<std::mutex> g(e.reportLock);
        if (!e.endReported && e.progressCallback) {
            e.endReported = true;
            *owed = OwedEnd{e.progressCallback, e.progressUser, e.number, -5};
        }
    }
    e.progressCallback = nullptr;
    e.progressUser = 0;
    e.savePath.clear();
    if (e.queueLock && e.pool) {
        std::lock_guard<std::mutex> q(*e.queueLock);
        for (Block* b : e.queue) freeBlock(*e.pool, b);
        e.queue.clear();
        e.pool->reset();
    }
}

void endTransferThreads(DSJ_DeviceEntry& e) {
    if (!e.reader.joinable() && !e.writer.joinable()) return;
    {
        std::lock_guard<std::mutex> q(*e.queueLock);
        e.threadsEnd = true;
        e.readerGiven.notify_all();
        e.writerGiven.notify_all();
    }
    if (e.reader.joinable()) e.reader.join();
    if (e.writer.joinable()) e.writer.join();
    std::lock_guard<std::mutex> q(*e.queueLock);
    e.threadsEnd = false;
    e.downloads = e.readerDid = e.writerDid = 0;
}

}  // namespace caddow

extern "C" {

CADDOW_API int DSJ_DownloadFile(int device, const DSJ_FileInfo* info, const char16_t* savePath,
                                DSJ_ProgressCallback callback, uintptr_t user) {
    Locked l;
    int rc = lookupLoggedIn(device, info && savePath, l);
    if (rc != kOk) return rc;
    DSJ_DeviceEntry& e = *l.entry;
    if (e.ticket >= 0) return kBusy;
    {
        std::lock_guard<std::mutex> q(*e.queueLock);
        if (!e.queue.empty()) return kDraining;
    }
    // The offset travels as a 32-bit number: a resume point past it would make the recorder
    // send data from the wrong place, so such a file is fetched again from the start.
    int64_t offset = info->offset;
    if (offset < 0 || offset > INT32_MAX) offset = 0;

    size_t nameLen = 0;
    while (nameLen < DSJ_FILE_NAME_LEN && info->name[nameLen]) ++nameLen;
    Command c;
    c.code = 0x59;
    c.index = 1;
    c.furtherReads = 15;
    if (setText(c, u"filename=" + std::u16string(info->name, nameLen) + u",offset=" + decimal(offset)) != kOk)
        return kUnknownDevice;

    e.savePath = fromWide(savePath);
    e.progressCallback = callback;
    e.progressUser = user;
    e.fileSize = info->size;
    e.nextOffset = offset;

    std::u16string reply;
    rc = exchange(e, c, reply);
    if (rc != kOk) {
        e.progressCallback = nullptr;
        e.progressUser = 0;
        e.savePath.clear();
        return rc;
    }
    long long ticket = numberAt(reply, 20, 5);
    e.ticket = ticket < 0 ? 0 : static_cast<int>(ticket);  // only "registered" matters
    e.dataEnded = false;
    e.fileWhole = false;
    e.readerEnd = 0;
    e.endReported = false;
    e.downloadRunning = true;
    if (!startTransferThreads(e)) {
        // A thread that could not be started is tried again at the next download.
        e.downloadRunning = false;
        e.progressCallback = nullptr;
        e.progressUser = 0;
        e.ticket = -1;
        e.savePath.clear();
        return kBadReply;
    }
    {
        std::lock_guard<std::mutex> q(*e.queueLock);
        ++e.downloads;
    }
    e.writerGiven.notify_one();
    e.readerGiven.notify_one();
    return kOk;
}

CADDOW_API int DSJ_StopDownload(int device) {
    Locked l;
    int rc = lookupLoggedIn(device, true, l);
    if (rc != kOk) return rc;
    stopDownloadLocked(*l.entry);
    return kOk;
}

}  // extern "C"
