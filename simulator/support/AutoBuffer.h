// Reference-counted owned byte block in which every encoded packet travels.
#pragma once

#include "support/Referable.h"

#include <cstdint>

class CAutoBuffer : public QZTools::IReferable {
public:
    // Size below 1 gives null. copy false: adopts data (a block from malloc, freed with the
    // buffer), or allocates size zero bytes when data is null. copy true: copies size bytes
    // and keeps a zero byte behind them. The new buffer's count is 0.
    static CAutoBuffer *CreateBuffer(int size, uint8_t *data, bool copy);
    // Adopts data, which goes back through release (not free) with the buffer; null (release
    // not called) when size is below 1 or memory runs out.
    static CAutoBuffer *Adopt(uint8_t *data, int size, void (*release)(uint8_t *));

    ~CAutoBuffer() override;

    uint8_t *GetBuffer() const { return m_data; }
    int32_t GetSize() const { return int32_t(m_size); }

private:
    CAutoBuffer() = default;

    uint8_t *m_data = nullptr;
    uint32_t m_size = 0;
    void (*m_release)(uint8_t *) = nullptr;
};
