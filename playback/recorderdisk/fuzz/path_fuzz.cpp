// Paths and names of recorder disk files, as the playback library hands them on: the path
// grammar, the name's fields, and opening (with no disk mounted nothing may be reached).
#include <cstdint>
#include <string>

#include "adapt/qzadapt.h"
#include "adapt/qzpath.h"
#include "buffer/qzbase.h"

using namespace Vidrel::qzfs;

namespace {

void discard(const char*) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        qz_set_print_sink(discard);
        return true;
    }();
    (void)ready;
    if (!data)
        return 0;
    const std::string path(reinterpret_cast<const char*>(data), size);
    QzRecordingPath p;
    qz_parse_recording_path(path.c_str(), &p, true);
    const std::vector<std::string> parts = qz_path_components(path.c_str());
    if (!parts.empty())
    {
        QzNameParts name;
        qz_parse_name(parts[0], &name);
        uint32_t disk = 0, part = 0;
        qz_parse_drive(parts[0], &disk, &part);
    }
    QzHandle h = qz_fopen(path.c_str(), "rb");
    if (h)
        qz_fclose(h);
    QzFindData entry;
    const intptr_t f = qz_findfirst(path.c_str(), &entry);
    if (f != -1)
        qz_findclose(f);
    uint64_t a = 0, b = 0, c = 0;
    qz_get_capacity(path.c_str(), &a, &b, &c);
    return 0;
}
