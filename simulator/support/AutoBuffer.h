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

    ~CAutoBuffer() override;

    uint8_t *GetBuffer() const { return m_data; }
    int32_t GetSize() const { return int32_t(m_size); }

private:
    CAutoBuffer() = default;

    uint8_t *m_data = nullptr;
    uint32_t m_size = 0;
};
