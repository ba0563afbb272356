// The recorders of a port: one interface, a continuity check every recorder runs on every frame,
// and the kinds the recording front makes.
#ifndef VIDREL_MEDIA_RECORD_RECORDERS_H
#define VIDREL_MEDIA_RECORD_RECORDERS_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MediaServices.h"

namespace Vidrel {

// A file written from the start, created anew; -1 when closed.
class RecordFile
{
public:
    RecordFile() = default;
    ~RecordFile() { Close(); }
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    bool Create(const char* name, bool readable = false);
    bool IsOpen() const { return m_fd >= 0; }
    // Bytes written; short or 0 on failure.
    uint32_t Write(const void* data, uint32_t size);
    uint32_t Read(void* data, uint32_t size);
    bool Seek(int64_t offset, int whence);
    int64_t Size() const;
    bool Truncate();
    void Close();

private:
    int m_fd = -1;
};

// 1 accepts the frame, -1 drops it. Sequences are compared as signed 32-bit values.
class FrameContinuity
{
public:
    int Check(const SourceFrameInfo& frame);
    void Reset() { m_last = m_key = m_ref = -1; }

private:
    int layered(const SourceFrameInfo& frame);

    int32_t m_last = -1;
    int32_t m_key = -1;
    int32_t m_ref = -1;
};

class IDataRecorder
{
public:
    virtual ~IDataRecorder() {}
    virtual int Open(const char* fileName, int width, int height, IRecordEventListener* listener) = 0;
    virtual int Close() = 0;
    virtual int WriteData(const uint8_t* data, uint32_t length)
    {
        (void)data, (void)length;
        return 0;
    }
    virtual int InputFrame(const SourceFrameInfo* frame, DecodedPicture* picture, DecodedAudio* audio) = 0;
};

// Whole frames, or raw bytes, exactly as received.
class CDataRecorder : public IDataRecorder
{
public:
    int Open(const char* fileName, int width, int height, IRecordEventListener* listener) override;
    int Close() override;
    int WriteData(const uint8_t* data, uint32_t length) override;
    int InputFrame(const SourceFrameInfo* frame, DecodedPicture* picture, DecodedAudio* audio) override;
    // Goes on from frames written before (a pre-record ring) without waiting for a key frame.
    void SeedContinuity(const FrameContinuity& state) { m_continuity = state; }

protected:
    RecordFile m_file;
    FrameContinuity m_continuity;
    IRecordEventListener* m_listener = nullptr;
};

// Raw stream bytes re-parsed into whole frames, cut into parts at key frames.
class CSegmentRecorder : public IDataRecorder
{
public:
    static const uint32_t kSplitSize = 0x733FFFFF;

    explicit CSegmentRecorder(uint32_t splitSize = kSplitSize);
    ~CSegmentRecorder() override;
    int Open(const char* fileName, int width, int height, IRecordEventListener* listener) override;
    int Close() override;
    int InputFrame(const SourceFrameInfo* frame, DecodedPicture* picture, DecodedAudio* audio) override;

private:
    bool openNextPart();

    uint32_t m_splitSize;
    int m_part = 0;
    int m_parser = 0;
    std::string m_name;
    RecordFile m_file;
    FrameContinuity m_continuity;
};

// The last seconds of a stream in a ring of files, one group of pictures each, copied into a
// recording on request.
class CPreRecordRing : public CPreRecord
{
public:
    static const int kMaxRing = 60;

    explicit CPreRecordRing(int port) : m_port(port) {}
    ~CPreRecordRing() override { StopPrepareRecord(); }
    int InputPrepareFrame(const SourceFrameInfo* frame) override;
    int SetupPrepareTime(int seconds, const char* folder) override;
    int StartPrepareRecord(const char* fileName) override;
    int StopPrepareRecord() override;

private:
    int m_port;
    CDataRecorder m_recording;
    FrameContinuity m_ringContinuity; // what the ring's frames leave behind
    bool m_recordingOpen = false;
    int m_count = 0;
    int m_index = -1;
    RecordFile m_ring[kMaxRing];
    int64_t m_valid[kMaxRing] = {};
    std::mutex m_lock;
};

class CASFencode;
class CAVIRecorderImpl;

// AVI through the stream packager; re-encoded to MPEG-4 when a target size is given.
class CAVIRecorder : public IDataRecorder
{
public:
    CAVIRecorder();
    ~CAVIRecorder() override;
    int Open(const char* fileName, int width, int height, IRecordEventListener* listener) override;
    int Close() override;
    int InputFrame(const SourceFrameInfo* frame, DecodedPicture* picture, DecodedAudio* audio) override;

private:
    std::unique_ptr<CAVIRecorderImpl> m_impl;
};

// ASF of this library's own writer.
class CASFRecorder : public IDataRecorder
{
public:
    CASFRecorder();
    ~CASFRecorder() override;
    int Open(const char* fileName, int width, int height, IRecordEventListener* listener) override;
    int Close() override;
    int InputFrame(const SourceFrameInfo* frame, DecodedPicture* picture, DecodedAudio* audio) override;

private:
    RecordFile m_file;
    std::unique_ptr<CASFencode> m_encode;
    FrameContinuity m_continuity;
    bool m_headerWritten = false;
};

// The port's recording front: at most one active recorder.
class CRecorderFront : public CRecorder
{
public:
    ~CRecorderFront() override { StopRecord(); }
    int StartRecord(int kind, const char* fileName, int width, int height, IRecordEventListener* listener) override;
    int StopRecord() override;
    int GetKind() override;
    int InputData(const SourceFrameInfo* frame, DecodedPicture* picture, DecodedAudio* audio) override;
    int WriteData(const uint8_t* data, uint32_t length) override;

private:
    std::mutex m_lock;
    std::unique_ptr<IDataRecorder> m_recorder;
    int m_kind = RECORDER_NONE;
};

} // namespace Vidrel

#endif
