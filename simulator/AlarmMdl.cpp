/*
 * Remembers which connections subscribed to alarms and sends reports to them. Deal adds the
 * request's connection to a set, tells the listener, stores a reply and hands the item back to the
 * routing module. PushAlarm and PushEventStream walk a copy of that set and send through the
 * registry. m_lock guards the set and the reply object that PushAlarm reuses; the sends themselves
 * run outside it.
 */
#include "AlarmMdl.h"

#include "DataCenter.h"
#include "Device.h"
#include "ProcessObjects.h"
#include "WorkStream.h"
#include "protocol/JsonText.h"
#include "protocol/Operation.h"
#include "protocol/Pdu.h"
#include "support/AutoBuffer.h"

#include <json/value.h>

#include <cstring>
#include <new>

using DevProto::PutU32;

namespace {

// Byte 8 of a pushed alarm report.
constexpr uint8_t kPushByte8 = 2;

// The local wall-clock time counted as if it were UTC (standard time, no daylight saving).
time_t LocalAsUtc(time_t now)
{
    // timezone holds the seconds west of UTC, set by tzset from the TZ setting. At UTC+8 it is
    // -28800, so the result is now + 28800.
    tzset();
    return now - timezone;
}

} // namespace

CAlarmMdl::CAlarmMdl(CDevice &device, ISubscribeAlarmListener *listener)
    : CAnswerModule(device), m_listener(listener), m_clock([] { return time(nullptr); })
{
}

CAlarmMdl::~CAlarmMdl()
{
    QZTools::CReadWriteMutexLock lock(m_lock, true);
    m_subscribers.clear();
}

int CAlarmMdl::Deal(CInnerWorkStream *item)
{
    if (!item)
        return -1;
    // Null for an absent message or one of another type; the item is then handed on without a
    // reply.
    auto *request = dynamic_cast<CReqAlarm *>(item->GetRequest().m_message);
    if (request) {
        {
            QZTools::CReadWriteMutexLock lock(m_lock, true);
            // A set keeps one entry per pair, so a connection that subscribes twice still gets one
            // copy of a report.
            m_subscribers.insert({item->GetConnectionId(), item->GetSubNumber()});
        }
        if (m_listener)
            m_listener->OnAlarmSubscribe(request->m_alarmType, request->m_byte8, request->m_channels);
        if (auto *reply = new (std::nothrow) CRepAlarm) {
            reply->m_channelCount = m_device.GetChannelCount();
            reply->m_alarmType = request->m_alarmType;
            // Keeps the low 8 bits of the request's value.
            reply->m_byte8 = uint8_t(request->m_byte8);
            reply->m_channels = nullptr;
            StoreReply(*item, reply);
        }
    }
    return HandOn(m_device, item);
}

std::set<std::pair<uint32_t, uint32_t>> CAlarmMdl::GetSubscribers()
{
    // The copy lets callers send to the subscribers without holding m_lock.
    QZTools::CReadWriteMutexLock lock(m_lock, false, true, false);
    return m_subscribers;
}

int CAlarmMdl::PushAlarm(uint32_t alarmType, const std::vector<int32_t> &channels)
{
    CAutoBuffer *packet = nullptr;
    {
        QZTools::CReadWriteMutexLock lock(m_lock, true);
        m_pushChannels = channels;
        m_pushReply.m_channelCount = m_device.GetChannelCount();
        m_pushReply.m_alarmType = alarmType;
        m_pushReply.m_byte8 = kPushByte8;
        // The reply points at the member vector, so both are filled and encoded under one write
        // lock; otherwise a second push could change the channels in the middle of the encoding.
        m_pushReply.m_channels = &m_pushChannels;
        packet = EncodeToBuffer(m_pushReply);
    }
    // Taken after the block above has ended, because GetSubscribers locks m_lock itself.
    const auto subscribers = GetSubscribers();
    CDataCenter *registry = RegistryOf(m_device);
    int result = 0;
    if (packet && registry) {
        for (const auto &subscriber : subscribers) {
            // SendPacket uses up one reference per call, so each subscriber needs its own. The one
            // from EncodeToBuffer is dropped after the loop.
            packet->AddRef();
            result = registry->SendPacket(subscriber.first, subscriber.second, packet);
        }
    }
    QZTools::ReleaseAndDestroy(packet);
    return result;
}

int CAlarmMdl::PushEventStream(const std::vector<int32_t> &channels, const std::vector<int32_t> &senses,
                               int32_t base)
{
    CDataCenter *registry = RegistryOf(m_device);
    if (!registry)
        return 0;
    int result = 0;
    for (const auto &subscriber : GetSubscribers()) {
        // The shorter list sets the end: three channels with two senses give two notifications per
        // subscriber.
        for (size_t i = 0; i < channels.size() && i < senses.size(); ++i) {
            const char *sense = SenseMethodName(senses[i]);
            if (!sense)
                continue;
            uint32_t lastAttach = 0;
            const std::pair<uint32_t, uint32_t> attach = m_device.GetEventAttach(subscriber.first, lastAttach);

            Json::Value event(Json::objectValue);
            event["Code"] = "AlarmLocal";
            // Widened before the subtraction so that it cannot overflow 32 bits. Channel 5 with
            // base 1 gives index 4.
            event["Index"] = Json::Int64(channels[i]) - base;
            event["Action"] = "Start";
            event["Data"]["SenseMethod"] = sense;
            event["Data"]["UTC"] = Json::Int64(LocalAsUtc(m_clock()));
            Json::Value note(Json::objectValue);
            note["method"] = "client.notifyEventStream";
            note["params"]["SID"] = attach.second;
            note["params"]["eventList"].append(event);
            note["id"] = Json::Value();
            const std::string text = WriteJsonLine(note);

            CAutoBuffer *packet =
                CAutoBuffer::CreateBuffer(int(DevProto::kHeaderSize + text.size()), nullptr, false);
            if (!packet)
                return 0;
            uint8_t *p = packet->GetBuffer();
            p[0] = kEventCommand;
            // The header carries the text length twice, here and at byte 16.
            PutU32(p + 4, uint32_t(text.size()));
            PutU32(p + 8, lastAttach);
            PutU32(p + 16, uint32_t(text.size()));
            PutU32(p + 24, attach.first);
            std::memcpy(p + DevProto::kHeaderSize, text.data(), text.size());
            // The one reference of the new buffer, which SendPacket gives up.
            packet->AddRef();
            result = registry->SendPacket(subscriber.first, subscriber.second, packet);
        }
    }
    return result;
}
