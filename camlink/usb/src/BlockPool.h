// CLmalloc: the fixed block pool of one recorder's download queue. First fit over an
// address-ordered free list of 8-byte units; every block carries a one-unit header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace caddow {

class CLmalloc {
public:
    static constexpr size_t kDefaultBytes = 10u * 1024u * 1024u;

    CLmalloc() = default;
    CLmalloc(const CLmalloc&) = delete;
    CLmalloc& operator=(const CLmalloc&) = delete;
    virtual ~CLmalloc();

    int initialise(size_t bytes = kDefaultBytes);  // 0, or -1 when the buffer cannot be had
    void* allocate(size_t n);                      // null when no free block fits
    void free(void* p);                            // foreign or already freed blocks are ignored
    void reset();                                  // the whole buffer free again
    void release();

    uint64_t allocations() const { return allocations_; }
    uint64_t frees() const { return frees_; }
    uint64_t failedAllocations() const { return failed_; }
    uint64_t rejectedFrees() const { return rejected_; }
    size_t freeUnits() const { return freeUnits_; }
    size_t sizeBytes() const { return bytes_; }

private:
    // Header unit: link (index of the next free block, or its own index while allocated) and
    // the block's size in units, header included. Indices keep the unit at 8 bytes.
    struct Unit {
        uint32_t link;
        uint32_t size;
    };
    static constexpr uint32_t kNone = 0xFFFFFFFFu;

    void layOut();

    uint64_t allocations_ = 0, frees_ = 0, failed_ = 0, rejected_ = 0;
    Unit* units_ = nullptr;  // unit 0 is the anchor of the free list
    uint32_t unitCount_ = 0;
    bool laidOut_ = false;
    size_t freeUnits_ = 0;
    std::mutex lock_;
    size_t bytes_ = 0;
};

}  // namespace caddow
