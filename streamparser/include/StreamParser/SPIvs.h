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
// In a common-object record the 4 bytes at offset 60 hold the offset of the kind-13 raw data from
// the start of `data` (the 32-bit layout kept a pointer there, which does not fit on 64 bits).
int SP_ParseIVS(const void* data, int length, int type, SP_IvsCallback callback, void* user);

#ifdef __cplusplus
}
#endif

#endif
