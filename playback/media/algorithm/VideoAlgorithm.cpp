/*
 * Runs dehazing, edge enhancement, overlays, stabilisation, fisheye dewarping and split views on
 * decoded pictures, each through a library bound when it is needed. The holder keeps one object
 * per type in a slot: Start or StartFisheye fills it, the setters and Process use it, and Stop
 * empties it. Algorithms whose library handle is tied to a picture size are rebuilt inside their
 * slot by OnSizeChange, with their settings carried over. One lock is held through each of the
 * holder's public calls, so settings, restarts and processing never overlap. Static objects enter
 * the maker and two fisheye conversions in the media registry.
 */
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "AlgorithmLibs.h"
#include "Common/PlayCommon.h"
#include "LibraryBinding.h"
#include "MediaFactory.h"
#include "VideoAlgorithm.h"

namespace Vidrel {

namespace {

struct EdgeLib
{
    int (*enhance)(const void*, void*, int, int) = nullptr;
    bool load()
    {
        static LibraryBinding binding;
        static const char* const names[] = {"ISP_EdgeEnhance"};
        return binding.bind("qzedge.dll", names, reinterpret_cast<void**>(&enhance), 1);
    }
};

// As in the other bindings here, bind gets the address of the first pointer and the number of
// names. Members must stay adjacent and in name order, or a call would go through a pointer of the
// wrong signature.
struct DehazeLib
{
    int (*create)(void**, int, int, int) = nullptr;
    int (*destroy)(void*) = nullptr;
    int (*process)(void*, const void*, void*) = nullptr;
    int (*setParameter)(void*, int, int, int, int) = nullptr;
    bool load()
    {
        static LibraryBinding binding;
        static const char* const names[] = {"DehCreateHandle", "DehDeleteHandle", "Dehazing", "DehSetParameter"};
        return binding.bind("qzdehaze.dll", names, reinterpret_cast<void**>(&create), 4);
    }
};

struct StableLib
{
    int (*create)(void**, int, int, int, int) = nullptr;
    int (*destroy)(void*) = nullptr;
    int (*process)(void*, const void*, void*) = nullptr;
    bool load()
    {
        static LibraryBinding binding;
        static const char* const names[] = {"EIS_CreateHandle", "EIS_DeleteHandle", "EIS"};
        return binding.bind("qzstable.dll", names, reinterpret_cast<void**>(&create), 3);
    }
};

// Unlike the other libraries, release takes the address of the handle and not the handle itself.
struct IvseLib
{
    int (*init)(void**, const int32_t*) = nullptr;
    int (*process)(void*, const void*, void*) = nullptr;
    int (*release)(void**) = nullptr;
    bool load()
    {
        static LibraryBinding binding;
        static const char* const names[] = {"IVSE_Init", "IVSE_Process", "IVSE_Release"};
        return binding.bind("qzivse.dll", names, reinterpret_cast<void**>(&init), 3);
    }
};

// The first seven pointers are required and filled in one go in the order of the names; the last
// three are looked up singly and may stay null.
struct FisheyeLib
{
    int (*getMemSize)(FISHEYE_SETUP*) = nullptr;
    int (*create)(void**, FISHEYE_SETUP*) = nullptr;
    int (*destroy)(void*) = nullptr;
    int (*dewarp)(void*, const void*, void*, int) = nullptr;
    int (*setParam)(void*, const FISHEYE_PARAM*) = nullptr;
    int (*getParam)(void*, FISHEYE_PARAM*) = nullptr;
    int (*eptzUpdate)(void*, const FISHEYE_EPTZ*) = nullptr;
    // Optional.
    int (*trackFrame)(void*, const int32_t*, int32_t*) = nullptr;
    int (*coordinate)(const FISHEYE_PARAM*, const int32_t*, int32_t*) = nullptr;
    int (*curve)(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) = nullptr;

