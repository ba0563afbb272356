/*
 * Finds out which media format a byte stream has and feeds the stream to a parser for it. Each
 * block goes into a parse buffer and, until the format is known, also into a sniff buffer that
 * FormatSniffer scans word by word, keeping hit counts between calls. The resulting type number
 * selects a maker from a locked registry, and the parser made by it reads the parse buffer and
 * hands frames back through OnFrame. The caller drains them with GetNextFrame before the next
 * InputData, which empties the queue. Init has to prepare both buffers first.
 */
#include "StreamParser/StreamAnalyzer.h"

#include "StreamParser/ContainerFormats.h"
#include "StreamParser/PrivateFormats.h"
#include "StreamParser/FileAnalyzer.h"
#include "StreamParser/QZAVStream.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

namespace Orvex {
namespace StreamParser {

namespace {

// Packs four characters with the first in the top byte, the same order in which the sniffer shifts
// bytes into its word. Being constexpr, it can serve as a case label. The uint8_t casts keep
// characters above 0x7F from sign-extending into the other bytes.
constexpr uint32_t fourcc(const char (&s)[5])
{
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
           uint32_t(uint8_t(s[3]));
}

// While undecided the sniffer keeps at most this many start-code ids (a stream of ids that never
// decides would otherwise grow the list and the time of every guess without end).
const size_t kMaxStartCodeIds = 65536;
// A program-stream probe looks this far ahead of its word.
const int kProgramProbeWindow = 65536;

// The lock guards both maps and the probe pointer, since registration and lookup may come from
// different threads.
struct Tables
{
    std::mutex lock;
    std::map<int, StreamClassMaker> streams;
    std::map<int, FileClassMaker> files;
    HikPrivateProbe hikProbe = nullptr;
    // Entries are written straight into the maps. Calling registerStreamClass here would re-enter
    // tables() while its static object is still being constructed, which is undefined behaviour.
    Tables()
    {
        // Formats built into this library.
        streams[8] = []() -> IStreamAnalzyer* { return new (std::nothrow) CQZAVStream; };
        streams[194] = []() -> IStreamAnalzyer* { return new (std::nothrow) CQZOldStream; };
        files[8] = []() -> IFileAnalzyer* { return new (std::nothrow) CQZAVFile; };
        files[194] = []() -> IFileAnalzyer* { return CFileParseBase::WithStream(new (std::nothrow) CQZOldStream); };
        addContainerFormats(streams, files);
        addPrivateFormats(streams, files);
    }
};

Tables& tables()
{
    // Built on first use, so code that registers during static initialisation elsewhere still
    // finds a constructed table.
    static Tables t;
    return t;
}

// Header checks of a HikPrivate file header when the format registered no stricter probe.
bool defaultHikProbe(const uint8_t* h, const uint8_t*)
{
    // The fields are little-endian, so the leading 1 tested below is the same four bytes that the
    // sniffer sees as the word 0x01000000.
    const uint32_t kind = readLE32(h + 12), sub = readLE32(h + 16), codec = readLE32(h + 24);
    if (readLE32(h) != 1)
        return false;
    if (!((kind == 0x1000 && sub >= 0x1000 && sub <= 0x1003) || (kind == 0x1001 && sub >= 0x1000 && sub <= 0x1006)))
        return false;
    return (codec > 0x1000 && codec < 0x1008) || (codec > 0x2000 && codec <= 0x3001);
}

// A view of the buffer with offsets relative to one word's position. The readers do no bounds
// check of their own, so has() must have covered the bytes first; bytesAre does this itself.
class Window
{
public:
    Window(CLogicData* b, int pos) : m_b(b), m_pos(pos), m_size(b->GetSize()) {}
    // The sum is done in 64 bits because offsets often come from a 32-bit length in the stream.
    // With 32-bit arithmetic a huge length could wrap round and seem to lie inside the buffer.
    bool has(int64_t off, int n) const { return m_pos + off >= 0 && m_pos + off + n <= m_size; }
    uint8_t at(int64_t off) const { return m_b->GetByte(static_cast<int>(m_pos + off)); }
    uint32_t le32(int64_t off) const
    {
        return at(off) | (uint32_t(at(off + 1)) << 8) | (uint32_t(at(off + 2)) << 16) | (uint32_t(at(off + 3)) << 24);
    }
    uint16_t le16(int64_t off) const { return static_cast<uint16_t>(at(off) | (at(off + 1) << 8)); }
    uint32_t be32(int64_t off) const
    {
        return (uint32_t(at(off)) << 24) | (uint32_t(at(off + 1)) << 16) | (uint32_t(at(off + 2)) << 8) | at(off + 3);
    }
    uint16_t be16(int64_t off) const { return static_cast<uint16_t>((at(off) << 8) | at(off + 1)); }
    bool bytesAre(int64_t off, const char* s, int n) const
    {
        if (!has(off, n))
            return false;
        for (int k = 0; k < n; ++k)
            if (at(off + k) != uint8_t(s[k]))
                return false;
        return true;
    }
    void copy(int64_t off, uint8_t* out, int n) const
    {
        for (int k = 0; k < n; ++k)
            out[k] = at(off + k);
    }

private:
    CLogicData* m_b;
    int64_t m_pos;
    int64_t m_size;
};

bool isOldEnd(uint32_t w) { return w == 0x1F0 || (w >= 0x1FA && w <= 0x1FD); }

} // namespace

void ByteBlock::wipe()
{
    // Cleansing comes before clear(), which only sets the size to zero and would leave the bytes
    // in memory. The set flag is not touched here.
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

void registerStreamClass(int streamType, StreamClassMaker maker)
{
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.lock);
    // A null maker removes the type, and an existing entry is replaced.
    if (maker)
        t.streams[streamType] = maker;
    else
        t.streams.erase(streamType);
}

void registerFileClass(int streamType, FileClassMaker maker)
{
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.lock);
    if (maker)
        t.files[streamType] = maker;
    else
        t.files.erase(streamType);
}

void registerHikPrivateProbe(HikPrivateProbe probe)
{
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.lock);
    t.hikProbe = probe;
}

