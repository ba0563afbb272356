// What the file handle interface and its listings share: the path grammar of recorder disk
// files, the type letters, the recording names and summary lines, and the buffer of a handle.
#ifndef VIDREL_RECORDERDISK_QZPATH_H
#define VIDREL_RECORDERDISK_QZPATH_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "file/qzfile.h"

namespace Vidrel {
namespace qzfs {

const uint32_t QZ_BUFFER_EMPTY = 0xFFFFFFFFu;
// A path component longer than this names nothing of a recorder disk.
const size_t QZ_MAX_COMPONENT = 63;

// The components of a path, the last first; empty when one is too long.
std::vector<std::string> qz_path_components(const char* path);

// "ide<letter><partition>": disk = letter - 'a'.
bool qz_parse_drive(const std::string& text, uint32_t* disk, uint32_t* part);
// "<year>-<month>-<day>", year 2000 to 2063.
bool qz_parse_day(const std::string& text, int* year, int* month, int* day);
// "hh.mm.ss-hh.mm.ss[T][@cluster][seq].ext": fields that do not parse stay 0.
struct QzNameParts
{
    int start[3];
    int end[3];
    char letter;
    uint32_t cluster;
    uint32_t seq;
    char ext[8];
};
void qz_parse_name(const std::string& text, QzNameParts* out);

// A recording path: drive, day, channel (counted from 1) and name.
struct QzRecordingPath
{
    uint32_t disk;
    uint32_t part;
    int year, month, day;
    uint32_t channel;
    QzNameParts name;
};
bool qz_parse_recording_path(const char* path, QzRecordingPath* out, bool needName);

uint8_t qz_type_of_letter(char letter);
const char* qz_letter_of_type(uint32_t type);

// `file="<name>"\n` for the recording whose first item is given.
std::string qz_summary_line(const DirItem* first);

// The handle's work buffer from the block pool of its size; false when none can be had.
bool qz_take_buffer(QzHandle h, uint32_t size);
void qz_give_buffer(QzHandle h);

// The file layer moved to a sector of the file, unless it stands there already.
int qz_move_layer(QzHandle h, uint32_t sectors);

} // namespace qzfs
} // namespace Vidrel

#endif
