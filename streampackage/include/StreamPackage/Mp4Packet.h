// MP4, MOV and 3GP writer in five layout variants.
#ifndef ORVEX_STREAMPACKAGE_MP4PACKET_H
#define ORVEX_STREAMPACKAGE_MP4PACKET_H

#include <cstdint>
#include <vector>

#include "StreamPackage/Mp4Box.h"
#include "StreamPackage/Package.h"

namespace Orvex {
namespace StreamPackage {

// Layout variant of a writer type.
int mp4VariantOf(int writerType);

class CMp4Packet : public CPackage
{
public:
    static const uint32_t kWorkBufferSize = 3145728;

    CMp4Packet(int type, const PackageCreateParam* param = nullptr);
    ~CMp4Packet() override;

    int init() override;
    int deinit() override;
    int start(const void* startParam, void* reserved) override;
    int inputFrame(const PackageFrameInfo* frame, void* reserved) override;
    int stop(void* reserved1, void* reserved2) override;
    int getIndexInfo(PackageIndexInfo* info) override;

    // Tells players to skip the audio encoder's first samples and to end after the source's last:
    // an edit list on the audio track (no effect before the track has started). Call before stop.
    void setAudioEdit(uint32_t skipSamples, uint64_t playSamples);

    uint64_t writePosition() const { return m_writePosition; }
    int variant() const { return m_variant; }

private:
    void destroyBoxes();
    void inputVideo(const PackageFrameInfo* f);
    void inputAudio(const PackageFrameInfo* f);
    void inputExtension(const PackageFrameInfo* f);
    // Writes a sample (behind its own 'mdat' header in the no-seek variant) at the write position.
    void writeSample(const uint8_t* data, uint32_t length, bool inWorkBuffer);
    // Whether a piece of this many bytes still fits where 32-bit offsets can reach it.
    bool fitsOffsets(uint64_t length) const;
    // Writes 'free' (header and zero payload) at an offset; returns the bytes reported taken.
    uint32_t writeFree(uint64_t offset);
    uint8_t* indexBuffer(uint8_t*& buffer, uint32_t& capacity, uint32_t needed);

    CSGMutex m_lock;
    int m_variant;
    uint8_t* m_work;
    uint8_t* m_indexBuffer;
    uint32_t m_indexCapacity;
    uint8_t* m_stopBuffer;
    uint32_t m_stopCapacity;
    std::vector<uint8_t> m_oversize; // frames that do not fit the work buffer
    uint64_t m_writePosition;
    uint64_t m_freePosition;
    uint64_t m_mdatPosition;
    uint64_t m_moovPosition;
    bool m_videoStarted;
    int m_videoEncode;
    bool m_audioStarted;
    int m_audioEncode;
    bool m_extensionStarted;
    bool m_offsetLimitReported;

    CBox_ftyp* m_ftyp;
    CBox_free* m_free;
    CBox_moov* m_moov;
    CBox_mdat* m_mdat;
};

} // namespace StreamPackage
} // namespace Orvex

#endif
