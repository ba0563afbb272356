// Reference-counted data buffers handed around by the media code.
#ifndef ORVEX_MEMORY_PACKET_H
#define ORVEX_MEMORY_PACKET_H

#include <cstddef>
#include <cstdint>

#include "Infra/Function.h"

namespace Orvex {
namespace Memory {

class CPacket;

// Free procedure of a wrapped buffer and release procedure of a reference packet:
// called with (buffer or release argument, size or capacity).
typedef Infra::TFunction2<void, void*, size_t> PacketFreeProc;

// The internal packet behind a CPacket handle.
struct PacketInternal
{
    virtual void destroy() = 0;
    virtual int addRef() = 0;
    virtual int release() = 0;
    virtual size_t append(const void* data, size_t len) = 0;
    virtual uint8_t* getBuffer() = 0;
    virtual size_t size() = 0;
    virtual bool resize(size_t n) = 0;
    virtual size_t capacity() = 0;
    virtual uint8_t* getExtBuffer() = 0;
    virtual size_t getExtSize() = 0;

    // Managed packet from the packet manager.
    static PacketInternal* create(size_t size, size_t extSize);
    // Slice of a parent's data.
    static PacketInternal* create(const CPacket& parent, size_t offset, size_t size, size_t extSize);
    // Wrapped caller buffer.
    static PacketInternal* create(void* buffer, size_t size, const PacketFreeProc& freeProc);
    // Reference packet: data attached later by append, released through releaseProc.
    static PacketInternal* create(size_t capacity, const PacketFreeProc& releaseProc, void* releaseArg,
                                  size_t extSize);

protected:
    ~PacketInternal() = default;
};

class CPacket
{
public:
    CPacket() : m_internal(nullptr) {}
    CPacket(const CPacket& other);
    CPacket(CPacket&& other) noexcept : m_internal(other.m_internal) { other.m_internal = nullptr; }
    CPacket(size_t size, size_t extSize);
    CPacket(const CPacket& parent, size_t offset, size_t size, size_t extSize);
    CPacket(void* buffer, size_t size, PacketFreeProc freeProc);
    CPacket(size_t capacity, PacketFreeProc releaseProc, void* releaseArg, size_t extSize);
    virtual ~CPacket();

    CPacket& operator=(const CPacket& other);
    CPacket& operator=(CPacket&& other) noexcept;

    void reset();
    bool valid() const { return m_internal != nullptr; }
    size_t size() const;
    size_t capacity() const;
    uint8_t* getBuffer() const;
    size_t append(const void* data, size_t len);
    bool resize(size_t n);
    uint8_t* getExtBuffer() const;
    size_t getExtSize() const;

private:
    PacketInternal* m_internal;
};

} // namespace Memory
} // namespace Orvex

#endif
