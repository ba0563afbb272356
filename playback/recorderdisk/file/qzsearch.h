// Recording search: each driver cut into time sections in which start times rise with the
// cluster number, the sections of all drivers merged into one list ordered by time, a bisection
// inside a section for the file of a channel at a time, walks over files in time order across
// sections and drivers, and the recording queries built on them.
#ifndef VIDREL_RECORDERDISK_QZSEARCH_H
#define VIDREL_RECORDERDISK_QZSEARCH_H

#include <cstdint>
#include <vector>

#include "file/qzfile.h"

namespace Vidrel {
namespace qzfs {

enum SectionState
{
    SECTION_NEW = 0,
    SECTION_POSITIONED = 1,
    SECTION_TIMED = 2,
    SECTION_DONE = -1
};

// Driver types a search looks at when the caller gives none: all but 2, 3 and 4.
const uint32_t QZ_READER_DRIVER_MASK = ~0x1Cu;
const uint32_t QZ_ANY_TYPE_MASK = 0xFF;
const uint32_t QZ_CARD_FILTER_SIZE = 12;

// Sizes of the bit sets of a generic search, in 32-bit words.
const uint32_t QZ_CHANNEL_SET_WORDS = 8;
const uint32_t QZ_TYPE_SET_WORDS = 8;
const uint32_t QZ_DRIVER_SET_WORDS = 2;

struct QzSearchParam
{
    uint32_t driver_count;
    const uint32_t* drivers;      // driver_count pairs of (disk, partition)
    const uint32_t* channel_mask; // QZ_CHANNEL_SET_WORDS words
    uint32_t start_time;
    uint32_t end_time;
    const uint32_t* type_mask;    // QZ_TYPE_SET_WORDS words
    const uint32_t* driver_mask;  // QZ_DRIVER_SET_WORDS words
};

void build_sections(DriverParam* pdp);
void update_cur_section(DriverParam* pdp);

// The sections of every driver in use (or of `pdp` alone) as one list, forward by rising start
// time or backward by falling end time, copied into `store`; the head or null.
TimeSection* get_sorted_sections(std::vector<TimeSection>& store, bool forward, DriverParam* pdp, bool allDrivers,
                                 bool onlyThis, const std::vector<DriverParam*>* limit = nullptr);

int qz_wakeup_by_section(DriverParam* pdp, uint32_t time, int type, uint32_t driverMask, int allDrivers);
int search_in_section(QzHandle h, uint32_t channel, uint32_t time, uint32_t lo, uint32_t hi, int type, uint32_t seq);
int file_goto_work_driver(int oneDriver, QzHandle h, uint32_t channel, uint32_t time, int type, uint32_t seq,
                          uint32_t typeMask, uint32_t driverMask, int allDrivers);
int file_goto_work_driver_ex(int oneDriver, QzHandle h, uint32_t channel, uint32_t time, int type, uint32_t seq,
                             uint32_t typeMask, uint32_t driverMask, int allDrivers, uint32_t upper);
// First cluster of the next file of the walk by start time, or 0.
uint32_t qz_walk_next(QzHandle h, uint32_t channel, uint32_t time, uint32_t seq, uint32_t driverMask);

int qz_file_goto_time(QzHandle h, uint32_t channel, uint32_t time, uint32_t typeMask, uint32_t driverMask);
int qz_file_first(QzHandle h, uint32_t typeMask, uint32_t driverMask);
int qz_file_last(QzHandle h, uint32_t typeMask, uint32_t driverMask);
int qz_file_last_of_channel(QzHandle h, uint32_t channel, uint32_t typeMask, uint32_t driverMask);
int qz_file_next(QzHandle h, int wrap, uint32_t typeMask, uint32_t driverMask);
int qz_file_prev(QzHandle h, int wrap, uint32_t typeMask, uint32_t driverMask);

// The file-list query: 72-byte records of the files of a channel (0xFFFF any) that end at or
// after `start` and begin before `end`, in rising start time. 0 with the count, or an error with
// count 0.
int qz_file_search(uint32_t channel, uint32_t start, uint32_t end, uint32_t* count, void* records, uint8_t typeMask,
                   uint8_t seq, uint32_t driverMask);
// The same on one driver; 6 when it does not exist.
int qz_file_search_driver(uint32_t disk, uint32_t part, uint32_t channel, uint32_t start, uint32_t end, uint32_t* count,
                          void* records, uint8_t typeMask, uint8_t seq, uint32_t driverMask);
// Card records whose user data matches the 12-byte filters (bytes 0-9 the number, 10 the channel).
int qz_file_search_card(uint32_t start, uint32_t end, const uint8_t* filters, uint32_t filterCount, uint32_t* count,
                        void* records, uint32_t driverMask);
int qz_file_search_card01(uint32_t start, uint32_t end, const uint8_t* filters, uint32_t filterCount, uint32_t* count,
                          void* records);
int qz_file_ud_match(QzHandle h, uint32_t item, const uint8_t* filters, uint32_t filterCount);
int qz_file_search_generic(uint32_t* count, void* records, const QzSearchParam* param);

int qz_get_year_mask(uint32_t disk, uint32_t part, uint64_t* mask);
int qz_get_month_mask(uint32_t disk, uint32_t part, uint32_t year, uint32_t* mask);

void qz_set_excluded_channels(uint32_t first, uint32_t count);

} // namespace qzfs
} // namespace Vidrel

#endif
