#ifndef ORVEX_STREAMCONVERTOR_STREAMCONV_H
#define ORVEX_STREAMCONVERTOR_STREAMCONV_H

#include "StreamConvertor/AudioTranscode.h"
#include "StreamPackage/StreamPackage.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace Orvex {
namespace StreamConvertor {

enum ConvFrameKind : int32_t
{
    convVideoKey = 0,
    convVideo = 1,
    convVideoB = 2,
    convAudio = 3,
};

// One frame as the manager hands it to a converter.
struct ConvFrameInfo
{
    int32_t frameRate;
    int32_t width;
    int32_t height;
    int32_t encodeType;
    int32_t deinterlace;
    int32_t timeStamp;
    int32_t sampleRate;
    int32_t bitsPerSample;
    int32_t channels;
    int32_t kind;
    uint16_t companyType;
    uint16_t streamHeaderLength;
    int32_t dateTime[7]; // year, month, day, hour, minute, second, unused
    int32_t bitRate;
};

// Receives every piece of a file-type output with the offset where it belongs.
typedef void (*ConvOutputProc)(const uint8_t* data, int length, int64_t offset, int offsetType, void* owner);
// Receives every piece of a stream-type output in order.
typedef void (*ConvStreamCallback)(const void* data, int length, void* owner);
// Error codes: 2 key frame of an encoding the target cannot carry, 7 output write failed.
typedef void (*ConvErrorProc)(int code, void* user);

class IStreamConv
{
public:
    virtual ~IStreamConv() = default;
    // 0, or negative when the frame was refused.
    virtual int convert(uint8_t* out, int* outLength, const uint8_t* data, int length, const ConvFrameInfo& info) = 0;
    virtual int getType() = 0;
};

// Converters that drive a container writer and write a file, an output delegate or a stream callback.
class CFileStreamConv : public IStreamConv
{
public:
    CFileStreamConv(int convType, int writerType, bool streamOutput);
    ~CFileStreamConv() override;

    int getType() override { return m_convType; }
    // File output: target path, or null when an output delegate is set. 0 or -1.
    virtual int open(const char* target, int64_t second);
    int openStream(ConvStreamCallback callback, void* owner);
    int setOutputProc(ConvOutputProc proc, void* owner);
    virtual int finish();
    int getIndexInfo(StreamPackage::PackageIndexInfo* info);
    bool isStreamOutput() const { return m_streamOutput; }

protected:
    static void onOutput(StreamPackage::PackageOutput* out, void* context);
    virtual void write(const StreamPackage::PackageOutput& out);
    bool makeWriter();
    int input(const StreamPackage::PackageFrameInfo& record);
    void fillVideo(StreamPackage::PackageFrameInfo& r, const uint8_t* data, int length, const ConvFrameInfo& info);
    // Transcodes to 16-bit mono PCM at the given rate; fills the record's audio fields. false when nothing came out.
    bool toPcm(StreamPackage::PackageFrameInfo& r, const uint8_t* data, int length, const ConvFrameInfo& info, int rate);