IStreamAnalzyer* CreateStreamObject(int streamType)
{
    // The maker is copied under the lock but run after it is released. std::mutex is not
    // recursive, so a maker that used the registry itself would otherwise deadlock. An
    // unregistered type gives null, as does a built-in maker whose allocation fails.
    StreamClassMaker maker = nullptr;
    {
        Tables& t = tables();
        std::lock_guard<std::mutex> lock(t.lock);
        auto it = t.streams.find(streamType);
        if (it != t.streams.end())
            maker = it->second;
    }
    return maker ? maker() : nullptr;
}

IFileAnalzyer* CreateFileObject(int streamType)
{
    FileClassMaker maker = nullptr;
    {
        Tables& t = tables();
        std::lock_guard<std::mutex> lock(t.lock);
        auto it = t.files.find(streamType);
        if (it != t.files.end())
            maker = it->second;
    }
    return maker ? maker() : nullptr;
}

// ---- format sniffer ----

bool FormatSniffer::oldFormatProbe(CLogicData* b, uint32_t word, int pos) const
{
    // Three candidate layouts for each word family, pairing the offset where the payload starts
    // with the offset of its length field. With header 8 and length field 4, a length of 100 puts
    // the next marker at 8 + 100 = 108.
    static const int kFaHeader[3] = {8, 16, 12}, kFaLen[3] = {4, 12, 4};
    static const int kFbHeader[3] = {16, 8, 20}, kFbLen[3] = {12, 4, 12};
    const int* header;
    const int* lenAt;
    if (word == 0x1FA || word == 0x1FC)
    {
        header = kFaHeader;
        lenAt = kFaLen;
    }
    else if (word == 0x1FB || word == 0x1FD)
    {
        header = kFbHeader;
        lenAt = kFbLen;
    }
    else
        return m_bufferStartsOld;
    // A candidate counts only if the payload starts with a plausible start code and another marker
    // stands right behind it. Layouts that reach past the buffer are skipped, not treated as a
    // mismatch of the whole word.
    Window w(b, pos);
    for (int k = 0; k < 3; ++k)
    {
        if (!w.has(lenAt[k], 4) || !w.has(header[k], 4))
            continue;
        const uint32_t len = w.le32(lenAt[k]) & 0xFFFFFF;
        const uint32_t first = w.be32(header[k]);
        if (!(first == 0 || first == 1 || (first >> 8) == 1))
            continue;
        const int64_t end = int64_t(header[k]) + len;
        if (w.has(end, 4) && isOldEnd(w.be32(end)))
            return true;
    }
    return false;
}

