// Thin wrappers of an operating-system event and thread with the wait results of the
// simulator's threads: 0 signalled or ended, 258 time-out, 0xFFFFFFFF failure.
#pragma once

#include <cstdint>
#include <memory>

constexpr uint32_t kOSWaitObject0 = 0;
constexpr uint32_t kOSWaitTimeout = 258;
constexpr uint32_t kOSWaitFailed = 0xFFFFFFFFu;
constexpr uint32_t kOSInfinite = 0xFFFFFFFFu;

struct OSEventState;

class COSEvent {
public:
    COSEvent() = default;
    COSEvent(const COSEvent &) = delete;
    COSEvent &operator=(const COSEvent &) = delete;
    virtual ~COSEvent();

    // 0 on success, -1 on failure.
    int CreateOSEvent(bool manualReset, bool initialState);
    void CloseOSEvent();
    void SetOSEvent();
    void ResetOSEvent();
    // Timeout in ms (kOSInfinite waits without end). A signalled auto-reset event is
    // consumed by the wait that sees it.
    uint32_t WaitForOSEvent(uint32_t timeoutMs);

    bool IsCreated() const { return m_created != 0; }
    bool IsManualReset() const { return m_manualReset != 0; }

private:
    std::shared_ptr<OSEventState> m_handle;
    int32_t m_created = 0;
    int32_t m_manualReset = 0;
};
