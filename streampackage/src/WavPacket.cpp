/*
 * Writes mono 8 kHz audio as a WAV stream, either 16-bit PCM or A-law. start puts out a 44-byte
 * header to reserve its place, the first accepted frame fixes the sample format and has the header
 * written again, and stop writes it once more with the final sizes. m_bytesWritten counts header
 * and samples together, and both size fields derive from it.
 */
#include "StreamPackage/WavPacket.h"

#include <cstring>

namespace Orvex {
namespace StreamPackage {

CWavPacket::CWavPacket(const PackageCreateParam* param)
    : CPackage(packageWav, param), m_bytesWritten(0), m_started(false), m_firstFrame(false), m_encodeType(16)
{
    std::memset(m_header, 0, sizeof m_header);
}

CWavPacket::~CWavPacket() {}

int CWavPacket::init()
{
    return packageOk;
}

int CWavPacket::deinit()
{
    return packageOk;
}

int CWavPacket::getIndexInfo(PackageIndexInfo*)
{
    return packageOk;
}

// Rewrites the whole header from the current format and byte count, so both must be up to date
// before the call. With 16000 sample bytes the count is 16044, giving a RIFF size of 16036 and a
// data size of 16000.
void CWavPacket::writeHeader()
{
    // A-law samples are one byte each; the header must say so or every reader plays noise.
    const bool alaw = m_encodeType == 14;
    const uint32_t bits = alaw ? 8 : 16;
    uint8_t* h = m_header;
    std::memcpy(h, "RIFF", 4);
    writeLittleEndian32(h + 4, m_bytesWritten - 8);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    writeLittleEndian32(h + 16, 16);
    // Format tag 6 is A-law and 1 is PCM.
    writeLittleEndian16(h + 20, alaw ? 6 : 1);
    writeLittleEndian16(h + 22, 1);
    writeLittleEndian32(h + 24, 8000);
    writeLittleEndian32(h + 28, 8000 * bits / 8);
    writeLittleEndian16(h + 32, bits / 8);
    writeLittleEndian16(h + 34, bits);
    std::memcpy(h + 36, "data", 4);
    writeLittleEndian32(h + 40, m_bytesWritten - 44);
    m_buffer.reset();
    m_buffer.append(m_header, sizeof m_header);
    if (m_buffer.data())
        output(m_buffer.data(), m_buffer.length(), 0, 0);
}

int CWavPacket::start(const void*, void*)
{
    m_bytesWritten = 0;
    m_encodeType = 16;
    m_firstFrame = false;
    writeHeader();
    // Added after the header is written, so the sizes in this first header are placeholders that
    // wrap below zero.
    m_bytesWritten += 44;
    m_started = true;
    return packageOk;
}

int CWavPacket::inputFrame(const PackageFrameInfo* f, void*)
{
    if (!f || !f->data || f->length <= 0 || !m_started || f->frameKind != frameAudio)
        return packageBadFrame;
    if (f->encodeType != 14 && f->encodeType != 16)
        return packageBadEncode;
    if (!m_firstFrame) {
        // Must be set before writeHeader, which picks the sample width from it.
        m_encodeType = f->encodeType;
        writeHeader();
        m_firstFrame = true;
    } else if (f->encodeType != m_encodeType) {
        // One file holds one sample format.
        return packageBadEncode;
    }
    // The size fields are 32 bits: a frame that would carry the file past them is refused.
    if (uint64_t(m_bytesWritten) + uint64_t(f->length) > 0xFFFFFFFFull)
        return packageNoMemory;
    // Samples are passed with their position in the file, and the count grows by what output
    // returns.
    m_bytesWritten += output(f->data, uint32_t(f->length), 0, int64_t(m_bytesWritten));
    return packageOk;
}

int CWavPacket::stop(void*, void*)
{
    if (!m_started)
        return packageBadFrame;
    writeHeader();
    return packageOk;
}

} // namespace StreamPackage
} // namespace Orvex
