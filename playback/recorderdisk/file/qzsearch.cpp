/*
 * Finds recordings by time, channel, record type and driver, over all mounted drivers or a chosen
 * few. Each driver keeps time sections, cluster ranges that are searched as rising in start time;
 * a search copies them into the handle's own sorted list, bisects in the sections that can hold
 * the time and takes the nearest hit. Positioning a handle ends there, while a list search goes on
 * to merge the files of those same sections in time order, so the positioning step must run first
 * on that handle. Card keys and excluded channels reach the list search through file-wide
 * variables.
 */
#include "file/qzsearch.h"

#include <algorithm>
#include <cstring>

#include "buffer/qzbase.h"
#include "buffer/qztime.h"
#include "disk/driver.h"
#include "disk/ud.h"
#include "disk/wpos.h"
#include "file/diskaccess.h"
#include "file/qzlock.h"

namespace Vidrel {
namespace qzfs {

namespace {

// Channels g_excludedFirst up to g_excludedFirst + g_excludedCount - 1 are left out of list
// searches; a count of 0 excludes nothing. Moving a handle from file to file does not consult
// them.
uint32_t g_excludedFirst = 0;
uint32_t g_excludedCount = 0;

// Card filters of the running card search, as user-data keys.
std::vector<uint8_t> g_cardKeys;
// Number of keys in g_cardKeys, each UD_DATA_BYTES long. Any value above zero makes searchFiles
// filter by card, so it must be back at zero before the next ordinary search.
uint8_t g_cardKeyCount = 0;

// A walk must end: no driver holds more files than clusters.
const uint32_t kMaxSteps = 1u << 24;

// Bit n of a set of 32-bit words; a number past the end of the set counts as absent. For example n
// = 37 is bit 5 of word 1.
bool inSet(const uint32_t* set, uint32_t words, uint32_t n) { return n / 32 < words && (set[n / 32] >> (n % 32) & 1); }

// Selects channels either by a bit set or by one number. A non-null set wins and the number is
// then ignored; the set is borrowed and must hold QZ_CHANNEL_SET_WORDS words.
struct ChannelFilter
{
    uint32_t channel = QZ_ANY_CHANNEL;
    const uint32_t* set = nullptr;

    bool given() const { return set || channel != QZ_ANY_CHANNEL; }
    bool matches(uint32_t c) const
    {
        if (set)
            return inSet(set, QZ_CHANNEL_SET_WORDS, c);
        return channel == QZ_ANY_CHANNEL || channel == c;
    }
    // Looks in the channel index from clus in the direction of the type. The start cluster itself
    // is not returned, which is why callers step one cluster aside when they want it considered.
    int index(DriverParam* p, int type, uint32_t clus, uint32_t limit, uint32_t* out) const
    {
        if (set)
            return get_index_clus_multi(p, type, clus, limit, out, set, QZ_CHANNEL_SET_WORDS);
        return get_index_clus(p, type, clus, limit, out, channel);
    }
};

// The filters of one search, passed down unchanged through all its steps. A type or driver set
// replaces the matching mask, and a driver list, if present, restricts the search to those
// drivers. The pointers are borrowed, so what they point to must outlive the search.
struct SearchContext
{
    ChannelFilter channels;
    uint32_t typeMask = QZ_ANY_TYPE_MASK;
    const uint32_t* typeSet = nullptr;
    uint32_t driverMask = 0xFFFFFFFFu;
    const uint32_t* driverSet = nullptr;
    const std::vector<DriverParam*>* drivers = nullptr;
    const char* gotoName = "file_goto_work_driver";
    const char* searchName = "qz_file_search";