int FormatSniffer::programStreamProbe(CLogicData* b, int pos)
{
    const int size = b->GetSize();
    // The limit is computed in 64 bits and then cut to the buffer size, so the cast back to int
    // cannot overflow.
    const int limit = std::min<int64_t>(size, int64_t(pos) + kProgramProbeWindow);
    uint32_t word = 0xFFFFFFFF;
    for (int i = pos; i < limit; ++i)
    {
        word = (word << 8) | b->GetByte(i);
        // Until four bytes from pos have been shifted in, the word still holds filler from its
        // initial value.
        if (i - pos < 3)
            continue;
        const int at = i - 3;
        Window w(b, at);
        if (word == 0x1BC)
        {
            if (!w.has(4, 2))
                return 0;
            const int n = w.be16(4);
            // The step is one byte, so a tag is found at any alignment.
            for (int k = 0; k + 4 <= n && w.has(k, 4); ++k)
            {
                const uint32_t v = w.be32(k);
                if (v == fourcc("QZES"))
                    return 31;
                // Matches the letters HK in the low half with bit 30 set, whatever the other high
                // bits are: 0x5002484B & 0x4000FFFF is 0x4000484B.
                if ((v & 0x4000FFFF) == 0x4000484B)
                    return 145;
            }
            return 7;
        }
        if (word == 0x00000001 || word == 0x1E3)
        {
            if (!w.has(4, 2))
                return 0;
            const int n = w.be16(4);
            if (!w.has(6 + n, 4))
                return 0;
            // The packet is believed only if its 16-bit length leads to another known start code.
            // With n = 100 that code is expected at offset 106. If it is not there, the probe
            // gives up instead of scanning on.
            const uint32_t next = w.be32(6 + n);
            if (next == 0x1BA || next == 0x1BC || next == 0x1C0 || next == 0x1C3 || next == 0x1E0 || next == 0x1E3)
            {
                for (int k = 0; k + 4 <= n && w.has(k, 4); ++k)
                {
                    const uint32_t v = w.be32(k);
                    if (v == 0x1B3 || v == 0x1B5 || v == 0x1B8)
                        return 28;
                }
                return 7;
            }
            return 0;
        }
        // packHits belongs to the sniffer, so probes started at later words add to the same count.
        if (word == 0x1BA && ++packHits >= 31)
            return 7;
    }
    return 0;
}

bool FormatSniffer::hikPrivateProbe(CLogicData* b, int pos) const
{
    Window w(b, pos);
    // 48 bytes of file header plus the 20 bytes of the frame behind it; both are copied out
    // because a probe takes plain pointers.
    if (!w.has(0, 68))
        return false;
    uint8_t header[48], frame[20];
    w.copy(0, header, 48);
    w.copy(48, frame, 20);
    HikPrivateProbe probe;
    {
        Tables& t = tables();
        std::lock_guard<std::mutex> lock(t.lock);
        probe = t.hikProbe;
    }
    return probe ? probe(header, frame) : defaultHikProbe(header, frame);
}

// The last group of checks, also called from earlier cases of classifyWord that could not decide.
// Zero means undecided, as it does there.
int FormatSniffer::step10(CLogicData* b, uint32_t word, int pos)
{
    Window w(b, pos);
    if (word == 0x10000902 || word == 0x90000902)
        return ++dvrHits >= 5 ? 139 : 0;
    if (word == 0x00000002)
    {
        if (w.has(20, 4))
        {
            // The stored length is counted from offset 32, so a length of 100 puts the checked
            // word at 132.
            const int64_t at = 32 + int64_t(w.le32(20));
            if (w.has(at, 4))
            {
                const uint32_t v = w.be32(at);
                if (v == 2 || v == 0x11600 || v == 0x1A000)
                    return 132;
            }
        }
        return 0;
    }
    if (word == fourcc("IMKH"))
    {
        if (!w.has(0, 40))
            return 0;
        switch (w.le16(8))
        {
        case 0: return w.le16(10) == 3 ? 21 : w.le16(10) == 0x100 ? 22 : 0;
        case 1: return 144;
        case 2: return 145;
        case 5: return 15;
        case 6: return 9;
        default: return 0;
        }
    }
    if (word == fourcc("KAER") && pos == 0)
        return 148;
    if (word == 0x01000000)
        return hikPrivateProbe(b, pos) ? 144 : 0;
    return 0;
}

