// The file handle interface the playback library reads recorder disks through: files opened by a
// path that names disk, partition, day, channel, times, type and first cluster, then read,
// written, positioned and closed like stdio streams; fixed path words reach a driver's log file
// area, free-used area, player directory and work information. Text lines, listings, renaming
// and capacity queries sit beside them. Every operation runs under the file system's one lock.
#ifndef VIDREL_RECORDERDISK_QZADAPT_H
#define VIDREL_RECORDERDISK_QZADAPT_H

#include <cstddef>
#include <cstdint>

#include "file/qzfile.h"

namespace Vidrel {
namespace qzfs {

const uint32_t QZ_FRAME_INDEX_BYTES = 0x40000;
const uint32_t QZ_SMALL_BUFFER = 4096;
const uint32_t QZ_LARGE_BUFFER = 32768;
const uint32_t QZ_WORK_INFO_SIZE = 300;
const uint32_t QZ_PLAYER_ENTRIES = 17;
const uint32_t QZ_PLAYER_NAME = 20;
const uint32_t QZ_FIND_NAME = 112;
// Bytes of a day bitmap: 64 years of 13 month slots, one word each.
const uint32_t QZ_DAY_BITMAP_WORDS = 64 * 13;

// One entry of a listing.
struct QzFindData
{
    char name[QZ_FIND_NAME];
    int64_t time;   // start, seconds since 1970 of the local time
    uint64_t size;  // bytes
};

QzHandle qz_fopen(const char* path, const char* mode);
int qz_fclose(QzHandle h);
size_t qz_fread(void* buffer, size_t size, size_t count, QzHandle h);
size_t qz_fwrite(const void* data, size_t size, size_t count, QzHandle h);
int qz_fseek(QzHandle h, int32_t offset, int origin);
int qz_fseek64(QzHandle h, uint32_t low, uint32_t high, int origin);
int32_t qz_ftell32(QzHandle h);
uint64_t qz_ftell(QzHandle h);
void qz_set_reader_mode(int flag);

char* qz_fgets(char* buffer, int size, QzHandle h);
int qz_fputs(const char* text, QzHandle h);
intptr_t qz_findfirst(const char* pattern, QzFindData* entry);
int qz_findnext(intptr_t handle, QzFindData* entry);
int qz_findclose(intptr_t handle);
int qz_rename(const char* path, const char* newName);
int qz_get_capacity(const char* path, uint64_t* freeBytes, uint64_t* totalBytes, uint64_t* freeBytes2);

// The block pools of the handles' buffers: elements handed out per chunk, and freeing every chunk
// when the library unloads.
uint32_t qz_pool_chunk_elements();
void qz_set_pool_chunk_elements(uint32_t count);
void freeNodeList();

// Why the last read through the interface failed: 0, or an I/O code of the block cache.
int qz_last_read_error();

// The name the interface gives a recording: "hh.mm.ss-hh.mm.ss[T][@cluster][seq].dav" (or ".jpg").
void qz_recording_name(const DirItem* first, char* out, size_t size);

} // namespace qzfs
} // namespace Vidrel

#endif
