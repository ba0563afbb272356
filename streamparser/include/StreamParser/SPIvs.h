// Intelligent-video metadata of the maker's data frames, reported as arrays of fixed records.
#ifndef ORVEX_STREAMPARSER_SPIVS_H
#define ORVEX_STREAMPARSER_SPIVS_H

#ifdef __cplusplus
extern "C" {
#endif

// kind 0: type-0 tracks (92-byte records); 1: type-1 tracks (232); 0xA1: A1 tracks (24);
// 0x40: common objects (1732). `records` is valid during the call only; an empty result is a
// null pointer with length 0.
typedef void (*SP_IvsCallback)(int kind, const void* records, int byteLength, void* user);

// type 0, 1 or 2. Results: 0; 6 bad arguments (or a common-object segment of 32 bytes or less);
// 9 malformed; 13 no memory; 15 wrong version; 16 too many objects; 17 unknown type; 18 data not
// enough or a track segment of the wrong type.
int SP_ParseIVS(const void* data, int length, int type, SP_IvsCallback callback, void* user);

// Common-object records keep the byte layout of the 32-bit build, but the kind-13 raw-data field
// is a native pointer (into `data`, unaligned: read it with memcpy), so the attribute block behind
// it and the record size grow with the pointer: 1732 bytes with 32-bit pointers, 1736 with 64.
#define SP_IVS_COMMON_RAW_DATA 60
#define SP_IVS_COMMON_ATTRIBUTES (SP_IVS_COMMON_RAW_DATA + sizeof(void*))
#define SP_IVS_COMMON_SIZE (SP_IVS_COMMON_ATTRIBUTES + 1668)

#ifdef __cplusplus
}
#endif

#endif
