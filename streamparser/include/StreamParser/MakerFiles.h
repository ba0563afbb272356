// File classes of the maker's program-stream and old formats and of the Star and Kaer
// recorders: indexed by their stream class, frames finished after they are read back.
#ifndef ORVEX_STREAMPARSER_MAKERFILES_H
#define ORVEX_STREAMPARSER_MAKERFILES_H

#include "StreamParser/FileAnalyzer.h"

#include <memory>
#include <vector>

namespace Orvex {
namespace StreamParser {

class CHikPrivateStream;

class CQZPSFile : public CFileParseBase
{
public:
    CQZPSFile();
    int GetFrameByIndex(SP_IndexInfo* index, SP_FrameInfo* frame) override;
    // PES payloads of the frame's kind (video 0xE0, audio 0xC0) appended to the payload buffer.
    virtual void ExtractPayload(int frameType, const uint8_t* bytes, int length);
    const std::vector<uint8_t>& Payload() const { return m_payload; }

protected:
    // The last pack ends with the file: the stream's flush closes it.
    int EndOfInput() override;

private:
    std::vector<uint8_t> m_payload;
    std::vector<uint8_t> m_out;
};

class CQZOldFile : public CFileParseBase
{
public:
    CQZOldFile();
    int OnFrame(SP_FrameInfo* frame) override;
};

class CStarFile : public CFileParseBase
{
public:
    CStarFile();
    ~CStarFile() override;
    int GetFrameByIndex(SP_IndexInfo* index, SP_FrameInfo* frame) override;

private:
    SP_FrameInfo m_saved{};
    std::unique_ptr<CQZAVStream> m_qzav;
    std::unique_ptr<CHikPrivateStream> m_hik;
    std::vector<uint8_t> m_out;
};

class CKaerFile : public CFileParseBase
{
public:
    CKaerFile();
    int GetFrameByIndex(SP_IndexInfo* index, SP_FrameInfo* frame) override;

private:
    std::vector<uint8_t> m_assembled;
    std::vector<uint8_t> m_out;
};

} // namespace StreamParser
} // namespace Orvex

#endif