    int m_convType;
    int m_writerType;
    bool m_streamOutput;
    StreamPackage::CPackage* m_writer = nullptr;
    std::string m_target;
    FILE* m_file = nullptr;
    ConvOutputProc m_delegate = nullptr;
    void* m_delegateOwner = nullptr;
    ConvStreamCallback m_callback = nullptr;
    void* m_callbackOwner = nullptr;
    bool m_started = false;
    std::unique_ptr<CAudioToPcm> m_pcm;
    int m_pcmSkip = 0; // resampler delay still to drop, in samples
    std::vector<uint8_t> m_audioOut;
};

class CAVIStreamConv : public CFileStreamConv
{
public:
    explicit CAVIStreamConv(int type) : CFileStreamConv(type, StreamPackage::packageAvi, type == 14) {}
    int convert(uint8_t*, int*, const uint8_t* data, int length, const ConvFrameInfo& info) override;
};

class CDAVStreamConv : public CFileStreamConv
{
public:
    explicit CDAVStreamConv(int type) : CFileStreamConv(type, StreamPackage::packageDav, type == 12) {}
    int convert(uint8_t*, int*, const uint8_t* data, int length, const ConvFrameInfo& info) override;
    static uint32_t absoluteTime(const ConvFrameInfo& info);

protected:
    void write(const StreamPackage::PackageOutput& out) override;
};

class CASFStreamConv : public CFileStreamConv
{
public:
    explicit CASFStreamConv(int type)
        : CFileStreamConv(type, type == 8 ? StreamPackage::packageAsfStream : StreamPackage::packageAsfFile, type == 8) {}
    int convert(uint8_t*, int*, const uint8_t* data, int length, const ConvFrameInfo& info) override;
};

class CFLVStreamConv : public CFileStreamConv
{
public:
    explicit CFLVStreamConv(int type)
        : CFileStreamConv(type, type == 9 ? StreamPackage::packageFlvStream : StreamPackage::packageFlvFile, type == 9) {}
    int convert(uint8_t*, int*, const uint8_t* data, int length, const ConvFrameInfo& info) override;
    static int flvRate(int sourceRate);
};

class CWAVStreamConv : public CFileStreamConv
{
public:
    CWAVStreamConv() : CFileStreamConv(20, StreamPackage::packageWav, false) {}
    int convert(uint8_t*, int*, const uint8_t* data, int length, const ConvFrameInfo& info) override;
};

class CQZPSStreamConv : public CFileStreamConv
{
public:
    explicit CQZPSStreamConv(int type) : CFileStreamConv(type, StreamPackage::packageQzps, type == 22) {}
    int convert(uint8_t*, int*, const uint8_t* data, int length, const ConvFrameInfo& info) override;

private:
    std::unique_ptr<CAudioToMpeg2> m_mpeg;
    bool m_mpegOpen = false;
    uint64_t m_audioNext = 0; // stamp (90 kHz) of the next audio the transcoder gives
};

// RTP packets, each handed to the stream callback as the writer makes it.
class CRtpStreamConv : public CFileStreamConv
{
public:
    CRtpStreamConv() : CFileStreamConv(2, StreamPackage::packageRtp, true) {}
    int convert(uint8_t*, int*, const uint8_t* data, int length, const ConvFrameInfo& info) override;
    int getType() override { return 2; }
    StreamPackage::CPackage* writer() { return m_writer; }
};

class CMP4StreamConv : public CFileStreamConv
{
public:
    CMP4StreamConv(int type, int writerType) : CFileStreamConv(type, writerType, false) {}
    int convert(uint8_t*, int*, const uint8_t* data, int length, const ConvFrameInfo& info) override;
    int getType() override { return 3; }
    int open(const char* target, int64_t preHeader) override;
    int finish() override;
    int setErrorProc(ConvErrorProc proc, void* user);
    int setConvertMode(int64_t mode);
    int fileCount() const { return m_fileCount; }

protected:
    void write(const StreamPackage::PackageOutput& out) override;

private:
    int startNextFile();
    int sendAac(const uint8_t* data, int length, const ConvFrameInfo& info);

    ConvErrorProc m_errorProc = nullptr;
    void* m_errorUser = nullptr;
    int64_t m_convertMode = 0;
    std::string m_baseName, m_extension;
    int64_t m_preHeader = 0;
    int m_fileCount = 0;
    ConvFrameInfo m_lastKey{};
    std::unique_ptr<CAudioToAac> m_aac;
    bool m_aacOpen = false;
    ConvFrameInfo m_aacInfo{}; // the last audio frame the encoder took
    bool m_videoStarted = false; // a key frame went to this file's writer
};

} // namespace StreamConvertor
} // namespace Orvex

#endif