    bool load()
    {
        static LibraryBinding binding;
        static const char* const names[] = {"Fisheye_GetMemSize", "Fisheye_CreateHandle", "Fisheye_DeleteHandle",
                                            "Fisheye_DeWarp",     "Fisheye_SetParam",     "Fisheye_GetParam",
                                            "Fisheye_EptzUpdate"};
        // The two failures differ only in what is logged; to the caller both mean that fisheye is
        // not available.
        switch (binding.bindResult("qzfisheye.dll", names, reinterpret_cast<void**>(&getMemSize), 7))
        {
        case LibraryBinding::NoLibrary: PLAY_LOG(PLAY_LOG_ERROR, "Can not load fish eye library!"); return false;
        case LibraryBinding::NoFunction: PLAY_LOG(PLAY_LOG_ERROR, "Can not Get fish eye Proc!"); return false;
        case LibraryBinding::Bound: break;
        }
        // A missing optional function does not fail the load. TrackFrame, fisheyeCoordinate and
        // fisheyeCurve test their pointer before calling.
        trackFrame = reinterpret_cast<int (*)(void*, const int32_t*, int32_t*)>(binding.optional("Fisheye_TrancForm_TrackFrame"));
        coordinate = reinterpret_cast<int (*)(const FISHEYE_PARAM*, const int32_t*, int32_t*)>(
            binding.optional("Fisheye_TrancForm_Coordinate"));
        curve = reinterpret_cast<int (*)(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t)>(
            binding.optional("Fisheye_TrancForm_Curve"));
        PLAY_LOG(PLAY_LOG_INFO, "load fish eye library Success!");
        return true;
    }
};

struct ScaleLib
{
    void* (*open)(int, int, int, int, int, int, int, int) = nullptr;
    int (*start)(void*, const SCALE_PICTURE*, SCALE_PICTURE*) = nullptr;
    int (*close)(void*) = nullptr;
};

// The scaler is tried once per process.
const ScaleLib* scaleLib()
{
    static ScaleLib lib;
    // The initialiser of this static fills lib, and the language runs it once even when several
    // threads arrive together. A failed load is remembered too, and later calls get null.
    static const bool loaded = [] {
        void* h = loadLibraryFromModuleDir("qzscale.dll");
        if (h)
        {
            lib.open = reinterpret_cast<void* (*)(int, int, int, int, int, int, int, int)>(::dlsym(h, "SCALE_open"));
            lib.start = reinterpret_cast<int (*)(void*, const SCALE_PICTURE*, SCALE_PICTURE*)>(::dlsym(h, "SCALE_start"));
            lib.close = reinterpret_cast<int (*)(void*)>(::dlsym(h, "SCALE_close"));
            // The set-up function may be absent, and its result is not looked at; only the three
            // functions below decide whether the scaler is usable.
            if (int (*init)() = reinterpret_cast<int (*)()>(::dlsym(h, "SCALE_init")))
                init();
        }
        const bool ok = h && lib.open && lib.start && lib.close;
        PLAY_LOG(PLAY_LOG_INFO, ok ? "Init Scale success" : "Init Scale fail");
        return ok;
    }();
    return loaded ? &lib : nullptr;
}

// The library call takes no handle, so being started is just a flag and nothing depends on the
// picture size.
class CEdgeEnhanceProc : public IVideoAlgorithm
{
public:
    int IsStart() override { return m_started ? 1 : 0; }
    int Start(int level, int mode, int) override
    {
        if (!m_lib.load())
            return -1;
        // Levels are held to 0 to 6, so 9 becomes 6. A second Start is accepted and simply
        // replaces level and mode.
        m_level = level < 0 ? 0 : (level > 6 ? 6 : level);
        m_mode = mode;
        m_started = true;
        return 0;
    }
    int Process(DecodedPicture* in, DecodedPicture* out) override
    {
        return m_started ? m_lib.enhance(in, out, m_level, m_mode) : -1;
    }
    int Stop() override
    {
        m_started = false;
        return 0;
    }
    int Level() const override { return m_level; }

private:
    EdgeLib m_lib;
    bool m_started = false;
    // What Level reports until a Start succeeds, for instance when the library could not be
    // loaded.
    int m_level = 4;
    int m_mode = 0;
};

// An algorithm over a library handle made for one picture size; another size restarts it.
class CHandleProc : public IVideoAlgorithm
{
public:
    int IsStart() override { return m_handle ? 1 : 0; }
    int Stop() override
    {
        if (!m_handle)
            return -1;
        release();
        // Cleared here because the handle itself is the "started" state that IsStart, Start and
        // Process go by.
        m_handle = nullptr;
        return 0;
    }
    int OnSizeChange(int width, int height, int stride) override
    {
        if (!m_handle)
            return -1;
        // A new stride alone does not cause a restart; only width and height are compared.
        if (width == m_width && height == m_height)
            return 0;
        // The old handle has to go first, since Start refuses while one exists. If Start then
        // fails, the algorithm stays stopped.
        Stop();
        return Start(width, height, stride);
    }

protected:
    // Stop calls this, which is why the derived classes call Stop in their own destructors: once
    // the base destructor runs, the override and the library pointers it needs are gone.
    virtual void release() = 0;

    void* m_handle = nullptr;
    int m_width = 0, m_height = 0, m_stride = 0;
};

class CDeHazeProc : public CHandleProc
{
public:
    ~CDeHazeProc() override { Stop(); }
    int Start(int width, int height, int) override
    {
        // A second Start is an error here and leaves the running handle as it is.
        if (m_handle || !m_lib.load())
            return -1;
        // If either dimension is unknown the handle is made for 352x288; a later OnSizeChange with
        // the real size replaces it.
        if (width < 1 || height < 1)
            width = 352, height = 288;
        const int r = m_lib.create(&m_handle, width, height, 0);
        if (r == 0)
            m_width = width, m_height = height;
        else
            m_handle = nullptr;
        return r;
    }
    int SetValues(int a, int b, int c, int d) override
    {
        if (!m_handle)
            return -1;
        const int r = m_lib.setParameter(m_handle, a, b, c, d);
        // Remembered only once the library has accepted them, ready to be given to the next
        // handle.
        if (r == 0)
            m_values[0] = a, m_values[1] = b, m_values[2] = c, m_values[3] = d;
        return r;
    }
    int Process(DecodedPicture* in, DecodedPicture* out) override
    {
        return m_handle ? m_lib.process(m_handle, in, out) : -1;
    }
    // The values set before go to the restarted algorithm.
    int OnSizeChange(int width, int height, int stride) override
    {
        // Worked out before the base call, because a successful restart overwrites the stored size
        // and the comparison would then find no change.
        const bool resized = m_handle && (width != m_width || height != m_height);
        const int r = CHandleProc::OnSizeChange(width, height, stride);
        // If the restart failed there is no handle, so this does nothing and the stored values
        // remain. The caller gets the restart's result, not this one.
        if (resized)
            SetValues(m_values[0], m_values[1], m_values[2], m_values[3]);
        return r;
    }

private:
    void release() override { m_lib.destroy(m_handle); }

