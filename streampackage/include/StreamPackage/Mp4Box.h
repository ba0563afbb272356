// The box tree of the MP4/MOV/3GP writer: every box knows its size at every moment, learns its
// content from track descriptions and sample records, and serialises itself big-endian.
#ifndef ORVEX_STREAMPACKAGE_MP4BOX_H
#define ORVEX_STREAMPACKAGE_MP4BOX_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "StreamPackage/Package.h"

namespace Orvex {
namespace StreamPackage {

// Layout variants.
enum Mp4Variant : int
{
    mp4VariantMp4 = 0,
    mp4VariantMov = 1,
    mp4VariantMp464 = 2,
    mp4VariantMov64 = 3,
    mp4VariantNoSeek = 4,
    mp4VariantWaveEntry = 6, // the 'mp4a' inside 'wave'
};

enum Mp4TrackType : int
{
    trackVideo = 1,
    trackAudio = 2,
    trackExtension = 3,
};

// What starts a track.
struct Mp4TrackInfo
{
    const uint8_t* data; // video: the first key frame as received
    uint32_t length;
    int width;
    int height;
    int frameRate;
    int encodeType;
    int channels;
    int bitsPerSample;
    int sampleRate;
};

// What each sample adds. The tree may move data forward and shorten length.
struct Mp4SampleInfo
{
    const uint8_t* data;
    uint32_t length;
    int subType;
    uint32_t duration;
    uint64_t offset;
};

class CBox
{
public:
    // A fixed payload is known at once; boxes that grow set theirs as content arrives.
    CBox(uint32_t typeIndex, int variant, uint32_t payloadSize = 0);
    virtual ~CBox();
    CBox(const CBox&) = delete;
    CBox& operator=(const CBox&) = delete;

    virtual void setTrackInfo(int trackType, const Mp4TrackInfo* info);
    virtual void addSample(int trackType, Mp4SampleInfo* sample);
    virtual uint32_t updateBoxSize();
    virtual uint32_t write(uint8_t* buffer);
    virtual uint32_t getBoxSize();
    virtual uint32_t writeHeader(uint8_t* buffer);
    virtual uint32_t WriteData(uint8_t* buffer);

    uint32_t getPayloadSize() const { return m_payloadSize; }
    int getVariant() const { return m_variant; }
    const char* fourcc() const;

protected:
    struct Header
    {
        uint32_t size;
        uint32_t typeIndex;
    };
    // Sum of the children's full sizes after updating them.
    static uint32_t sumChildren(CBox* const* first, size_t count);
    static uint32_t writeChildren(uint8_t* buffer, CBox* const* first, size_t count);
    static uint32_t sumChildren(std::initializer_list<CBox*> children);
    virtual const char* className() const;

    uint32_t m_payloadSize;
    uint8_t m_configured;
    Header* m_header;
    int m_variant;
};

// A box that is nothing but its children: its size and bytes follow from them.
class CBox_container : public CBox
{
public:
    uint32_t updateBoxSize() override;
    uint32_t WriteData(uint8_t* buffer) override;

protected:
    using CBox::CBox;
    // Children in write order; empty slots are skipped.
    typedef std::array<CBox*, 6> Children;
    virtual Children children() const = 0;
};

// A box of fixed fields followed by at most one child box, which it owns and passes samples to.
class CBox_headed : public CBox
{
public:
    ~CBox_headed() override;
    void addSample(int trackType, Mp4SampleInfo* sample) override;
    uint32_t updateBoxSize() override;
    uint32_t WriteData(uint8_t* buffer) override;

protected:
    CBox_headed(uint32_t typeIndex, int variant, CBox* child);
    virtual uint32_t headLength() const = 0;
    virtual uint32_t writeHead(uint8_t* buffer) = 0;
    // Hands the track to the child, then takes the size it ends up with.
    void configureChild(int trackType, const Mp4TrackInfo* info);