// Tests one word, and what follows it, against the known signatures. The order matters, since the
// first match returns a type and earlier steps can keep later ones from being reached. Zero means
// undecided, so Sniff moves on by one byte. Weak signatures only raise a counter and need several
// hits.
int FormatSniffer::classifyWord(CLogicData* b, uint32_t word, int pos)
{
    Window w(b, pos);
    // 1 and 2
    if (word == fourcc("RIFF"))
        return w.bytesAre(8, "AVI ", 4) ? 14 : w.bytesAre(8, "WAVE", 4) ? 17 : 0;
    // The word alone is not enough; the whole 24-byte header has to pass isQZAVHeader.
    if (word == kQZAVWord || word == kQZAVTailWord)
    {
        if (!w.has(0, 24))
            return 0;
        uint8_t h[24];
        w.copy(0, h, 24);
        return isQZAVHeader(h) ? 8 : 0;
    }
    // 3
    if (word == fourcc("QZII") && pos == 0)
        return 8;
    // 4
    if (oldFormatProbe(b, word, pos))
        return 194;
    // 5
    switch (word)
    {
    case 0x1BA: case 0x1BC: case 0x1E0: case 0x1E3:
    {
        int r = programStreamProbe(b, pos);
        return r ? r : step10(b, word, pos);
    }
    case 0x1F0:
    {
        if (!w.has(0, 8))
            return 0;
        // The 16-bit length at offset 6 counts from offset 8. The next marker may stand right
        // there or 8 bytes further on, and only then does the word count as a hit.
        const int64_t next = 8 + int64_t(w.le16(6));
        bool ok = (w.has(next, 4) && w.be32(next) == 0x1F0) || (w.has(next + 8, 4) && isOldEnd(w.be32(next + 8)));
        if (!ok)
            return 0;
        // The twelfth linked hit decides. The counter is a member, so hits from earlier blocks
        // count too.
        return ++oldF0Hits > 11 ? 194 : 0;
    }
    case 0x1F2:
        return ++oldF2Hits >= 6 ? 194 : 0;
    case 0x1A45DFA3:
        if (pos == 0)
            return 19;
        break;
    case fourcc("4HKH"):
        if (pos == 0)
            return 144;
        break;
    case fourcc("QZPT"):
        return ++qzptHits >= 6 ? 194 : 0;
    case fourcc("SSAV"):
    {
        if (!w.has(21, 4))
            return 0;
        // The record's length at offset 21 counts from offset 25: a length of 100 requires the
        // next tag at 125.
        return w.bytesAre(25 + int64_t(w.le32(21)), "SSAV", 4) ? 149 : 0;
    }
    case fourcc("ftyp"): case fourcc("mdat"): case fourcc("moov"):
        // One such box name could be chance data, so a second hit is required.
        if (++mp4Hits >= 2)
            return 15;
        return step10(b, word, pos);
    case 0xA1DCAB8C:
        return w.bytesAre(0, "\xA1\xDC\xAB\x8C\x47\xA9\xCF\x11\x8E\xE4\x00\xC0\x0C\x20\x53\x65", 16) ? 9 : 0;
    default:
        break;
    }
    // 6
    if ((word >> 8) == 0x464C56 && pos == 0)
        return 18;
    // 7
    if (word == fourcc("NWJK"))
    {
        if (!w.has(4, 4))
            return 0;
        return (w.bytesAre(16 + int64_t(w.le32(4)), "nwjk", 4) && w.has(11, 1) && w.at(11) == '@') ? 147 : 0;
    }
    // 8
    if ((word >> 24) == 0x47)
    {
        // An MPEG transport stream has a 0x47 sync byte every 188 bytes. Ten more must follow the
        // first, so at least 1881 bytes from pos are needed to decide.
        for (int k = 1; k <= 10; ++k)
            if (!w.has(188 * k, 1) || w.at(188 * k) != 0x47)
                return step10(b, word, pos);
        return 12;
    }
    // 9
    switch (word)
    {
    case 0x10B: case 0x10E:
        if (w.has(40, 4) && w.le32(12) == 0x06070809 && w.le32(40) == 0x0A0B0C0D)
            return 130;
        return step10(b, word, pos);
    case 0x1C7:
        return ++hengYiHits >= 6 ? 129 : 0;
    case 0x01000000:
    {
        if (w.has(16, 4) && w.le32(0) == 1 && w.le32(4) == 1)
        {
            const int64_t at = 24 + int64_t(w.le32(16));
            if (w.has(at, 8) && w.le32(at) == 1 && w.le32(at + 4) == 1)
                return 138;
        }
        return hikPrivateProbe(b, pos) ? 144 : 0;
    }
    case fourcc("DALI"):
        return (w.bytesAre(0, "DALI264", 7) || w.bytesAre(0, "DALIMP4", 7)) ? 133 : 0;
    case fourcc("FGGF"):
        // Both tags share starScore but have different thresholds. Two FGGF reach 10 and pass the
        // test for more than 9, while STAR alone needs three, since 10 is not above 10.
        starScore += 5;
        return starScore > 9 ? 146 : 0;
    case fourcc("STAR"):
        starScore += 5;
        return starScore > 10 ? 146 : 0;
    case fourcc("LVFF"): case fourcc("lvf "):
        if (++lvffHits >= 2)
            return 134;
        return step10(b, word, pos);
    case 0x55AAAA55:
        return ++daliHits >= 6 ? 133 : 0;
    case 0x57130000:
        return ++h3cHits >= 6 ? 135 : 0;
    case fourcc("pu80"):
        pu80Score += 5;
        return pu80Score > 10 ? 138 : 0;
    default:
        break;
    }
    if (word == fourcc("HHDV") && pos == 0)
        return 130;
    if ((word >> 8) == 0x4A5653)
    {
        if (++zwsjHits >= 6)
            return 142;
        return step10(b, word, pos);
    }
    if (word == fourcc("MDVR"))
        return (w.has(4, 1) && w.at(4) == 'X') ? 137 : 22;
    if (word == 0x000D5354)
    {
        if (!w.has(4, 4))
            return 0;
        const int64_t at = 32 + int64_t(w.le32(4));
        return (w.has(at, 4) && w.be32(at) == word) ? 143 : 0;
    }
    if (word == fourcc("LAUN"))
        return (w.has(0, 60) && w.bytesAre(0, "LAUNCHDIGITAL", 13)) ? 131 : 0;
    if (word == 0x11D2D3AB)
        return w.bytesAre(0, "\x11\xD2\xD3\xAB\xBA\xA9\xCF\x11\x8E\xE6\x00\xC0\x0C\x20\x53\x65", 16) ? 140 : 0;
    static const uint32_t kRm[6] = {fourcc(".RMF"), fourcc("CONT"), fourcc("DATA"), fourcc("INDX"), fourcc("MDPR"), fourcc("PROP")};
    if (std::find(kRm, kRm + 6, word) != kRm + 6)
    {
        if (w.has(4, 4))
        {
            // The big-endian chunk size is used as the distance to the next chunk, which must also
            // start with one of the six names.
            const int64_t at = w.be32(4);
            if (w.has(at, 4) && std::find(kRm, kRm + 6, w.be32(at)) != kRm + 6)
                return 30;
        }
    }
    // 10
    return step10(b, word, pos);
}