    DehazeLib m_lib;
    int m_values[4] = {};
};

class CStableProc : public CHandleProc
{
public:
    ~CStableProc() override { Stop(); }
    int Start(int width, int height, int stride) override
    {
        if (m_handle || !m_lib.load())
            return -1;
        // The stride is replaced together with the size, so that the three still belong to one
        // picture.
        if (width < 1 || height < 1)
            width = 352, height = 288, stride = 352;
        const int r = m_lib.create(&m_handle, width, height, stride, 0);
        if (r == 0)
            m_width = width, m_height = height, m_stride = stride;
        else
            m_handle = nullptr;
        return r;
    }
    int Process(DecodedPicture* in, DecodedPicture* out) override
    {
        if (!in || !out || !m_handle)
            return -1;
        // Any failure code of the library becomes -1, while dehazing and edge enhancement return
        // the library's value as it is.
        return m_lib.process(m_handle, in, out) != 0 ? -1 : 0;
    }

private:
    void release() override { m_lib.destroy(m_handle); }

    StableLib m_lib;
};

// Draws a set of overlay blocks onto a copy of the picture. The blocks are kept here by key and
// handed to the library again for each picture.
class CIVSEProc : public CHandleProc
{
public:
    ~CIVSEProc() override { Stop(); }
    int Start(int width, int height, int stride) override
    {
        if (m_handle || !m_lib.load())
            return -1;
        // Strides, widths and heights, each for luma and the two half-size chroma planes. A
        // 1920x1080 picture with stride 1920 gives 1920, 960, 960, 1920, 960, 960, 1080, 540, 540.
        // There is no fallback size here.
        const int32_t sizes[9] = {stride, stride / 2, stride / 2, width, width / 2, width / 2, height, height / 2, height / 2};
        const int r = m_lib.init(&m_handle, sizes);
        if (r == 0)
            m_width = width, m_height = height, m_stride = stride;
        else
            m_handle = nullptr;
        return r;
    }
    // Enabling keeps the block under its key (replacing one of the same key); disabling drops it.
    int SetBlock(const void* block, int enable) override
    {
        if (!m_handle || !block)
            return -1;
        Block b;
        // All 48 bytes are copied, so the caller's block is not needed after the call. The key is
        // read with memcpy, which makes no demand on alignment.
        std::memcpy(b.bytes, block, sizeof b.bytes);
        int32_t key;
        std::memcpy(&key, b.bytes, 4);
        if (enable)
        {
            m_blocks[key] = b;
            return 0;
        }
        // Disabling a key that is not stored returns -1.
        return m_blocks.erase(key) ? 0 : -1;
    }
    int Process(DecodedPicture* in, DecodedPicture* out) override
    {
        if (!in || !out || !m_handle)
            return -1;
        // The library draws into a single picture, so the input is copied to the output first and
        // itself stays untouched. The output planes need room for the input's rows.
        for (int p = 0; p < 3; ++p)
        {
            for (int y = 0; y < in->heights[p]; ++y)
                std::memcpy(out->planes[p] + size_t(y) * out->strides[p], in->planes[p] + size_t(y) * in->strides[p],
                            size_t(in->widths[p]));
            out->widths[p] = in->widths[p];
            out->heights[p] = in->heights[p];
        }
        // The map goes by ascending key, so where blocks overlap the higher key is drawn later.
        // The first failure ends the loop, with the earlier blocks already drawn.
        for (auto& entry : m_blocks)
            if (m_lib.process(m_handle, entry.second.bytes, out) != 0)
                return -1;
        return 0;
    }

private:
    // A restart for another size keeps the blocks.
    void release() override { m_lib.release(&m_handle); }

    struct Block
    {
        uint8_t bytes[48];
    };
    IvseLib m_lib;
    std::map<int32_t, Block> m_blocks;
};

// The channel parameters of a fisheye start: two values and an array of count values.
struct FisheyeChannels
{
    int32_t a, b;
    int32_t count;
    int32_t* values;
};

// Keeps everything a start was made with, plus the last correction set, because a new picture size
// needs a new library handle that behaves like the old one. The library works in memory owned by
// this object.
class CFisheyeProc : public IVideoAlgorithm
{
public:
    ~CFisheyeProc() override { Stop(); }
    int IsStart() override { return m_handle ? 1 : 0; }
    // Three numbers are not enough to start the dewarper; StartWithParams is the way in.
    int Start(int, int, int) override { return -1; }
    int StartWithParams(const FisheyeStartParam* p) override;
    int Process(DecodedPicture* in, DecodedPicture* out) override;
    int Stop() override;
    int OnSizeChange(int width, int height, int stride) override;

    int OptParams(void* params, int operation);
    int EptzUpdate(void* params);
    // The two numbers are addresses of int32_t arrays, input then output. Returns -1 when not
    // started or when the library lacks the function.
    int TrackFrame(uintptr_t a, uintptr_t b)
    {
        return m_handle && m_lib.trackFrame
                   ? m_lib.trackFrame(m_handle, reinterpret_cast<const int32_t*>(a), reinterpret_cast<int32_t*>(b))
                   : -1;
    }

private:
    // Frees the addresses malloc returned, not the aligned ones given to the library. Clearing
    // each pointer makes a second call harmless.
    void freeMemory()
    {
        for (void*& block : m_memory)
        {
            std::free(block);
            block = nullptr;
        }
    }