    CBox* m_child;
};

class CBox_ftyp : public CBox
{
public:
    explicit CBox_ftyp(int variant);
    uint32_t WriteData(uint8_t* buffer) override;
};

class CBox_free : public CBox
{
public:
    explicit CBox_free(int variant);
    void setPayload(uint32_t length);
    uint32_t updateBoxSize() override;
    uint32_t WriteData(uint8_t* buffer) override;
};

class CBox_mdat : public CBox
{
public:
    explicit CBox_mdat(int variant);
    void addData(uint32_t length);
    uint32_t write(uint8_t* buffer) override;
    // Bytes of the header that write() puts out: 8, or 16 in the 64-bit variants.
    uint32_t headerLength() const;
    uint64_t getLargeSize() const { return m_largeSize; }

private:
    uint64_t m_largeSize;
};

class CBox_mvhd;
class CBox_trak;

class CBox_moov : public CBox
{
public:
    explicit CBox_moov(int variant);
    ~CBox_moov() override;
    void setTrack(int trackType, const Mp4TrackInfo* info);
    void setTrackInfo(int trackType, const Mp4TrackInfo* info) override { setTrack(trackType, info); }
    void addSample(int trackType, Mp4SampleInfo* sample) override;
    uint32_t updateBoxSize() override;
    uint32_t write(uint8_t* buffer) override;
    uint32_t WriteData(uint8_t* buffer) override;
    bool hasTrack(int trackType) const;
    // An edit list on a started track: see CBox_trak::setEdit.
    void setEdit(int trackType, uint32_t skip, uint64_t play);

private:
    CBox_mvhd* m_mvhd;
    CBox_trak* m_trak[3];
    bool m_present[3];
};

class CBox_mvhd : public CBox
{
public:
    explicit CBox_mvhd(int variant);
    void setTrackCount(int count) { m_trackCount = count; }
    void setDuration(uint32_t duration) { m_duration = duration; }
    uint32_t WriteData(uint8_t* buffer) override;

private:
    uint32_t m_creation;
    uint32_t m_duration;
    int m_trackCount;
};

class CBox_tkhd;
class CBox_mdia;

class CBox_elst : public CBox
{
public:
    explicit CBox_elst(int variant);
    void set(uint32_t skip, uint64_t play)
    {
        m_skip = skip;
        m_play = play;
    }
    void setSegment(uint32_t movieUnits) { m_segment = movieUnits; }
    uint32_t skip() const { return m_skip; }
    uint64_t play() const { return m_play; }
    uint32_t WriteData(uint8_t* buffer) override;

private:
    uint32_t m_segment; // 90 kHz units
    uint32_t m_skip;    // media units
    uint64_t m_play;    // media units
};

// One edit: the media from `skip` on, `play` units long.
class CBox_edts : public CBox_container
{
public:
    explicit CBox_edts(int variant);
    ~CBox_edts() override;
    void set(uint32_t skip, uint64_t play) { m_elst->set(skip, play); }
    void setSegment(uint32_t movieUnits) { m_elst->setSegment(movieUnits); }
    uint32_t skip() const { return m_elst->skip(); }
    uint64_t play() const { return m_elst->play(); }

private:
    Children children() const override;
    CBox_elst* m_elst;
};

class CBox_trak : public CBox_container
{
public:
    explicit CBox_trak(int variant);
    ~CBox_trak() override;
    void setTrackInfo(int trackType, const Mp4TrackInfo* info) override;
    void addSample(int trackType, Mp4SampleInfo* sample) override;
    uint32_t updateBoxSize() override;
    // Track duration in 90 kHz units (0 without a timescale), as the edit plays it when there is one.
    uint32_t movieDuration();
    // Plays the media from `skip` (an encoder's delay) for `play` units (the source's samples), both
    // in the track's own timescale: an edit list, which the durations of the track and movie follow.
    void setEdit(uint32_t skip, uint64_t play);

private:
    uint64_t playedDuration();
    Children children() const override;
    CBox_tkhd* m_tkhd;
    CBox_edts* m_edts; // absent until an edit is set
    CBox_mdia* m_mdia;
    int m_trackType;
    int m_encodeType;
    uint32_t m_timescale;
};

class CBox_tkhd : public CBox
{
public:
    explicit CBox_tkhd(int variant);
    void setTrackInfo(int trackType, const Mp4TrackInfo* info) override;
    void setDuration(uint32_t d) { m_duration = d; }
    uint32_t WriteData(uint8_t* buffer) override;

private:
    uint32_t m_flags;
    uint32_t m_creation;
    uint32_t m_trackId;
    uint32_t m_duration;
    uint16_t m_volume;
    uint32_t m_width;
    uint32_t m_height;
};

class CBox_mdhd;
class CBox_hdlr;
class CBox_minf;

class CBox_mdia : public CBox_container
{
public:
    explicit CBox_mdia(int variant);
    ~CBox_mdia() override;
    void setTrackInfo(int trackType, const Mp4TrackInfo* info) override;
    void addSample(int trackType, Mp4SampleInfo* sample) override;
    uint32_t updateBoxSize() override;
    uint64_t getDuration();
    void setTimescale(uint32_t timescale);

private:
    Children children() const override;
    CBox_mdhd* m_mdhd;
    CBox_hdlr* m_hdlr;
    CBox_minf* m_minf;
};

class CBox_mdhd : public CBox
{
public:
    explicit CBox_mdhd(int variant);
    void setTimescale(uint32_t t) { m_timescale = t; }
    void setDuration(uint32_t d) { m_duration = d; }
    uint32_t WriteData(uint8_t* buffer) override;

private:
    uint32_t m_creation;
    uint32_t m_timescale;
    uint32_t m_duration;
};

class CBox_hdlr : public CBox
{
public:
    explicit CBox_hdlr(int variant);
    void setTrackInfo(int trackType, const Mp4TrackInfo* info) override;
    uint32_t WriteData(uint8_t* buffer) override;

private:
    const char* m_handler;
    const char* m_name;
};

class CBox_dinf;
class CBox_stbl;

class CBox_minf : public CBox_container
{
public:
    explicit CBox_minf(int variant);
    ~CBox_minf() override;
    void setTrackInfo(int trackType, const Mp4TrackInfo* info) override;
    void addSample(int trackType, Mp4SampleInfo* sample) override;
    uint64_t getDuration();

private:
    Children children() const override;
    CBox* m_mediaHeader; // 'vmhd' or 'smhd'
    CBox_dinf* m_dinf;
    CBox_stbl* m_stbl;
};

class CBox_vmhd : public CBox
{
public:
    explicit CBox_vmhd(int variant);
    uint32_t WriteData(uint8_t* buffer) override;
};

class CBox_smhd : public CBox
{
public:
    explicit CBox_smhd(int variant);
    uint32_t WriteData(uint8_t* buffer) override;
};

class CBox_url : public CBox
{
public:
    explicit CBox_url(int variant);
    uint32_t WriteData(uint8_t* buffer) override;
};

class CBox_dref : public CBox_headed
{
public:
    explicit CBox_dref(int variant);

private:
    uint32_t headLength() const override;
    uint32_t writeHead(uint8_t* buffer) override;
};

class CBox_dinf : public CBox_container
{
public:
    explicit CBox_dinf(int variant);
    ~CBox_dinf() override;

private:
    Children children() const override;
    CBox_dref* m_dref;
};

class CBox_stsd;
class CBox_stts;
class CBox_stss;
class CBox_stsc;
class CBox_stsz;

class CBox_stbl : public CBox_container
{
public:
    explicit CBox_stbl(int variant);
    ~CBox_stbl() override;
    void setTrackInfo(int trackType, const Mp4TrackInfo* info) override;
    void addSample(int trackType, Mp4SampleInfo* sample) override;
    uint64_t getDuration();

private:
    Children children() const override;
    int m_trackType;
    CBox_stsd* m_stsd;
    CBox_stts* m_stts;
    CBox_stss* m_stss;
    CBox_stsc* m_stsc;
    CBox_stsz* m_stsz;
    CBox* m_offsets; // 'stco' or 'co64'
};

class CBox_stsd : public CBox_headed
{
public:
    explicit CBox_stsd(int variant);
    void setTrackInfo(int trackType, const Mp4TrackInfo* info) override;

private:
    uint32_t headLength() const override;
    uint32_t writeHead(uint8_t* buffer) override;
};

class CBox_stts : public CBox
{
public:
    explicit CBox_stts(int variant);
    void setTrackInfo(int trackType, const Mp4TrackInfo* info) override;
    void addSample(int trackType, Mp4SampleInfo* sample) override;
    uint32_t WriteData(uint8_t* buffer) override;
    uint64_t getDuration() const { return uint64_t(m_count) * m_delta; }
    uint32_t getTimescale() const { return m_timescale; }

private:
    uint32_t m_count;
    uint32_t m_delta;
    uint32_t m_timescale;
};

class CBox_stss : public CBox
{
public:
    explicit CBox_stss(int variant);
    void addSample(int trackType, Mp4SampleInfo* sample) override;
    uint32_t WriteData(uint8_t* buffer) override;

private:
    std::vector<uint32_t> m_entries;
    uint32_t m_sampleNumber;
};

class CBox_stsc : public CBox
{
public:
    explicit CBox_stsc(int variant);
    uint32_t WriteData(uint8_t* buffer) override;
};

class CBox_stsz : public CBox
{
public:
    explicit CBox_stsz(int variant);
    void addSample(int trackType, Mp4SampleInfo* sample) override;
    uint32_t WriteData(uint8_t* buffer) override;

private:
    std::vector<uint32_t> m_entries;
};

// 'stco' and 'co64': a count and big-endian offsets of one width.
class CBox_chunkOffsets : public CBox
{
public:
    uint32_t WriteData(uint8_t* buffer) override;

protected:
    CBox_chunkOffsets(uint32_t typeIndex, int variant);
    void appendEntry(const uint8_t* entry, uint32_t width);

private:
    PackageBuffer m_entries;
    uint32_t m_count;
};

class CBox_stco : public CBox_chunkOffsets
{
public:
    explicit CBox_stco(int variant);
    void addSample(int trackType, Mp4SampleInfo* sample) override;
};

class CBox_co64 : public CBox_chunkOffsets
{
public:
    explicit CBox_co64(int variant);
    void addSample(int trackType, Mp4SampleInfo* sample) override;
    virtual void addChunkOffset64(uint32_t low, uint32_t high);
};

class CBox_esds : public CBox
{
public:
    explicit CBox_esds(int variant);
    void setTrackInfo(int trackType, const Mp4TrackInfo* info) override;
    void addSample(int trackType, Mp4SampleInfo* sample) override;
    uint32_t WriteData(uint8_t* buffer) override;
    const std::vector<uint8_t>& configuration() const { return m_config; }

private:
    uint32_t decoderConfigLength() const;
    void resize();

