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

// Appends the same text, taken literally, to the log of every driver in use; always 0.
int hddlog_append_all(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The next chunk of the log from the cursor (0 to begin), oldest byte first, as text of at most
// size - 1 bytes; 1 when the chunk reaches the newest byte or the header is unusable, else 0.
int hddlog_get(DriverParam* pdp, uint32_t* cursor, char* buffer, uint32_t size);
// Prints the header; 1 when it cannot be read, else 0.
int hddlog_info(DriverParam* pdp);
// Reads bytes at an absolute byte offset of the disk across sectors; the bytes read.
uint32_t hddlog_read_bytes(uint32_t dev, uint64_t offset, void* buffer, uint32_t length);

// Writes bytes at an absolute byte offset of the disk, each touched sector written through at
// once; the bytes written.
uint32_t qz_write_bytes(uint32_t dev, uint64_t offset, const void* data, uint32_t length);
// Reads bytes of one sector from byte `at`; a sector that cannot be read gives '?' bytes. The
// bytes given.
uint32_t qz_read_sector_bytes(uint32_t dev, uint64_t sector, uint32_t at, void* buffer, uint32_t length);

} // namespace qzfs
} // namespace Vidrel

#endif
