/*
 * Translates between path text and the fields of a recording, and supplies handles with
 * sector-aligned buffers. Paths are split from the end, so the parsers find name, channel, day and
 * drive at fixed places whatever precedes them. Names written here can be read back by the parser.
 * Buffers come from two pools, one per size, that grow in chunks and give memory back only when
 * all chunks are freed.
 */
#include "adapt/qzpath.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adapt/qzadapt.h"
#include "buffer/qzbase.h"
#include "buffer/qztime.h"
#include "file/qzlock.h"

namespace Vidrel {
namespace qzfs {

namespace {

// Fixed-size elements handed out from chunks of a few at a time, kept on a free list threaded
// through the free elements; chunks are freed only all together.
class NodePool
{
public:
    // A free element stores the link to the next one in its own bytes, so it must be at least as
    // large as a pointer.
    explicit NodePool(size_t element) : m_element(element < sizeof(void*) ? sizeof(void*) : element) {}

    // Gives null when the list is empty and growing it failed.
    void* take()
    {
        if (!m_free)
            grow();
        void* e = m_free;
        if (e)
            m_free = *static_cast<void**>(e);
        return e;
    }
    void give(void* e)
    {
        *static_cast<void**>(e) = m_free;
        m_free = e;
    }
    // Elements still handed out become invalid too, so none may be given back afterwards.
    void freeAll()
    {
        for (void* c : m_chunks)
            std::free(c);
        m_chunks.clear();
        m_free = nullptr;
    }
    size_t element() const { return m_element; }

private:
    void grow();