// Judges a raw video stream by the sequence of its start-code ids alone, for data in which no
// signature matched. The tests run in a fixed order and the first that holds wins, as the same ids
// can be read under several codecs.
int FormatSniffer::guessElementaryStream() const
{
    const std::vector<uint8_t>& ids = startCodeIds;
    if (std::count(ids.begin(), ids.end(), uint8_t(0xB6)) >= 3)
        return 21;
    // Counts neighbouring ids in the order in which MPEG-2 video puts its sequence, group, picture
    // and slice headers. Ten such pairs are needed.
    int pairs = 0;
    for (size_t i = 0; i + 1 < ids.size(); ++i)
    {
        const uint8_t a = ids[i], c = ids[i + 1];
        if ((a == 0xB3 && (c == 0xB5 || c == 0xB8)) || (a == 0xB8 && (c == 0xB5 || c == 0x00)) ||
            (a == 0x00 && (c == 0xB5 || c == 0x01)))
            ++pairs;
    }
    if (pairs > 9)
        return 25;
    // Shared test for codecs in which unit type 7 is directly followed by type 8. Slices count
    // even before that pair, but the pair must have been seen. One pair plus five slices gives 6,
    // which is above 5.
    auto avcLike = [&](int (*type)(uint8_t), int sliceLow, int sliceHigh, bool (*isSlice)(int)) {
        (void)sliceLow;
        (void)sliceHigh;
        int count = 0;
        bool pairSeen = false;
        for (size_t i = 0; i < ids.size(); ++i)
        {
            const int t = type(ids[i]);
            if (isSlice(t))
                ++count;
            if (t == 7 && i + 1 < ids.size() && type(ids[i + 1]) == 8)
            {
                pairSeen = true;
                ++count;
            }
            if (pairSeen && count > 5)
                return true;
        }
        return false;
    };
    if (avcLike([](uint8_t id) { return id & 0x1F; }, 1, 5, [](int t) { return t == 1 || t == 5; }))
        return 22;
    // Wants the HEVC parameter sets, types 32 to 34, with no other type between them. Ids 0x40,
    // 0x42, 0x44 give types 32, 33, 34 and set the bits 1, 2, 4, making 7. A different type in
    // between starts the search again.
    int seen = 0;
    for (uint8_t id : ids)
    {
        const int t = (id >> 1) & 0x3F;
        if (t >= 32 && t <= 34)
        {
            seen |= 1 << (t - 32);
            if (seen == 7)
                return 23;
        }
        else
            seen = 0;
    }
    if (avcLike([](uint8_t id) { return (id >> 2) & 0x0F; }, 1, 4, [](int t) { return t >= 1 && t <= 4; }))
        return 26;
    return 0;
}

