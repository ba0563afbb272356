/*
 * Builds byte blocks that own their memory and give it back when destroyed, either with free or
 * through the release function they were adopted with. When a factory returns null, the data
 * passed in still belongs to the caller.
 */
#include "support/AutoBuffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

CAutoBuffer *CAutoBuffer::CreateBuffer(int size, uint8_t *data, bool copy)
{
    if (size < 1)
        return nullptr;
    CAutoBuffer *buffer = new (std::nothrow) CAutoBuffer;
    if (!buffer)
        return nullptr;
    if (copy) {
        // The extra byte holds the zero: size 4 allocates 5 bytes and sets m_data[4], while m_size
        // stays 4.
        buffer->m_data = static_cast<uint8_t *>(std::malloc(size_t(size) + 1));
        if (buffer->m_data) {
            if (data)
                std::memcpy(buffer->m_data, data, size_t(size));
            else
                std::memset(buffer->m_data, 0, size_t(size));
            buffer->m_data[size] = 0;
        }
    } else if (data) {
        buffer->m_data = data;
    } else {
        buffer->m_data = static_cast<uint8_t *>(std::calloc(size_t(size), 1));
    }
    // Null here means a failed allocation, since adopted data is non-null.
    if (!buffer->m_data) {
        delete buffer;
        return nullptr;
    }
    buffer->m_size = uint32_t(size);
    return buffer;
}

CAutoBuffer *CAutoBuffer::Adopt(uint8_t *data, int size, void (*release)(uint8_t *))
{
    if (size < 1 || !data || !release)
        return nullptr;
    CAutoBuffer *buffer = new (std::nothrow) CAutoBuffer;
    if (!buffer)
        return nullptr;
    buffer->m_data = data;
    buffer->m_size = uint32_t(size);
    buffer->m_release = release;
    return buffer;
}

CAutoBuffer::~CAutoBuffer()
{
    if (m_release)
        m_release(m_data);
    else
        std::free(m_data);
}