    size_t m_element;
    void* m_free = nullptr;
    std::vector<void*> m_chunks;
};

// Read at each growth, so a new value affects only chunks allocated later.
uint32_t g_perChunk = 4;
const size_t kChunkHeader = 8;

void NodePool::grow()
{
    const size_t bytes = m_element * g_perChunk + kChunkHeader;
    qz_print("buffer grow %zu bytes\n", bytes);
    uint8_t* chunk = static_cast<uint8_t*>(std::malloc(bytes));
    if (!chunk)
        return;
    m_chunks.push_back(chunk);
    for (uint32_t i = 0; i < g_perChunk; ++i)
        give(chunk + kChunkHeader + i * m_element);
}

NodePool& smallPool()
{
    static NodePool pool(QZ_SMALL_BUFFER + QZ_SECTOR_SIZE);
    return pool;
}

NodePool& largePool()
{
    static NodePool pool(QZ_LARGE_BUFFER + QZ_SECTOR_SIZE);
    return pool;
}

bool digitsOnly(const std::string& s, size_t from)
{
    if (from >= s.size())
        return false;
    for (size_t i = from; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

} // namespace

// "/idea0/2021-03-05/1/x" gives x, 1, 2021-03-05, idea0. Empty parts from doubled or trailing
// slashes are skipped. One overlong part empties the whole list, which callers treat as a path
// that does not match.
std::vector<std::string> qz_path_components(const char* path)
{
    std::vector<std::string> out;
    if (!path)
        return out;
    const std::string p(path);
    size_t end = p.size();
    while (end > 0)
    {
        const size_t slash = p.rfind('/', end - 1);
        const size_t begin = slash == std::string::npos ? 0 : slash + 1;
        if (end > begin)
        {
            if (end - begin > QZ_MAX_COMPONENT)
                return std::vector<std::string>();
            out.push_back(p.substr(begin, end - begin));
        }
        if (slash == std::string::npos)
            break;
        end = slash;
    }
    return out;
}

// "idec12" gives disk 2, partition 12. The length limit leaves at most four digits, so the
// conversion cannot overflow.
bool qz_parse_drive(const std::string& text, uint32_t* disk, uint32_t* part)
{
    if (text.size() < 5 || text.compare(0, 3, "ide") != 0 || text[3] < 'a' || text[3] >= 'a' + 32 || !digitsOnly(text, 4) ||
        text.size() > 8)
        return false;
    *disk = uint32_t(text[3] - 'a');
    *part = uint32_t(std::atoi(text.c_str() + 4));
    return true;
}

bool qz_parse_day(const std::string& text, int* year, int* month, int* day)
{
    char tail = 0;
    // The extra %c detects trailing text: "2021-03-05x" converts four fields and is refused. The
    // outputs may have been changed even when the result is false.
    if (std::sscanf(text.c_str(), "%5d-%3d-%3d%c", year, month, day, &tail) != 3)
        return false;
    return *year >= 2000 && *year <= 2063 && *month >= 1 && *month <= 12 && *day >= 1 && *day <= 31;
}

// "10.00.00-10.05.00[M][@1a2][3].dav" gives letter M, cluster 0x1a2 = 418, sequence 3 and
// extension dav. Parsing stops at the first part that does not match and keeps what came before.
void qz_parse_name(const std::string& text, QzNameParts* out)
{
    std::memset(out, 0, sizeof *out);
    std::sscanf(text.c_str(), "%2d.%2d.%2d-%2d.%2d.%2d", &out->start[0], &out->start[1], &out->start[2], &out->end[0],
                &out->end[1], &out->end[2]);
    const size_t open = text.find('[');
    if (open == std::string::npos)
        return;
    const size_t close = text.find(']', open);
    if (close == std::string::npos)
        return;
    if (close > open + 1)
        out->letter = text[open + 1];
    // Bounded widths: no field of a name can run past what it is stored in.
    unsigned cluster = 0;
    int seq = 0;
    const int n = std::sscanf(text.c_str() + close + 1, "[@%8x][%3d].%7s", &cluster, &seq, out->ext);
    if (n >= 1)
        out->cluster = cluster;
    if (n >= 2 && seq >= 0)
        out->seq = uint32_t(seq);
}

bool qz_parse_recording_path(const char* path, QzRecordingPath* out, bool needName)
{
    std::memset(out, 0, sizeof *out);
    const std::vector<std::string> c = qz_path_components(path);
    if (c.size() < 4 || !qz_parse_drive(c[3], &out->disk, &out->part) ||
        !qz_parse_day(c[2], &out->year, &out->month, &out->day) || !digitsOnly(c[1], 0) || c[1].size() > 5)
        return false;
    out->channel = uint32_t(std::atoi(c[1].c_str()));
    // Channels count from 1 and findRecordings subtracts 1, so 0 has to be refused here.
    if (out->channel == 0)
        return false;
    if (needName)
        qz_parse_name(c[0], &out->name);
    return true;
}

// Inverse of qz_letter_of_type for types 0 to 4; unknown letters fall back to 0, just as larger
// types fall back to R.
uint8_t qz_type_of_letter(char letter)
{
    switch (letter)
    {
    case 'A': return 1;
    case 'M': return 2;
    case 'C': return 3;
    case 'H': return 4;
    default: return 0;
    }
}

const char* qz_letter_of_type(uint32_t type)
{
    static const char* const letters[] = {"R", "A", "M", "C", "H"};
    return type <= 4 ? letters[type] : "R";
}

void qz_recording_name(const DirItem* d, char* out, size_t size)
{
    const QzTimeFields s = qz_unpack_time(d->start_time);
    const QzTimeFields e = qz_unpack_time(d->end_time);
    std::snprintf(out, size, "%02d.%02d.%02d-%02d.%02d.%02d[%s][@%x][%d].%s", s.hour, s.minute, s.second, e.hour, e.minute,
                  e.second, qz_letter_of_type(dir_item_record_type(d)), d->first_cluster_no, int(d->seq_no),
                  dir_item_av_type(d) ? "dav" : "jpg");
}

// The leading file= is what loadSummary and summaryPut look for, so the three have to change
// together.
std::string qz_summary_line(const DirItem* d)
{
    const QzTimeFields s = qz_unpack_time(d->start_time);
    const QzTimeFields e = qz_unpack_time(d->end_time);
    char line[128];
    std::snprintf(line, sizeof line, "file=\"%02d.%02d.%02d-%02d.%02d.%02d[%s][@%x][%d].dav\"\n", s.hour, s.minute,
                  s.second, e.hour, e.minute, e.second, qz_letter_of_type(dir_item_record_type(d)), d->first_cluster_no,
                  int(d->seq_no));
    return line;
}

// Every size other than QZ_LARGE_BUFFER is served from the small pool, so it must not exceed
// QZ_SMALL_BUFFER.
bool qz_take_buffer(QzHandle h, uint32_t size)
{
    NodePool& pool = size == QZ_LARGE_BUFFER ? largePool() : smallPool();
    void* e = pool.take();
    if (!e)
        return false;
    h->pool_elem = e;
    // Rounds up to a sector boundary: with 512-byte sectors, address 1000 becomes 1024. The spare
    // sector in each element covers the shift, and pool_elem keeps the unrounded address for the
    // return.
    const uintptr_t at = (reinterpret_cast<uintptr_t>(e) + QZ_SECTOR_SIZE - 1) / QZ_SECTOR_SIZE * QZ_SECTOR_SIZE;
    h->buffer = reinterpret_cast<uint8_t*>(at);
    h->buffer_size = size;
    return true;
}

// buffer_size selects the pool, so it must not change while the buffer is held. A second call does
// nothing.
void qz_give_buffer(QzHandle h)
{
    if (!h->pool_elem)
        return;
    (h->buffer_size == QZ_LARGE_BUFFER ? largePool() : smallPool()).give(h->pool_elem);
    h->pool_elem = nullptr;
    h->buffer = nullptr;
}

int qz_move_layer(QzHandle h, uint32_t sectors)
{
    // A cur_cluster of 0 forces the move even if the positions agree.
    if (h->cur_cluster != 0 && qz_file_sector_pos(h) == sectors)
        return 0;
    return _file_moveto_len(h, sectors);
}

uint32_t qz_pool_chunk_elements() { return g_perChunk; }

void qz_set_pool_chunk_elements(uint32_t count)
{
    QzLock lock;
    if (count > 0)
        g_perChunk = count;
}

void freeNodeList()
{
    smallPool().freeAll();
    largePool().freeAll();
}

} // namespace qzfs
} // namespace Vidrel
