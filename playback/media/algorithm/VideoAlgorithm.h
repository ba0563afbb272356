// The picture algorithms of a play graph: six fixed slots under one lock, and two alternating
// work buffers for their outputs.
#ifndef VIDREL_MEDIA_ALGORITHM_VIDEOALGORITHM_H
#define VIDREL_MEDIA_ALGORITHM_VIDEOALGORITHM_H

#include <memory>
#include <mutex>
#include <vector>

#include "MediaServices.h"

namespace Vidrel {

class IVideoAlgorithm
{
public:
    virtual ~IVideoAlgorithm() {}
    virtual int IsStart() = 0;
    // Refuses with -1 unless overridden, so an algorithm started by three integers can ignore this
    // form. The integer Start is pure virtual, so an algorithm that starts through this one must
    // still define it.
    virtual int StartWithParams(const FisheyeStartParam* param)
    {
        (void)param;
        return -1;
    }
    virtual int Start(int a, int b, int c) = 0;
    virtual int SetParams(const void* data)
    {
        (void)data;
        return -1;
    }
    // The default reports success and drops the values, unlike SetParams, so a 0 does not prove
    // that they had an effect.
    virtual int SetValues(int a, int b, int c, int d)
    {
        (void)a, (void)b, (void)c, (void)d;
        return 0;
    }
    virtual int Process(DecodedPicture* input, DecodedPicture* output) = 0;
    virtual int Stop() = 0;
    // An algorithm that keeps nothing sized to the picture can inherit this; one that does must
    // override it, since the default ignores the new size and still returns 0.
    virtual int OnSizeChange(int width, int height, int stride)
    {
        (void)width, (void)height, (void)stride;
        return 0;
    }
    // The overlay blocks of the overlay enhancement; -1 for other algorithms.
    virtual int SetBlock(const void* block, int enable)
    {
        (void)block, (void)enable;
        return -1;
    }
    // The edge enhancement's level in use; -1 for other algorithms.
    virtual int Level() const { return -1; }
};

class CVideoAlgorithmHolder : public CVideoAlgorithmProc
{
public:
    ~CVideoAlgorithmHolder() override;
    int IsStart(int type) override;
    int Start(int type, int a, int b, int c) override;
    int Stop(int type) override;
    int Process(int type, DecodedPicture* input, DecodedPicture* output) override;
    int GetFreeBuffer(DecodedPicture* picture) override;
    int OnSizeChange(int width, int height, int stride) override;
    int SetDehazeParams(int a, int b, int c, int d) override;
    int SplitProc(const PlayRect* area) override;
    int SetIVSEParams(void* params, int enable) override;
    int StartFisheye(const FisheyeStartParam* param) override;
    int OptFisheyeParams(int operation, void* params) override;
    int FisheyeEptzUpdate(void* params) override;
    int FisheyeTransformTrackFrame(uintptr_t a, uintptr_t b) override;
    int EdgeLevel();

private:
    static IVideoAlgorithm* make(int type);

    struct Buffer
    {
        int32_t width = 0, height = 0, stride = 0;
        std::vector<uint8_t> memory;
    };

    std::mutex m_lock;
    // Each slot owns its algorithm, so resetting the pointer or destroying the holder deletes the
    // object through the virtual destructor.
    std::unique_ptr<IVideoAlgorithm> m_slots[ALGORITHM_SLOTS];
    // Two are enough for a chain: one holds an algorithm's input while the other takes its output,
    // then they swap. A result therefore lasts only until its buffer comes round again.
    Buffer m_buffers[2];
};

} // namespace Vidrel

#endif
