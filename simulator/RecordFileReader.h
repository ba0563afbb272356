// One station recording, whatever its container, read as the device's own stream: one QZAV
// packet per frame, from the first video key frame on. The "FileParser" component indexes the
// file on a thread of its own while the reader builds its own frame index from the index steps;
// reading begins once the first key frame is indexed and never overtakes the index. The
// "StreamPackage" component ("dav") packs each frame.
#pragma once

#include "Component/ComPtr.h"
#include "Infra/Mutex.h"
#include "Infra/Time.h"
#include "Memory/Packet.h"
#include "StreamPackage/StreamPackage.h"
#include "StreamParser/ParserComponents.h"

#include <cstdint>
#include <vector>

class CRecordFileReader {
public:
    enum State : int32_t { kIndexing = 1, kIndexComplete = 2, kFailed = 3, kReady = 4 };

    // Starts indexing; a reader that cannot start is in state failed.
    explicit CRecordFileReader(const char *path);
    ~CRecordFileReader();
    CRecordFileReader(const CRecordFileReader &) = delete;
    CRecordFileReader &operator=(const CRecordFileReader &) = delete;

    // The size of the QZAV packet put into packet; 0 when no frame is ready now (also after a
    // failure that may pass); -1 at the end (every indexed frame read) or when failed.
    int ReadPacket(Orvex::Memory::CPacket &packet);
    // The next frame becomes the first one whose play time is the start time plus seconds; a
    // seek before indexing has finished or outside the recording changes nothing.
    void SeekTime(int seconds);
    // The parser's index delegate, on its index thread. Always false.
    bool IndexFrame(Orvex::StreamParser::FrameInfoMap &map, Orvex::StreamParser::IStreamParserData &data);

    int32_t GetState();
    int32_t GetIndexedCount();
    int32_t GetNextPosition();

private:
    struct FrameIndexEntry {
        uint64_t fileoffset;
        int32_t headerlen;
    };

    Orvex::Infra::CMutex m_mutex;
    int32_t m_state = kIndexing;
    int32_t m_frameRate = 10;
    int32_t m_width = 1280;
    int32_t m_height = 720;
    std::vector<int32_t> m_videoNumbers;
    std::vector<FrameIndexEntry> m_index;
    Orvex::StreamParser::FrameInfoMap m_work;
    Orvex::Component::TComPtr<Orvex::StreamParser::IFileParser> m_parser;
    Orvex::Component::TComPtr<Orvex::StreamPackage::IStreamPackage> m_packager;
    int32_t m_firstPosition = 0;
    int32_t m_indexedCount = 0;
    int32_t m_nextPosition = 0;
    Orvex::Infra::CTime m_startTime;
    Orvex::Infra::CTime m_endTime;
};
