// The configuration module: the platform's passive-connection objects, the configuration
// query and the channel names. Every answer is canned or derived from the device's fixed
// figures; nothing is ever stored or changed.
#pragma once

#include "AnswerModule.h"

#include <cstdint>

class CConfigMdl : public CAnswerModule {
public:
    // The port every AddObject answer names.
    static constexpr uint32_t kPassivePort = 37777;

    explicit CConfigMdl(CDevice &device) : CAnswerModule(device) {}

    int Deal(CInnerWorkStream *item) override;
    int OnAddObject(CInnerWorkStream *item);
    int OnDeleteObject(CInnerWorkStream *item);
    int OnQueryConfig(CInnerWorkStream *item);
    int OnChannelInfo(CInnerWorkStream *item);
};