    FisheyeLib m_lib;
    void* m_handle = nullptr;
    int m_width = 0, m_height = 0, m_startType = 0, m_funcType = 0;
    FisheyeChannels m_channels = {};
    // Owns the array that m_channels.values points to, so the two must change together.
    std::vector<int32_t> m_channelValues;
    bool m_channelsCopied = false;
    int m_channelCount = 0;
    int m_maxOutWidth = 0, m_maxOutHeight = 0;
    // Set once a correction has been given; without it a restart leaves the new handle at the
    // library's defaults.
    bool m_haveParam = false;
    FISHEYE_PARAM m_param = {};
    // The copy of the caller's region block that m_param.regions points to when regions are in
    // use.
    FISHEYE_REGIONS m_regions = {};
    // Working memory of the handle, as malloc returned it. It must live until the handle is
    // destroyed.
    void* m_memory[4] = {};
};

// Starts in three steps: the library states its memory needs in the set-up record, the blocks are
// allocated and entered there, and the handle is created from the same record. A failure on the
// way frees the blocks and leaves the object stopped.
int CFisheyeProc::StartWithParams(const FisheyeStartParam* p)
{
    if (!p)
        return -1;
    PLAY_LOG(PLAY_LOG_INFO, "Enter CFisheyeProc Start, %d*%d, %d, %d, %p, %d, imgMaxOutput:%d*%d", p->width, p->height,
             p->startType, p->funcType, p->channelParams, p->channelCount, p->maxOutWidth, p->maxOutHeight);
    // Answered with 0, but the new parameters are not taken up; Stop has to come first for that.
    if (m_handle)
    {
        PLAY_LOG(PLAY_LOG_WARN, "Start failed, already started.");
        return 0;
    }
    if (!m_lib.load())
    {
        PLAY_LOG(PLAY_LOG_ERROR, "Start failed, load fisheye failed");
        return -1;
    }
    int width = p->width, height = p->height;
    if (width < 1 || height < 1)
        width = 352, height = 288;
    // Each output limit has its own default, so one given without the other is still respected.
    const int maxW = p->maxOutWidth > 0 ? p->maxOutWidth : 1280, maxH = p->maxOutHeight > 0 ? p->maxOutHeight : 1024;
    FISHEYE_SETUP setup;
    // Zeroed so that memory entries the library does not fill in read as size 0, unused, with a
    // null base.
    std::memset(&setup, 0, sizeof setup);
    setup.version[0] = setup.version[1] = 1;
    setup.width = width;
    setup.height = height;
    setup.maxOutWidth = maxW;
    setup.maxOutHeight = maxH;
    setup.startType = p->startType;
    setup.funcType = p->funcType;
    setup.channels = p->channelParams;
    setup.channelCount = p->channelCount;
    if (m_lib.getMemSize(&setup) != 0)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "Start failed, Fisheye_GetMemSize failed");
        return -1;
    }
    for (int i = 0; i < 4; ++i)
    {
        FISHEYE_MEMTAB& tab = setup.memory[i];
        if (tab.size <= 0)
            continue;
        // The extra align bytes leave room to move the start up to a multiple of align. A block at
        // address 1000 with alignment 64 gives (1000 + 63) / 64 * 64 = 1024. Division is used
        // instead of a mask, so the alignment need not be a power of two.
        const size_t align = tab.alignment > 0 ? size_t(tab.alignment) : 1;
        m_memory[i] = std::malloc(size_t(tab.size) + align);
        if (!m_memory[i])
        {
            // Also gives back the blocks that earlier rounds of the loop obtained.
            freeMemory();
            return -1;
        }
        const uintptr_t at = reinterpret_cast<uintptr_t>(m_memory[i]);
        tab.base = reinterpret_cast<void*>((at + align - 1) / align * align);
    }
    if (m_lib.create(&m_handle, &setup) != 0)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "Start failed, Fisheye_CreateHandle failed");
        m_handle = nullptr;
        freeMemory();
        return -1;
    }
    // Recorded only after success, with the fallbacks applied, as the material for a restart in
    // OnSizeChange.
    m_width = width;
    m_height = height;
    m_startType = p->startType;
    m_funcType = p->funcType;
    m_channelCount = p->channelCount;
    m_maxOutWidth = maxW;
    m_maxOutHeight = maxH;
    // On a restart channelParams is m_channels itself, and its values lie in m_channelValues. The
    // flag keeps assign from reading the vector it is overwriting.
    if (!m_channelsCopied && p->channelParams)
    {
        const FisheyeChannels* c = static_cast<const FisheyeChannels*>(p->channelParams);
        m_channels = *c;
        if (c->values && c->count > 0)
            m_channelValues.assign(c->values, c->values + c->count);
        else
            m_channels.count = 0;
        // The structure copy above still held the caller's array pointer; it is redirected to our
        // own copy, or to null when there are no values.
        m_channels.values = m_channelValues.empty() ? nullptr : m_channelValues.data();
        m_channelsCopied = true;
    }
    return 0;
}

