// The alarm module: takes the platform's alarm subscriptions, keeps the subscribed
// connections, tells the device which channels were subscribed and answers with the alarm
// reply. Its two push operations send an alarm report (binary, or a JSON event notification)
// to every subscriber; the simulator raises no alarms of its own, so nothing calls them.
#pragma once

#include "AnswerModule.h"
#include "protocol/InfoMessages.h"
#include "support/ReadWriteMutex.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <set>
#include <utility>
#include <vector>

class ISubscribeAlarmListener;

class CAlarmMdl : public CAnswerModule {
public:
    static constexpr uint8_t kEventCommand = 0xF6;

    CAlarmMdl(CDevice &device, ISubscribeAlarmListener *listener);
    ~CAlarmMdl() override;

    // The subscription.
    int Deal(CInnerWorkStream *item) override;

    // The result of the last send; 0 without subscribers.
    int PushAlarm(uint32_t alarmType, const std::vector<int32_t> &channels);
    // For each subscriber one notification per channel, naming the sense method of the same
    // position (0 to 7; a position without a known one is skipped). The result of the last
    // send; 0 when nothing was sent.
    int PushEventStream(const std::vector<int32_t> &channels, const std::vector<int32_t> &senses, int32_t base);

    std::set<std::pair<uint32_t, uint32_t>> GetSubscribers();
    // The clock of the notifications' "UTC" (tests fix it).
    void SetClock(std::function<time_t()> clock) { m_clock = std::move(clock); }

private:
    ISubscribeAlarmListener *m_listener;
    std::set<std::pair<uint32_t, uint32_t>> m_subscribers;
    QZTools::CReadWriteMutex m_lock;
    CRepAlarm m_pushReply;
    std::vector<int32_t> m_pushChannels;
    std::function<time_t()> m_clock;
};