    int m_trackType;
    int m_encodeType;
    std::vector<uint8_t> m_config;
};

class CBox_avcC : public CBox
{
public:
    explicit CBox_avcC(int variant);
    void setTrackInfo(int trackType, const Mp4TrackInfo* info) override;
    uint32_t WriteData(uint8_t* buffer) override;

private:
    uint8_t m_sps[256];
    uint8_t m_pps[256];
    uint32_t m_spsLength;
    uint32_t m_ppsLength;
};

// Visual sample entries share their 78-byte head.
class CBox_visual : public CBox_headed
{
public:
    CBox_visual(uint32_t typeIndex, int variant, CBox* child);
    void setTrackInfo(int trackType, const Mp4TrackInfo* info) override;

protected:
    uint32_t headLength() const override;
    uint32_t writeHead(uint8_t* buffer) override;

    uint16_t m_width;
    uint16_t m_height;
};

class CBox_avc1 : public CBox_visual
{
public:
    explicit CBox_avc1(int variant);
};

class CBox_hev1 : public CBox_visual
{
public:
    explicit CBox_hev1(int variant);
};

// Fields of the H.265 decoder configuration record, with their values before any SPS was read.
struct HevcConfig
{
    uint8_t version = 1;
    uint8_t profileByte = 0; // profile space, tier flag, profile idc
    uint32_t compatibility = 0;
    uint16_t constraint[3] = {0, 0, 0};
    uint8_t level = 0;
    uint16_t minSpatialSegmentation = 0xF000;
    uint8_t parallelism = 0xFC;
    uint8_t chroma = 0xFD;
    uint8_t lumaDepth = 0xF8;
    uint8_t chromaDepth = 0xF8;
    uint16_t averageFrameRate = 0;
    uint8_t lengthByte = 0x0F;
    uint8_t arrayCount = 0;
};

// Reads an H.265 SPS (NAL header included) into the configuration; 0, or -1 (config unchanged).
int readHevcSps(const uint8_t* unit, int length, HevcConfig* out);

class CBox_hvcC : public CBox
{
public:
    explicit CBox_hvcC(int variant);
    void setTrackInfo(int trackType, const Mp4TrackInfo* info) override;
    uint32_t updateBoxSize() override;
    uint32_t WriteData(uint8_t* buffer) override;
    const HevcConfig& config() const { return m_config; }

private:
    struct Array
    {
        uint8_t type;
        uint16_t count;
        uint8_t slot[256];
        uint32_t used;
    };
    HevcConfig m_config;
    Array m_arrays[3];
};

class CBox_mp4v : public CBox_visual
{
public:
    explicit CBox_mp4v(int variant);
};

class CBox_jpeg : public CBox_visual
{
public:
    explicit CBox_jpeg(int variant);
};

class CBox_qzav : public CBox
{
public:
    explicit CBox_qzav(int variant);
    uint32_t WriteData(uint8_t* buffer) override;
};

class CBox_mp4a : public CBox_headed
{
public:
    explicit CBox_mp4a(int variant);
    void setTrackInfo(int trackType, const Mp4TrackInfo* info) override;

private:
    uint32_t headLength() const override;
    uint32_t writeHead(uint8_t* buffer) override;

    uint16_t m_channels;
    uint16_t m_sampleSize;
    uint32_t m_sampleRate;
};

class CBox_frma : public CBox
{
public:
    explicit CBox_frma(int variant);
    uint32_t WriteData(uint8_t* buffer) override;
};

class CBox_wave : public CBox_container
{
public:
    explicit CBox_wave(int variant);
    ~CBox_wave() override;
    void setTrackInfo(int trackType, const Mp4TrackInfo* info) override;

private:
    Children children() const override;
    CBox_frma* m_frma;
    CBox_mp4a* m_mp4a;
    CBox_esds* m_esds;
};

// The AudioSpecificConfig of AAC LC at a sample rate; false for a rate outside the table.
bool aacAudioSpecificConfig(int sampleRate, int channels, uint8_t config[2]);

} // namespace StreamPackage
} // namespace Orvex

#endif