// Operation 0 sets the correction and remembers it for restarts; operation 1 reads the current one
// from the library into the caller's record.
int CFisheyeProc::OptParams(void* params, int operation)
{
    if (!m_handle)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "OptFisheyeParams failed, not started.");
        return -1;
    }
    if (!params || (operation != 0 && operation != 1))
    {
        PLAY_LOG(PLAY_LOG_ERROR, "OptFisheyeParams failed, wrong param.");
        return -1;
    }
    FISHEYE_PARAM* p = static_cast<FISHEYE_PARAM*>(params);
    // Filled in before the record is remembered, so a correction given with 0, 0 is stored with
    // the real size and OnSizeChange can recognise it as covering the whole picture. The caller
    // sees the filled-in values.
    if (p->width == 0 && p->height == 0)
        p->width = m_width, p->height = m_height;
    int r;
    if (operation == 0)
    {
        // OnSizeChange passes m_param itself, whose regions already point to m_regions; copying
        // either onto itself is avoided.
        if (p != &m_param)
        {
            m_param = *p;
            // Only the region block of start types from 1 is read; no caller pointer is kept.
            if (m_startType >= 1 && p->regions)
            {
                std::memcpy(&m_regions, p->regions, sizeof m_regions);
                m_param.regions = &m_regions;
            }
            else
                m_param.regions = nullptr;
        }
        m_haveParam = true;
        r = m_lib.setParam(m_handle, p);
    }
    else
        r = m_lib.getParam(m_handle, p);
    if (r != 0)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "OptFisheyeParams failed, nRet:%d", r);
        return -1;
    }
    return 0;
}

// Moves a view in the running handle only. m_param is not changed, so a restart goes back to the
// view last set through OptParams.
int CFisheyeProc::EptzUpdate(void* params)
{
    if (!m_handle)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "EptzUpdateMap failed, not started.");
        return -1;
    }
    if (!params)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "EptzUpdateMap failed, wrong param.");
        return -1;
    }
    const int r = m_lib.eptzUpdate(m_handle, static_cast<const FISHEYE_EPTZ*>(params));
    if (r != 0)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "EptzUpdateMap failed, nRet:%d", r);
        return -1;
    }
    return 0;
}

int CFisheyeProc::Process(DecodedPicture* in, DecodedPicture* out)
{
    if (!m_handle)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "Process failed, not started.");
        return -1;
    }
    if (!in || !out)
        return -1;
    const int r = m_lib.dewarp(m_handle, in, out, 0);
    // Only the record is copied: the output's planes then point at the input's pixels and not at
    // the output's buffer. Callers must use the planes they find in the output afterwards.
    if (r == 1)
    {
        *out = *in; // nothing to dewarp
        return 0;
    }
    return r == 0 ? 0 : -1;
}

// The handle is destroyed before its memory is freed, since the library works in those blocks.
// Without a handle the result is -1, but blocks are released all the same.
int CFisheyeProc::Stop()
{
    const bool had = m_handle != nullptr;
    if (had)
        m_lib.destroy(m_handle);
    m_handle = nullptr;
    freeMemory();
    return had ? 0 : -1;
}

// The handle is made for one picture size: another size makes a new one with the same start and
// the same correction.
int CFisheyeProc::OnSizeChange(int width, int height, int)
{
    // Not being started is no error here, unlike in CHandleProc.
    if (!m_handle || (width == m_width && height == m_height))
        return 0;
    // Kept for the comparison further down, because the members hold the new size from here on.
    const int oldWidth = m_width, oldHeight = m_height;
    m_width = width;
    m_height = height;
    // Must come before StartWithParams, which would otherwise see a handle, return 0 and keep the
    // old size.
    Stop();
    const FisheyeStartParam start = {m_width,
                                     m_height,
                                     m_startType,
                                     m_funcType,
                                     m_channelsCopied ? &m_channels : nullptr,
                                     m_channelCount,
                                     m_maxOutWidth,
                                     m_maxOutHeight};
    const int r = StartWithParams(&start);
    // The new handle knows nothing of the old correction. If one was set, it is given again below;
    // if none was, the start's result is final.
    if (r != 0 || !m_haveParam)
        return r;
    // A correction set for the whole old picture covers the whole new one.
    if (m_param.width == oldWidth && m_param.height == oldHeight)
        m_param.width = m_width, m_param.height = m_height;
    return OptParams(&m_param, 0);
}

// Composes one output from the whole picture and a number of its regions, each scaled into a cell
// of a layout chosen by mode. Start picks the layout, SetParams gives the regions, and Process
// draws.
class CSplitProc : public IVideoAlgorithm
{
public:
    CSplitProc() { PLAY_LOG(PLAY_LOG_INFO, "CSplitProc"); }
    ~CSplitProc() override { PLAY_LOG(PLAY_LOG_INFO, "~CSplitProc"); }
    int IsStart() override
    {
        PLAY_LOG(PLAY_LOG_INFO, "IsStart %d", int(m_started));
        return m_started ? 1 : 0;
    }
    int Start(int mode, int, int) override
    {
        PLAY_LOG(PLAY_LOG_INFO, "Start %d %d %d", mode, 0, 0);
        // The number of regions SetParams reads for each mode; entry 0 is never used by Start.
        static const int kCounts[6] = {0, 3, 5, 2, 3, 6};
        // Success is 1 here, not 0 as in the other algorithms, and an unknown mode returns 0 and
        // changes nothing. Whether the scaler could be loaded shows in IsStart, not in this
        // result.
        if (mode < 1 || mode > 5)
            return 0;
        m_mode = mode;
        m_count = kCounts[mode];
        m_started = scaleLib() != nullptr;
        return 1;
    }
    int SetParams(const void* data) override
    {
        PLAY_LOG(PLAY_LOG_INFO, "SetParams %d", m_count);
        if (!data)
            return -1;
        // The caller's array must hold as many rectangles as the mode has regions, so the mode has
        // to be started first; before that the count is 0 and nothing is read.
        const PlayRect* r = static_cast<const PlayRect*>(data);
        for (int i = 0; i < m_count; ++i)
        {
            m_rects[i] = r[i];
            // Chroma has half the resolution, so an odd edge would fall between two chroma
            // samples. An edge at 101 becomes 100.
            for (int32_t* v : {&m_rects[i].left, &m_rects[i].top, &m_rects[i].right, &m_rects[i].bottom})
                *v = even(*v);
        }
        return 0;
    }
    int Process(DecodedPicture* in, DecodedPicture* out) override;
    int Stop() override
    {
        PLAY_LOG(PLAY_LOG_INFO, "Stop");
        return 0;
    }

private:
    static int32_t even(int32_t v) { return v & 1 ? v - 1 : v; }
    bool scale(const DecodedPicture& src, const PlayRect& from, DecodedPicture& dst, const PlayRect& to);

