/*
 * Moves a driver's write position round its ring and keeps the two laps, the time sections and the
 * collisions in step with it. Writing asks check_work_pdp first, then update_cur_clus takes each
 * cluster, and change_work_pdp starts a new lap or hands over to another driver. The state lives
 * in DriverParam and reaches the disk through save_pdp. Changes of driver also go into a static
 * queue that get_change_record drains.
 */
#include "disk/wpos.h"

#include <cstring>

#include "buffer/qzbase.h"
#include "buffer/qztime.h"
#include "disk/driver.h"
#include "disk/items.h"
#include "file/qzfile.h"
#include "file/qzsearch.h"
#include "hddlog/hddlog.h"

namespace Vidrel {
namespace qzfs {

namespace {

QzTablePrinter g_printTables = nullptr;

// Slots below g_changeTaken are handed out, those from there up to g_changeCount are waiting.
// Handed-out slots become free only when both counters return to 0: with 16 queued and 5 taken, a
// new change finds no room and is not queued.
uint8_t g_changeQueue[QZ_CHANGE_QUEUE][QZ_CHANGE_RECORD_SIZE];
int g_changeCount = 0;
int g_changeTaken = 0;

void printTables()
{
    if (g_printTables)
        g_printTables();
}

void printTime(const char* label, uint32_t t)
{
    const QzTimeFields f = qz_unpack_time(t);
    qz_print(label, f.year - 2000, f.month, f.day, f.hour, f.minute, f.second);
}

// The previous lap of a driver, from start_cluster2 to end_cluster2, is no longer there.
void clearPreviousLap(DriverParam* pdp)
{
    qz_print("pdp->start_cluster2 SET TO 0\n");
    pdp->start_cluster2 = 0;
    pdp->end_cluster2 = 0;
    pdp->start_time2 = 0;
    pdp->end_time2 = 0;
}

// The write position goes back to the start of the ring; what was written becomes the previous
// lap, which begins the gap ahead of the new write position.
void startNewLap(DriverParam* pdp, uint32_t endTime2)
{
    uint32_t now = 0;
    qz_packed_now(&now);
    pdp->end_cluster2 = pdp->current_cluster;
    pdp->end_time2 = endTime2;
    pdp->start_time1 = now;
    pdp->end_time1 = now;
    // One below the start of the ring, so that update_cur_clus recognises the first cluster of the
    // lap. With rev_clus 4 and a lap that ended at 10000, the position becomes 3 and the previous
    // lap runs from 259 to 10000.
    pdp->current_cluster = pdp->rev_clus - 1;
    pdp->start_cluster2 = pdp->current_cluster + QZ_RING_GAP;
    if (pdp->start_cluster2 >= pdp->end_cluster2)
        clearPreviousLap(pdp);
    else
        get_dir_item_time(pdp, pdp->start_cluster2, &pdp->start_time2);
    del_sections_at_wrap(pdp);
}

uint32_t clusterEndTime(DriverParam* pdp, uint32_t clus)
{
    uint32_t t = 0;
    get_dir_item_time1(pdp, clus, &t);
    return t;
}

bool onAnotherDisk(const DriverParam* pdp, const DriverParam* other)
{
    return other && other != pdp && other->dev != pdp->dev;
}

} // namespace

void qz_set_table_printer(QzTablePrinter printer) { g_printTables = printer; }

// Splits the current section p: it ends at the current cluster with oldTime, section p + 1 starts
// at the next cluster with newTime, and collision[p] holds that cluster. A split at cluster 500
// stores 501.
void set_new_collision(DriverParam* pdp, uint32_t oldTime, uint32_t newTime)
{
    qz_print("Set new collision at cluster %d in work driver\n", int(pdp->current_cluster));
    printTime("Collision old_time: %2d-%2d-%2d %2d:%2d:%2d\n", oldTime);
    printTime("Collision new_time: %2d-%2d-%2d %2d:%2d:%2d\n", newTime);
    if (pdp->collision_count > uint32_t(QZ_COLLISION_MAX - 1))
    {
        qz_print("Too many time collisions in work driver, new collision will not be processed!!!!!!!\n");
        return;
    }
    const uint32_t p = pdp->collision_curpos <= pdp->collision_count ? pdp->collision_curpos : pdp->collision_count;
    TimeSection* s = pdp->sections;
    // Copies from the top down so that no section is overwritten before it has moved. With two
    // collisions and p at 1, sections 3 and 2 go to 4 and 3, which frees place 2.
    for (uint32_t k = pdp->collision_count + 1; k >= p + 1; --k)
        s[k + 1] = s[k];
    for (uint32_t k = pdp->collision_count; k > p; --k)
        pdp->collision[k] = pdp->collision[k - 1];
    s[p].end_time = oldTime;
    s[p].last_cluster = pdp->current_cluster;
    s[p + 1].start_time = newTime;
    s[p + 1].first_cluster = pdp->current_cluster + 1;
    pdp->collision[p] = pdp->current_cluster + 1;
    ++pdp->collision_count;
    pdp->collision_curpos = p + 1;
    pdp->collision_changed = 1;
}

// Sections 0 to collision_count move up one place and form the previous lap; the former last entry
// is dropped. With collision_curpos at 0 the stored collisions all count as lying ahead. Section 0
// keeps its old start until the first cluster of the new lap is taken.
void del_sections_at_wrap(DriverParam* pdp)
{
    TimeSection* s = pdp->sections;
    for (uint32_t k = pdp->collision_count + 1; k >= 1; --k)
        s[k] = s[k - 1];
    TimeSection& last = s[pdp->collision_count + 1];
    last.end_time = pdp->end_time2;
    last.last_cluster = pdp->end_cluster2;
    pdp->collision_curpos = 0;
    pdp->collision_changed = 1;
}

void update_start_time2(DriverParam* pdp)
{
    if (pdp->start_cluster2)
        get_dir_item_time(pdp, pdp->start_cluster2, &pdp->start_time2);
}

void update_cur_clus(DriverParam* pdp, uint32_t a)
{
    // Nothing of this lap is written yet, so this cluster opens section 0. The test needs the old
    // position and must stay before the assignment below.
    if (pdp->current_cluster < pdp->rev_clus)
    {
        get_dir_item_time(pdp, a, &pdp->start_time1);
        pdp->sections[0].start_time = pdp->start_time1;
        pdp->sections[0].first_cluster = a;
        pdp->collision_changed = 1;
    }
    pdp->current_cluster = a;
    DriverParam* next = pdp->next_driver;
    if (pdp->start_cluster2)
    {
        // The previous lap shrinks from its front: at cluster 1000 it starts at 1256, and it is
        // gone if it ended at 1256 or earlier. The 64-bit sum cannot wrap.
        if (uint64_t(a) + QZ_RING_GAP < pdp->end_cluster2)
            pdp->start_cluster2 = a + QZ_RING_GAP;
        else
            clearPreviousLap(pdp);
        update_start_time2(pdp);
        if (onAnotherDisk(pdp, next) && qz_time_diff(pdp->start_time2, next->age_key) >= -1799 &&
            pdp->current_cluster % 8 == 0)
            qz_touch_disk(next->dev);
    }
    if (uint64_t(pdp->current_cluster) + QZ_RING_GAP >= pdp->total_clus && pdp->current_cluster % 8 == 0 &&
        onAnotherDisk(pdp, next))
        qz_touch_disk(next->dev);
    const uint32_t p = pdp->collision_curpos;
    // collision[p] is the nearest boundary ahead. Once the gap reaches it, section p + 1 in front
    // of it is used up, so both are removed and the later entries close up. At cluster 745 a
    // boundary at 1001 goes.
    if (p < pdp->collision_count && uint64_t(a) + QZ_RING_GAP >= pdp->collision[p])
    {
        qz_print("Delete old collision at cluster %d in work driver\n", int(pdp->collision[p]));
        TimeSection* s = pdp->sections;
        for (uint32_t k = p + 1; k <= pdp->collision_count; ++k)
            s[k] = s[k + 1];
        for (uint32_t k = p; k + 1 < pdp->collision_count; ++k)
            pdp->collision[k] = pdp->collision[k + 1];
        pdp->collision[pdp->collision_count - 1] = 0;
        --pdp->collision_count;
        pdp->collision_changed = 1;
    }
    const bool atCollision = pdp->collision_curpos > 0 && pdp->collision_curpos <= uint32_t(QZ_COLLISION_MAX) &&
                             a == pdp->collision[pdp->collision_curpos - 1];
    // An ordinary step changes only memory. The record is saved at clusters 511, 1023 and so on,
    // after a change of the sections, and at the first cluster of a section opened by a collision.
    if (a % 512 == 511 || pdp->collision_changed || atCollision)
        save_pdp(pdp);
}

// A clock jump in a file that has a cluster takes two calls. The first returns 1 and leaves
// end_time1 alone; the second, with a new file whose cur_cluster is 0, still sees the jump and can
// record the collision.
int check_work_pdp(DriverParam* pdp, QzFile* file, uint32_t t)
{
    const int64_t b = qz_time_diff(t, file->updated);
    const int64_t c = qz_time_diff(t, pdp->end_time1);
    const bool written = pdp->current_cluster >= pdp->rev_clus;
    int result = 0;
    // Differences from -10 to 7200 stay in one file. The limit for a new section is wider, so a
    // jump of 10800 gives a new file but no collision.
    if (file->cur_cluster != 0 && (b < -10 || b > 7200) && written && !g_fs_adapt)
        result = 1;
    const uint32_t p = pdp->collision_curpos;
    if (file->first_cluster && pdp->collision_count > 0 && p < uint32_t(QZ_SECTION_MAX) &&
        file->first_cluster < pdp->sections[p].first_cluster)
    {
        qz_print("%s, first_cluster:%u, collision_curpos:%u, start_clus:%u, collision_count : %u\n", "check_work_pdp",
                 file->first_cluster, p, pdp->sections[p].first_cluster, pdp->collision_count);
        result = 2;
    }
    // Has to run before end_time1 takes the new time, because the old value closes the section.
    if ((c < -10 || c > 129600) && written && !g_fs_adapt && file->cur_cluster == 0)
        set_new_collision(pdp, pdp->end_time1, t);
    if (c != 0)
        g_qz_seq_no = 0;
    if (result == 0)
    {
        pdp->end_time1 = t;
        file->updated = t;
    }
    return result;
}

// Alone, or under g_fs_adapt, the driver starts a new lap on itself. Otherwise it is completed and
// saved before another work driver is selected; if none is found, the change is neither queued nor
// logged.
void change_work_pdp(DriverParam* pdp, int reason)
{
    printTables();
    pdp->close = CLOSE_CLEAN;
    DriverParam* target = pdp;
    const bool alone = !pdp->next_driver || pdp->next_driver == pdp;
    if (alone || g_fs_adapt)
    {
        qz_print("only one driver or use g_fs_adapt\n");
        // Counts up to 255 and goes on with 1, so a change never leaves 0 here.
        pdp->cycle_count = uint8_t(pdp->cycle_count == 255 ? 1 : pdp->cycle_count + 1);
        startNewLap(pdp, clusterEndTime(pdp, pdp->current_cluster));
        if (g_fs_adapt)
            pdp->close = CLOSE_CLEAN;
        save_pdp(pdp);
        if (get_work_pdp(pdp->driver_type) == pdp && pdp->error_flag)
            qz_print("only one driver and error_flag:%u\n", pdp->error_flag);
    }
    else
    {
        pdp->cycle_count = uint8_t(pdp->cycle_count == 255 ? 1 : pdp->cycle_count + 1);
        update_cur_section(pdp);
        save_pdp(pdp);
        select_work_pdp(pdp->driver_type);
        target = get_work_pdp(pdp->driver_type);
        if (!target)
        {
            qz_print("when change_work_pdp, pdp is ptr to zero...\n");
            return;
        }
        // A target without a previous lap and within the gap of its end starts over; otherwise it
        // carries on from its own position.
        if (!target->start_cluster2 && uint64_t(target->current_cluster) + QZ_RING_GAP >= target->total_clus)
            startNewLap(target, clusterEndTime(target, target->current_cluster));
        save_pdp(target);
    }
    printTables();
    if (g_changeCount < QZ_CHANGE_QUEUE)
    {
        uint8_t* r = g_changeQueue[g_changeCount++];
        std::memset(r, 0, QZ_CHANGE_RECORD_SIZE);
        wr32(r, pdp->dev);
        wr32(r + 4, pdp->part);
        wr32(r + 8, target->dev);
        wr32(r + 12, target->part);
        wr32(r + 16, uint32_t(reason) & 0xFF);
    }
    const char* format = "ChangePart from [%d-%d] to [%d-%d] resean %d";
    hddlog_append(pdp, "Info", format, int(pdp->dev), int(pdp->part), int(target->dev), int(target->part), reason & 0xFF);
    if (target != pdp)
        hddlog_append(target, "Info", format, int(pdp->dev), int(pdp->part), int(target->dev), int(target->part),
                      reason & 0xFF);
}

int get_change_record(uint8_t out[QZ_CHANGE_RECORD_SIZE])
{
    if (g_changeTaken >= g_changeCount)
        return -1;
    std::memcpy(out, g_changeQueue[g_changeTaken++], QZ_CHANGE_RECORD_SIZE);
    if (g_changeTaken == g_changeCount)
        g_changeTaken = g_changeCount = 0;
    return 0;
}

void clear_change_records() { g_changeTaken = g_changeCount = 0; }

// Type 1 is selected but not wrapped. The old lap ends with end_time1 from memory, whereas
// change_work_pdp takes the end time of the last cluster from the directory.
void qz_wrap_full_drivers()
{
    for (uint32_t type = 0; type < uint32_t(QZ_DRIVER_TYPES); ++type)
    {
        select_work_pdp(type);
        DriverParam* w = get_work_pdp(type);
        if (!w || w->start_cluster2 || uint64_t(w->current_cluster) + QZ_RING_GAP < w->total_clus || type == 1)
            continue;
        startNewLap(w, w->end_time1);
        save_pdp(w);
    }
    qz_file_new_generation();
}

} // namespace qzfs
} // namespace Vidrel
