// ASF files: Header Object, data packets and their payloads; the payloads of one video media
// object make one frame, every audio payload is a frame of its own.
#ifndef ORVEX_STREAMPARSER_ASFFILE_H
#define ORVEX_STREAMPARSER_ASFFILE_H

#include "StreamParser/ESParser.h"
#include "StreamParser/FileAnalyzer.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <vector>

namespace Orvex {
namespace StreamParser {

class CHikPsStream;
class CHikPrivateStream;

struct AsfPayloadInfo
{
    int64_t offset;
    uint32_t presentationTime;
    uint32_t mediaObject;
    uint32_t objectOffset;
    uint32_t replicatedLength;
    uint32_t length;
    uint32_t stream;
    uint32_t keyFrame;
    uint32_t objectSize; // media object size from the replicated data, 0 when not given
};

struct AsfStreamInfo
{
    uint8_t fileProperties[104] = {};
    uint8_t video[51] = {};
    uint8_t wave[18] = {};
    int videoEncodeType = 0;
    int videoStream = -1;
    int audioStream = -1;
    std::vector<uint8_t> codecPrivate;
    bool codecPrivateSet = false;

    uint32_t minPacketSize() const;
    int width() const;
    int height() const;
};

struct AsfPacketInfo
{
    uint32_t packetLength = 0, sequence = 0, padding = 0, sendTime = 0;
    uint16_t duration = 0;
    bool multiple = false;
    uint32_t parseInfoLength = 0;
};

class IASFDataObjectListener
{
public:
    virtual ~IASFDataObjectListener() = default;
    virtual void OnPayload(const AsfPayloadInfo& payload) = 0;
};

// Payloads of one data packet held in memory (`packet`, starting at file offset `base`).
class CDataPacketsParserBase
{
public:
    virtual ~CDataPacketsParserBase() = default;
    // Appends the packet's payloads from `at` on; returns the position behind the last one.
    virtual int ParsePayloads(std::vector<AsfPayloadInfo>* out, const uint8_t* packet, int at, int end, int64_t base,
                              uint8_t propertyFlags) = 0;
};

class CSinglePayloadParser : public CDataPacketsParserBase
{
public:
    int ParsePayloads(std::vector<AsfPayloadInfo>* out, const uint8_t* packet, int at, int end, int64_t base,
                      uint8_t propertyFlags) override;
};

class CMultiPayloadParser : public CDataPacketsParserBase
{
public:
    int ParsePayloads(std::vector<AsfPayloadInfo>* out, const uint8_t* packet, int at, int end, int64_t base,
                      uint8_t propertyFlags) override;
};

// Prepares gathered video bytes for a decoder.
class CAsfFrameFixer
{
public:
    explicit CAsfFrameFixer(const AsfStreamInfo& s) : m_streams(s) {}
    std::vector<uint8_t> Fix(const std::vector<uint8_t>& in, const SP_FrameInfo& f);

private:
    const AsfStreamInfo& m_streams;
    std::vector<uint8_t> m_stored;
};

class CASFFile : public IFileAnalzyer, public IASFDataObjectListener
{
public:
    CASFFile();
    ~CASFFile() override;
    // Reads the header; refuses a file none of whose streams is of a codec that is read.
    int Prepare(CSPSmartPtr<IFileManipulate>* source) override;
    int ParseFile(CSPSmartPtr<IFileManipulate>* source, IIndexCallBack* receiver) override;
    int ParseFileRange(CSPSmartPtr<IFileManipulate>*, IIndexCallBack*, int64_t, int64_t) override { return 0; }
    int GetProgress(int* percent) override;
    int GetFrameByIndex(SP_IndexInfo* index, SP_FrameInfo* frame) override;
    void Stop() override { m_stop = true; }
    void OnPayload(const AsfPayloadInfo& payload) override;

    // H.264 units out of a frame of the "N264" kind.
    static void ConvertN264(const uint8_t* data, int length, std::vector<uint8_t>* out);

private:
    void readHeader();
    int walkData();
    void emitFrame(uint32_t nextTime);
    void emitAudio();
    bool readPayloads(const std::vector<AsfPayloadInfo>& list, std::vector<uint8_t>* out);
    int deliver(SP_IndexInfo* index, SP_FrameInfo* f);

    std::unique_ptr<CESParser> m_es;
    CSPSmartPtr<IFileManipulate> m_indexReader;
    IIndexCallBack* m_callback = nullptr;
    int64_t m_fileLength = 0;
    std::atomic<int64_t> m_position{0};
    bool m_readFrameData = true;
    bool m_prepared = false;
    int m_audioSeq = 1, m_videoSeq = 1, m_frameRate = -1;
    bool m_haveObject = false;
    uint32_t m_lastObject = 0;
    uint32_t m_pendingFrame = 1, m_pendingTime = 0;
    CSPSmartPtr<IFileManipulate> m_frameFile;
    CSPMutex m_frameLock;
    AsfStreamInfo m_streams;
    std::atomic<bool> m_stop{false};
    CAsfFrameFixer m_fixer;
    std::list<std::vector<uint8_t>> m_indexBlocks, m_readBlocks;
    std::map<uint32_t, std::vector<AsfPayloadInfo>> m_framePayloads;
    std::map<int64_t, uint32_t> m_frameNumbers;
    std::unique_ptr<CHikPsStream> m_hikPs;
    std::unique_ptr<CHikPrivateStream> m_hikPrivate;
    std::unique_ptr<CHikPrivateStream> m_readHikPrivate; // read-back's own: describing changes its state
    std::vector<uint8_t> m_conversion;
    std::atomic<int> m_privateKind{0};
    // Fragments of the audio object being gathered; objects cut into several payloads by their
    // first offset, for read-back.
    std::vector<AsfPayloadInfo> m_audioPending;
    uint64_t m_audioGathered = 0;
    std::map<int64_t, std::vector<AsfPayloadInfo>> m_audioPieces;
    int m_keyFrames = 0;
    int m_largestFrame = 0;
    CSPMutex m_mapLock;
};

} // namespace StreamParser
} // namespace Orvex

#endif
