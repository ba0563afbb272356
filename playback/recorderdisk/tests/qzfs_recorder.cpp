// A recorder session in its own process, for the tests of what the disk keeps across sessions
// and power cuts. It starts the file system over the disks of VIDREL_RECORDER_DISKS as a
// recorder's start-up does, writes recordings through the file handle interface and exits
// without any shut-down step, or dies by SIGKILL at a chosen point of its last recording.
//
//   qzfs_recorder START [DRIVE/]CHANNEL COUNT BYTES [POINT N]
//
// DRIVE names the driver written to as the paths do ("ideb0": disk 1, partition 0; "idea0" when
// left out).
// START: the clock's start (seconds since 1970), which moves on one second per MiB written; the
// recording i has the seed START + i. COUNT recordings of BYTES bytes are finished, each printed
// as "done <first cluster, hex> <bytes> <seed>"; BYTES "@FILE" records the file's bytes instead,
// "@FILE+INDEX" also writes INDEX's bytes as each recording's frame index (its ".idx") once it
// is closed, as a recorder does. With POINT one more recording follows, killed:
//   inside    once N bytes of it were accepted (the cut lies inside a cluster)
//   boundary  as the first sector of its N-th cluster is about to be written
//   save      between the two copies of the driver record at the N-th periodic save
//   finish    at the N-th disk write of its close
// "cut <bytes accepted> <first cluster, hex> <seed>" is printed just before the kill; a point
// never reached prints "missed" and exits with 4.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "Pattern.h"
#include "adapt/qzadapt.h"
#include "buffer/buffer.h"
#include "buffer/qzbase.h"
#include "buffer/qztime.h"
#include "disk/driver.h"
#include "disk/fsinit.h"
#include "disk/layout.h"
#include "file/diskaccess.h"
#include "file/qzfile.h"
#include "ide/ide.h"

using namespace Vidrel::qzfs;

namespace {

int64_t g_start = 0;
uint64_t g_accepted = 0; // bytes of every recording of this session
std::string g_point;
uint64_t g_n = 0;
bool g_armed = false;     // the recording to be cut is being written
bool g_finishing = false; // ... and being closed
uint64_t g_count = 0;     // events of the point seen so far
uint64_t g_cutAccepted = 0;
uint32_t g_cutFirst = 0;
uint32_t g_cutSeed = 0;
QzHandle g_cut = nullptr;

void quiet(const char*) {}
int64_t clockNow() { return g_start + int64_t(g_accepted >> 20); }
uint32_t tick() { return uint32_t(g_accepted >> 10); }
void noSleep(uint32_t) {}

[[noreturn]] void die()
{
    char line[96];
    const uint32_t first = g_cut ? g_cut->first_cluster : g_cutFirst;
    const int n = std::snprintf(line, sizeof line, "cut %llu %x %u\n", (unsigned long long)g_cutAccepted, first, g_cutSeed);
    if (::write(1, line, size_t(n)) != n)
        ::_exit(5);
    ::raise(SIGKILL);
    ::_exit(6);
}

// The driver whose data area, directory or record the sector lies in.
DriverParam* driverOf(uint16_t disk, uint64_t sector)
{
    for (uint32_t part = 0; part < 4; ++part)
    {
        DriverParam* p = get_pdp(disk, part);
        if (p && sector >= p->start_sector && sector < p->start_sector + p->data_offset + uint64_t(p->total_clus) * p->sec_pre_clus)
            return p;
    }
    return nullptr;
}

int killingWrite(uint16_t disk, uint16_t count, uint64_t sector, void* buffer)
{
    if (g_armed)
    {
        DriverParam* p = driverOf(disk, sector);
        if (g_finishing && g_point == "finish" && ++g_count == g_n)
            die();
        if (p && g_point == "boundary" && sector >= p->start_sector + p->data_offset &&
            (sector - p->start_sector - p->data_offset) % p->sec_pre_clus == 0 && g_count++ == g_n)
            die();
        if (p && g_point == "save" && sector == p->start_sector + p->temp_param_offset2)
        {
            // The second copy of a record written by the save every 512 clusters.
            DriverParam record;
            decode_driver_param(static_cast<const uint8_t*>(buffer), &record);
            if (record.current_cluster % 512 == 511 && ++g_count == g_n)
                die();
        }
    }
    return qz_default_sector_write(disk, count, sector, buffer);
}

bool readAll(const std::string& path, std::vector<uint8_t>* out)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out->insert(out->end(), buf, buf + n);
    std::fclose(f);
    return true;
}

