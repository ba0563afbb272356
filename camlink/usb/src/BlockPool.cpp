/*
 * Carves blocks out of one malloc'ed buffer, using unit indices instead of pointers. Initialising
 * only obtains the buffer; the first allocation lays out the free list, which starts at unit 0 and
 * stays in address order so that freeing can merge neighbours. Allocation, freeing, reset and
 * release take the same lock.
 */
#include "BlockPool.h"

#include <cstdlib>
#include <new>

namespace caddow {

CLmalloc::~CLmalloc() { release(); }

int CLmalloc::initialise(size_t bytes) {
    release();
    size_t count = bytes / sizeof(Unit);
    // Needs room for the anchor and one block, and keeps every index below the kNone marker.
    if (count < 2 || count >= kNone) return -1;
    units_ = static_cast<Unit*>(std::malloc(count * sizeof(Unit)));
    if (!units_) return -1;
    unitCount_ = static_cast<uint32_t>(count);
    bytes_ = count * sizeof(Unit);
    laidOut_ = false;
    allocations_ = frees_ = failed_ = rejected_ = 0;
    freeUnits_ = count - 1;
    return 0;
}

void CLmalloc::layOut() {
    units_[0].link = 1;
    units_[0].size = 0;
    units_[1].link = 0;  // 0 ends the list: the anchor is never a block
    units_[1].size = unitCount_ - 1;
    freeUnits_ = unitCount_ - 1;
    laidOut_ = true;
}

void* CLmalloc::allocate(size_t n) {
    std::lock_guard<std::mutex> g(lock_);
    if (!units_) return nullptr;
    if (!laidOut_) layOut();
    // Rounds up to whole units and adds the header: 20 bytes take 3 + 1 = 4 units.
    size_t want = (n + sizeof(Unit) - 1) / sizeof(Unit) + 1;
    if (want >= unitCount_) {
        ++failed_;
        return nullptr;
    }
    uint32_t need = static_cast<uint32_t>(want);
    uint32_t prev = 0;
    for (uint32_t cur = units_[0].link; cur != 0; prev = cur, cur = units_[cur].link) {
        Unit& blk = units_[cur];
        if (blk.size < need) continue;
        uint32_t given;
        // Splits only if at least two units remain. Needing 3 from a block of 10 at unit 1 leaves
        // 7 there and hands out unit 8; a block of 4 is given whole.
        if (blk.size > need + 1) {
            blk.size -= need;  // hand out the end, the front stays in the list
            given = cur + blk.size;
            units_[given].size = need;
        } else {
            given = cur;
            units_[prev].link = blk.link;
        }
        // A link to itself marks the block as allocated, which free() checks.
        units_[given].link = given;
        freeUnits_ -= units_[given].size;
        ++allocations_;
        return &units_[given + 1];
    }
    ++failed_;
    return nullptr;
}

void CLmalloc::free(void* p) {
    std::lock_guard<std::mutex> g(lock_);
    if (!units_ || !p || !laidOut_) {
        ++rejected_;
        return;
    }
    auto addr = reinterpret_cast<uintptr_t>(p);
    auto base = reinterpret_cast<uintptr_t>(units_);
    // The lowest address ever handed out is unit 2, after the anchor and the first header.
    if (addr < base + 2 * sizeof(Unit) || addr >= base + bytes_ || (addr - base) % sizeof(Unit) != 0) {
        ++rejected_;
        return;
    }
    uint32_t idx = static_cast<uint32_t>((addr - base) / sizeof(Unit)) - 1;
    Unit& blk = units_[idx];
    if (blk.link != idx || blk.size == 0 || static_cast<uint64_t>(idx) + blk.size > unitCount_) {
        ++rejected_;
        return;
    }
    freeUnits_ += blk.size;
    ++frees_;

    uint32_t prev = 0;
    uint32_t next = units_[0].link;
    while (next != 0 && next < idx) {
        prev = next;
        next = units_[next].link;
    }
    blk.link = next;
    // Absorbs the following free block when it starts exactly where this one ends.
    if (next != 0 && idx + blk.size == next) {
        blk.size += units_[next].size;
        blk.link = units_[next].link;
        units_[next].link = kNone;
    }
    // The anchor is excluded, so the first block never merges into it.
    if (prev != 0 && prev + units_[prev].size == idx) {
        units_[prev].size += blk.size;
        units_[prev].link = blk.link;
        blk.link = kNone;  // a second free of this block must not look allocated
    } else {
        units_[prev].link = idx;
    }
}

void CLmalloc::reset() {
    std::lock_guard<std::mutex> g(lock_);
    allocations_ = frees_ = failed_ = rejected_ = 0;
    // Old headers stay until the next allocation rewrites the list; until then free() rejects
    // every pointer.
    laidOut_ = false;
    freeUnits_ = unitCount_ ? unitCount_ - 1 : 0;
}

void CLmalloc::release() {
    std::lock_guard<std::mutex> g(lock_);
    std::free(units_);
    units_ = nullptr;
    unitCount_ = 0;
    bytes_ = 0;
    laidOut_ = false;
    freeUnits_ = 0;
}

}  // namespace caddow