    bool m_started = false;
    int m_mode = 0;
    int m_count = 0;
    PlayRect m_rects[6] = {};
};

// Scales one rectangle into another with a scaler opened just for this call, as its sizes are
// fixed when it is opened. Both rectangles must lie inside their pictures; only their extent is
// checked here.
bool CSplitProc::scale(const DecodedPicture& src, const PlayRect& from, DecodedPicture& dst, const PlayRect& to)
{
    const ScaleLib* lib = scaleLib();
    const int sw = from.right - from.left, sh = from.bottom - from.top;
    const int dw = to.right - to.left, dh = to.bottom - to.top;
    // Under two pixels either way no chroma sample would be left.
    if (!lib || sw < 2 || sh < 2 || dw < 2 || dh < 2)
        return false;
    void* h = lib->open(sw, sh, dw, dh, 32, 0, 0, 0);
    if (!h)
        return false;
    // Points the planes at the rectangle's top left corner while keeping the full picture's
    // strides. For left 100 and top 50 luma starts 50 rows down and 100 bytes in, chroma 25 rows
    // down and 50 bytes in.
    auto at = [](const DecodedPicture& p, const PlayRect& r) {
        SCALE_PICTURE s;
        s.planes[0] = p.planes[0] + size_t(r.top) * p.strides[0] + r.left;
        s.planes[1] = p.planes[1] + size_t(r.top / 2) * p.strides[1] + r.left / 2;
        s.planes[2] = p.planes[2] + size_t(r.top / 2) * p.strides[2] + r.left / 2;
        for (int i = 0; i < 3; ++i)
            s.strides[i] = p.strides[i];
        return s;
    };
    const SCALE_PICTURE s = at(src, from);
    SCALE_PICTURE d = at(dst, to);
    const int r = lib->start(h, &s, &d);
    // Closed whether or not the scaling worked, since each call opens its own.
    lib->close(h);
    return r == 0;
}

int CSplitProc::Process(DecodedPicture* in, DecodedPicture* out)
{
    if (!in || !out)
        return -1;
    const int W = in->widths[0], H = in->heights[0];
    // Regions chosen for a larger picture may reach past this one. The input is then passed on as
    // it is, and the output record points at the input's pixels.
    for (int i = 0; i < m_count; ++i)
        if (m_rects[i].right > W || m_rects[i].bottom > H)
        {
            *out = *in;
            return 0;
        }
    const PlayRect whole = {0, 0, W, H};
    // The output has the input's geometry in its own buffer.
    for (int p = 0; p < 3; ++p)
    {
        out->widths[p] = in->widths[p];
        out->heights[p] = in->heights[p];
    }
    const PlayRect zero = {0, 0, 0, 0};
    // If the first three regions, or all when there are fewer, are zero, nothing has been selected
    // yet and the whole picture is drawn at its own size.
    bool firstZero = true;
    for (int i = 0; i < 3 && i < m_count; ++i)
        firstZero = firstZero && std::memcmp(&m_rects[i], &zero, sizeof zero) == 0;
    if (firstZero)
        return scale(*in, whole, *out, whole) ? 0 : -1;

    auto E = [](int v) { return even(v); };
    // R is the height of the upper band in modes 4 and 5, Q half of it, and D the width of the
    // large cell in mode 4. For 1920x1080 they are 630, 315 and 1119, which E lowers to 630, 314
    // and 1118.
    const int R = int(H * 5.25 / 9), Q = int(H * 5.25 / 9 / 2), D = int(W * 0.0625 * 9.33);
    std::vector<PlayRect> targets; // whole picture first, then the regions
    switch (m_mode)
    {
    // Four quarters, with the whole picture at the upper left.
    case 1:
        targets = {{0, 0, E(W / 2), E(H / 2)}, {E(W / 2), 0, W, E(H / 2)}, {0, E(H / 2), E(W / 2), H}, {E(W / 2), E(H / 2), W, H}};
        break;
    // A grid of three by three: the whole picture takes two by two cells and five regions run down
    // the right side and along the bottom. At 1920x1080 the whole picture gets 1280x720. The last
    // column and row extend to the edge and so absorb any remainder.
    case 2:
        targets = {{0, 0, 2 * (W / 3), 2 * (H / 3)},     {2 * (W / 3), 0, W, E(H / 3)},
                   {2 * (W / 3), E(H / 3), W, 2 * (H / 3)}, {0, 2 * (H / 3), E(W / 3), H},
                   {E(W / 3), 2 * (H / 3), 2 * (W / 3), H}, {2 * (W / 3), 2 * (H / 3), W, H}};
        break;
    case 3:
        // Picture in picture: region 0 fills the output, the whole picture goes into region 0's place.
        if (!scale(*in, m_rects[0], *out, whole))
            return -1;
        // Has to come second: the call before writes the entire output and would cover the inset.
        return scale(*in, whole, *out, m_rects[0]) ? 0 : -1;
    // The whole picture lies in the band below R; above it is one large region with two stacked to
    // its right. At 1920x1080 the large one is 1118x630 and the others are 802 wide.
    case 4:
        targets = {{0, E(R), W, H}, {0, 0, E(D), E(R)}, {E(D), 0, W, E(Q)}, {E(D), E(Q), W, E(R)}};
        break;
    // The whole picture lies below R, with six regions above it in two rows of three.
    case 5:
        targets = {{0, E(R), W, H},
                   {0, 0, E(W / 3), E(Q)},
                   {E(W / 3), 0, 2 * (W / 3), E(Q)},
                   {2 * (W / 3), 0, W, E(Q)},
                   {0, E(Q), E(W / 3), E(R)},
                   {E(W / 3), E(Q), 2 * (W / 3), E(R)},
                   {2 * (W / 3), E(Q), W, E(R)}};
        break;
    default: return -1;
    }
    if (!scale(*in, whole, *out, targets[0]))
        return -1;
    // Target 0 is the whole picture, so region i - 1 belongs to target i. One region that cannot
    // be scaled, such as an empty one, makes the whole call return -1.
    for (size_t i = 1; i < targets.size() && int(i) <= m_count; ++i)
        if (!scale(*in, m_rects[i - 1], *out, targets[i]))
            return -1;
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------

CVideoAlgorithmHolder::~CVideoAlgorithmHolder()
{
    std::lock_guard<std::mutex> g(m_lock);
    // The algorithm libraries are outside code: whatever they throw stays here.
    try
    {
        for (auto& slot : m_slots)
            if (slot)
            {
                slot->Stop();
                slot.reset();
            }
    }
    catch (...)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "CVideoAlgorithmProc::~CVideoAlgorithmProc Occur Exception!");
    }
}