    bool typeWanted(uint32_t t) const
    {
        if (typeSet)
            return inSet(typeSet, QZ_TYPE_SET_WORDS, t);
        // The range test comes first because shifting a 32-bit value by 32 or more is undefined;
        // numbers above 31 can be selected through a set only.
        return t < 32 && (typeMask >> t & 1);
    }
    bool driverWanted(uint32_t t) const
    {
        if (driverSet)
            return inSet(driverSet, QZ_DRIVER_SET_WORDS, t);
        return t < 32 && (driverMask >> t & 1);
    }
};

bool backwardType(int type) { return type == PRE_CHANNEL_CLUS || type == PRE_FILE_CLUS || type == PRE_CHANNEL_CLUS_FILE; }
bool forwardWalk(int type) { return type == NEXT_CHANNEL_CLUS || type == NEXT_FILE_CLUS; }

uint32_t now()
{
    uint32_t t = 0;
    qz_packed_now(&t);
    return t;
}

void refreshDriver(DriverParam* pdp)
{
    update_start_time2(pdp);
    update_cur_section(pdp);
}

// Brings the sections a search will use up to date: the handle's driver, the listed drivers, or
// the work driver of every wanted type.
void refreshForSearch(const SearchContext& ctx, bool one, DriverParam* pdp, bool all, const char* name)
{
    // A search bound to one driver, or an adapt-mode search not asked to cover all drivers, needs
    // just the handle's driver refreshed.
    if (one || (g_fs_adapt && !all))
    {
        if (pdp)
            refreshDriver(pdp);
        return;
    }
    if (ctx.drivers)
    {
        for (DriverParam* p : *ctx.drivers)
            refreshDriver(p);
        return;
    }
    for (uint32_t type = 0; type < uint32_t(QZ_DRIVER_TYPES); ++type)
    {
        if (!ctx.driverWanted(type))
            continue;
        DriverParam* w = get_work_pdp(type);
        if (!w)
            continue;
        update_start_time2(w);
        // The work driver is asked for again because update_start_time2 may leave the type with
        // another one or with none; the section update must not use the pointer fetched before
        // that call.
        w = get_work_pdp(type);
        if (!w)
        {
            qz_print("%s, NULL == p_certain_driver[%u] after update_start_time2\n", name, type);
            continue;
        }
        update_cur_section(w);
    }
}

// Created on first use and kept with the handle. h->sections points into this vector, so those
// pointers last only until the next get_sorted_sections call on the same store.
std::vector<TimeSection>& storeOf(QzHandle h)
{
    if (!h->section_store)
        h->section_store = new std::vector<TimeSection>();
    return *h->section_store;
}

int readItem(DriverParam* p, uint32_t clus, DirItem* item) { return get_dir_item_info(p, clus, item); }

// Positions h on the nearest fitting cluster among lo..hi of h->pdp. It bisects by start time,
// with the sequence number s deciding between equal times, then looks at the clusters beside that
// point for the channel, and finally lets the channel index pick the result. h->pdp must be set by
// the caller, and start times must rise over lo..hi. An empty range or no hit gives
// FS_NO_EXIST_FILE; read errors are passed on.
int sectionSearch(QzHandle h, const ChannelFilter& cf, uint32_t b, uint32_t lo, uint32_t hi, int type, uint32_t s)
{
    DriverParam* p = h->pdp;
    if (!p || lo > hi)
        return FS_NO_EXIST_FILE;
    const bool trunk = qz_is_trunk(p);
    const bool backward = backwardType(type);
    // The bisection narrows lo and hi; the cluster search may go anywhere in the section.
    const uint32_t first = lo, last = hi;
    DirItem it;
    int r;
    uint32_t m = lo + (hi - lo) / 2;
    // Ends when lo and hi are equal or neighbours, as m then rounds down to lo. With lo 10, hi 14
    // and the time inside cluster 12: m = 12 starts in time, so lo = 12; m = 13 starts too late,
    // so hi = 13; m = 12 equals lo and the loop stops.
    while (m != lo)
    {
        if ((r = readItem(p, m, &it)) != 0)
            return r;
        if (b < it.start_time || (b == it.start_time && it.seq_no > s))
            hi = m;
        else
            lo = m;
        m = lo + (hi - lo) / 2;
    }
    // The upper end may never have been read: when the time lies past all the clusters, lo climbs
    // to hi - 1 and stops there. Both branches below therefore compare against this item before
    // settling on m.
    if ((r = readItem(p, hi, &it)) != 0)
        return r;
    bool matched = false;
    if (!backward)
    {
        if (b > it.start_time || (b == it.start_time && s >= it.seq_no))
            m = hi;
        // Kept so that a walk without a match can fall back to the place the bisection gave; the
        // index then finds the next fitting cluster from there.
        const uint32_t remembered = m;
        uint32_t bound = std::max(lo, p->rev_clus);
        if (m >= 64 && m - 64 > bound)
            bound = m - 64;
        for (;;)
        {
            if ((r = readItem(p, m, &it)) != 0)
                return r;
            uint32_t end = 0;
            if ((r = get_dir_item_time1(p, m, &end)) != 0)
                return r;
            // A cluster covers at least the second it starts in, also when the next one starts
            // in the same second.
            if (end <= it.start_time)
                end = qz_time_add(it.start_time, 1);
            const bool channelOk = !cf.given() || cf.matches(dir_item_channel(&it, trunk));
            // Forward, a cluster fits if the time lies before its end. One that starts exactly at
            // the time must also have a sequence number of at least s, which is how a caller
            // passes over a file it already has.
            if (channelOk && b < end && !(b == it.start_time && it.seq_no < s))
            {
                matched = true;
                break;
            }
            if (m <= bound)
            {
                m = remembered;
                break;
            }
            --m;
        }
        // The index looks beyond its start cluster, so starting one lower lets it return the
        // matched cluster itself.
        if (matched && m > 0)
            --m;
    }
    else
    {
        // Backward, the wanted cluster has to start before the time, or at the same time with a
        // sequence number below s.
        if (b > it.start_time || (b == it.start_time && it.seq_no < s))
            m = hi;
        const uint32_t remembered = m;
        const uint32_t upper = uint64_t(m) + 64 < hi ? m + 64 : hi;
        for (;;)
        {
            if ((r = readItem(p, m, &it)) != 0)
                return r;
            const bool channelOk = !cf.given() || cf.matches(dir_item_channel(&it, trunk));
            if (channelOk && (b > it.start_time || (b == it.start_time && it.seq_no < s)))
            {
                matched = true;
                break;
            }
            if (m >= upper)
            {
                m = remembered;
                break;
            }
            ++m;
        }
        // Mirror of the forward case: starting one higher lets the backward lookup return the
        // matched cluster.
        if (matched)
            ++m;
    }

    // Uses the range as it was passed in, not the narrowed one, since the next cluster of the
    // channel can lie far from the bisection point.
    const uint32_t limit = backward ? first : last;
    uint32_t found = 0;
    for (uint32_t steps = 0; steps < kMaxSteps; ++steps)
    {
        r = cf.index(p, type, m, limit, &found);
        // A hit outside the range belongs to another section, whose times do not continue this
        // one, so it counts as no hit here.
        if (r == QZ_ERR_NO_INDEX || (r == 0 && (found < first || found > last)))
            return FS_NO_EXIST_FILE;
        if (r != 0)
            return r;
        if ((r = readItem(p, found, &it)) != 0)
            return r;
        // Whole-file moves need more than a neighbouring file: going back, the file must have
        // ended by the given time, and going forward it must not start before it. Otherwise the
        // lookup goes on from the file just found.
        if ((type == PRE_FILE_CLUS && b < it.end_time) || (type == NEXT_FILE_CLUS && b > it.start_time))
        {
            m = found;
            continue;
        }
        break;
    }
    return get_file_cur_clus(h, found);
}

// Positions h on the hit nearest to time b over all sections that can hold it. Each round
// refreshes the drivers, rebuilds the handle's section list, searches the candidate sections and
// keeps the earliest hit going forward or the latest going backward. The list stays in h->sections
// with its states and cursors, and walkNext carries on from it. With haveUpper set, a forward
// search skips sections that start after upper, but the hit itself may still start later than
// upper.
int gotoWorkDriver(const SearchContext& ctx, bool one, QzHandle h, uint32_t b, int type, uint32_t s, bool all,
                   bool haveUpper, uint32_t upper)
{
    if (!ctx.channels.set)
        h->channel = ctx.channels.channel;
    for (uint32_t steps = 0; steps < kMaxSteps; ++steps)
    {
        refreshForSearch(ctx, one, h->pdp, all, ctx.gotoName);
        const bool forward = forwardWalk(type);
        TimeSection* head = get_sorted_sections(storeOf(h), forward, h->pdp, all, one, ctx.drivers);
        h->sections = head;
        TimeSection* best = nullptr;
        uint32_t bestTime = 0;
        // Put back if nothing is found, because the loop below points h->pdp at each section's
        // owner in turn.
        DriverParam* home = h->pdp;
        for (TimeSection* sec = head; sec; sec = sec->next)
        {
            if (!ctx.driverWanted(sec->owner->driver_type) || (g_fs_adapt && !all && sec->owner != home))
                continue;
            // Forward, a section is of use if it ends after b; backward, if it starts before b.
            bool canHold = forward ? b < sec->end_time : b > sec->start_time;
            if (forward && haveUpper && sec->start_time > upper)
                canHold = false;
            if (!canHold)
            {
                sec->state = SECTION_DONE;
                continue;
            }
            // A section that starts after the best hit so far, or ends before it when going
            // backward, cannot improve on it. It stays SECTION_NEW, which tells walkNext that it
            // has not been searched yet.
            if (best && !(forward ? sec->start_time <= bestTime : sec->end_time >= bestTime))
                continue;
            h->pdp = sec->owner;
            const int r = sectionSearch(h, ctx.channels, b, forward ? sec->cursor_cluster : sec->first_cluster,
                                        forward ? sec->last_cluster : sec->cursor_cluster, type, s);
            if (r != 0)
            {
                sec->state = SECTION_DONE;
                continue;
            }
            const uint32_t t = forward ? h->cur_dir_info.start_time : h->cur_dir_info.end_time;
            sec->found_time = t;
            sec->cursor_cluster = h->cur_cluster;
            sec->state = SECTION_POSITIONED;
            if (!best || (forward ? t < bestTime : t > bestTime))
            {
                best = sec;
                bestTime = t;
            }
        }
        if (!best)
        {
            h->pdp = home;
            return FS_NO_EXIST_FILE;
        }
        h->pdp = best->owner;
        // Later sections may have moved the handle away from the best hit, so it is positioned
        // once more on the winner.
        const int r = get_file_cur_clus(h, best->cursor_cluster);
        h->found_time = bestTime;
        if (r != 0)
            return r;
        // The type filter applies to whole-file moves only. An unwanted file becomes the new
        // starting point: forward with its sequence number plus one, so that it is not found
        // again, backward with 0, so that only earlier starts qualify. The sections are then
        // rebuilt for the next round.
        if ((type == NEXT_FILE_CLUS || type == PRE_FILE_CLUS) && !ctx.typeWanted(h->type))
        {
            b = h->cur_dir_info.start_time;
            s = type == NEXT_FILE_CLUS ? uint32_t(h->cur_dir_info.seq_no) + 1 : 0;
            continue;
        }
        return 0;
    }
    return FS_NO_EXIST_FILE;
}

// Moves a section's cursor to the next file start of the channel; false when the section ends.
bool nextFileStart(const SearchContext& ctx, TimeSection* sec)
{
    uint32_t next = 0;
    // No limit is given to the index here, so the comparison with last_cluster is what keeps the
    // cursor inside its section.
    if (ctx.channels.index(sec->owner, NEXT_FILE_CLUS, sec->cursor_cluster, 0, &next) != 0 || next > sec->last_cluster ||
        get_dir_item_time(sec->owner, next, &sec->found_time) != 0)
        return false;
    sec->cursor_cluster = next;
    return true;
}

// Returns the first cluster of the next file in time order and sets h->pdp and h->found_time to
// match; 0 means no files are left. This is a merge: each section holds its next file ready, the
// earliest one is handed out, and only that section moves on. One pass can take a section from new
// through positioned to timed. Needs the list that gotoWorkDriver left in h->sections, with the
// same b and s.
uint32_t walkNext(const SearchContext& ctx, QzHandle h, uint32_t b, uint32_t s)
{
    TimeSection* candidate = nullptr;
    for (TimeSection* sec = h->sections; sec; sec = sec->next)
    {
        if (sec->state == SECTION_DONE || !ctx.driverWanted(sec->owner->driver_type))
            continue;
        if (sec->state == SECTION_NEW)
        {
            // Puts off searching a section while the candidate already starts before it; a later
            // call reaches it once the earlier files are used up.
            if (candidate && h->found_time < sec->start_time)
                continue;
            h->pdp = sec->owner;
            if (sectionSearch(h, ctx.channels, b, sec->cursor_cluster, sec->last_cluster, NEXT_CHANNEL_CLUS, s) != 0)
            {
                sec->state = SECTION_DONE;
                continue;
            }
            sec->cursor_cluster = h->cur_cluster;
            sec->state = SECTION_POSITIONED;
        }
        if (sec->state == SECTION_POSITIONED)
        {
            sec->state = SECTION_TIMED;
            DirItem it;
            if (get_dir_item_info(sec->owner, sec->cursor_cluster, &it) != 0)
            {
                sec->state = SECTION_DONE;
                continue;
            }
            const uint32_t old = sec->cursor_cluster;
            // The search may have landed in the middle of a file, so the cursor goes back to that
            // file's first cluster.
            sec->cursor_cluster = it.first_cluster_no;
            // If the file began before this section, or a sequence number was given, the walk
            // starts with the next file after the landing cluster instead.
            if (sec->cursor_cluster < sec->first_cluster || s != 0)
            {
                uint32_t next = 0;
                if (ctx.channels.index(sec->owner, NEXT_FILE_CLUS, old, 0, &next) != 0 || next > sec->last_cluster)
                {
                    sec->state = SECTION_DONE;
                    continue;
                }
                sec->cursor_cluster = next;
            }
            if (get_dir_item_time(sec->owner, sec->cursor_cluster, &sec->found_time) != 0)
            {
                sec->state = SECTION_DONE;
                continue;
            }
        }
        // The comparison is strict, so with equal times the section standing earlier in the list
        // goes first.
        if (sec->state == SECTION_TIMED && (!candidate || sec->found_time < h->found_time))
        {
            h->found_time = sec->found_time;
            candidate = sec;
        }
    }
    if (!candidate)
        return 0;
    const uint32_t result = candidate->cursor_cluster;
    h->pdp = candidate->owner;
    // Moves on at once, so a caller that rejects the returned file can simply call again without
    // meeting it forever.
    if (!nextFileStart(ctx, candidate))
        candidate->state = SECTION_DONE;
    return result;
}

SearchContext plainContext(uint32_t channel, uint32_t typeMask, uint32_t driverMask)
{
    SearchContext ctx;
    ctx.channels.channel = channel;
    ctx.typeMask = typeMask;
    ctx.driverMask = driverMask;
    return ctx;
}

// Subtracting instead of adding first and count avoids overflow. With first 4 and count 3,
// channels 4, 5 and 6 are excluded, and 7 gives 3, which is not below 3.
bool excluded(uint32_t channel) { return g_excludedCount != 0 && channel >= g_excludedFirst && channel - g_excludedFirst < g_excludedCount; }

// Lists the files that overlap t0..t1 and pass the filters. On entry *count is the room in
// records, on return the number kept; a null count means no room and so no result. records may be
// null when only the number is wanted. A search without hits returns FS_NO_EXIST_FILE, not 0.
int searchFiles(const SearchContext& ctx, DriverParam* one, uint32_t t0, uint32_t t1, uint32_t* count, void* records,
                uint32_t s)
{
    const uint32_t room = count ? *count : 0;
    if (count)
        *count = 0;
    if (t0 >= t1)
        return FS_NO_EXIST_FILE;
    QzHandle h = nullptr;
    if (qz_file_open(&h, 0, 0) != 0)
        return FS_NO_EXIST_FILE;
    // The handle needs a driver before it can be positioned: the given one, the first listed, or
    // the first work driver of a wanted type that survives its refresh.
    if (one)
    {
        h->pdp = one;
    }
    else if (ctx.drivers && !ctx.drivers->empty())
    {
        h->pdp = ctx.drivers->front();
    }
    else
    {
        for (uint32_t type = 0; type < uint32_t(QZ_DRIVER_TYPES); ++type)
        {
            DriverParam* w = ctx.driverWanted(type) ? get_work_pdp(type) : nullptr;
            if (!w)
                continue;
            update_start_time2(w);
            // Either update can leave the type without a work driver, so this is checked after
            // each call and the next type is tried.
            if (!get_work_pdp(type))
            {
                qz_print("%s, NULL == p_certain_driver[%u] after update_start_time2\n", ctx.searchName, type);
                continue;
            }
            update_cur_section(w);
            if (!get_work_pdp(type))
            {
                qz_print("%s, NULL == p_certain_driver[%u] after update_cur_section\n", ctx.searchName, type);
                continue;
            }
            h->pdp = w;
            break;
        }
    }
    // Positions by cluster rather than by file start, so that a recording already running at t0 is
    // found too.
    int r = gotoWorkDriver(ctx, one != nullptr, h, t0, NEXT_CHANNEL_CLUS, s, true, true, t1);
    if (r != 0)
    {
        qz_file_close(h);
        return r;
    }
    uint8_t* out = static_cast<uint8_t*>(records);
    uint32_t kept = 0;
    QzFileInfo previous = QzFileInfo();
    bool havePrevious = false;
    const uint32_t current = now();
    while (kept < room)
    {
        const uint32_t clus = walkNext(ctx, h, t0, s);
        // Files arrive in order of start time, so the first one at or after t1 ends the search.
        if (clus == 0 || h->found_time >= t1)
            break;
        QzFileInfo info;
        // Skipping is enough here and in the tests below: walkNext has already advanced, and a
        // rejected file uses up none of the room.
        if (get_file_info(h->pdp, clus, &info) != 0)
            continue;
        if (!ctx.channels.set && ctx.channels.channel != QZ_ANY_CHANNEL && info.channel != ctx.channels.channel)
        {
            qz_print("qz_file_search %d: channel not match. channel:%d, pfile_info->channel:%d\n", 2418,
                     int(ctx.channels.channel), int(info.channel));
            continue;
        }
        if (ctx.channels.set && !ctx.channels.matches(info.channel))
            continue;
        if (excluded(info.channel))
            continue;
        // All three conditions must hold for a file to be dropped: a non-zero av_type, a length of
        // at most two seconds and at least one of the two tested bits in length_kb.
        if (info.av_type != 0 && qz_time_diff(info.end_time, info.start_time) <= 2 &&
            (info.length_kb & (1u << 21 | 1u << 31)))
        {
            qz_print("ignore invaid file:%d %d %d!!!\n", int(info.disk), int(info.partition), int(info.first_cluster));
            continue;
        }
        if (!ctx.typeWanted(info.record_type) || info.length_kb == 0)
            continue;
        // Files whose end is at least the keep time ago are hidden; a keep time of 0 turns this
        // off.
        if (qz_file_keep_time() != 0 && qz_time_diff(current, info.end_time) >= int64_t(qz_file_keep_time()))
            continue;
        // The same recording can be reached through more than one section. Only the last kept file
        // is compared.
        if (havePrevious && previous.disk == info.disk && previous.partition == info.partition &&
            previous.first_cluster == info.first_cluster)
            continue;
        if (g_cardKeyCount > 0)
        {
            DriverParam* owner = get_pdp(info.disk, info.partition);
            // A result of 0 means that one of the card keys was found in the recording's user
            // data; anything else drops the file.
            if (!owner || ud_search_items(owner, g_cardKeys.data(), g_cardKeyCount, info.first_cluster, info.up_cluster) != 0)
                continue;
        }
        // Stepping back to a file's first cluster can bring in one that was over before the range
        // began. A file ending exactly at t0 is kept.
        if (info.end_time < t0)
            continue;
        if (out)
            encode_file_info(&info, out + size_t(kept) * QZ_FILE_INFO_SIZE);
        ++kept;
        previous = info;
        havePrevious = true;
    }
    qz_file_close(h);
    if (count)
        *count = kept;
    return kept ? 0 : FS_NO_EXIST_FILE;
}

} // namespace

void qz_set_excluded_channels(uint32_t first, uint32_t count)
{
    g_excludedFirst = first;
    g_excludedCount = count;
}

// Cuts a driver's clusters into time sections at the collision clusters, each of which begins a
// new section, and notes in collision_curpos which section holds the current cluster. The section
// after that one is left for the older data beyond the write position. With collisions 100 and 200
// and current cluster 150: section 0 ends at 99, section 1 starts at 100, section 2 ends at 199,
// section 3 starts at 200, and collision_curpos is 1. update_cur_section then fills in the open
// ends.
void build_sections(DriverParam* pdp)
{
    if (!pdp->sections || !pdp->collision)
        return;
    // Counts read from the disk are kept to the tables they index.
    if (pdp->collision_count > uint32_t(QZ_COLLISION_MAX))
        pdp->collision_count = QZ_COLLISION_MAX;
    TimeSection* s = pdp->sections;
    for (int k = 0; k < QZ_SECTION_MAX; ++k)
        s[k].owner = pdp;
    // Nothing has been written yet. Zeroed sections have first_cluster 0, which
    // get_sorted_sections skips; the owner has to be set again after the clearing.
    if (pdp->current_cluster == 0)
    {
        for (int k = 0; k < 2; ++k)
        {
            std::memset(static_cast<void*>(&s[k]), 0, sizeof s[k]);
            s[k].owner = pdp;
        }
        return;
    }
    bool known = false;
    s[0].first_cluster = pdp->rev_clus;
    s[0].start_time = pdp->start_time1;
    uint32_t i = 0;
    for (uint32_t k = 0; k < pdp->collision_count; ++k)
    {
        const uint32_t c = pdp->collision[k];
        // A zero ends the collision list, and the second test keeps s[i + 1] inside the table.
        if (c == 0 || i + 1 >= uint32_t(QZ_SECTION_MAX))
            break;
        // The current cluster itself starts a section. i moves by two, leaving section k + 1 to
        // the current cluster and the one after it to the older data.
        if (!known && c == pdp->current_cluster)
        {
            s[i].last_cluster = c - 1;
            get_dir_item_time1(pdp, c - 1, &s[i].end_time);
            pdp->collision_curpos = k + 1;
            known = true;
            s[i + 1].first_cluster = c;
            get_dir_item_time(pdp, c, &s[i + 1].start_time);
            i += 2;
            continue;
        }
        // The first collision beyond the current cluster shows that the write position lies in the
        // section before it. The extra step leaves that section's end open for update_cur_section.
        if (!known && c > pdp->current_cluster)
        {
            pdp->collision_curpos = k;
            known = true;
            ++i;
            if (i + 1 >= uint32_t(QZ_SECTION_MAX))
                break;
        }
        s[i].last_cluster = c - 1;
        get_dir_item_time1(pdp, c - 1, &s[i].end_time);
        s[i + 1].first_cluster = c;
        get_dir_item_time(pdp, c, &s[i + 1].start_time);
        ++i;
    }
    if (!known)
        pdp->collision_curpos = pdp->collision_count;
    update_cur_section(pdp);
}

// Brings the two sections around the write position up to date: the one being written ends at the
// current cluster, and the next begins at start_cluster2, where the older data resumes. The last
// section, collision_count + 1, ends at end_cluster2. Needs collision_curpos from build_sections,
// and does nothing while no cluster is current.
void update_cur_section(DriverParam* pdp)
{
    if (!pdp->sections || pdp->current_cluster == 0)
        return;
    if (pdp->collision_count > uint32_t(QZ_COLLISION_MAX))
        pdp->collision_count = QZ_COLLISION_MAX;
    // Keeps p and p + 1 within the sections that the collision count accounts for.
    if (pdp->collision_curpos > pdp->collision_count)
        pdp->collision_curpos = pdp->collision_count;
    TimeSection* s = pdp->sections;
    const uint32_t p = pdp->collision_curpos;
    const uint32_t last = pdp->collision_count + 1;
    s[p].last_cluster = pdp->current_cluster;
    get_dir_item_time1(pdp, pdp->current_cluster, &s[p].end_time);
    if (pdp->start_cluster2)
    {
        s[last].last_cluster = pdp->end_cluster2;
        s[last].end_time = pdp->end_time2;
        s[p + 1].first_cluster = pdp->start_cluster2;
        get_dir_item_time(pdp, pdp->start_cluster2, &s[p + 1].start_time);
    }
    else
    {
        // Without older data the last section is empty; cleared, it is skipped when the lists are
        // made.
        std::memset(static_cast<void*>(&s[last]), 0, sizeof s[last]);
        s[last].owner = pdp;
    }
}

// Copies the usable sections of the chosen drivers into store and links them in search order: by
// rising start time going forward, by falling end time going backward. Since these are copies, a
// search can change states and cursors without touching the drivers, but later driver updates do
// not show in them. The returned head points into store; null means no section was usable.
TimeSection* get_sorted_sections(std::vector<TimeSection>& store, bool forward, DriverParam* pdp, bool allDrivers,
                                 bool onlyThis, const std::vector<DriverParam*>* limit)
{
    store.clear();
    for (int i = 0; i < QZ_MAX_DRIVERS; ++i)
    {
        DriverParam* d = qz_driver_slot(i);
        if (d->driver_type == DRIVER_TYPE_FREE || d->error_flag == FS_SICK_DISK || !d->sections)
            continue;
        if ((onlyThis || (g_fs_adapt && !allDrivers)) && d != pdp)
            continue;
        if (limit && std::find(limit->begin(), limit->end(), d) == limit->end())
            continue;
        const uint32_t n = std::min<uint32_t>(d->collision_count, QZ_COLLISION_MAX) + 1;
        for (uint32_t k = 0; k <= n; ++k)
        {
            const TimeSection& s = d->sections[k];
            // Drops sections that are unset or whose cluster or time range is reversed, as the
            // searches rely on ordered ranges.
            if (s.first_cluster == 0 || s.last_cluster < s.first_cluster || s.start_time > s.end_time)
                continue;
            TimeSection copy = s;
            copy.owner = d;
            copy.state = SECTION_NEW;
            // The cursor starts at the end from which the search will move.
            copy.cursor_cluster = forward ? s.first_cluster : s.last_cluster;
            copy.next = nullptr;
            store.push_back(copy);
        }
    }
    // Equal sections keep the order in which they were met.
    std::stable_sort(store.begin(), store.end(), [forward](const TimeSection& a, const TimeSection& b) {
        return forward ? a.start_time < b.start_time : a.end_time > b.end_time;
    });
    // Linked only now, because growing and sorting the vector moves its elements and would leave
    // earlier pointers wrong.
    for (size_t i = 0; i + 1 < store.size(); ++i)
        store[i].next = &store[i + 1];
    return store.empty() ? nullptr : &store[0];
}

// Wakes the disks with sections that can hold the time, ahead of the search that will read them.
// FS_NO_EXIST_FILE means there are no sections at all; 0 does not promise that a disk was woken.
int qz_wakeup_by_section(DriverParam* pdp, uint32_t time, int type, uint32_t driverMask, int allDrivers)
{
    SearchContext ctx = plainContext(QZ_ANY_CHANNEL, QZ_ANY_TYPE_MASK, driverMask);
    refreshForSearch(ctx, pdp != nullptr, pdp, allDrivers != 0, "qz_wakeup_by_section");
    const bool forward = forwardWalk(type);
    std::vector<TimeSection> store;
    TimeSection* head = get_sorted_sections(store, forward, pdp, allDrivers != 0, false);
    if (!head)
        return FS_NO_EXIST_FILE;
    // Collected per disk first, so that a disk with several sections or partitions is woken once.
    std::vector<bool> marked(QZ_MAX_ERROR_DISKS, false);
    for (TimeSection* s = head; s; s = s->next)
    {
        if (!ctx.driverWanted(s->owner->driver_type) || (g_fs_adapt && !allDrivers))
            continue;
        const bool holds = forward ? time < s->end_time : time > s->start_time;
        if (holds && s->owner->dev < uint32_t(QZ_MAX_ERROR_DISKS))
            marked[s->owner->dev] = true;
    }
    for (uint32_t disk = 0; disk < uint32_t(QZ_MAX_ERROR_DISKS); ++disk)
    {
        if (!marked[disk])
            continue;
        qz_disk_wakeup(disk);
        qz_disk_accessed(disk);
    }
    return 0;
}

int search_in_section(QzHandle h, uint32_t channel, uint32_t time, uint32_t lo, uint32_t hi, int type, uint32_t seq)
{
    ChannelFilter cf;
    cf.channel = channel;
    return sectionSearch(h, cf, time, lo, hi, type, seq);
}

int file_goto_work_driver(int oneDriver, QzHandle h, uint32_t channel, uint32_t time, int type, uint32_t seq,
                          uint32_t typeMask, uint32_t driverMask, int allDrivers)
{
    const SearchContext ctx = plainContext(channel, typeMask, driverMask);
    return gotoWorkDriver(ctx, oneDriver != 0, h, time, type, seq, allDrivers != 0, false, 0);
}

// Like file_goto_work_driver, but a forward search leaves out sections starting after upper. This
// bounds the sections, not the result, so the caller must check the found time itself.
int file_goto_work_driver_ex(int oneDriver, QzHandle h, uint32_t channel, uint32_t time, int type, uint32_t seq,
                             uint32_t typeMask, uint32_t driverMask, int allDrivers, uint32_t upper)
{
    SearchContext ctx = plainContext(channel, typeMask, driverMask);
    ctx.gotoName = "file_goto_work_driver_ex";
    return gotoWorkDriver(ctx, oneDriver != 0, h, time, type, seq, allDrivers != 0, true, upper);
}

// Goes on from an earlier goto call on the same handle, which must have used the same time and
// sequence number. It does not filter by record type.
uint32_t qz_walk_next(QzHandle h, uint32_t channel, uint32_t time, uint32_t seq, uint32_t driverMask)
{
    const SearchContext ctx = plainContext(channel, QZ_ANY_TYPE_MASK, driverMask);
    return walkNext(ctx, h, time, seq);
}

int qz_file_goto_time(QzHandle h, uint32_t channel, uint32_t time, uint32_t typeMask, uint32_t driverMask)
{
    // Times more than the keep time plus one hour back are refused at once: with a keep time of
    // 86400 seconds the limit is 90000.
    if (qz_file_keep_time() != 0 && qz_time_diff(now(), time) > int64_t(qz_file_keep_time()) + 3600)
        return FS_NO_EXIST_FILE;
    // The move is by cluster, so gotoWorkDriver does not apply typeMask to it.
    return file_goto_work_driver(0, h, channel, time, NEXT_CHANNEL_CLUS, 0, typeMask, driverMask, 1);
}

int qz_file_first(QzHandle h, uint32_t typeMask, uint32_t driverMask)
{
    const uint32_t keep = qz_file_keep_time();
    // With a keep time, only files starting within it qualify as first; without one the search
    // begins at the lowest time.
    const uint32_t from = keep ? qz_time_add(now(), -int64_t(keep)) : 0;
    return file_goto_work_driver(0, h, h->channel, from, NEXT_FILE_CLUS, 0, typeMask, driverMask, 1);
}

namespace {

// Turns a hit beyond the keep time into no file. The handle has already moved by then and is not
// put back.
int unlessTooOld(QzHandle h, int r)
{
    if (r == 0 && qz_file_too_old(h->cur_dir_info.end_time))
        return FS_NO_EXIST_FILE;
    return r;
}

} // namespace

int qz_file_last(QzHandle h, uint32_t typeMask, uint32_t driverMask)
{
    // The highest possible packed time as the start lets the backward search take the latest file.
    return unlessTooOld(h, file_goto_work_driver(0, h, h->channel, 0xFFFFFFFFu, PRE_FILE_CLUS, 0, typeMask, driverMask, 1));
}

int qz_file_last_of_channel(QzHandle h, uint32_t channel, uint32_t typeMask, uint32_t driverMask)
{
    h->channel = channel;
    return qz_file_last(h, typeMask, driverMask);
}

// Moves to the next file of the handle's channel, measured from the first cluster of its present
// file, so the position inside that file does not matter. With wrap, any failure of the move leads
// to the first file.
int qz_file_next(QzHandle h, int wrap, uint32_t typeMask, uint32_t driverMask)
{
    DirItem first;
    int r = h->pdp ? get_dir_item_info(h->pdp, h->first_cluster, &first) : FS_NO_EXIST_FILE;
    if (r != 0)
        return r;
    // The sequence number plus one passes over the present file but still finds another that
    // starts in the same second.
    r = file_goto_work_driver(0, h, h->channel, first.start_time, NEXT_FILE_CLUS, uint32_t(first.seq_no) + 1, typeMask,
                              driverMask, 1);
    if (r != 0 && wrap)
        r = qz_file_first(h, typeMask, driverMask);
    return unlessTooOld(h, r);
}

int qz_file_prev(QzHandle h, int wrap, uint32_t typeMask, uint32_t driverMask)
{
    uint32_t start = 0;
    int r = h->pdp ? get_dir_item_time(h->pdp, h->first_cluster, &start) : FS_NO_EXIST_FILE;
    if (r != 0)
        return r;
    // Accepts files that ended by the start of the present one, including one that ends exactly
    // there.
    r = file_goto_work_driver(0, h, h->channel, start, PRE_FILE_CLUS, 0, typeMask, driverMask, 1);
    if (r != 0 && wrap)
        r = qz_file_last(h, typeMask, driverMask);
    return unlessTooOld(h, r);
}

// The lock covers both the wake-up and the search. The one-byte typeMask can select record types 0
// to 7.
int qz_file_search(uint32_t channel, uint32_t start, uint32_t end, uint32_t* count, void* records, uint8_t typeMask,
                   uint8_t seq, uint32_t driverMask)
{
    QzLock lock;
    const int r = qz_wakeup_by_section(nullptr, start, NEXT_CHANNEL_CLUS, driverMask, 1);
    if (r != 0)
    {
        if (count)
            *count = 0;
        return r;
    }
    return searchFiles(plainContext(channel, typeMask, driverMask), nullptr, start, end, count, records, seq);
}

// As qz_file_search, but bound to the driver of this disk and partition; an unknown pair gives
// FS_NO_EXIST_FILE and a count of 0.
int qz_file_search_driver(uint32_t disk, uint32_t part, uint32_t channel, uint32_t start, uint32_t end, uint32_t* count,
                          void* records, uint8_t typeMask, uint8_t seq, uint32_t driverMask)
{
    QzLock lock;
    DriverParam* pdp = get_pdp(disk, part);
    int r = pdp ? qz_wakeup_by_section(pdp, start, NEXT_CHANNEL_CLUS, driverMask, 1) : FS_NO_EXIST_FILE;
    if (r != 0)
    {
        if (count)
            *count = 0;
        return r;
    }
    return searchFiles(plainContext(channel, typeMask, driverMask), pdp, start, end, count, records, seq);
}

// Lists recordings of record type 3 whose user data match one of the filters. The first ten bytes
// of each filter are the key; the channel is taken from byte 10 of the first filter and applies to
// the whole search.
int qz_file_search_card(uint32_t start, uint32_t end, const uint8_t* filters, uint32_t filterCount, uint32_t* count,
                        void* records, uint32_t driverMask)
{
    QzLock lock;
    int r = qz_wakeup_by_section(nullptr, start, NEXT_CHANNEL_CLUS, driverMask, 1);
    if (r != 0 || !filters || filterCount == 0)
    {
        if (count)
            *count = 0;
        return r != 0 ? r : FS_BAD_PARAM;
    }
    // The count is held in one byte.
    const uint8_t n = uint8_t(filterCount);
    // If the ten key bytes of every filter are 0xFF, no card filter is set and the search goes by
    // channel and time alone.
    bool any = false;
    for (uint32_t i = 0; i < n; ++i)
    {
        const uint8_t* f = filters + size_t(i) * QZ_CARD_FILTER_SIZE;
        for (int b = 0; b < 10; ++b)
            if (f[b] != 0xFF)
                any = true;
    }
    if (any)
    {
        g_cardKeys.assign(size_t(n) * UD_DATA_BYTES, 0);
        for (uint32_t i = 0; i < n; ++i)
        {
            uint8_t* key = &g_cardKeys[size_t(i) * UD_DATA_BYTES];
            std::memcpy(key, filters + size_t(i) * QZ_CARD_FILTER_SIZE, 10);
            key[10] = UD_ANY_TYPE;
        }
        g_cardKeyCount = n;
    }
    r = searchFiles(plainContext(filters[10], 1u << 3, driverMask), nullptr, start, end, count, records, 0);
    // Must be undone before the lock is released, or the next list search would still filter by
    // these cards.
    g_cardKeys.clear();
    g_cardKeyCount = 0;
    return r;
}

int qz_file_search_card01(uint32_t start, uint32_t end, const uint8_t* filters, uint32_t filterCount, uint32_t* count,
                          void* records)
{
    // Mask 3 selects driver types 0 and 1.
    return qz_file_search_card(start, end, filters, filterCount, count, records, 3);
}

// Tests one recording's user data against the filters, with keys built as in the card search. No
// filters gives UD_NOT_FOUND; otherwise the result is that of ud_search_items.
int qz_file_ud_match(QzHandle h, uint32_t item, const uint8_t* filters, uint32_t filterCount)
{
    if (!filters || filterCount == 0)
        return UD_NOT_FOUND;
    if (!qz_file_valid(h, "Src/file", __LINE__))
        return FS_INVALID_HANDLE;
    std::vector<uint8_t> keys(size_t(uint8_t(filterCount)) * UD_DATA_BYTES, 0);
    for (uint32_t i = 0; i < uint8_t(filterCount); ++i)
    {
        std::memcpy(&keys[size_t(i) * UD_DATA_BYTES], filters + size_t(i) * QZ_CARD_FILTER_SIZE, 10);
        keys[size_t(i) * UD_DATA_BYTES + 10] = UD_ANY_TYPE;
    }
    return ud_search_items(h->pdp, keys.data(), uint8_t(filterCount), h->first_cluster, item);
}

int qz_file_search_generic(uint32_t* count, void* records, const QzSearchParam* param)
{
    const char* refusal = nullptr;
    // The order matters, since *count is read only after count is known to be non-null. A refusal
    // leaves *count unchanged.
    if (!count)
        refusal = "filenum is NULL!\n";
    else if (*count == 0)
        refusal = "filenum equal 0, non-search action executed!\n";
    else if (!records)
        refusal = "fileinfo is NULL, non-search action executed!\n";
    else if (!param)
        refusal = "param is NULL, non-search action executed!\n";
    else if (!param->channel_mask)
        refusal = "param->channelmask is NULL, non-search action executed!\n";
    else if (!param->type_mask)
        refusal = "param->typemask is NULL, non-search action executed!\n";
    else if (!param->driver_mask)
        refusal = "param->drivermask is NULL, non-search action executed!\n";
    if (refusal)
    {
        qz_print("%s", refusal);
        return FS_BAD_PARAM;
    }
    QzLock lock;
    // Writes into the last record of the stated room, so the buffer must really hold *count
    // records even if fewer are found. With a count of 5 this is record 4.
    static_cast<uint8_t*>(records)[size_t(*count - 1) * QZ_FILE_INFO_SIZE + 8] = 0;
    std::vector<DriverParam*> drivers;
    for (uint32_t i = 0; param->drivers && i < param->driver_count; ++i)
    {
        const uint32_t disk = param->drivers[2 * i], part = param->drivers[2 * i + 1];
        DriverParam* p = get_pdp(disk, part);
        if (!p)
        {
            qz_print("dev.part(%u.%u) is not valid!\n", disk, part);
            continue;
        }
        drivers.push_back(p);
    }
    SearchContext ctx;
    ctx.channels.set = param->channel_mask;
    ctx.typeSet = param->type_mask;
    ctx.driverSet = param->driver_mask;
    // Points at the local vector, which outlives the search. A driver_count of 0 means no
    // restriction; a list in which no pair is valid ends below with no files, not with a search of
    // all drivers.
    ctx.drivers = param->driver_count ? &drivers : nullptr;
    ctx.gotoName = "file_goto_work_driver_generic";
    ctx.searchName = "qz_file_search_generic";
    if (ctx.drivers && drivers.empty())
    {
        *count = 0;
        return FS_NO_EXIST_FILE;
    }
    return searchFiles(ctx, nullptr, param->start_time, param->end_time, count, records, 0);
}

namespace {

// The sections of one driver for its year and month masks; none (with the message) when the
// driver or the mask is missing. `mask` names the mask in the message.
TimeSection* maskSections(uint32_t disk, uint32_t part, std::vector<TimeSection>& store, bool haveMask,
                          const char* mask)
{
    DriverParam* pdp = get_pdp(disk, part);
    if (!pdp)
    {
        qz_print("Error %d : pdp == 0\n", 1);
        return nullptr;
    }
    // Must come before the copying, or the section being written would show an old end.
    update_cur_section(pdp);
    TimeSection* head = get_sorted_sections(store, true, pdp, true, true);
    if (!head || !haveMask)
    {
        qz_print("Error %d : pss == 0 || %s == 0\n", 1, mask);
        return nullptr;
    }
    return head;
}

} // namespace

int qz_get_year_mask(uint32_t disk, uint32_t part, uint64_t* mask)
{
    QzLock lock;
    std::vector<TimeSection> store;
    TimeSection* head = maskSections(disk, part, store, mask != nullptr, "yearMsk");
    if (!head)
        return 1;
    *mask = 0;
    for (TimeSection* s = head; s; s = s->next)
    {
        if (s->start_time > s->end_time)
            continue;
        // The top six bits of a packed time are the year, at most 63, so each year has its bit in
        // the 64-bit mask. A section from year 23 to year 25 sets bits 23, 24 and 25.
        for (uint32_t y = s->start_time >> 26; y <= (s->end_time >> 26); ++y)
            *mask |= uint64_t(1) << y;
    }
    return 0;
}

int qz_get_month_mask(uint32_t disk, uint32_t part, uint32_t year, uint32_t* mask)
{
    QzLock lock;
    std::vector<TimeSection> store;
    TimeSection* head = maskSections(disk, part, store, mask != nullptr, "monthMsk");
    if (!head)
        return 1;
    *mask = 0;
    // Month m sets bit m - 1; the test for m >= 1 keeps a month field of 0 from causing a negative
    // shift.
    auto months = [mask](uint32_t from, uint32_t to) {
        for (uint32_t m = from; m <= to && m <= 32; ++m)
            if (m >= 1)
                *mask |= 1u << (m - 1);
    };
    for (TimeSection* s = head; s; s = s->next)
    {
        if (s->start_time > s->end_time)
            continue;
        // The year is the top six bits and the month the four bits below them. The caller's year
        // must be in the same form as the packed one.
        const uint32_t y0 = s->start_time >> 26, y1 = s->end_time >> 26;
        const uint32_t m0 = s->start_time >> 22 & 0x0F, m1 = s->end_time >> 22 & 0x0F;
        if (year < y0 || year > y1)
            continue;
        // A section from month 11 of year 23 to month 2 of year 24 gives 0xC00 for year 23 and 0x3
        // for year 24. A year lying wholly inside a section sets all 32 bits, not just the lower
        // twelve.
        if (y0 == y1)
            months(m0, m1);
        else if (year == y0)
            months(m0, 12);
        else if (year == y1)
            months(1, m1);
        else
            *mask = 0xFFFFFFFFu;
    }
    return 0;
}

} // namespace qzfs
} // namespace Vidrel
