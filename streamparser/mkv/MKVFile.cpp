/*
 * Indexes a Matroska file and hands out its frames in the form a decoder takes. Prepare finds the
 * EBML header, reads up to the track table and refuses a file without a readable track; ParseFile
 * then walks the segment again, cuts clusters into blocks and reports the kept ones, followed by
 * the statistics. GetFrameByIndex later reads a block by its file offset and puts it through the
 * same assemble step. Indexing and read-back share the track table, the offset map and one file
 * object under m_frameLock, but have separate Path buffers.
 */
#include "StreamParser/MKVFile.h"
#include "StreamParser/Utils.h"

#include "StreamParser/SPLog.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <zlib.h>

namespace Orvex {
namespace StreamParser {

namespace {
const int64_t kMiB = 1048576;
// As long as the length field in front of a NAL unit, so assemble can overwrite that field in
// place without moving the frame's bytes.
const uint8_t kStart[4] = {0, 0, 0, 1};

// Big-endian value of the first n bytes, so 01 F4 gives 500. No bytes give 0, and bytes behind the
// eighth are not read.
uint64_t beUint(const uint8_t* p, int n)
{
    uint64_t v = 0;
    for (int k = 0; k < n && k < 8; ++k)
        v = (v << 8) | p[k];
    return v;
}

// One element inside [p, p+n) at at: id, data start and size cut to what is there.
bool element(const uint8_t* p, int n, int at, uint32_t* id, int* data, int64_t* size)
{
    // The id and the size field must both fit in the range, otherwise the element is refused and
    // the caller's loop ends. An accepted element takes at least two bytes, which keeps those
    // loops moving even when the size is 0.
    int a = readEbmlId(p + at, n - at, id);
    if (!a)
        return false;
    uint64_t s = 0;
    bool unknown = false;
    int b = readEbmlSize(p + at + a, n - at - a, &s, &unknown);
    if (!b)
        return false;
    *data = at + a + b;
    // The size is cut to the room left, and an unknown size takes all of it. With n 100, data at
    // 10 and a stored size of 500, *size becomes 90, so data plus size stays inside n and fits an
    // int.
    const int64_t room = n - *data;
    *size = (unknown || s > uint64_t(room)) ? room : static_cast<int64_t>(s);
    return true;
}

// No frame unpacks to more than this: a larger one is not a frame.
const size_t kMaxUnpacked = 16 * 1024 * 1024;

// Calls fn(id, data, size) for each element of [from, end) of p.
template <typename Fn>
void eachElement(const uint8_t* p, int from, int end, Fn fn)
{
    // Offsets passed to fn count from p and not from `from`, so nested calls can keep the same
    // base pointer. The first element that cannot be read ends the walk without an error.
    for (int at = from; at < end;)
    {
        uint32_t id;
        int data;
        int64_t size;
        if (!element(p, end, at, &id, &data, &size))
            break;
        fn(id, data, static_cast<int>(size));
        at = data + static_cast<int>(size);
    }
}

// The track's ContentEncodings element: one compression the reader undoes, or a packing it cannot.
void readContentEncodings(const uint8_t* d, int n, MkvTrackInfo* t)
{
    using Packing = MkvTrackInfo::Packing;
    // Counted because a single encoding is all that can be undone: a second one overwrites the
    // fields of the first.
    int encodings = 0;
    eachElement(d, 0, n, [&](uint32_t id, int data, int size) {
        if (id != 0x6240)
            return;
        ++encodings;
        // These values hold when an element is absent: the frames are packed (scope 1), by
        // compression (type 0), with zlib (algorithm 0).
        uint64_t scope = 1, type = 0, algorithm = 0;
        bool encrypted = false;
        std::vector<uint8_t> settings;
        eachElement(d, data, data + size, [&](uint32_t cid, int cdata, int csize) {
            if (cid == 0x5032)
                scope = beUint(d + cdata, csize);
            else if (cid == 0x5033)
                type = beUint(d + cdata, csize);
            else if (cid == 0x5035)
                encrypted = true;
            else if (cid == 0x5034)
                eachElement(d, cdata, cdata + csize, [&](uint32_t kid, int kdata, int ksize) {
                    if (kid == 0x4254)
                        algorithm = beUint(d + kdata, ksize);
                    else if (kid == 0x4255)
                        settings.assign(d + kdata, d + kdata + ksize);
                });
        });
        // Bit 0 says that the frames are packed, which assemble tests, and bit 1 that CodecPrivate
        // is, which loadCodecPrivate tests.
        t->packingScope = static_cast<uint8_t>(scope & 3);
        if (type != 0 || encrypted)
            t->packing = Packing::Unsupported;
        else if (algorithm == 0)
            t->packing = Packing::Zlib;
        else if (algorithm == 3)
        {
            t->packing = Packing::Stripped;
            t->strippedBytes = settings;
        }
        else
            t->packing = Packing::Unsupported;
    });
    // A lone encoding whose scope covers neither frames nor CodecPrivate leaves nothing to undo,
    // so the track counts as plain. An unsupported one stays unsupported whatever its scope.
    if (encodings > 1)
        t->packing = Packing::Unsupported;
    else if (t->packing != Packing::Unsupported && t->packingScope == 0)
        t->packing = Packing::None;
}

// A track whose frames are handed out in decoder form: packed in a way that is undone, of a codec
// that assemble() puts in that form.
bool readable(const MkvTrackInfo& t)
{
    if (t.packing == MkvTrackInfo::Packing::Unsupported)
        return false;
    if (t.kind == 1)
        return t.encodeType == 4 || t.encodeType == 12 || t.encodeType == 1;
    // PCM (7) and MP3 (33) are recognised by the track parser but not accepted here, because
    // assemble yields no output for them.
    return t.kind == 2 && (t.encodeType == 26 || t.encodeType == 14);
}

// The stored bytes with the track's packing undone, in `out`; false when they cannot be.
bool unpack(const MkvTrackInfo& t, const uint8_t* bytes, size_t size, std::vector<uint8_t>* out)
{
    out->clear();
    if (t.packing == MkvTrackInfo::Packing::Stripped)
    {
        if (t.strippedBytes.size() + size > kMaxUnpacked)
            return false;
        out->reserve(t.strippedBytes.size() + size);
        out->insert(out->end(), t.strippedBytes.begin(), t.strippedBytes.end());
        out->insert(out->end(), bytes, bytes + size);
        return true;
    }
    // Callers test for Packing::None first, as a track that is not packed ends in false here.
    if (t.packing != MkvTrackInfo::Packing::Zlib)
        return false;
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit(&z) != Z_OK)
        return false;
    z.next_in = const_cast<Bytef*>(bytes);
    z.avail_in = static_cast<uInt>(size);
    int rc = Z_OK;
    // Growing the vector can throw; catching it here lets inflateEnd release zlib's state on this
    // path too.
    try
    {
        while (rc == Z_OK)
        {
            const size_t used = out->size();
            // Room grows by at least 4096 bytes a round, up to the limit, and is trimmed to what
            // inflate wrote: 1000 packed bytes get 4096 at first, and if 3000 come out the vector
            // shrinks to 3000.
            const size_t grow = std::max<size_t>(4096, size * 2);
            // Stopping at the limit leaves rc at Z_OK, which the final test reports as a failure.
            if (used >= kMaxUnpacked)
                break;
            out->resize(std::min(kMaxUnpacked, used + grow));
            z.next_out = out->data() + used;
            z.avail_out = static_cast<uInt>(out->size() - used);
            rc = inflate(&z, Z_NO_FLUSH);
            out->resize(out->size() - z.avail_out);
            // Input used up without the stream's end: the frame is cut short.
            if (rc == Z_OK && z.avail_in == 0 && z.avail_out > 0)
                break;
        }
    }
    catch (...)
    {
        rc = Z_MEM_ERROR;
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END;
}
} // namespace

// The leading zero bits of the first byte give the length, and the marker bit stays part of the
// id: 0x1A starts with three zeros and so opens a four-byte id such as 1A45DFA3, while 0xAE stands
// alone. The result is the number of bytes used, or 0 for an id that is longer than four bytes or
// does not fit in n.
int readEbmlId(const uint8_t* p, int n, uint32_t* id)
{
    if (n < 1 || !p[0])
        return 0;
    int len = 1;
    while (len <= 4 && !(p[0] & (0x80 >> (len - 1))))
        ++len;
    if (len > 4 || len > n)
        return 0;
    *id = static_cast<uint32_t>(beUint(p, len));
    return len;
}

// Works like readEbmlId but allows eight bytes and takes the marker bit out of the value: 0x81
// gives 1, and 40 02 gives 2 from two bytes.
int readEbmlSize(const uint8_t* p, int n, uint64_t* size, bool* unknown)
{
    if (n < 1 || !p[0])
        return 0;
    int len = 1;
    while (!(p[0] & (0x80 >> (len - 1))))
        ++len;
    if (len > n)
        return 0;
    uint64_t v = p[0] & (0xFF >> len);
    // All value bits set mean an unknown size. *size still receives that number, 127 for a lone
    // 0xFF, so a caller that passes no `unknown` sees an ordinary size.
    bool allOnes = v == (0xFFu >> len);
    for (int k = 1; k < len; ++k)
    {
        v = (v << 8) | p[k];
        allOnes = allOnes && p[k] == 0xFF;
    }
    *size = v;
    if (unknown)
        *unknown = allOnes;
    return len;
}

// ---- header, tracks, clusters ----

int CMKVEbmlHeader::Parse(const uint8_t* d, int n)
{
    uint32_t id;
    int data;
    int64_t size;
    if (!element(d, n, 0, &id, &data, &size) || id != 0x1A45DFA3)
        return SP_ERR_FORMAT;
    const int end = data + static_cast<int>(size);
    for (int at = data; at < end;)
    {
        uint32_t cid;
        int cdata;
        int64_t csize;
        if (!element(d, end, at, &cid, &cdata, &csize))
            break;
        // At most 12 characters are kept, whatever size the file states.
        if (cid == 0x4282)
            docType.assign(reinterpret_cast<const char*>(d + cdata), static_cast<size_t>(csize < 12 ? csize : 12));
        at = cdata + static_cast<int>(csize);
    }
    return SP_OK;
}

bool MkvTrackInfo::interlaced() const
{
    // A flag of 1 or 2 settles the question by itself. Flag 2 with field order 9 gives false, flag
    // 0 with field order 9 gives true.
    if (flagInterlaced == 1 || flagInterlaced == 2)
        return flagInterlaced == 1;
    return fieldOrder == 1 || fieldOrder == 6 || fieldOrder == 9 || fieldOrder == 14;
}

// The pointer leads into the vector and holds until tracks grows, so GetFrameByIndex copies the
// entry under the lock instead of keeping it. The first of two tracks with the same number wins.
const MkvTrackInfo* CMKVTrackObject::Find(uint32_t number) const
{
    for (const MkvTrackInfo& t : tracks)
        if (t.number == number)
            return &t;
    return nullptr;
}

// Appends to tracks without clearing it, so parseTracks notes the count beforehand. d has to start
// at the element's own id, and codecPrivateOffset counts from there.
int CMKVTrackObject::Parse(const uint8_t* d, int n)
{
    uint32_t id;
    int data;
    int64_t size;
    if (!element(d, n, 0, &id, &data, &size) || id != 0x1654AE6B)
        return SP_ERR_FORMAT;
    const int end = data + static_cast<int>(size);
    for (int at = data; at < end;)
    {
        uint32_t eid;
        int edata;
        int64_t esize;
        if (!element(d, end, at, &eid, &edata, &esize))
            break;
        if (eid == 0xAE)
        {
            MkvTrackInfo t;
            const int tend = edata + static_cast<int>(esize);
            for (int c = edata; c < tend;)
            {
                uint32_t cid;
                int cdata;
                int64_t csize;
                if (!element(d, tend, c, &cid, &cdata, &csize))
                    break;
                const uint8_t* v = d + cdata;
                const int vn = static_cast<int>(csize);
                switch (cid)
                {
                case 0x83: {
                    const uint64_t k = beUint(v, vn);
                    if (k == 1 || k == 2)
                        t.kind = static_cast<uint8_t>(k);
                    break;
                }
                case 0x86: {
                    // Trailing NULs would make the exact comparisons below fail. The codecs
                    // matched by prefix may carry a suffix, so A_AAC/MPEG4/LC also becomes 26.
                    std::string codec(reinterpret_cast<const char*>(v), static_cast<size_t>(vn));
                    while (!codec.empty() && codec.back() == '\0')
                        codec.pop_back();
                    if (codec == "V_MPEG4/ISO/AVC")
                        t.encodeType = 4;
                    else if (codec == "V_MPEGH/ISO/HEVC")
                        t.encodeType = 12;
                    else if (codec == "V_MPEG4/ISO/ASP")
                        t.encodeType = 1;
                    else if (codec == "A_PCM/INT/LIT")
                        t.encodeType = 7;
                    else if (codec.compare(0, 5, "A_AAC") == 0)
                        t.encodeType = 26;
                    else if (codec.compare(0, 9, "A_MPEG/L3") == 0)
                        t.encodeType = 33;
                    else if (codec.compare(0, 8, "A_MS/ACM") == 0)
                        t.encodeType = 14;
                    break;
                }
                case 0xD7:
                    if (vn > 0)
                        t.number = v[0];
                    break;
                case 0xE0:
                case 0xE1: {
                    if (cid == 0xE0)
                        t.kind = 1;
                    else
                    {
                        // The values assumed when the element leaves them out; they are set before
                        // its children are read so that those can replace them.
                        t.kind = 2;
                        t.samplingFrequency = 8000.0;
                        t.channels = 1;
                        t.bitDepth = 16;
                    }
                    const int send = cdata + vn;
                    for (int s = cdata; s < send;)
                    {
                        uint32_t sid;
                        int sdata;
                        int64_t ssize;
                        if (!element(d, send, s, &sid, &sdata, &ssize))
                            break;
                        const uint8_t* sv = d + sdata;
                        const int sn = static_cast<int>(ssize);
                        // The two one-byte fields are clamped to 255 before the cast: a stored 257
                        // would otherwise wrap to 1 and make the track interlaced.
                        if (sid == 0xB0)
                            t.pixelWidth = static_cast<uint32_t>(beUint(sv, sn));
                        else if (sid == 0xBA)
                            t.pixelHeight = static_cast<uint32_t>(beUint(sv, sn));
                        else if (sid == 0x9A)
                            t.flagInterlaced = static_cast<uint8_t>(std::min<uint64_t>(beUint(sv, sn), 255));
                        else if (sid == 0x9D)
                            t.fieldOrder = static_cast<uint8_t>(std::min<uint64_t>(beUint(sv, sn), 255));
                        else if (sid == 0x9F)
                            t.channels = static_cast<uint32_t>(beUint(sv, sn));
                        else if (sid == 0x6264)
                            t.bitDepth = static_cast<uint32_t>(beUint(sv, sn));
                        else if (sid == 0xB5)
                        {
                            double f = 0;
                            // The file holds the bits of an IEEE number in big-endian order;
                            // beUint turns them into a native integer and memcpy reinterprets
                            // that. Another length leaves f at 0.
                            if (sn == 8)
                            {
                                uint64_t bits = beUint(sv, 8);
                                std::memcpy(&f, &bits, 8);
                            }
                            else if (sn == 4)
                            {
                                uint32_t bits = static_cast<uint32_t>(beUint(sv, 4));
                                float g;
                                std::memcpy(&g, &bits, 4);
                                f = g;
                            }
                            // Written as !(f > 0) so that NaN is caught together with zero and
                            // negative rates.
                            if (f > 96000 || !(f > 0))
                                f = 8000;
                            t.samplingFrequency = f;
                        }
                        s = sdata + sn;
                    }
                    break;
                }
                case 0x23E383:
                    t.defaultDuration = beUint(v, vn);
                    break;
                case 0x63A2:
                    // Just the place is noted, as an offset into the Tracks buffer;
                    // loadCodecPrivate reads the bytes from the file when a frame needs them.
                    t.codecPrivateLength = static_cast<uint32_t>(vn);
                    t.codecPrivateOffset = static_cast<uint32_t>(cdata);
                    break;
                case 0x6D80:
                    readContentEncodings(v, vn, &t);
                    break;
                default:
                    break;
                }
                c = cdata + vn;
            }
            try
            {
                tracks.push_back(t);
            }
            catch (...)
            {
                return SP_ERR_MEMORY;
            }
        }
        at = edata + static_cast<int>(esize);
    }
    return SP_OK;
}

// Cuts one block body into frames. offset is the body's place in the cluster data, and the stored
// offsets count from there as well. A block with a broken header or unreadable lace sizes adds
// nothing; where a size does not fit, the frames in front of it are kept.
void CMKVClusterReader::cutBlock(const uint8_t* b, int n, int64_t offset)
{
    uint64_t track = 0;
    const int tl = readEbmlSize(b, n, &track);
    if (!tl || tl + 3 > n)
        return;
    // Signed ticks relative to the cluster's timecode, so a frame may lie before it: FF FE is -2.
    const int16_t tc = static_cast<int16_t>((b[tl] << 8) | b[tl + 1]);
    const uint8_t flags = b[tl + 2];
    int at = tl + 3;
    const int lacing = (flags >> 1) & 3;
    uint32_t lace = 0;
    auto add = [&](int64_t from, int64_t size) {
        blocks.push_back(
            MkvBlockInfo{tc, static_cast<uint32_t>(track), static_cast<uint32_t>(size), offset + from, lace++});
    };
    if (lacing == 0)
    {
        add(at, n - at);
        return;
    }
    if (at >= n)
        return;
    // The byte holds the number of frames minus one, so count runs from 1 to 256.
    const int count = b[at++] + 1;
    std::vector<int64_t> sizes;
    if (lacing == 2)
    {
        // Equal shares: 100 bytes for 3 frames give 33 each, and the byte left over belongs to
        // none.
        const int64_t each = (n - at) / count;
        for (int k = 0; k < count; ++k)
            sizes.push_back(each);
    }
    else if (lacing == 1)
    {
        // A size is the sum of a run of bytes that ends with the first one below 255: 255, 255, 10
        // make 520. The last frame's size is not stored, so the loop stops one short.
        for (int k = 0; k + 1 < count; ++k)
        {
            int64_t s = 0;
            for (;;)
            {
                if (at >= n)
                    return;
                const uint8_t v = b[at++];
                s += v;
                if (v < 255)
                    break;
            }
            sizes.push_back(s);
        }
    }
    else
    {
        // The first size is stored as it is, the following ones as differences from the size
        // before.
        uint64_t first = 0;
        int l = readEbmlSize(b + at, n - at, &first);
        if (!l)
            return;
        at += l;
        // A lace larger than the block ends it; checking each size keeps the sums in range.
        if (first > static_cast<uint64_t>(n))
            return;
        int64_t previous = static_cast<int64_t>(first);
        sizes.push_back(previous);
        for (int k = 1; k + 1 < count; ++k)
        {
            uint64_t raw = 0;
            l = readEbmlSize(b + at, n - at, &raw);
            if (!l)
                return;
            at += l;
            // A difference is stored with half its range added, 63 in one byte and 8191 in two.
            // After a size of 100 the byte C9 reads as 73, so the difference is 10 and the new
            // size 110.
            const int64_t bias = (int64_t(1) << (7 * l - 1)) - 1;
            previous += static_cast<int64_t>(raw) - bias;
            if (previous < 0 || previous > n)
                return;
            sizes.push_back(previous);
        }
    }
    if (lacing != 2)
    {
        // What the stored sizes leave over goes to the last frame. It comes out negative when they
        // exceed the block, which the loop below checks for.
        int64_t used = 0;
        for (int64_t s : sizes)
            used += s;
        sizes.push_back(n - at - used);
    }
    // Sizes that do not fit the block end the block.
    int64_t from = at;
    for (int64_t s : sizes)
    {
        if (s < 0 || from + s > n)
            return;
        add(from, s);
        from += s;
    }
}

int CMKVClusterReader::Parse(const uint8_t* d, int n)
{
    blocks.clear();
    for (int at = 0; at < n;)
    {
        uint32_t id;
        int data;
        int64_t size;
        if (!element(d, n, at, &id, &data, &size))
            break;
        try
        {
            // The timecode is applied later, by frameTime, so its place among the blocks of the
            // cluster does not matter.
            if (id == 0xE7)
                timecode = static_cast<uint32_t>(beUint(d + data, static_cast<int>(size)));
            else if (id == 0xA3)
                cutBlock(d + data, static_cast<int>(size), data);
            else if (id == 0xA0)
            {
                // A block group wraps its block one level deeper; the other members of the group
                // are stepped over.
                const int gend = data + static_cast<int>(size);
                for (int g = data; g < gend;)
                {
                    uint32_t gid;
                    int gdata;
                    int64_t gsize;
                    if (!element(d, gend, g, &gid, &gdata, &gsize))
                        break;
                    if (gid == 0xA1)
                        cutBlock(d + gdata, static_cast<int>(gsize), gdata);
                    g = gdata + static_cast<int>(gsize);
                }
            }
        }
        catch (...)
        {
            return SP_ERR_MEMORY;
        }
        at = data + static_cast<int>(size);
    }
    return SP_OK;
}

// ---- file ----

CMKVFile::~CMKVFile()
{
    Stop();
    if (m_frameFile && m_frameFile->IsOpen())
        m_frameFile->Close();
}

// The value follows the position of the cluster being indexed within the file; ParseFile sets it
// to 100 at the end and also when preparation fails.
int CMKVFile::GetProgress(int* percent)
{
    if (!percent)
        return SP_ERR_ARGUMENT;
    *percent = m_progress;
    return SP_OK;
}

bool CMKVFile::readAt(int64_t offset, std::vector<uint8_t>* into, int64_t length)
{
    // Keeps the seek and the read of one call together, because indexing and read-back share this
    // file object. parseTracks already holds the lock when it comes here, so the mutex has to let
    // the same thread take it again.
    CSPAutoMutexLock lock(m_frameLock);
    if (offset < 0 || length < 0 || offset >= m_fileLength)
        return false;
    // A read across the end of the file is shortened and still succeeds, so callers that need the
    // full length compare the vector's size themselves.
    if (length > m_fileLength - offset)
        length = m_fileLength - offset;
    try
    {
        into->resize(static_cast<size_t>(length));
    }
    catch (...)
    {
        return false;
    }
    if (!m_frameFile->Seek(offset, 0))
        return false;
    const int64_t got = m_frameFile->Read(into->data(), length);
    into->resize(static_cast<size_t>(got > 0 ? got : 0));
    return got > 0;
}

// Returns the file offset of the header's id, or -1 when too few bytes are left, a seek fails or
// the stop flag is set. It reads through m_indexFile, not through the object readAt uses.
int64_t CMKVFile::findHeader()
{
    std::vector<uint8_t> block(static_cast<size_t>(kMiB));
    int64_t pos = 0;
    while (!m_stopFlag)
    {
        if (!m_indexFile->Seek(pos, 0))
            return -1;
        const int64_t got = m_indexFile->Read(block.data(), kMiB);
        if (got < 4)
            return -1;
        uint32_t w = 0;
        // w slides over the bytes and is complete from the fourth on, when i - 3 is the position
        // of its first byte.
        for (int64_t i = 0; i < got; ++i)
        {
            w = (w << 8) | block[static_cast<size_t>(i)];
            if (i < 3)
                continue;
            if (w == 0x1A45DFA3)
                return pos + i - 3;
            if (w == 0x18538067)
                break;
        }
        // The next block repeats the last three bytes, so an id that straddles the border is
        // found: after a full block at 0 the next one starts at 1048573.
        pos += got > 3 ? got - 3 : got;
    }
    return -1;
}

int CMKVFile::Prepare(CSPSmartPtr<IFileManipulate>* source)
{
    if (!source || !*source)
        return SP_ERR_ARGUMENT;
    m_fileLength = (*source)->GetLength();
    // A second file object on the same path gives readAt its own file position, apart from the
    // source's.
    m_frameFile = createFileManipulate((*source)->GetPath(), 0);
    if (!m_frameFile || !m_frameFile->IsOpen())
        return SP_ERR_FILE_OPEN;
    m_indexFile = *source;
    const int64_t header = findHeader();
    std::vector<uint8_t> buf;
    uint64_t size = 0;
    const int sl = header >= 0 && readAt(header, &buf, kMiB) && buf.size() > 4
                       ? readEbmlSize(buf.data() + 4, static_cast<int>(buf.size()) - 4, &size)
                       : 0;
    if (!sl)
    {
        refuseUnplayable("it has no EBML header");
        return 8;
    }
    m_ebmlHeader.Parse(buf.data(), static_cast<int>(buf.size()));
    // The segment follows the header directly: for a header at 0 with a one-byte size field that
    // says 31, it starts at 0 + 4 + 1 + 31 = 36.
    const int64_t segment = header + 4 + sl + static_cast<int64_t>(size);
    int64_t segmentEnd = 0;
    const int rc = parseSegment(segment, &segmentEnd, true);
    if (rc != SP_OK)
        return rc;
    if (std::none_of(m_tracks.tracks.begin(), m_tracks.tracks.end(), readable))
        return refuseUnplayable(m_tracks.tracks.empty() ? "it describes no track"
                                                        : "none of its tracks is of a codec and packing that are read");
    // Set last, as a value of 0 or more tells ParseFile that the tracks are known and Prepare can
    // be skipped.
    m_segmentPos = segment;
    return SP_OK;
}

int CMKVFile::ParseFile(CSPSmartPtr<IFileManipulate>* source, IIndexCallBack* receiver)
{
    m_indexCallBack = receiver;
    m_progress = 0;
    if (m_segmentPos < 0)
    {
        const int prepared = Prepare(source);
        if (prepared != SP_OK)
        {
            m_progress = 100;
            return prepared;
        }
    }
    int64_t segmentEnd = 0;
    int rc = parseSegment(m_segmentPos, &segmentEnd, false);
    SP_IndexStatistics stats;
    std::memset(&stats, 0, sizeof stats);
    stats.fileLength = static_cast<uint32_t>(m_fileLength);
    // Whole seconds from the frame count: 250 frames at 25 give 10. A file without video reports
    // 0.
    stats.duration = (m_videoFrames && m_frameRate) ? static_cast<uint32_t>(m_videoFrames / m_frameRate) : 0;
    stats.videoFrames = static_cast<uint32_t>(m_videoFrames);
    stats.audioFrames = static_cast<uint32_t>(m_audioFrames);
    stats.frameCount = stats.videoFrames + stats.audioFrames;
    stats.keyFrames = static_cast<uint32_t>(m_keyFrames);
    stats.maxFrameLen = m_largestFrame;
    // Sent even when the walk failed, so the receiver gets its end call with the counts reached so
    // far.
    if (m_indexCallBack)
        m_indexCallBack->OnIndexDone(&stats);
    m_progress = 100;
    if (rc != SP_OK)
        return rc;
    // A file that was cut short or has bytes behind its segment returns an error here although its
    // frames were reported.
    return segmentEnd == m_fileLength ? SP_OK : SP_ERR_IVS_MALFORMED;
}

// Walks the segment's top-level elements. With tracksOnly it stops as soon as the track table is
// read and leaves clusters alone; the later full pass finds m_tracksParsed set and does not read
// the table again.
int CMKVFile::parseSegment(int64_t at, int64_t* segmentEnd, bool tracksOnly)
{
    std::vector<uint8_t> head;
    // Twenty bytes cover a four-byte id and an eight-byte size. Where no segment starts, the
    // result is SP_OK with *segmentEnd untouched; Prepare then notices the empty track table, and
    // ParseFile the end that does not match.
    if (!readAt(at, &head, 20) || head.size() < 5)
        return SP_OK;
    uint32_t id = 0;
    if (readEbmlId(head.data(), static_cast<int>(head.size()), &id) != 4 || id != 0x18538067)
        return SP_OK;
    uint64_t size = 0;
    bool unknown = false;
    const int sl = readEbmlSize(head.data() + 4, static_cast<int>(head.size()) - 4, &size, &unknown);
    if (!sl)
        return SP_OK;
    m_segmentDataPos = at + 4 + sl;
    // end is clipped to the file and bounds the walk, while *segmentEnd keeps the stated size for
    // ParseFile's check. An unknown size makes both the end of the file.
    const int64_t end = (unknown || int64_t(size) > m_fileLength - m_segmentDataPos) ? m_fileLength
                                                                                       : m_segmentDataPos + int64_t(size);
    *segmentEnd = unknown ? m_fileLength : m_segmentDataPos + static_cast<int64_t>(size);
    int64_t q = m_segmentDataPos;
    while (q < end && !m_stopFlag && !(tracksOnly && m_tracksParsed))
    {
        if (!readAt(q, &head, 20) || head.size() < 2)
            break;
        uint32_t cid = 0;
        const int il = readEbmlId(head.data(), static_cast<int>(head.size()), &cid);
        if (!il)
            break;
        uint64_t csize = 0;
        bool cunknown = false;
        const int csl = readEbmlSize(head.data() + il, static_cast<int>(head.size()) - il, &csize, &cunknown);
        if (!csl)
            break;
        const int64_t data = q + il + csl;
        int64_t next = (cunknown || int64_t(csize) > end - data) ? end : data + static_cast<int64_t>(csize);
        if (cid == 0x114D9B74)
        {
            std::vector<uint8_t> sh;
            // Read from the element's id on, so the walk over its children starts behind the id
            // and size, at il + csl.
            readAt(q, &sh, next - q < kMiB ? next - q : kMiB);
            const int n = static_cast<int>(sh.size());
            for (int s = il + csl; s < n;)
            {
                uint32_t sid;
                int sdata;
                int64_t ssize;
                if (!element(sh.data(), n, s, &sid, &sdata, &ssize))
                    break;
                if (sid == 0x4DBB)
                {
                    uint32_t seekId = 0, seekPos = 0;
                    const int send = sdata + static_cast<int>(ssize);
                    for (int e = sdata; e < send;)
                    {
                        uint32_t eid;
                        int edata;
                        int64_t esize;
                        if (!element(sh.data(), send, e, &eid, &edata, &esize))
                            break;
                        if (eid == 0x53AB)
                            seekId = static_cast<uint32_t>(beUint(sh.data() + edata, static_cast<int>(esize)));
                        else if (eid == 0x53AC)
                            seekPos = static_cast<uint32_t>(beUint(sh.data() + edata, static_cast<int>(esize)));
                        e = edata + static_cast<int>(esize);
                    }
                    m_seekEntries.emplace_back(seekId, seekPos);
                    // Positions count from the first byte behind the segment's header, not from
                    // the start of the file: with the data at 48, a position of 500 means offset
                    // 548.
                    if (seekId == 0x1654AE6B)
                        m_seekHeadTracksPos = m_segmentDataPos + seekPos;
                }
                s = sdata + static_cast<int>(ssize);
            }
            // The walk never moves back for a Tracks element named behind it.
            if (!m_tracksParsed && m_seekHeadTracksPos >= next)
            {
                // Clusters may stand before the table, and indexCluster needs it to tell what
                // their blocks hold. Failures other than lack of memory do not end the walk.
                int rc = parseTracks(m_seekHeadTracksPos);
                if (rc == SP_ERR_MEMORY)
                    return rc;
            }
        }
        else if (cid == 0x1549A966)
            parseInfo(data, next - data);
        else if (cid == 0x1654AE6B)
        {
            if (!m_tracksParsed)
            {
                int rc = parseTracks(q);
                if (rc == SP_ERR_MEMORY)
                    return rc;
            }
        }
        else if (cid == 0x1F43B675 && !tracksOnly)
        {
            int rc = indexCluster(q, next - q, il + csl);
            if (rc != SP_OK)
                return rc;
        }
        if (next <= q)
            break;
        q = next;
    }
    return SP_OK;
}

void CMKVFile::parseInfo(int64_t at, int64_t length)
{
    std::vector<uint8_t> info;
    if (!readAt(at, &info, length < kMiB ? length : kMiB))
        return;
    const int n = static_cast<int>(info.size());
    for (int e = 0; e < n;)
    {
        uint32_t id;
        int data;
        int64_t size;
        if (!element(info.data(), n, e, &id, &data, &size))
            break;
        if (id == 0x2AD7B1)
        {
            // Nanoseconds per timecode tick. Zero is not taken over, since it would cancel the
            // block times in frameTime.
            const uint64_t scale = beUint(info.data() + data, static_cast<int>(size));
            if (scale > 0)
                m_timecodeScale = scale;
        }
        e = data + static_cast<int>(size);
    }
}

int32_t CMKVFile::frameTime(const MkvBlockInfo& b, const MkvTrackInfo* t) const
{
    // In floating point: the file's numbers may be anything.
    double ns = (double(m_clusterReader.timecode) + b.timecode) * double(m_timecodeScale);
    // Frames laced behind the first follow it at the track's frame duration.
    if (b.lace > 0 && t)
    {
        // Without a stated duration an AAC track steps by 1024 samples. At 48000 Hz that is 21.33
        // ms, so in a block at 1040 ms the frame with lace 2 gets 1082.
        double step = double(t->defaultDuration);
        if (step <= 0 && t->kind == 2 && t->encodeType == 26 && t->samplingFrequency > 0)
            step = 1024 * 1e9 / t->samplingFrequency;
        ns += step * b.lace;
    }
    // Clamped before the cast, because converting a double outside the int32 range is undefined.
    const double ms = ns / 1e6;
    return ms < 0 ? 0 : ms >= double(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(ms);
}

int CMKVFile::parseTracks(int64_t at)
{
    // Read-back looks tracks up on other threads.
    CSPAutoMutexLock lock(m_frameLock);
    std::vector<uint8_t> buf;
    if (!readAt(at, &buf, kMiB))
        return SP_ERR_FORMAT;
    m_tracksParsed = true;
    const size_t before = m_tracks.tracks.size();
    int rc = m_tracks.Parse(buf.data(), static_cast<int>(buf.size()));
    if (rc != SP_OK)
        return rc;
    for (size_t k = before; k < m_tracks.tracks.size(); ++k)
    {
        const MkvTrackInfo& t = m_tracks.tracks[k];
        if (t.packing == MkvTrackInfo::Packing::Unsupported)
            SP_LOGE("track %u is stored with a content encoding that is not read (only zlib and header stripping "
                    "are), its frames are left out", unsigned(t.number));
        // Offsets in the track count from the buffer's start, which is `at` in the file, so the
        // sum is an absolute position.
        if (t.codecPrivateLength)
            m_codecPrivates[t.number] = std::make_pair(at + t.codecPrivateOffset, t.codecPrivateLength);
    }
    return SP_OK;
}

bool CMKVFile::loadCodecPrivate(const MkvTrackInfo& t, Path* path)
{
    // Emptied first, so after a failure the caller finds no stale bytes; assemble ignores the
    // result and relies on this for video.
    path->codecPrivate.clear();
    std::pair<int64_t, uint32_t> where;
    {
        CSPAutoMutexLock lock(m_frameLock);
        auto it = m_codecPrivates.find(t.number);
        if (it == m_codecPrivates.end())
            return false;
        where = it->second;
    }
    std::vector<uint8_t> v;
    if (!readAt(where.first, &v, where.second) || v.size() != where.second)
        return false;
    if (t.packing != MkvTrackInfo::Packing::None && (t.packingScope & 2))
    {
        std::vector<uint8_t> unpacked;
        if (!unpack(t, v.data(), v.size(), &unpacked))
            return false;
        v.swap(unpacked);
    }
    if (t.encodeType == 4 || t.encodeType == 12)
    {
        // The parameter sets of the decoder configuration record, each behind a start code: H.264's
        // sequence and then picture sets, H.265's arrays (video, sequence, picture sets, SEI); a set
        // cut short ends the list.
        const bool hevc = t.encodeType == 12;
        if (v.size() < (hevc ? 23u : 8u))
            return false;
        // An H.264 record has its sequence set count at byte 5 and the picture set count behind
        // those sets. An H.265 record has the number of arrays at byte 22, and an array opens with
        // one type byte and a two-byte count.
        size_t at = hevc ? 22 : 5;
        const int lists = hevc ? v[at++] : 2;
        for (int list = 0; list < lists && at < v.size(); ++list)
        {
            // For H.264 the sequence set count is the low five bits of its byte, so E1 means one
            // set; the picture set count takes its whole byte.
            int count = 0;
            if (hevc)
            {
                if (at + 3 > v.size())
                    break;
                count = (v[at + 1] << 8) | v[at + 2];
                at += 3;
            }
            else
                count = list == 0 ? (v[at++] & 0x1F) : v[at++];
            for (int k = 0; k < count; ++k)
            {
                if (at + 2 > v.size())
                    break;
                // Two length bytes are replaced by four start code bytes: a sequence set of 10
                // bytes and a picture set of 4 come out as 14 + 8 = 22 bytes.
                const size_t len = (size_t(v[at]) << 8) | v[at + 1];
                if (at + 2 + len > v.size())
                    break;
                path->codecPrivate.insert(path->codecPrivate.end(), kStart, kStart + 4);
                path->codecPrivate.insert(path->codecPrivate.end(), v.begin() + static_cast<long>(at + 2),
                                          v.begin() + static_cast<long>(at + 2 + len));
                at += 2 + len;
            }
        }
        if (path->codecPrivate.empty())
            return false;
    }
    else if (t.encodeType == 26)
    {
        if (v.size() < 2)
            return false;
        // Packs the two bytes of the AAC configuration from the low bit up: object type in bits 0
        // to 4, sampling index in 5 to 8, channels in 9 to 12. The bytes 12 10 give 2, 4 and 2,
        // packed as 1154; assemble takes the index and the channels from there.
        const uint8_t a = v[0], b = v[1];
        path->ascBits = static_cast<uint16_t>((a >> 3) | (((a & 7) << 1 | (b >> 7)) << 5) | (((b >> 3) & 0x0F) << 9) |
                                              (((b >> 2) & 1) << 13) | (((b >> 1) & 1) << 14) | ((b & 1) << 15));
    }
    else
        path->codecPrivate = v;
    return true;
}

// Returns 1 for a key frame, 0 for another one and -1 for a frame to leave out, with the bytes in
// path->output. A codec that is not handled gives 0 with empty output. Indexing and read-back both
// come through here, so a change affects the reported lengths and the bytes read back alike.
int CMKVFile::assemble(const MkvTrackInfo& t, const uint8_t* bytes, uint32_t size, Path* path)
{
    path->output.clear();
    if (t.packing != MkvTrackInfo::Packing::None && (t.packingScope & 1))
    {
        if (!unpack(t, bytes, size, &path->unpacked))
            return -1;
        // From here on bytes points into path->unpacked, so that vector must stay as it is until
        // the frame is copied; loadCodecPrivate unpacks into a local one.
        bytes = path->unpacked.data();
        size = static_cast<uint32_t>(path->unpacked.size());
    }
    if (t.kind == 1 && (t.encodeType == 4 || t.encodeType == 12))
    {
        const bool hevc = t.encodeType == 12;
        std::vector<uint8_t> frame(bytes, bytes + size);
        bool sets = false, idr = false, slice = false, first = true;
        for (uint32_t at = 0; at + 4 <= size;)
        {
            // The four bytes in front of a NAL unit are taken as its length. A zero length or one
            // that runs past the frame ends the loop and leaves the rest as stored; the check also
            // ensures that the type byte at at + 4 exists.
            const uint32_t len = readBE32(frame.data() + at);
            if (len == 0 || len > size - at - 4)
                break;
            std::memcpy(frame.data() + at, kStart, 4);
            // H.265 keeps the type in bits 1 to 6, H.264 in the low five: 0x26 gives 19 in the
            // first case, 0x65 gives 5 in the second.
            const int type = hevc ? (frame[at + 4] >> 1) & 0x3F : frame[at + 4] & 0x1F;
            if (first)
                sets = hevc ? type == 32 || type == 33 : type == 7;
            first = false;
            // H.265's random access pictures (16..23) are its key frames, 0..9 its other slices.
            idr = idr || (hevc ? type >= 16 && type <= 23 : type == 5);
            slice = slice || (hevc ? type <= 9 : type == 1);
            at += 4 + len;
        }
        // A key frame opens with its parameter sets or holds an IDR slice (an SEI may come first,
        // the parameter sets may be in CodecPrivate only); frames without a slice are left out.
        const bool key = sets || idr;
        if (!key && !slice)
            return -1;
        if (key)
        {
            loadCodecPrivate(t, path);
            const std::vector<uint8_t>& cp = path->codecPrivate;
            // Sets already at the front are not doubled. An empty CodecPrivate matches any frame,
            // so nothing is put in front when it could not be loaded.
            if (!(frame.size() >= cp.size() && std::equal(cp.begin(), cp.end(), frame.begin())))
                path->output = cp;
        }
        path->output.insert(path->output.end(), frame.begin(), frame.end());
        return key ? 1 : 0;
    }
    if (t.kind == 1 && t.encodeType == 1)
    {
        loadCodecPrivate(t, path);
        // The two top bits of the fifth byte are clear in a key frame, so 0x10 counts as one and
        // 0x50 does not. A frame of four bytes or fewer counts as one too.
        const bool key = !(size > 4 && bytes[4] >= 64);
        if (key)
            path->output = path->codecPrivate;
        path->output.insert(path->output.end(), bytes, bytes + size);
        return key ? 1 : 0;
    }
    if (t.kind == 2 && t.encodeType == 26)
    {
        loadCodecPrivate(t, path);
        const int sfi = (path->ascBits >> 5) & 0x0F;
        const int ch = (path->ascBits >> 9) & 0x0F;
        // The raw AAC frame gets an ADTS header, whose length field includes its own 7 bytes. With
        // 193 bytes, index 4 and 2 channels, len is 200 and the header reads FF F1 50 80 19 1F FC.
        const uint32_t len = size + 7;
        const uint8_t h[7] = {0xFF, 0xF1, static_cast<uint8_t>((1 << 6) | (sfi << 2) | ((ch >> 2) & 1)),
                              static_cast<uint8_t>(((ch & 3) << 6) | ((len >> 11) & 3)), static_cast<uint8_t>(len >> 3),
                              static_cast<uint8_t>(((len & 7) << 5) | 0x1F), 0xFC};
        path->output.assign(h, h + 7);
        path->output.insert(path->output.end(), bytes, bytes + size);
        return 0;
    }
    if (t.kind == 2 && t.encodeType == 14)
    {
        path->output.assign(bytes, bytes + size);
        return 0;
    }
    return 0;
}

// at is the offset of the cluster's id and headerLength the number of bytes up to its data. A
// cluster that cannot be read is passed over with SP_OK, so the walk goes on; lack of memory ends
// it.
int CMKVFile::indexCluster(int64_t at, int64_t size, int headerLength)
{
    m_progress = m_fileLength ? static_cast<int32_t>(at * 100 / m_fileLength) : 100;
    std::vector<uint8_t> buf;
    const int64_t want = headerLength + size < 2 * kMiB ? headerLength + size : 2 * kMiB;
    if (!readAt(at, &buf, want))
        return SP_OK;
    if (static_cast<int>(buf.size()) <= headerLength)
        return SP_OK;
    const uint8_t* data = buf.data() + headerLength;
    const int n = static_cast<int>(buf.size()) - headerLength;
    if (m_clusterReader.Parse(data, n) != SP_OK)
        return SP_ERR_MEMORY;
    for (const MkvBlockInfo& b : m_clusterReader.blocks)
    {
        if (!m_indexCallBack)
            break;
        // Block offsets count from the cluster's data, so this makes them absolute: a cluster at
        // 5000 with a 12-byte header and a frame at 7 give 5019. The sum is also the key
        // GetFrameByIndex looks up.
        const int64_t offset = at + headerLength + b.offset;
        const MkvTrackInfo* t = m_tracks.Find(b.track);
        if (t && t->packing == MkvTrackInfo::Packing::Unsupported)
            continue;
        SP_FrameInfo f;
        SP_IndexInfo idx;
        std::memset(&f, 0, sizeof f);
        std::memset(&idx, 0, sizeof idx);
        f.streamType = 19;
        f.timeStamp = frameTime(b, t);
        idx.bodyOffset = idx.frameOffset = offset;
        idx.frameLength = b.size;
        uint32_t kept = b.size;
        Path& p = m_indexPath;
        // Frees the copy made for the previous block, so a receiver that needs frameData beyond
        // its OnIndex call has to copy it.
        p.blocks.clear();
        if (t && t->kind == 1)
        {
            // A frame left out of the index still counts among the video frames.
            ++m_videoFrames;
            m_frameRate = 25;
            // Durations from 1/240 s to 1 s replace the default of 25, rounded to a whole rate:
            // 33366667 ns becomes 30.
            if (t->defaultDuration >= 1000000000ull / 240 && t->defaultDuration <= 1000000000ull)
                m_frameRate = static_cast<int32_t>((1000000000ull + t->defaultDuration / 2) / t->defaultDuration);
            const int r = assemble(*t, data + b.offset, b.size, &p);
            if (r < 0)
                continue;
            f.frameType = 1;
            f.encodeType = t->encodeType;
            f.frameSubType = r == 1 ? 0 : 1;
            if (r == 1)
                ++m_keyFrames;
            f.frameSeq = m_videoFrames;
            f.frameRate = m_frameRate;
            // The decoder hands out whole frames, an interlaced one with its fields woven line by
            // line; kind 0 (two fields stacked, to be combined) is the cameras' own. An interlaced
            // track is H.264's interlaced kind 1, whose pictures are shown as decoded.
            f.deinterlace = t->interlaced() ? 1 : 2;
            f.width = static_cast<int32_t>(t->pixelWidth);
            f.height = static_cast<int32_t>(t->pixelHeight);
            // A size of 0 in the offset map tells GetFrameByIndex that there is nothing to read
            // back for this frame.
            if (!readable(*t))
                kept = 0;
        }
        else if (t && t->kind == 2)
        {
            // Unlike video, an audio frame that is left out is not counted either.
            if (assemble(*t, data + b.offset, b.size, &p) < 0)
                continue;
            ++m_audioFrames;
            f.frameType = 2;
            f.encodeType = t->encodeType;
            f.frameSeq = m_audioFrames;
            f.samplesPerSec = static_cast<int32_t>(t->samplingFrequency);
            // Compressed sound is decoded to 16-bit samples whatever depth the track names.
            f.bitsPerSample = t->encodeType == 26 || t->encodeType == 33 ? 16 : static_cast<int32_t>(t->bitDepth);
            f.channels = static_cast<int32_t>(t->channels);
        }
        if (!p.output.empty())
        {
            uint8_t* copy = p.blocks.copyIn(p.output.data(), p.output.size());
            if (!copy)
                return SP_ERR_MEMORY;
            f.frameData = f.frameBody = copy;
            f.frameDataLen = f.frameBodyLen = static_cast<int32_t>(p.output.size());
        }
        if (static_cast<uint32_t>(f.frameDataLen) > m_largestFrame)
            m_largestFrame = static_cast<uint32_t>(f.frameDataLen);
        try
        {
            // The map is filled before the receiver hears of the frame, so the frame can be asked
            // for right away; the lock is released by then.
            CSPAutoMutexLock lock(m_frameLock);
            m_blockOffsets[offset] = std::make_pair(b.track, kept);
        }
        catch (...)
        {
            return SP_ERR_MEMORY;
        }
        m_indexCallBack->OnIndex(&idx, &f);
    }
    return SP_OK;
}

// Just frameOffset is taken from index, and just the two data pointers of info are written; its
// length fields stay as the caller has them. The bytes belong to m_readPath and hold until a later
// call clears it.
int CMKVFile::GetFrameByIndex(SP_IndexInfo* index, SP_FrameInfo* info)
{
    if (!index || !info)
        return SP_ERR_ARGUMENT;
    std::pair<uint32_t, uint32_t> entry;
    {
        CSPAutoMutexLock lock(m_frameLock);
        auto it = m_blockOffsets.find(index->frameOffset);
        if (it == m_blockOffsets.end())
            return SP_ERR_MEMORY;
        entry = it->second;
    }
    MkvTrackInfo track;
    {
        // The track is copied under the lock, since the table may move in memory while parseTracks
        // adds to it.
        CSPAutoMutexLock lock(m_frameLock);
        const MkvTrackInfo* found = m_tracks.Find(entry.first);
        if (!found)
            return SP_OK;
        track = *found;
    }
    const MkvTrackInfo* t = &track;
    if (entry.second == 0)
        return SP_OK;
    std::vector<uint8_t> bytes;
    if (!readAt(index->frameOffset, &bytes, entry.second) || bytes.size() != entry.second)
        return SP_ERR_MEMORY;
    Path& p = m_readPath;
    p.blocks.clear();
    assemble(*t, bytes.data(), static_cast<uint32_t>(bytes.size()), &p);
    // Having nothing to hand out is not an error: info keeps the pointers it came with.
    if (p.output.empty())
        return SP_OK;
    uint8_t* copy = p.blocks.copyIn(p.output.data(), p.output.size());
    if (!copy)
        return SP_ERR_MEMORY;
    info->frameData = info->frameBody = copy;
    return SP_OK;
}

} // namespace StreamParser
} // namespace Orvex