// Gives null for a type without an algorithm as well as when memory runs out; callers treat both
// as failure.
IVideoAlgorithm* CVideoAlgorithmHolder::make(int type)
{
    switch (type)
    {
    case ALGORITHM_DEHAZE: return new (std::nothrow) CDeHazeProc;
    case ALGORITHM_EDGE_ENHANCE: return new (std::nothrow) CEdgeEnhanceProc;
    case ALGORITHM_IVSE: return new (std::nothrow) CIVSEProc;
    case ALGORITHM_STABLE: return new (std::nothrow) CStableProc;
    case ALGORITHM_FISHEYE: return new (std::nothrow) CFisheyeProc;
    case ALGORITHM_SPLIT: return new (std::nothrow) CSplitProc;
    default: return nullptr;
    }
}

int CVideoAlgorithmHolder::IsStart(int type)
{
    std::lock_guard<std::mutex> g(m_lock);
    return type >= 0 && type < ALGORITHM_SLOTS && m_slots[type] ? m_slots[type]->IsStart() : 0;
}

// The object is made on first use and stays in its slot even if its Start fails, so a later
// attempt reuses it. The three numbers mean width, height and stride for the handle algorithms,
// level and mode for edge enhancement, and the layout for the split.
int CVideoAlgorithmHolder::Start(int type, int a, int b, int c)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (type < 0 || type >= ALGORITHM_SLOTS)
        return -1;
    if (!m_slots[type])
        m_slots[type].reset(make(type));
    if (!m_slots[type])
        return -1;
    return m_slots[type]->Start(a, b, c);
}

int CVideoAlgorithmHolder::Stop(int type)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (type < 0 || type >= ALGORITHM_SLOTS || !m_slots[type])
        return -1;
    const int r = m_slots[type]->Stop();
    // Dropping the object also drops its settings, such as dehaze values, overlay blocks and the
    // fisheye correction. A size change keeps them because it restarts within the object.
    m_slots[type].reset();
    return r;
}

int CVideoAlgorithmHolder::Process(int type, DecodedPicture* input, DecodedPicture* output)
{
    // Held for the whole run of the algorithm, so another thread can neither stop it nor change
    // its settings halfway through a picture.
    std::lock_guard<std::mutex> g(m_lock);
    if (type < 0 || type >= ALGORITHM_SLOTS || !m_slots[type])
        return -1;
    return m_slots[type]->Process(input, output);
}

// Points the picture's planes at one of the holder's buffers and sets the strides to match. Width
// and height stay, and no pixels are copied. The memory remains the holder's.
int CVideoAlgorithmHolder::GetFreeBuffer(DecodedPicture* picture)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (!picture || picture->widths[0] <= 0 || picture->heights[0] <= 0)
        return -1;
    for (Buffer& b : m_buffers)
    {
        // A buffer the picture already lies in is skipped, so that one algorithm's output can be
        // the next one's input without being overwritten.
        if (!b.memory.empty() && b.memory.data() == picture->planes[0])
            continue;
        const int32_t stride = std::max(picture->strides[0], picture->widths[0]);
        const int32_t height = picture->heights[0];
        // Memory is renewed only when the geometry changes. Doing so can move it, which ends the
        // use of plane pointers handed out from this buffer before.
        if (b.width != picture->widths[0] || b.height != height || b.stride != stride)
        {
            try
            {
                b.memory.assign(size_t(stride) * height * 3, 0);
            }
            catch (const std::bad_alloc&)
            {
                return -1;
            }
            // Noted only after the allocation succeeded, so that a failed one is tried again on
            // the next call.
            b.width = picture->widths[0];
            b.height = height;
            b.stride = stride;
        }
        uint8_t* base = b.memory.data();
        const size_t luma = size_t(stride) * height;
        picture->planes[0] = base;
        picture->planes[1] = base + luma;
        // Each chroma plane takes a quarter of the luma size. For 1920x1080 luma is 2073600 bytes,
        // and the third plane starts at 2073600 + 518400 = 2592000.
        picture->planes[2] = base + luma + luma / 4;
        picture->strides[0] = stride;
        picture->strides[1] = picture->strides[2] = stride / 2;
        return 0;
    }
    return -1;
}

