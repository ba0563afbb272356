#include "MP4Boxes.h"

#include <cmath>
#include <cstring>

namespace Orvex {
namespace StreamParser {
namespace Mp4 {

void CTrackEdit::Parse(const uint8_t* trak, int length, uint32_t movieScale, uint32_t mediaScale)
{
    *this = CTrackEdit();
    int s = 0, n = 0;
    if (!movieScale || !mediaScale || !childBox(trak, length, 8, "edts", &s, &n))
        return;
    const uint8_t* edts = trak + s;
    if (!childBox(edts, n, 8, "elst", &s, &n) || n < 16)
        return;
    const uint8_t* elst = edts + s;
    const bool wide = elst[8] == 1;
    const int entryBytes = wide ? 20 : 12;
    uint32_t count = be32(elst + 12);
    const uint32_t fits = static_cast<uint32_t>((n - 16) / entryBytes);
    if (count > fits)
        count = fits;
    // Movie-time durations in the track's own units. Times beyond some thousand years are not a
    // presentation: such a list is not believed.
    const double kLimit = double(int64_t(1) << 48);
    const auto inMedia = [&](uint64_t d) { return std::llround(double(d) * mediaScale / movieScale); };
    bool media = false;
    for (uint32_t k = 0; k < count; ++k)
    {
        const uint8_t* e = elst + 16 + entryBytes * k;
        const uint64_t duration = wide ? be64(e) : be32(e);
        const int64_t time = wide ? static_cast<int64_t>(be64(e + 8)) : static_cast<int32_t>(be32(e + 4));
        if (double(duration) * mediaScale / movieScale > kLimit || double(time) > kLimit)
        {
            *this = CTrackEdit();
            return;
        }
        if (time < 0)
        {
            // An empty edit ahead of the media delays the track; one between edits is not kept.
            if (!media)
                delay += inMedia(duration);
            continue;
        }
        if (!media)
        {
            mediaStart = time;
            length = 0;
            media = true;
        }
        // A duration of 0 plays the rest of the media.
        if (duration == 0 || length < 0)
            length = -1;
        else
            length += inMedia(duration);
    }
    if (!media)
        *this = CTrackEdit();
}

} // namespace Mp4
} // namespace StreamParser
} // namespace Orvex
