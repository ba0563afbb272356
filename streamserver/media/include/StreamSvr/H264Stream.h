// H.264 elementary-stream parser: sequence and picture parameter sets, VUI and slice headers of one
// frame per call, checked against what the server's consumers accept (8-bit 4:2:0, at most
// 511 x 511 macroblocks). Messages go to standard output.
#ifndef ORVEX_STREAMSVR_H264STREAM_H
#define ORVEX_STREAMSVR_H264STREAM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct H264StreamSps {
  int32_t valid;
  int32_t profileIdc;
  int32_t levelIdc;
  int32_t spsId;
  int32_t chromaFormatIdc;
  int32_t separateColourPlane;
  int32_t bitDepthLumaMinus8;
  int32_t bitDepthChromaMinus8;
  int32_t scalingMatrixPresent;
  int32_t log2MaxFrameNum;
  int32_t pocType;
  int32_t log2MaxPocLsb;
  int32_t deltaPicOrderAlwaysZero;
  int32_t maxNumRefFrames;
  int32_t gapsInFrameNumAllowed;
  int32_t widthMbs;
  int32_t heightMapUnits;
  int32_t frameMbsOnly;
  int32_t mbAdaptiveFrameField;
  int32_t direct8x8Inference;
  int32_t cropLeft, cropRight, cropTop, cropBottom;
  int32_t vuiPresent;
  int32_t aspectRatioIdc;
  int32_t sarWidth, sarHeight;
  int32_t timingPresent;
  uint32_t numUnitsInTick;
  uint32_t timeScale;
  int32_t fixedFrameRate;
  int32_t frameRate; // time_scale / (2 x num_units_in_tick), 0 without timing
  int32_t nalHrd, vclHrd;
  int32_t picStructPresent;
  int32_t numReorderFrames;
} H264StreamSps;

typedef struct H264StreamPps {
  int32_t valid;
  int32_t ppsId;
  int32_t spsId;
  int32_t entropyCodingMode;
  int32_t bottomFieldPicOrderInFramePresent;
  int32_t numSliceGroups;
  int32_t sliceGroupMapType;
  int32_t sliceGroupChangeRate;
  int32_t numRefIdxDefault[2];
  int32_t weightedPred;
  int32_t weightedBipredIdc;
  int32_t picInitQp;
  int32_t picInitQs;
  int32_t chromaQpIndexOffset;
  int32_t deblockingFilterControlPresent;
  int32_t constrainedIntraPred;
  int32_t redundantPicCntPresent;
  int32_t transform8x8Mode;
  int32_t picScalingMatrixPresent;
  int32_t secondChromaQpIndexOffset;
} H264StreamPps;

typedef struct H264StreamSlice {
  int32_t nalUnitType;
  int32_t nalRefIdc;
  int32_t firstMb;
  int32_t rawSliceType;
  int32_t sliceType; // 1 I, 2 P, 3 B, 5 SI, 6 SP
  int32_t ppsId;
  int32_t frameNum;
  int32_t fieldPic;
  int32_t bottomField;
  int32_t pictureStructure; // 3 frame, 1 top field, 2 bottom field
  int32_t idrPicId;
  int32_t pocLsb;
  int32_t redundantPicCnt;
  int32_t numRefIdxActive[2];
  int32_t qp;
  int32_t disableDeblockingFilter;
  int32_t alphaOffset; // doubled
  int32_t betaOffset;  // doubled
} H264StreamSlice;

typedef struct H264StreamContext {
  uint8_t side[16]; // frame rate of the VUI (32-bit), the rest zero
  uint8_t* work;
  int32_t workSize;
  H264StreamSps sps[32];
  H264StreamPps pps[256];
  H264StreamSps activeSps;
  H264StreamPps activePps;
  uint8_t* psCopy[2]; // last raw SPS (0) and PPS (1)
  int32_t psCopyCapacity[2];
  int32_t psCopySize[2];
  H264StreamSlice slice;
  int32_t havePrevRefFrameNum;
  int32_t prevRefFrameNum;
  int32_t widthMbs, heightMbs;
  int32_t croppedWidth, croppedHeight;
} H264StreamContext;

typedef struct H264StreamResult {
  int32_t croppedWidth;
  int32_t croppedHeight;
  int32_t noSps;
  int32_t consumed;
  int32_t frameRate;
  int32_t maxNumRefFrames;
  int32_t pictureStructure;
  int32_t width;
  int32_t height;
  const uint8_t* sps;
  const uint8_t* pps;
  int32_t spsSize;
  int32_t ppsSize;
} H264StreamResult;

H264StreamContext* H264_Stream_Open(void);
void H264_Stream_Close(H264StreamContext* context);
// One frame in start-code form: 0, or a negative error; the result is filled either way.
int H264_Stream_Parse(H264StreamContext* context, const uint8_t* buffer, int length, H264StreamResult* result);

#ifdef __cplusplus
}
#endif

#endif
