// Movie fragments (moof): each track fragment's runs of samples join the sample tables of its track.
#include "MP4Boxes.h"

#include <cstring>

namespace Orvex {
namespace StreamParser {
namespace Mp4 {

namespace {

// What a track fragment header (tfhd) gives its runs.
struct FragmentHeader
{
    bool hasBase = false, baseIsMoof = false;
    uint64_t base = 0;
    FragmentDefaults defaults;
};

bool readHeader(const uint8_t* b, int n, const FragmentDefaults& trex, FragmentHeader* h)
{
    if (n < 16)
        return false;
    const uint32_t flags = be32(b + 8) & 0xFFFFFF;
    h->defaults = trex;
    int at = 16;
    const auto field = [&](uint32_t bit, int bytes) { return (flags & bit) && at + bytes <= n; };
    if (flags & 0x01)
    {
        if (at + 8 > n)
            return false;
        h->hasBase = true;
        h->base = be64(b + at);
        at += 8;
    }
    if (field(0x02, 4))
        at += 4; // one sample description serves the track
    if (field(0x08, 4))
    {
        h->defaults.duration = be32(b + at);
        at += 4;
    }
    if (field(0x10, 4))
    {
        h->defaults.size = be32(b + at);
        at += 4;
    }
    if (field(0x20, 4))
        h->defaults.flags = be32(b + at);
    h->baseIsMoof = (flags & 0x20000) != 0;
    return true;
}

// The samples of one track run (trun) whose data start at `start`, as far as the box and the file
// hold them, `room` at most; false when the box is too short to be a run.
bool readRun(const uint8_t* b, int n, const FragmentDefaults& d, int64_t start, int64_t fileLength, uint64_t room,
             std::vector<FragmentSample>* samples)
{
    if (n < 16)
        return false;
    const uint8_t version = b[8];
    const uint32_t flags = be32(b + 8) & 0xFFFFFF;
    uint32_t count = be32(b + 12);
    int at = 16;
    if (flags & 0x01)
        at += 4;
    bool hasFirst = false;
    uint32_t firstFlags = 0;
    if (flags & 0x04)
    {
        if (at + 4 > n)
            return false;
        hasFirst = true;
        firstFlags = be32(b + at);
        at += 4;
    }
    if (at > n)
        return false;
    const int each = 4 * (((flags >> 8) & 1) + ((flags >> 9) & 1) + ((flags >> 10) & 1) + ((flags >> 11) & 1));
    if (each > 0 && count > static_cast<uint32_t>((n - at) / each))
        count = static_cast<uint32_t>((n - at) / each);
    samples->clear();
    int64_t end = start;
    for (uint32_t k = 0; k < count && k < room; ++k)
    {
        FragmentSample s{d.duration, d.size, k == 0 && hasFirst ? firstFlags : d.flags, 0};
        if (flags & 0x100)
        {
            s.duration = be32(b + at);
            at += 4;
        }
        if (flags & 0x200)
        {
            s.size = be32(b + at);
            at += 4;
        }
        if (flags & 0x400)
        {
            if (!(k == 0 && hasFirst))
                s.flags = be32(b + at);
            at += 4;
        }
        if (flags & 0x800)
        {
            const uint32_t v = be32(b + at);
            // Version 0 stores the offset unsigned; larger than the signed range it means nothing.
            s.compositionOffset = version == 0 && v > INT32_MAX ? 0 : static_cast<int32_t>(v);
            at += 4;
        }
        // A run that leaves the file (a file cut short) ends with its last whole sample; each
        // sample takes a byte of it at least.
        if (int64_t(s.size ? s.size : 1) > fileLength - end)
            break;
        end += s.size ? s.size : 1;
        samples->push_back(s);
    }
    return true;
}

} // namespace

void CMoovBox::AddFragment(const uint8_t* moof, int length, int64_t at, int64_t fileLength)
{
    // Where the data of the previous track fragment ended: the base of the next one that names none.
    int64_t previousEnd = at;
    std::vector<FragmentSample> samples;
    bool stored = true;
    eachBox(moof, length, 8, [&](const uint8_t* traf, int trafLen) {
        int s = 0, n = 0;
        if (std::memcmp(traf + 4, "traf", 4) != 0 || !childBox(traf, trafLen, 8, "tfhd", &s, &n) || n < 16)
            return true;
        CTrackBox* track = trackOf(be32(traf + s + 12));
        FragmentHeader h;
        if (!readHeader(traf + s, n, track ? track->fragmentDefaults : FragmentDefaults(), &h) ||
            (h.hasBase && h.base > uint64_t(fileLength)))
            return true;
        const int64_t base = h.hasBase ? static_cast<int64_t>(h.base) : h.baseIsMoof ? at : previousEnd;
        if (track && childBox(traf, trafLen, 8, "tfdt", &s, &n) && n >= 16)
            track->SetFragmentTime(traf[s + 8] == 1 && n >= 20 ? be64(traf + s + 12) : be32(traf + s + 12));
        int64_t runEnd = base;
        eachBox(traf, trafLen, 8, [&](const uint8_t* trun, int trunLen) {
            if (std::memcmp(trun + 4, "trun", 4) != 0 || trunLen < 16)
                return true;
            int64_t start = runEnd;
            if ((be32(trun + 8) & 0x01) && trunLen >= 20)
                start = base + static_cast<int32_t>(be32(trun + 16));
            if (start < 0 || start > fileLength)
                return true;
            // Every sample takes at least a byte of the file: no track has more samples than that.
            const uint64_t held = track && track->stsz ? track->stsz->Count() : 0;
            const uint64_t room = uint64_t(fileLength) > held ? uint64_t(fileLength) - held : 0;
            if (!readRun(trun, trunLen, h.defaults, start, fileLength, room, &samples))
                return true;
            runEnd = start;
            for (const FragmentSample& f : samples)
                runEnd += f.size;
            stored = !track || track->AppendRun(start, samples);
            return stored;
        });
        previousEnd = runEnd;
        return stored;
    });
}

} // namespace Mp4
} // namespace StreamParser
} // namespace Orvex
