// The hard-disk operation log of a driver: a circular text area in its reserved clusters after a
// mirrored header; one line per file-system event.
#ifndef VIDREL_RECORDERDISK_HDDLOG_H
#define VIDREL_RECORDERDISK_HDDLOG_H

#include <cstdint>

#include "disk/layout.h"

namespace Vidrel {
namespace qzfs {

const uint32_t HDDLOG_TEXT_START = 1024;
const uint32_t HDDLOG_TEXT_MAX = 1792;
const uint32_t HDDLOG_LINE_MAX = 2047;

// Writes a fresh header (the text is left alone); 4 when the header pair cannot be read.
int hddlog_init(DriverParam* pdp);
// Appends one line under the tag ("Info", "Operation", "Error"); always 0.
int hddlog_append(DriverParam* pdp, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Writes bytes at an absolute byte offset of the disk, each touched sector written through at
// once; the bytes written.
uint32_t qz_write_bytes(uint32_t dev, uint64_t offset, const void* data, uint32_t length);

} // namespace qzfs
} // namespace Vidrel

#endif
