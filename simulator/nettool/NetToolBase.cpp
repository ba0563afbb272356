/*
 * Supplies the toolkit's failure reports, its replaceable clock, the reference handling of send
 * and receive records, and the retry loop for received data. DeliverWithRetry ties these together:
 * it reports each refusal and paces itself with SleepMs, so a replaced sleep function also governs
 * its waits.
 */
#include "nettool/NetToolBase.h"

#include "logone/LogOne.h"

#include <chrono>
#include <cstdarg>
#include <new>
#include <thread>

namespace NET_TOOL {

namespace {

std::atomic<TickFunction> g_tick{nullptr};
std::atomic<SleepFunction> g_sleep{nullptr};

constexpr int kMaxRefusals = 300;

} // namespace

void Report(const char *source, int line, int level, uint32_t code, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    LogOneTraceOutAll(E_LOG_LEVEL(level), int(code), source, line, format, args);
    va_end(args);
}

uint32_t RealTickMs()
{
    // Cutting to 32 bits makes the tick wrap after about 49.7 days; unsigned subtraction, as in
    // TicksSince, still gives the right distance across one wrap.
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

uint32_t TickMs()
{
    // Loaded once, so the pointer tested is the one called even if SetToolkitClock runs in
    // between.
    const TickFunction tick = g_tick.load();
    return tick ? tick() : RealTickMs();
}

void SleepMs(uint32_t ms)
{
    const SleepFunction sleep = g_sleep.load();
    if (sleep)
        sleep(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void SetToolkitClock(TickFunction tick, SleepFunction sleep)
{
    g_tick.store(tick);
    g_sleep.store(sleep);
}

CPerIoData::CPerIoData(int operation, int netType, CAutoBuffer *buffer)
    : m_operation(operation), m_netType(netType), m_buffer(buffer)
{
    if (m_buffer) {
        // The record's own reference keeps m_wsaBuf.buf valid until the destructor gives it back,
        // whatever the caller does with its own.
        m_buffer->AddRef();
        m_wsaBuf.buf = m_buffer->GetBuffer();
        m_wsaBuf.len = uint32_t(m_buffer->GetSize());
    }
    m_peer.sin_family = AF_INET;
}

CPerIoData::~CPerIoData()
{
    QZTools::ReleaseAndDestroy(m_buffer);
}

CSendQueueItem::CSendQueueItem(int32_t sendId, int socket, CAutoBuffer *buffer)
    : m_sendId(sendId), m_socket(socket), m_buffer(buffer)
{
    if (m_buffer)
        m_buffer->AddRef();
}

CSendQueueItem::~CSendQueueItem()
{
    QZTools::ReleaseAndDestroy(m_buffer);
}

// Blocks the calling thread while the listener refuses. The sleeps of 1 to 299 ms add up to 44850
// ms, about 45 seconds, before the 300th refusal gives up without a further sleep.
void DeliverWithRetry(ITPListener *listener, const char *source, uint32_t context, uint32_t key, uint8_t *data,
                      int length)
{
    for (int refused = 1; listener->OnRecvData(context, key, data, length) < 0; ++refused) {
        if (refused >= kMaxRefusals) {
            NT_REPORT(source, LEVEL_ERROR, ERR_INSUFFICIENT_MEMORY,
                      "Message to long that sdk can not process over in %d times, len:%d", kMaxRefusals, length);
            return;
        }
        NT_REPORT(source, LEVEL_DEBUG, ERR_INSUFFICIENT_MEMORY,
                  "Insufficient memory left to process message. Sleep a moment, time:%d, message len:%d", refused,
                  length);
        SleepMs(uint32_t(refused));
    }
}

} // namespace NET_TOOL
