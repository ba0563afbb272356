// H.265 elementary-stream parser: video, sequence and picture parameter sets and slice segment
// headers of every NAL unit of a buffer, checked against the limits of the syntax. Messages go to
// standard output.
#ifndef ORVEX_STREAMSVR_QZPSPARSER_H
#define ORVEX_STREAMSVR_QZPSPARSER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { QZPS_MAX_DELTA_POCS = 32, QZPS_MAX_ST_RPS = 65, QZPS_WORK_SIZE = 65536 };

typedef struct QZPS_ShortTermRps {
  int32_t numNegative;
  int32_t numPositive;
  int32_t deltaPoc[QZPS_MAX_DELTA_POCS]; // negatives first, then positives
  uint8_t used[QZPS_MAX_DELTA_POCS];
} QZPS_ShortTermRps;

typedef struct QZPS_Vps {
  int32_t present;
  int32_t maxSubLayers;
  int32_t timingPresent;
  uint32_t numUnitsInTick;
  uint32_t timeScale;
} QZPS_Vps;

typedef struct QZPS_Sps {
  int32_t present;
  int32_t vpsId;
  int32_t maxSubLayers;
  int32_t profileIdc;
  int32_t levelIdc;
  int32_t chromaFormatIdc;
  int32_t separateColourPlane;
  int32_t picWidth;
  int32_t picHeight;
  int32_t confLeft, confRight, confTop, confBottom;
  int32_t width;  // after the conformance window
  int32_t height;
  int32_t bitDepthLuma;
  int32_t bitDepthChroma;
  int32_t log2MaxPocLsb;
  int32_t log2MinCbSize;
  int32_t log2DiffMaxMinCbSize;
  int32_t log2CtbSize;
  int32_t picSizeInCtbs;
  int32_t ampEnabled;
  int32_t saoEnabled;
  int32_t pcmEnabled;
  int32_t numShortTermRps;
  QZPS_ShortTermRps stRps[QZPS_MAX_ST_RPS];
  int32_t longTermRefPicsPresent;
  int32_t numLongTermRefPicsSps;
  int32_t temporalMvpEnabled;
  int32_t strongIntraSmoothing;
  int32_t vuiPresent;
  int32_t timingPresent;
  uint32_t numUnitsInTick;
  uint32_t timeScale;
} QZPS_Sps;

typedef struct QZPS_Pps {
  int32_t present;
  int32_t spsId;
  int32_t dependentSliceSegmentsEnabled;
  int32_t outputFlagPresent;
  int32_t numExtraSliceHeaderBits;
  int32_t signDataHiding;
  int32_t cabacInitPresent;
  int32_t numRefIdxDefault[2];
  int32_t initQp;
  int32_t constrainedIntraPred;
  int32_t transformSkipEnabled;
  int32_t cuQpDeltaEnabled;
  int32_t diffCuQpDeltaDepth;
  int32_t cbQpOffset;
  int32_t crQpOffset;
  int32_t sliceChromaQpOffsetsPresent;
  int32_t weightedPred;
  int32_t weightedBipred;
  int32_t transquantBypass;
  int32_t tilesEnabled;
  int32_t entropyCodingSync;
  int32_t loopFilterAcrossSlices;
  int32_t deblockingControlPresent;
  int32_t deblockingOverrideEnabled;
  int32_t deblockingDisabled;
  int32_t betaOffset; // div2 values
  int32_t tcOffset;
  int32_t listsModificationPresent;
  int32_t log2ParallelMergeLevel;
  int32_t sliceHeaderExtensionPresent;
  int32_t chromaQpOffsetListEnabled;
} QZPS_Pps;

typedef struct QZPS_Nal {
  int32_t type;
  int32_t layerId;
  int32_t temporalId;
} QZPS_Nal;

typedef struct QZPS_SliceHeader {
  int32_t firstSliceInPic;
  int32_t ppsId;
  int32_t dependent;
  int32_t address;
  int32_t sliceType; // 0 B, 1 P, 2 I
  int32_t pocLsb;
  int32_t poc;
  int32_t numRefIdxActive[2];
  int32_t numPicTotalCurr;
  int32_t temporalMvpEnabled;
  int32_t saoLuma, saoChroma;
  int32_t maxNumMergeCand;
  int32_t qpDelta;
  int32_t qp;
  int32_t cbQpOffset, crQpOffset;
  int32_t deblockingDisabled;
  int32_t betaOffset, tcOffset; // div2 values
  int32_t numEntryPoints;
} QZPS_SliceHeader;

typedef struct QZPS_Context {
  void* (*allocate)(size_t size);
  void (*release)(void* block);
  QZPS_Vps vps[16];
  QZPS_Sps sps[16];
  QZPS_Pps pps[64];
  QZPS_Nal nal;
  QZPS_SliceHeader slice;
  int32_t prevPocTid0;
  int32_t lastError; // negative code of the last failing NAL unit, 0 when it parsed
  int32_t width;
  int32_t height;
  uint8_t* work; // 16-byte aligned, QZPS_WORK_SIZE bytes
  uint8_t workArea[QZPS_WORK_SIZE + 16];
} QZPS_Context;

typedef struct QZPS_Result {
  int32_t width;
  int32_t height;
  int32_t sliceType;
  int32_t reserved;
} QZPS_Result;

QZPS_Context* QZPS_Open(void);
// 0, or -2 without a context.
int QZPS_Close(QZPS_Context* context);
// Parses every NAL unit of the buffer in turn; returns 1.
int QZPS_Parse(QZPS_Context* context, int length, const uint8_t* buffer, QZPS_Result* result);

#ifdef __cplusplus
}
#endif

#endif
