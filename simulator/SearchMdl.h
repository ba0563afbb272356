// The record search: whether a recording of a channel starts at a given second. The answer
// holds one record describing the first recording found in Records, or none.
#pragma once

#include "AnswerModule.h"

class CSearchMdl : public CAnswerModule {
public:
    explicit CSearchMdl(CDevice &device) : CAnswerModule(device) {}

    int Deal(CInnerWorkStream *item) override;
};