// Returns the type number, or zero while undecided. Counters and collected ids stay in the object,
// so successive calls on a stream build on each other.
int FormatSniffer::Sniff(CLogicData* buffer, bool final)
{
    const int size = buffer->GetSize();
    // Every byte counts towards the decision, also those of blocks shorter than a word.
    if (size < 4 || (size < 4096 && !final))
    {
        // Consuming nothing keeps the bytes for the next call, when more data has joined them.
        if (size > 0)
            buffer->Consume(0);
        return 0;
    }
    {
        Window w(buffer, 0);
        // Kept as a member because oldFormatProbe falls back on it for words outside its own two
        // families.
        m_bufferStartsOld = isOldEnd(w.be32(0));
    }
    uint32_t word = 0xFFFFFFFF;
    int result = 0;
    int pos = 0;
    for (int i = 0;; ++i)
    {
        pos = i - 3;
        if (i >= size)
        {
            // Reached only after the whole buffer has been scanned without a match.
            result = guessElementaryStream();
            break;
        }
        word = (word << 8) | buffer->GetByte(i);
        if (i < 3)
            continue;
        result = classifyWord(buffer, word, pos);
        if (result != 0)
            break;
        // The words 0x100 to 0x1FF are the bytes 00 00 01 xx, and only the xx is stored.
        if (word >= 0x100 && word <= 0x1FF && startCodeIds.size() < kMaxStartCodeIds)
            startCodeIds.push_back(static_cast<uint8_t>(word & 0xFF));
    }
    // After a full scan pos is size - 3. The last three bytes stay unconsumed, so a word split
    // across two blocks is still seen, while the word at size - 4 is not counted twice. After a
    // match, pos is the start of the matching word.
    buffer->Consume(std::max(pos, 0));
    return result;
}

// ---- analyser ----

CStreamAnalyzer::CStreamAnalyzer(int bufferSize) : m_bufferSize(bufferSize) {}

CStreamAnalyzer::~CStreamAnalyzer()
{
    m_parseBuffer.Reset();
    m_sniffBuffer.Reset();
    delete m_format;
}

int CStreamAnalyzer::Init()
{
    if (m_parseBuffer.Prepare(m_bufferSize) != SP_OK || m_sniffBuffer.Prepare(m_bufferSize) != SP_OK)
        return SP_ERR_MEMORY;
    return SP_OK;
}

