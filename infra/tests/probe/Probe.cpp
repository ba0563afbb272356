// A component made through the creator registry's library loading.
#include "Component/Unknown.h"

namespace {

class Probe : public Orvex::Component::IUnknown
{
public:
    void destroy() override { delete this; }
    Orvex::Infra::CBuildVersion getVersion() override
    {
        return Orvex::Infra::CBuildVersion("Probe", 1, 0, 0, "$Rev: 1 $", __DATE__);
    }
};

} // namespace

extern "C" __attribute__((visibility("default"))) Orvex::Component::IUnknown* createProbeObject(void*)
{
    return new Probe;
}
