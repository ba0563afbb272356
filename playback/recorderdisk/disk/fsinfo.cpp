/*
 * Turns the table of loaded drivers into reports: capacity and recorded time for one driver or for
 * all, the time sections of a driver, and text tables for the log. The reports walk the driver
 * slots or look one up, and take recorded times from the driver record and its sections array. For
 * work drivers, several of them call update_start_time2 and build_sections first, so that the
 * figures are current. Times older than the file keep time are raised to that limit or dropped in
 * the query functions, while the driver tables print them as stored.
 */
#include "disk/fsinfo.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "buffer/qzbase.h"
#include "buffer/qztime.h"
#include "disk/driver.h"
#include "disk/wpos.h"
#include "file/qzfile.h"
#include "file/qzsearch.h"

namespace Vidrel {
namespace qzfs {

namespace {

bool used(const DriverParam* p) { return p->driver_type != DRIVER_TYPE_FREE; }

// Counts 512-byte sectors, 2048 to a MiB: 1000 clusters of 4096 sectors are 2000 MiB.
uint32_t mib(uint64_t clusters, uint32_t spc) { return uint32_t(clusters * spc / 2048); }

// Sums over all drivers stop at the largest count the record holds; damaged driver records can
// claim sizes whose sum does not fit.
void addMib(int32_t* sum, uint32_t value)
{
    *sum = int32_t(std::min<int64_t>(INT32_MAX, int64_t(*sum) + value));
}

// The current cluster counts as written: with 100 clusters and current 40, 59 remain, or 118 MiB
// at 4096 sectors each. The 1ull widens the sum, so a current_cluster of 0xFFFFFFFF cannot wrap to
// 0 and pass the test.
uint32_t unwrittenMib(const DriverParam* p)
{
    if (p->current_cluster + 1ull >= p->total_clus)
        return 0;
    return mib(uint64_t(p->total_clus) - p->current_cluster - 1, p->sec_pre_clus);
}

// A start_cluster2 of 0 means that there is no second, older range.
bool wrapped(const DriverParam* p) { return p->start_cluster2 != 0; }

// The oldest time a report may show, or 0 when the keep time sets no limit.
uint32_t ageLimit()
{
    const uint32_t keep = qz_file_keep_time();
    if (keep == 0)
        return 0;
    uint32_t now = 0;
    qz_packed_now(&now);
    return qz_packed_add(now, -int64_t(keep));
}

void clampUp(uint32_t* t, uint32_t limit)
{
    if (limit && *t < limit)
        *t = limit;
}

// The cap holds the loops to QZ_COLLISION_MAX + 2 entries even when a damaged record claims more
// collisions.
uint32_t sectionCount(const DriverParam* p)
{
    return std::min<uint32_t>(p->collision_count, QZ_COLLISION_MAX) + 2;
}

// A first cluster of 0 marks an unused entry. Equal start and end times pass here, while
// qz_get_valid_section normally wants the end to be later.
bool sectionValid(const TimeSection& s)
{
    return s.first_cluster != 0 && s.last_cluster >= s.first_cluster && s.start_time <= s.end_time;
}

bool isWork(const DriverParam* p) { return p->driver_type < uint32_t(QZ_DRIVER_TYPES) && get_work_pdp(p->driver_type) == p; }

void refreshWorkSections(DriverParam* p)
{
    if (isWork(p) && qz_type_restorable(p->driver_type))
    {
        update_start_time2(p);
        build_sections(p);
    }
}

void printTime(uint32_t t)
{
    const QzTimeFields f = qz_unpack_time(t);
    qz_print("|%02d-%02d %02d:%02d:%02d", f.month, f.day, f.hour, f.minute, f.second);
}

void printRing(const DriverParam* p, char lead)
{
    if (p->next_driver)
        qz_print("%c%u.%u -> %u.%u", lead, p->dev, p->part, p->next_driver->dev, p->next_driver->part);
    else
        qz_print("%c%u.%u -> ?.?", lead, p->dev, p->part);
}

void rule(const char* header)
{
    // The header's final newline is not counted, so the header must not be empty.
    const std::string line(std::strlen(header) - 1, '-');
    qz_print("%s\n", line.c_str());
}

// A table's title and its header between rule lines.
void title(const char* name, const char* header)
{
    qz_print("%s", name);
    rule(header);
    qz_print("%s", header);
    rule(header);
}

void printBasic()
{
    static const char header[] = "| dev.part |type|total_clus | temp_off | index_off | dir_off | data_off | rev_clus | "
                                 "sec/clus |status|sec_dir_off|part_off|\n";
    title("driver basic parameter:\n", header);
    for (int i = 0; i < QZ_MAX_DRIVERS; ++i)
    {
        const DriverParam* p = qz_driver_slot(i);
        if (!used(p))
            continue;
        printRing(p, '|');
        qz_print("|%4u|%11u|%10u|%11u|%9u|%10u|%10u|%10u|0x%04x|%11u|%llu|\n", p->driver_type, p->total_clus,
                 p->temp_param_offset, p->index_offset, p->dir_offset, p->data_offset, p->rev_clus, p->sec_pre_clus,
                 p->close, p->second_dir_offset, (unsigned long long)p->start_sector);
    }
}

void printOperation()
{
    static const char header[] = "| dev.part | F| S|e_clus  |  curr  |        start1         |         end1          |"
                                 "        start2         |        end2           |\n";
    qz_print("driver operation parameter:\n");
    rule(header);
    qz_print("%s", header);
    qz_print("|          |  |  |        |        |MM-DD HH:MM:SS|  clus  |MM-DD HH:MM:SS|  clus  |MM-DD HH:MM:SS|  "
             "clus  |MM-DD HH:MM:SS|  clus  |\n");
    rule(header);
    for (int i = 0; i < QZ_MAX_DRIVERS; ++i)
    {
        DriverParam* p = qz_driver_slot(i);
        if (!used(p))
            continue;
        if (isWork(p) && qz_type_restorable(p->driver_type))
            update_start_time2(p);
        printRing(p, isWork(p) && !g_fs_adapt ? '*' : '|');
        qz_print("|%2u| %c|%8u|%8u", p->cycle_count, p->error_flag ? 'X' : 'O', p->err_clus, p->current_cluster);
        // The first range runs from the first cluster behind the reserved ones to the current one;
        // the second is the older data.
        const uint32_t pairs[4][2] = {{p->start_time1, p->rev_clus},
                                      {p->end_time1, p->current_cluster},
                                      {p->start_time2, p->start_cluster2},
                                      {p->end_time2, p->end_cluster2}};
        for (const auto& pair : pairs)
        {
            printTime(pair[0]);
            qz_print("|%8u", pair[1]);
        }
        qz_print("|\n");
    }
}

const size_t kChartColumns = 64;

void printChart()
{
    std::vector<uint32_t> times;
    for (int i = 0; i < QZ_MAX_DRIVERS; ++i)
    {
        const DriverParam* p = qz_driver_slot(i);
        if (!used(p))
            continue;
        for (uint32_t t : {p->start_time1, p->end_time1, p->start_time2, p->end_time2})
            if (t)
                times.push_back(t);
    }
    // Columns are the distinct range boundaries in order, not even steps of time, and only the
    // earliest 64 are drawn. Ranges 10 to 20 and 20 to 30 on two drivers give columns 10, 20 and
    // 30: the first driver is marked at 10, the second at 20, and 30 stays blank because an end is
    // excluded.
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    if (times.size() > kChartColumns)
        times.resize(kChartColumns);

    static const char header[] = "|dev.part | period of time                                                 |\n";
    title("driver time chart:\n", header);
    for (int i = 0; i < QZ_MAX_DRIVERS; ++i)
    {
        const DriverParam* p = qz_driver_slot(i);
        if (!used(p))
            continue;
        std::string row(kChartColumns, ' ');
        for (size_t c = 0; c < times.size(); ++c)
        {
            const uint32_t t = times[c];
            if ((t >= p->start_time1 && t < p->end_time1) || (t >= p->start_time2 && t < p->end_time2))
                row[c] = '_';
        }
        qz_print("|  %2d.%2d  |%s|\n", int(p->dev), int(p->part), row.c_str());
    }
}

void printSectionTime(uint32_t t)
{
    const QzTimeFields f = qz_unpack_time(t);
    qz_print("| %02d-%02d-%02d %02d:%02d:%02d ", t ? f.year - 2000 : 0, f.month, f.day, f.hour, f.minute, f.second);
}

void printSections()
{
    qz_print("driver time sections:\n");
    qz_print("|dev part |start_clus| end_clus |    start_time     |   end_time        |\n");
    for (int i = 0; i < QZ_MAX_DRIVERS; ++i)
    {
        DriverParam* p = qz_driver_slot(i);
        if (!used(p) || !p->sections)
            continue;
        refreshWorkSections(p);
        qz_print("|---------|----------|----------|-------------------|-------------------|\n");
        for (uint32_t k = 0; k < sectionCount(p); ++k)
        {
            const TimeSection& s = p->sections[k];
            qz_print("|  %2d.%2d  |  %7d |  %7d ", int(p->dev), int(p->part), int(s.first_cluster),
                     int(s.last_cluster));
            printSectionTime(s.start_time);
            printSectionTime(s.end_time);
            qz_print("|");
            if (s.first_cluster != 0 && (s.last_cluster < s.first_cluster || s.start_time > s.end_time))
                qz_print("  (error)");
            qz_print("\n");
        }
    }
}

} // namespace

// Fixes the byte layout by hand, so it does not depend on the padding of QzFsInfo. The last field
// ends at byte 43, and the reserved bytes sit between total and free.
void encode_fs_info(const QzFsInfo* info, uint8_t bytes[QZ_FS_INFO_SIZE])
{
    bytes[0] = info->count;
    bytes[1] = info->disk0;
    bytes[2] = info->count1;
    bytes[3] = info->disk1;
    wr32(bytes + 4, uint32_t(info->total));
    std::memcpy(bytes + 8, info->reserved, 4);
    wr32(bytes + 12, uint32_t(info->free));
    wr32(bytes + 16, info->earliest);
    wr32(bytes + 20, info->latest);
    wr32(bytes + 24, uint32_t(info->work_free));
    wr32(bytes + 28, info->work_left);
    wr32(bytes + 32, uint32_t(info->total1));
    wr32(bytes + 36, uint32_t(info->free1));
    wr32(bytes + 40, uint32_t(info->error));
}

int qz_get_driver_info(uint32_t disk, uint32_t part, QzDriverInfo* out)
{
    uint32_t type = 0;
    DriverParam* p = get_pdp_type(disk, part, &type);
    if (!p || !out)
        return 1;
    const bool work = isWork(p);
    if (work && p->sections)
        build_sections(p);
    QzDriverInfo r = {};
    r.type = type;
    r.work = work ? 1 : 0;
    r.sections = int32_t(p->collision_count + 2);
    r.start1 = p->start_time1;
    r.end1 = p->end_time1;
    r.wrapped = wrapped(p) ? 1 : 0;
    r.start2 = p->start_time2;
    r.end2 = 0;
    if (p->sections)
    {
        for (uint32_t k = 0; k < sectionCount(p); ++k)
        {
            const TimeSection& s = p->sections[k];
            // Section 0 is taken without the check; from 1 on, unused or inverted entries are
            // passed over, as their times would distort the ranges.
            if (k != 0 && !sectionValid(s))
                continue;
            // The current cluster splits the sections between the two ranges: with current 500, a
            // section starting at 10 widens range 1 and one starting at 501 widens range 2.
            if (s.first_cluster < p->current_cluster)
            {
                r.start1 = std::min(r.start1, s.start_time);
                r.end1 = std::max(r.end1, s.end_time);
            }
            else
            {
                r.start2 = std::min(r.start2, s.start_time);
                r.end2 = std::max(r.end2, s.end_time);
            }
        }
    }
    const uint32_t limit = ageLimit();
    // An unset time of 0 would be raised to the limit and look like a recording, so the clamp is
    // left out while nothing is written. The wrapped test guards the second range in the same way.
    if (p->current_cluster != 0)
    {
        clampUp(&r.start1, limit);
        clampUp(&r.end1, limit);
    }
    if (r.wrapped)
    {
        clampUp(&r.start2, limit);
        clampUp(&r.end2, limit);
    }
    r.total = mib(p->total_clus, p->sec_pre_clus);
    // Once the driver has wrapped or completed a cycle, none of its space counts as free, even
    // with clusters left ahead of the current one.
    r.free = (r.wrapped || p->cycle_count != 0) ? 0 : int32_t(unwrittenMib(p));
    r.error = p->error_flag;
    *out = r;
    return 0;
}

// Gives 0 both for a driver that is not loaded and for one without error clusters. The product is
// 64-bit from its first factor: 3 clusters of 4096 sectors of 512 bytes make 6291456 bytes, or 6
// MiB.
uint32_t qz_get_error_space(uint32_t disk, uint32_t part)
{
    const DriverParam* p = get_pdp(disk, part);
    if (!p)
        return 0;
    return uint32_t(uint64_t(p->err_clus) * p->sec_pre_clus * p->bytes_per_sector / 1048576);
}

// Returns 1 and leaves start and end alone when section k is missing, refused or too old. A later
// k may still succeed, so a 1 does not mean the end of the list.
int qz_get_valid_section(uint32_t disk, uint32_t part, uint32_t k, uint32_t* start, uint32_t* end)
{
    DriverParam* p = get_pdp(disk, part);
    if (!p || !p->sections || k >= sectionCount(p))
        return 1;
    bool anyValid = false, anyRising = false;
    for (uint32_t i = 0; i < sectionCount(p); ++i)
    {
        const TimeSection& s = p->sections[i];
        anyValid = anyValid || sectionValid(s);
        anyRising = anyRising || (s.first_cluster != 0 && s.last_cluster >= s.first_cluster && s.start_time < s.end_time);
    }
    // With no valid section at all, k = 0 still succeeds with both times 0.
    if (!anyValid && k == 0)
    {
        *start = *end = 0;
        return 0;
    }
    const TimeSection& s = p->sections[k];
    const bool refused = s.last_cluster < s.first_cluster || s.start_time >= s.end_time;
    // When no used section has an end later than its start, the last entry is handed out in spite
    // of the test.
    if (refused && !(!anyRising && k == sectionCount(p) - 1))
        return 1;
    uint32_t a = s.start_time;
    const uint32_t b = s.end_time;
    const uint32_t limit = ageLimit();
    if (s.first_cluster != 0 && limit)
    {
        // With a limit of 100, a section from 80 to 90 is refused and one from 80 to 120 comes
        // back as 100 to 120.
        if (b < limit)
            return 1;
        clampUp(&a, limit);
    }
    *start = a;
    *end = b;
    return 0;
}

// Tells how many sections are valid, not which: they need not be the first ones. An end equal to
// the limit still counts.
uint32_t qz_count_valid_sections(DriverParam* p)
{
    if (!p || !p->sections)
        return 0;
    const uint32_t limit = ageLimit();
    uint32_t count = 0;
    for (uint32_t k = 0; k < sectionCount(p); ++k)
    {
        const TimeSection& s = p->sections[k];
        if (sectionValid(s) && !(limit && s.end_time < limit))
            ++count;
    }
    qz_print("%d-%d valid count:%d\n", int(p->dev), int(p->part), int(count));
    return count;
}

int qz_get_fs_info(QzFsInfo* out)
{
    for (uint32_t type = 0; type < uint32_t(QZ_DRIVER_TYPES); ++type)
    {
        DriverParam* w = get_work_pdp(type);
        if (!qz_type_restorable(type) || !w || qz_disk_has_error(w->dev))
            continue;
        update_start_time2(w);
        // Fetched again because the type may have another work driver, or none, after
        // update_start_time2.
        w = get_work_pdp(type);
        if (!w)
        {
            qz_print("%s, NULL == p_certain_driver[%d] after update_start_time2\n", "qz_get_fs_info", int(type));
            continue;
        }
        if (w->sections)
            build_sections(w);
    }

    QzFsInfo r = {};
    uint32_t count = 0, count1 = 0;
    for (int i = 0; i < QZ_MAX_DRIVERS; ++i)
    {
        const DriverParam* p = qz_driver_slot(i);
        if (!used(p) || p->driver_type > DRIVER_TYPE_MAX || p->error_flag != 0)
            continue;
        // Type 1 is summed apart, in the fields ending in 1, but its sections still count in
        // earliest and latest.
        if (p->driver_type == 1)
        {
            ++count1;
            addMib(&r.total1, mib(p->total_clus, p->sec_pre_clus));
            if (p->cycle_count == 0)
                addMib(&r.free1, unwrittenMib(p));
        }
        else
        {
            ++count;
            addMib(&r.total, mib(p->total_clus, p->sec_pre_clus));
            if (!wrapped(p) && p->cycle_count == 0)
                addMib(&r.free, unwrittenMib(p));
            addMib(&r.error, mib(p->err_clus, p->sec_pre_clus));
        }
        if (p->current_cluster == 0 || !p->sections)
            continue;
        for (uint32_t k = 0; k < sectionCount(p); ++k)
        {
            const TimeSection& s = p->sections[k];
            if (!sectionValid(s))
                continue;
            // In earliest, 0 means that nothing was found yet, so a start of 0 is not taken. For
            // the same reason a 0 is not raised to the limit further down.
            if (s.start_time && (r.earliest == 0 || s.start_time < r.earliest))
                r.earliest = s.start_time;
            r.latest = std::max(r.latest, s.end_time);
        }
    }
    r.count = uint8_t(count);
    r.count1 = uint8_t(count1);
    const uint32_t limit = ageLimit();
    if (r.earliest)
        clampUp(&r.earliest, limit);
    if (r.latest)
        clampUp(&r.latest, limit);
    // work_free leaves out the current cluster and is 0 once wrapped; work_left counts that
    // cluster and ignores wrapping. With 100 clusters, current 40 and 4096 sectors each, they are
    // 118 and 120 MiB. disk0 stays 0 while the disk has an error.
    if (const DriverParam* w = get_work_pdp(0))
    {
        if (!qz_disk_has_error(w->dev))
            r.disk0 = uint8_t(w->dev);
        r.work_free = wrapped(w) ? 0 : int32_t(unwrittenMib(w));
        r.work_left = w->current_cluster < w->total_clus ? mib(w->total_clus - w->current_cluster, w->sec_pre_clus) : 0;
    }
    if (const DriverParam* w = get_work_pdp(1))
        r.disk1 = uint8_t(w->dev);
    // A null out is allowed; the refresh of the work drivers has then still taken place.
    if (out)
        *out = r;
    return 0;
}

// The order matters: printOperation calls update_start_time2 for the work drivers, so the chart
// after it draws from updated records.
void qz_print_tables()
{
    printBasic();
    printOperation();
    printChart();
    printSections();
}

void qz_print_work_tables()
{
    QzFsInfo info;
    qz_get_fs_info(&info);
    const QzTimeFields a = qz_unpack_time(info.earliest);
    const QzTimeFields b = qz_unpack_time(info.latest);
    qz_print("work driver info:\n");
    qz_print("|num|tatol_space | free_space | error_space|    start_time   |    end_time     |\n");
    qz_print("|   |    (MB)    |   (MB)     |   (MB)     |YY-MM-DD HH:MM:SS|YY-MM-DD HH:MM:SS|\n");
    qz_print("|%3u|%12u|%12u|%12u", unsigned(info.count), unsigned(info.total), unsigned(info.free), unsigned(info.error));
    qz_print("|%2d-%2d-%2d %2d:%2d:%2d", info.earliest ? a.year - 2000 : 0, a.month, a.day, a.hour, a.minute, a.second);
    qz_print("|%2d-%2d-%2d %2d:%2d:%2d|\n", info.latest ? b.year - 2000 : 0, b.month, b.day, b.hour, b.minute, b.second);
    qz_print("no work driver info:\n");
    qz_print("|num|tatol_space | free_space |\n");
    qz_print("|   |    (MB)    |   (MB)     |\n");
    qz_print("|%3u|%12u|%12u|\n", unsigned(info.count1), unsigned(info.total1), unsigned(info.free1));
}

} // namespace qzfs
} // namespace Vidrel
