// A recorder writing recordings onto a formatted image through the file handle interface, for
// the test that kills it in the middle of a recording.
//
//   qzfs_writer IMAGE FINISHED
//
// Writes FINISHED recordings and prints "done <n> <first cluster, hex> <bytes> <path>" after each
// is closed, then writes one more without end, printing "writing" once it spans several clusters.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include "Pattern.h"
#include "adapt/qzadapt.h"
#include "buffer/buffer.h"
#include "buffer/qzbase.h"
#include "disk/driver.h"
#include "file/qzfile.h"
#include "ide/ide.h"
#include "physdrive/PhysicalDrive.h"

using namespace Vidrel::qzfs;

namespace {

void quiet(const char*) {}

std::string recordingPath(uint32_t channel)
{
    const time_t now = ::time(nullptr);
    struct tm t;
    ::localtime_r(&now, &t);
    char path[160];
    std::snprintf(path, sizeof path, "/mnt/idea0/%04d-%02d-%02d/%u/%02d.%02d.%02d-%02d.%02d.%02d[R][0].dav",
                  t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, channel, t.tm_hour, t.tm_min, t.tm_sec, t.tm_hour, t.tm_min,
                  t.tm_sec);
    return path;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: qzfs_writer IMAGE FINISHED\n");
        return 2;
    }
    const int finished = std::atoi(argv[2]);
    qz_set_print_sink(quiet);
    physdrive::setDrivePaths({argv[1]});
    ide_init();
    buffer_init();
    qz_driver_table_init();
    qz_file_table_init();
    qz_file_layer_register();
    if (qz_fs_mount(0, 0) != 0 || select_work_pdp(0) != 0)
    {
        std::fprintf(stderr, "no driver on %s\n", argv[1]);
        return 1;
    }
    const size_t chunk = 10000;
    for (int n = 0;; ++n)
    {
        const std::string path = recordingPath(uint32_t(n % 3 + 1));
        QzHandle h = qz_fopen(path.c_str(), "wb");
        if (!h)
            return 1;
        const bool last = n == finished;
        // Sizes of whole kilobytes, several clusters each, and more than one save of the driver
        // record (every 512 clusters) over the whole run.
        const size_t bytes = last ? size_t(1) << 30 : (size_t(12) << 20) + size_t(n) * 3 * 1024;
        const std::vector<uint8_t> data = qzfstest::pattern(bytes < (64u << 20) ? bytes : 64u << 20, uint32_t(n));
        bool announced = false;
        for (size_t done = 0; done < bytes;)
        {
            const size_t at = done % data.size();
            size_t k = bytes - done < chunk ? bytes - done : chunk;
            if (k > data.size() - at)
                k = data.size() - at;
            if (qz_fwrite(data.data() + at, 1, k, h) != k)
                return 1;
            done += k;
            if (last && !announced && h->total_clus_num >= 4)
            {
                std::printf("writing\n");
                std::fflush(stdout);
                announced = true;
            }
            // From here on the writer only waits to be killed in the middle of its recording.
            if (announced)
                ::usleep(1000);
        }
        if (last)
            return 3;
        const uint32_t first = h->first_cluster;
        if (qz_fclose(h) != 0)
            return 1;
        std::printf("done %d %x %zu %s\n", n, first, bytes, path.c_str());
        std::fflush(stdout);
    }
}