int CVideoAlgorithmHolder::OnSizeChange(int width, int height, int stride)
{
    std::lock_guard<std::mutex> g(m_lock);
    // Results of the single algorithms are not passed on. One that cannot restart keeps its slot
    // but is stopped, which IsStart shows.
    for (auto& slot : m_slots)
        if (slot)
            slot->OnSizeChange(width, height, stride);
    return 0;
}

int CVideoAlgorithmHolder::SetDehazeParams(int a, int b, int c, int d)
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_slots[ALGORITHM_DEHAZE] ? m_slots[ALGORITHM_DEHAZE]->SetValues(a, b, c, d) : -1;
}

// Only stores the regions; they are drawn when Process is called for the split. The split must
// have been started, as the slot is empty before that.
int CVideoAlgorithmHolder::SplitProc(const PlayRect* area)
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_slots[ALGORITHM_SPLIT] ? m_slots[ALGORITHM_SPLIT]->SetParams(area) : -1;
}

int CVideoAlgorithmHolder::SetIVSEParams(void* params, int enable)
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_slots[ALGORITHM_IVSE] ? m_slots[ALGORITHM_IVSE]->SetBlock(params, enable) : -1;
}

// The fisheye's own way in, since Start with three numbers is refused by it. The slot is filled in
// the same way and kept if the start fails.
int CVideoAlgorithmHolder::StartFisheye(const FisheyeStartParam* param)
{
    std::lock_guard<std::mutex> g(m_lock);
    std::unique_ptr<IVideoAlgorithm>& slot = m_slots[ALGORITHM_FISHEYE];
    if (!slot)
        slot.reset(make(ALGORITHM_FISHEYE));
    return slot ? slot->StartWithParams(param) : -1;
}

int CVideoAlgorithmHolder::OptFisheyeParams(int operation, void* params)
{
    std::lock_guard<std::mutex> g(m_lock);
    // The cast holds because make puts nothing but a CFisheyeProc in this slot. The same goes for
    // the two methods below.
    CFisheyeProc* f = static_cast<CFisheyeProc*>(m_slots[ALGORITHM_FISHEYE].get());
    return f ? f->OptParams(params, operation) : -1;
}

int CVideoAlgorithmHolder::FisheyeEptzUpdate(void* params)
{
    std::lock_guard<std::mutex> g(m_lock);
    CFisheyeProc* f = static_cast<CFisheyeProc*>(m_slots[ALGORITHM_FISHEYE].get());
    return f ? f->EptzUpdate(params) : -1;
}

int CVideoAlgorithmHolder::FisheyeTransformTrackFrame(uintptr_t a, uintptr_t b)
{
    std::lock_guard<std::mutex> g(m_lock);
    CFisheyeProc* f = static_cast<CFisheyeProc*>(m_slots[ALGORITHM_FISHEYE].get());
    return f ? f->TrackFrame(a, b) : -1;
}

int CVideoAlgorithmHolder::EdgeLevel()
{
    std::lock_guard<std::mutex> g(m_lock);
    // Returns -1 for an empty slot, so it cannot be confused with level 0.
    return m_slots[ALGORITHM_EDGE_ENHANCE] ? m_slots[ALGORITHM_EDGE_ENHANCE]->Level() : -1;
}

namespace {

CVideoAlgorithmProc* makeHolder() { return new (std::nothrow) CVideoAlgorithmHolder; }

// The process-wide conversions of the fisheye library, when it has them.
int fisheyeCoordinate(intptr_t a, intptr_t b, intptr_t c)
{
    // The local object only carries the function pointers. The conversion takes the correction as
    // an argument, so neither a running fisheye nor a holder and its lock is involved. The three
    // numbers are addresses.
    FisheyeLib lib;
    if (!lib.load() || !lib.coordinate)
        return -1;
    return lib.coordinate(reinterpret_cast<const FISHEYE_PARAM*>(a), reinterpret_cast<const int32_t*>(b),
                          reinterpret_cast<int32_t*>(c));
}

int fisheyeCurve(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e)
{
    FisheyeLib lib;
    // The five values go through untouched; -1 means that the library or this optional function is
    // missing.
    return lib.load() && lib.curve ? lib.curve(a, b, c, d, e) : -1;
}

struct AlgorithmRegistrar
{
    AlgorithmRegistrar()
    {
        playMediaRegistry().videoAlgorithmProc = &makeHolder;
        playMediaRegistry().fisheyeTransformCoordinate = &fisheyeCoordinate;
        playMediaRegistry().fisheyeTransformCurve = &fisheyeCurve;
    }
};

// Its constructor does the registering as static objects are set up; nothing else refers to it.
AlgorithmRegistrar g_registrar;

} // namespace

} // namespace Vidrel
