/*
 * Writes an MP4 or MOV file through output() as frames arrive: a type box, a free box that holds
 * back room near the head, the media bytes, and at the end the moov index. The calls must run
 * init, start, inputFrame for each frame, then stop, because init creates the box objects the
 * others need and stop completes the file. m_writePosition is the shared file cursor from which
 * sample offsets are taken, so it must match the bytes accepted by the sink. The no-seek variant
 * gives each sample its own 8-byte header in place of one media header patched by stop.
 */
#include "StreamPackage/Mp4Packet.h"

#include <cstring>
#include <new>

#include "Infra/Log.h"
#include "StreamPackage/AvcConvert.h"

namespace Orvex {
namespace StreamPackage {

// A writer type without a case here is treated as plain MP4, so a new package type that needs
// 64-bit offsets or per-sample headers must be added explicitly.
int mp4VariantOf(int writerType)
{
    switch (writerType) {
    case packageMov: return mp4VariantMov;
    case packageMp464: return mp4VariantMp464;
    case packageMov64: return mp4VariantMov64;
    case packageMp4NoSeek: return mp4VariantNoSeek;
    default: return mp4VariantMp4;
    }
}

CMp4Packet::CMp4Packet(int type, const PackageCreateParam* param)
    : CPackage(type, param), m_variant(mp4VariantOf(type)), m_work(nullptr), m_indexBuffer(nullptr),
      m_indexCapacity(0), m_stopBuffer(nullptr), m_stopCapacity(0), m_writePosition(0), m_freePosition(0),
      m_mdatPosition(0), m_moovPosition(0), m_videoStarted(false), m_videoEncode(0), m_audioStarted(false),
      m_audioEncode(0), m_extensionStarted(false), m_offsetLimitReported(false), m_ftyp(nullptr), m_free(nullptr),
      m_moov(nullptr), m_mdat(nullptr)
{
    // A failed allocation leaves m_work null; start, inputFrame and stop test for that and return
    // packageBadFrame.
    m_work = static_cast<uint8_t*>(allocate(int(kWorkBufferSize)));
}

CMp4Packet::~CMp4Packet()
{
    destroyBoxes();
    // The release callback receives the size along with the pointer, so each capacity field must
    // hold exactly what was allocated.
    if (m_indexBuffer)
        release(m_indexBuffer, int(m_indexCapacity));
    if (m_stopBuffer)
        release(m_stopBuffer, int(m_stopCapacity));
    if (m_work)
        release(m_work, int(kWorkBufferSize));
}

// Clearing each pointer after its delete lets init, deinit and the destructor call this in any
// order, and lets the other methods use null as the sign that no file is open.
void CMp4Packet::destroyBoxes()
{
    delete m_ftyp;
    m_ftyp = nullptr;
    delete m_free;
    m_free = nullptr;
    delete m_mdat;
    m_mdat = nullptr;
    delete m_moov;
    m_moov = nullptr;
}

int CMp4Packet::init()
{
    // Every initialisation begins a new file: a component opened again must not write its
    // second file behind the end of the first.
    destroyBoxes();
    m_writePosition = 0;
    m_freePosition = 0;
    m_mdatPosition = 0;
    m_moovPosition = 0;
    m_videoStarted = false;
    m_audioStarted = false;
    m_extensionStarted = false;
    m_ftyp = new CBox_ftyp(m_variant);
    m_free = new CBox_free(m_variant);
    m_moov = new CBox_moov(m_variant);
    m_mdat = new CBox_mdat(m_variant);
    return packageOk;
}

// Drops the boxes without writing anything, so stop has to come first if the index is to reach the
// file. The work and index buffers stay allocated for a later init.
int CMp4Packet::deinit()
{
    m_videoStarted = false;
    m_audioStarted = false;
    destroyBoxes();
    return packageOk;
}

// Writes the whole free box at the given offset and returns the bytes the sink accepted. It
// doesn't move m_writePosition: start adds the result to it, while stop rewrites space that was
// already counted.
uint32_t CMp4Packet::writeFree(uint64_t offset)
{
    const uint32_t total = m_free->getBoxSize();
    // The common case builds the complete box in m_work and sends it in one call.
    if (total <= kWorkBufferSize) {
        uint32_t n = m_free->write(m_work);
        return output(m_work, n, 0, int64_t(offset));
    }
    // A reserve larger than the work buffer goes out as its header and zero-filled pieces.
    uint32_t taken = 0;
    m_free->writeHeader(m_work);
    taken += output(m_work, 8, 0, int64_t(offset));
    std::memset(m_work, 0, kWorkBufferSize);
    uint32_t left = total - 8;
    while (left > 0) {
        const uint32_t piece = left < kWorkBufferSize ? left : kWorkBufferSize;
        const uint32_t got = output(m_work, piece, 0, int64_t(offset + taken));
        taken += got;
        left -= piece;
        // A short write ends the loop, since further pieces would land behind a gap.
        if (got < piece)
            break;
    }
    return taken;
}

int CMp4Packet::start(const void* startParam, void*)
{
    CSGAutoMutexLock guard(m_lock);
    if (!m_ftyp || !m_free || !m_work)
        return packageBadFrame;
    uint32_t n = m_ftyp->write(m_work);
    m_writePosition += output(m_work, n, 0, int64_t(m_writePosition));

    // Without a start parameter the free box keeps the payload size it was created with.
    if (startParam)
        m_free->setPayload(static_cast<const Mp4StartParam*>(startParam)->reservedHeadLength);
    // The position is kept because stop comes back here to place the index in the reserve.
    m_freePosition = m_writePosition;
    m_writePosition += writeFree(m_freePosition);

    if (m_variant != mp4VariantNoSeek) {
        // The media header written here is provisional: its length isn't known until stop rewrites
        // it at this position.
        m_mdatPosition = m_writePosition;
        n = m_mdat->write(m_work);
        m_writePosition += output(m_work, n, 0, int64_t(m_writePosition));
    }
    return packageOk;
}

// Tells whether a sample can still be addressed. The two 64-bit variants have no limit here; for
// the rest the end of the data must not pass 4294967295, so at position 4294967000 a length of 295
// fits and 296 doesn't.
bool CMp4Packet::fitsOffsets(uint64_t length) const
{
    if (m_variant == mp4VariantMp464 || m_variant == mp4VariantMov64)
        return true;
    if (m_writePosition + length <= 0xFFFFFFFFull)
        return true;
    if (!m_offsetLimitReported)
        Infra::logWarn("mp4 writer: the file reached the 4 GiB reach of 32-bit offsets; later frames are dropped\n");
    // The flag keeps the log to a single line however many frames are dropped afterwards; the cast
    // is needed because the method is const.
    const_cast<CMp4Packet*>(this)->m_offsetLimitReported = true;
    return false;
}

// Sends one sample and advances the cursor by what was accepted. With hasHeadroom set, the 8 bytes
// before data must be writable and belong to the same buffer, because the no-seek header is put
// there to send header and sample in one call.
void CMp4Packet::writeSample(const uint8_t* data, uint32_t length, bool hasHeadroom)
{
    if (m_variant != mp4VariantNoSeek) {
        m_writePosition += output(data, length, 0, int64_t(m_writePosition));
        return;
    }
    uint8_t* piece;
    if (hasHeadroom) {
        piece = const_cast<uint8_t*>(data) - 8;
    } else if (uint64_t(length) + 8 <= kWorkBufferSize) {
        piece = m_work;
        std::memmove(m_work + 8, data, length);
    } else {
        // Too large for one piece: the sample's own header, then its bytes.
        uint8_t header[8];
        m_mdat->write(header);
        m_writePosition += output(header, 8, 0, int64_t(m_writePosition));
        m_writePosition += output(data, length, 0, int64_t(m_writePosition));
        return;
    }
    m_mdat->write(piece);
    m_writePosition += output(piece, length + 8, 0, int64_t(m_writePosition));
}

void CMp4Packet::inputVideo(const PackageFrameInfo* f)
{
    if (!m_mdat || !m_moov)
        return;
    const int enc = f->encodeType;
    if (enc != 1 && enc != 2 && enc != 3 && enc != 4 && enc != 12)
        return;
    // The track is set up from the first usable frame, which must have subtype 0 or 18. Earlier
    // frames are dropped, and since audio and extension data wait for m_videoStarted, they are
    // dropped too.
    if (!m_videoStarted) {
        if (f->subType != 0 && f->subType != 18)
            return;
        Mp4TrackInfo info;
        std::memset(&info, 0, sizeof info);
        info.data = f->data;
        info.length = uint32_t(f->length);
        info.width = f->width;
        info.height = f->height;
        // A frame rate of 0 is replaced by 25.
        info.frameRate = f->frameRate ? f->frameRate : 25;
        info.encodeType = enc;
        m_moov->setTrack(trackVideo, &info);
        m_videoEncode = enc;
        m_videoStarted = true;
    }
    // The file has one video track, so a frame whose encoding differs from the first one is
    // skipped.
    if (enc != m_videoEncode)
        return;

    // In the no-seek variant 8 bytes are left free before the converted data, so writeSample can
    // add the header without copying the sample.
    const uint32_t headroom = m_variant == mp4VariantNoSeek ? 8 : 0;
    const uint8_t* data;
    uint32_t length;
    bool hasHeadroom;
    if (enc == 2 || enc == 4 || enc == 12) {
        const uint64_t bound = CAvcConvert::convertedBound(uint32_t(f->length));
        uint8_t* dst;
        uint32_t capacity;
        // The test uses the upper bound of the converted size, not the final length, so the
        // destination is chosen before conversion starts.
        if (bound + headroom <= kWorkBufferSize) {
            dst = m_work + headroom;
            capacity = kWorkBufferSize - headroom;
        } else {
            // A frame larger than the work buffer is converted whole, not cut.
            try {
                m_oversize.resize(size_t(bound + headroom));
            } catch (const std::bad_alloc&) {
                return;
            }
            dst = m_oversize.data() + headroom;
            capacity = uint32_t(bound);
        }
        length = CAvcConvert::annexBToMp4(f->data, uint32_t(f->length), dst, capacity);
        // Both 0 and 0xFFFFFFFF are taken as failed conversions, and the frame leaves no trace in
        // the index or the file.
        if (length == 0 || length == 0xFFFFFFFFu)
            return;
        data = dst;
        hasHeadroom = headroom != 0;
    } else {
        data = f->data;
        length = uint32_t(f->length);
        hasHeadroom = false;
    }
    // This check has to precede addSample, otherwise the index would list a sample whose bytes
    // were never written.
    if (!fitsOffsets(uint64_t(length) + headroom))
        return;

    Mp4SampleInfo s;
    s.data = data;
    s.length = length;
    s.subType = f->subType;
    s.duration = 0;
    // The offset points at the sample itself, past any header. With the cursor at 1000 in the
    // no-seek variant, it is 1008, and a fully accepted 500-byte sample moves the cursor to 1508.
    s.offset = m_writePosition + headroom;
    m_moov->addSample(trackVideo, &s);
    // The length goes to m_mdat before writeSample, which in the no-seek variant writes its header
    // from m_mdat.
    m_mdat->addData(s.length);
    writeSample(s.data, s.length, hasHeadroom && s.data >= data);
    // Swapping with an empty vector gives the memory back, which clear() would not do, so one huge
    // frame doesn't pin its buffer.
    if (m_oversize.size() > kWorkBufferSize)
        std::vector<uint8_t>().swap(m_oversize);
}

void CMp4Packet::inputAudio(const PackageFrameInfo* f)
{
    if (!m_mdat || !m_moov)
        return;
    const int enc = f->encodeType;
    // Only encodings 26 and 31 are accepted, and only once video has started.
    if ((enc != 26 && enc != 31) || !m_videoStarted)
        return;
    if (!m_audioStarted) {
        Mp4TrackInfo info;
        std::memset(&info, 0, sizeof info);
        info.encodeType = enc;
        info.channels = f->channels;
        info.bitsPerSample = f->bitsPerSample;
        info.sampleRate = f->samplesPerSecond;
        m_moov->setTrack(trackAudio, &info);
        m_audioEncode = enc;
        m_audioStarted = true;
    } else if (enc != m_audioEncode) {
        return;
    }
    const uint32_t headroom = m_variant == mp4VariantNoSeek ? 8 : 0;
    if (!fitsOffsets(uint64_t(f->length) + headroom))
        return;
    Mp4SampleInfo s;
    s.data = f->data;
    s.length = uint32_t(f->length);
    s.subType = f->subType;
    s.duration = 0;
    s.offset = m_writePosition + headroom;
    m_moov->addSample(trackAudio, &s);
    m_mdat->addData(s.length);
    writeSample(s.data, s.length, false);
}

// Extension bytes are stored among the media data but get no addSample call, so the index has no
// entry for them.
void CMp4Packet::inputExtension(const PackageFrameInfo* f)
{
    if (!m_moov || !m_mdat || !m_videoStarted)
        return;
    const uint32_t headroom = m_variant == mp4VariantNoSeek ? 8 : 0;
    if (!fitsOffsets(uint64_t(f->length) + headroom))
        return;
    m_extensionStarted = true;
    m_mdat->addData(uint32_t(f->length));
    writeSample(f->data, uint32_t(f->length), false);
}

// packageOk means that the frame was well formed and of a known kind, not that it was written: the
// handlers return nothing, so a skipped frame looks the same to the caller.
int CMp4Packet::inputFrame(const PackageFrameInfo* f, void*)
{
    CSGAutoMutexLock guard(m_lock);
    if (!f || !f->data || f->length <= 0 || !m_work)
        return packageBadFrame;
    switch (f->frameKind) {
    case frameVideo: inputVideo(f); break;
    case frameAudio: inputAudio(f); break;
    case frameExtension: inputExtension(f); break;
    default: return packageBadFrame;
    }
    return packageOk;
}

// Returns the buffer with at least the needed capacity, or null. Growing discards the old
// contents, so callers must write the index afresh each time.
uint8_t* CMp4Packet::indexBuffer(uint8_t*& buffer, uint32_t& capacity, uint32_t needed)
{
    if (buffer && capacity >= needed)
        return buffer;
    if (buffer) {
        release(buffer, int(capacity));
        buffer = nullptr;
        capacity = 0;
    }
    buffer = static_cast<uint8_t*>(allocate(int(needed)));
    capacity = buffer ? needed : 0;
    return buffer;
}

int CMp4Packet::stop(void*, void*)
{
    CSGAutoMutexLock guard(m_lock);
    if (!m_moov || !m_free || !m_work)
        return packageBadFrame;
    // The size must be refreshed first, as it decides both the buffer and where the index goes.
    m_moov->updateBoxSize();
    const uint32_t size = m_moov->getBoxSize();
    indexBuffer(m_stopBuffer, m_stopCapacity, size);

    const uint32_t reserve = m_free->getPayloadSize();
    // The index takes the tail of the reserve and the free box shrinks to match. With the free box
    // at 32, a reserve of 1000 and an index of 600, the free box becomes 408 bytes, the index
    // starts at 440 and ends at 1040, exactly where the reserve ended.
    if (reserve >= size) {
        m_free->setPayload(reserve - size);
        writeFree(m_freePosition);
        m_moovPosition = m_freePosition + m_free->getBoxSize();
    } else {
        // An index too big for the reserve is put after the media data, and the free box stays as
        // start wrote it.
        m_moovPosition = m_writePosition;
    }
    if (!m_stopBuffer)
        return packageNoMemory;
    const uint32_t n = m_moov->write(m_stopBuffer);
    m_writePosition += output(m_stopBuffer, n, 0, int64_t(m_moovPosition));

    if (m_variant != mp4VariantNoSeek && m_mdat) {
        const uint32_t h = m_mdat->write(m_work);
        // This overwrites the header from start, so the result isn't added to m_writePosition. The
        // header must keep the length it had then, or it would run into the first sample.
        output(m_work, h, 0, int64_t(m_mdatPosition));
    }
    return packageOk;
}

void CMp4Packet::setAudioEdit(uint32_t skipSamples, uint64_t playSamples)
{
    CSGAutoMutexLock guard(m_lock);
    // The edit takes effect only between the first accepted audio frame and stop; before the audio
    // track exists the call is ignored.
    if (m_moov && m_audioStarted)
        m_moov->setEdit(trackAudio, skipSamples, playSamples);
}

// Gives a snapshot of the index while recording goes on and returns its size, or 0 when there is
// no moov box or the index exceeds the work buffer size.
int CMp4Packet::getIndexInfo(PackageIndexInfo* info)
{
    CSGAutoMutexLock guard(m_lock);
    if (!m_moov)
        return 0;
    m_moov->updateBoxSize();
    const uint32_t size = m_moov->getBoxSize();
    if (size > kWorkBufferSize)
        return 0;
    if (!info)
        return packageBadFrame;
    if (!indexBuffer(m_indexBuffer, m_indexCapacity, size))
        return packageBadFrame;
    m_moov->write(m_indexBuffer);
    // The object keeps ownership, and the next call may overwrite or replace these bytes. Having a
    // buffer apart from m_stopBuffer means stop doesn't disturb them.
    info->data = m_indexBuffer;
    info->length = size;
    info->seekType = 0;
    info->seekPosition = uint32_t(m_writePosition);
    return int(size);
}

} // namespace StreamPackage
} // namespace Orvex