int CStreamAnalyzer::chooseFormat()
{
    // A type that is already set skips the sniffing, for instance on the next block after the
    // parser's Init failed.
    if (m_detectedType == 0)
        m_detectedType = m_sniffState.Sniff(&m_sniffBuffer);
    if (m_detectedType != 0)
    {
        m_format = CreateStreamObject(m_detectedType);
        // A type with no registered parser still counts as known. InputData then accepts data
        // without producing frames.
        if (!m_format)
            return SP_OK;
        if (m_format->Init() != 0)
        {
            delete m_format;
            m_format = nullptr;
            return SP_ERR_MEMORY;
        }
        return SP_OK;
    }
    // While undecided, the parse buffer holds on to what has come in, so that the parser can later
    // start from the beginning. At 1048577 bytes or more only the last four are kept, which bounds
    // the memory.
    const int size = m_parseBuffer.GetSize();
    if (size < 1048577)
        m_parseBuffer.Consume(0);
    else
    {
        m_parseBuffer.Consume(size - 4);
        m_sniffBuffer.Reset();
    }
    return SP_ERR_FORMAT_UNKNOWN;
}

int CStreamAnalyzer::InputData(const void* data, int length)
{
    // Frames not yet fetched are dropped here.
    m_frames.clear();
    int rc = m_parseBuffer.SetInput(data, length);
    if (rc != SP_OK)
    {
        m_lastError = rc;
        return rc;
    }
    // Both buffers get the same block: sniffing consumes from its own buffer and so takes nothing
    // away from the parser.
    if (!m_formatKnown)
    {
        rc = m_sniffBuffer.SetInput(data, length);
        if (rc == SP_OK)
            rc = chooseFormat();
        if (rc != SP_OK)
        {
            m_lastError = rc;
            return rc;
        }
        m_formatKnown = true;
    }
    if (!m_format)
        return SP_OK;
    // Repeated before each parse because the data may have been set before the parser existed. The
    // result is ignored here; ApplyExtInfo returns it.
    if (m_extInfo.set)
        m_format->SetExtInfo(m_extType, m_extInfo.data(), m_extInfo.size());
    rc = m_format->ParseData(&m_parseBuffer, this);
    if (rc != SP_OK)
        m_lastError = rc;
    return rc;
}

int CStreamAnalyzer::GetNextFrame(SP_FrameInfo* out)
{
    // The queue is checked before the pointer, so an empty queue reports SP_ERR_NO_FRAME even for
    // a null out. A null out on a filled queue loses no frame.
    if (m_frames.empty())
        return SP_ERR_NO_FRAME;
    if (!out)
        return SP_ERR_ARGUMENT;
    *out = m_frames.front();
    m_frames.pop_front();
    return SP_OK;
}

int CStreamAnalyzer::GetCarryOver(intptr_t* data, int* length)
{
    int rc = m_parseBuffer.GetCarryOver(data, length);
    if (rc != SP_OK)
        m_lastError = rc;
    return rc;
}

int CStreamAnalyzer::Flush()
{
    if (!m_format)
        return SP_ERR_FORMAT_UNKNOWN;
    // The caller's last block may be gone by now; only what the format kept is read.
    const int rc = m_parseBuffer.DetachInput();
    if (rc != SP_OK)
        return rc;
    // Frames released here join those still queued, as nothing clears the queue first.
    return m_format->Flush(&m_parseBuffer, this);
}

// Drops pending data and frames but keeps the parser and the detected type, so once a format is
// known, parsing goes on without sniffing again.
int CStreamAnalyzer::ClearBuffer()
{
    m_frames.clear();
    m_parseBuffer.Reset();
    if (m_format)
        m_format->Reset();
    return SP_OK;
}

// Called by the parser from within ParseData or Flush. A failed allocation becomes an error code,
// so that this exception does not unwind through the parser.
int CStreamAnalyzer::OnFrame(SP_FrameInfo* frame)
{
    try
    {
        m_frames.push_back(*frame);
    }
    catch (const std::bad_alloc&)
    {
        return SP_ERR_MEMORY;
    }
    return SP_OK;
}

// Only stores the data. It reaches the parser with the next InputData or through ApplyExtInfo.
int CStreamAnalyzer::SetExtInfo(int type, const char* data, int length)
{
    m_extType = type;
    // Cleansed first, since a plain assignment could leave old bytes behind in memory.
    m_extInfo.wipe();
    m_extInfo.assign(data, length);
    return SP_OK;
}

int CStreamAnalyzer::ApplyExtInfo()
{
    // Without a parser this succeeds, because the stored data is passed on by InputData once there
    // is one.
    if (!m_format)
        return SP_OK;
    return m_format->SetExtInfo(m_extType, m_extInfo.data(), m_extInfo.size());
}

} // namespace StreamParser
} // namespace Orvex