// The recording's frame index, named by the recording and its first cluster.
bool writeIndex(std::string path, uint32_t first, const std::vector<uint8_t>& index)
{
    char cluster[16];
    std::snprintf(cluster, sizeof cluster, "[@%x]", first);
    path.insert(path.rfind("[0].dav"), cluster);
    path.replace(path.size() - 3, 3, "idx");
    QzHandle h = qz_fopen(path.c_str(), "wb");
    if (!h)
        return false;
    const bool written = qz_fwrite(index.data(), 1, index.size(), h) == index.size();
    return qz_fclose(h) == 0 && written;
}

std::string pathAt(const std::string& drive, uint32_t channel)
{
    const QzTimeFields t = qz_unpack_time(qz_packed_from_seconds(clockNow()));
    char path[160];
    std::snprintf(path, sizeof path, "/mnt/%s/%04d-%02d-%02d/%u/%02d.%02d.%02d-%02d.%02d.%02d[R][0].dav", drive.c_str(),
                  t.year, t.month, t.day, channel, t.hour, t.minute, t.second, t.hour, t.minute, t.second);
    return path;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5 && argc != 7)
    {
        std::fprintf(stderr, "usage: qzfs_recorder START CHANNEL COUNT BYTES [POINT N]\n");
        return 2;
    }
    g_start = std::atoll(argv[1]);
    const std::string where = argv[2];
    const size_t slash = where.find('/');
    const std::string drive = slash == std::string::npos ? "idea0" : where.substr(0, slash);
    const uint32_t channel = uint32_t(std::atoi(where.c_str() + (slash == std::string::npos ? 0 : slash + 1)));
    const int count = std::atoi(argv[3]);
    std::vector<uint8_t> given, index;
    if (argv[4][0] == '@')
    {
        const std::string files = argv[4] + 1;
        const size_t plus = files.find('+');
        if (!readAll(files.substr(0, plus), &given) ||
            (plus != std::string::npos && !readAll(files.substr(plus + 1), &index)))
            return 2;
    }
    const size_t bytes = given.empty() ? size_t(std::atoll(argv[4])) : given.size();
    if (argc == 7)
    {
        g_point = argv[5];
        g_n = uint64_t(std::atoll(argv[6]));
    }
    qz_set_print_sink(quiet);
    qz_set_clock(clockNow, tick, noSleep);
    ide_init();
    qz_file_layer_register();
    uint32_t usable = 0;
    if (qz_file_sys_init(&usable, 0) != 0 || usable == 0)
    {
        std::fprintf(stderr, "no usable driver\n");
        return 1;
    }
    buffer_set_disk_ops(0, qz_default_sector_read, killingWrite);

    const size_t chunk = 10000;
    for (int i = 0; i <= count; ++i)
    {
        const bool cut = i == count;
        if (cut && g_point.empty())
            break;
        const uint32_t seed = uint32_t(g_start) + uint32_t(i);
        const size_t total = cut ? size_t(1) << 30 : bytes;
        const std::vector<uint8_t> data =
            given.empty() ? qzfstest::pattern(cut ? (bytes ? bytes : 1) : bytes, seed) : given;
        const std::string path = pathAt(drive, channel);
        QzHandle h = qz_fopen(path.c_str(), "wb");
        if (!h)
            return 1;
        if (cut)
        {
            g_cut = h;
            g_cutSeed = seed;
            g_armed = true;
        }
        // The recording to be cut repeats its pattern; it is only ever compared as far as the
        // first repetition.
        size_t done = 0;
        const size_t length = cut && g_point == "finish" ? bytes : total;
        while (done < length)
        {
            const size_t at = done % data.size();
            size_t k = std::min(length - done, chunk);
            k = std::min(k, data.size() - at);
            if (qz_fwrite(data.data() + at, 1, k, h) != k)
            {
                std::fprintf(stderr, "write failed at %zu\n", done);
                return 1;
            }
            done += k;
            g_accepted += k;
            if (cut)
                g_cutAccepted = done;
            if (cut && g_point == "inside" && done >= g_n)
                die();
        }
        const uint32_t first = h->first_cluster;
        if (cut)
        {
            g_cutFirst = first;
            g_cut = nullptr;
            g_finishing = true;
        }
        if (qz_fclose(h) != 0)
            return 1;
        if (cut)
        {
            std::printf("missed\n");
            return 4;
        }
        if (!index.empty() && !writeIndex(path, first, index))
            return 1;
        std::printf("done %x %zu %u\n", first, bytes, seed);
        std::fflush(stdout);
    }
    return 0;
}
