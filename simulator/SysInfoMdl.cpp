/*
 * Three answer modules that work alike: each casts the item's message to the request type it
 * expects, stores a reply on the item and hands the item on. System information comes mostly from
 * bodies filled once in the constructor, while the account reply reads the device's current
 * account. The monitor module also attaches the connection to channels or detaches it, and is the
 * one that ends an item itself, when the channel is unknown.
 */
#include "SysInfoMdl.h"

#include "Channel.h"
#include "DataCenter.h"
#include "Device.h"
#include "WorkStream.h"
#include "protocol/InfoMessages.h"
#include "protocol/JsonRpcMessages.h"
#include "protocol/MediaMessages.h"
#include "protocol/Operation.h"
#include "protocol/Pdu.h"

#include <cstring>
#include <new>

using DevProto::PutU16;
using DevProto::PutU32;

namespace {

constexpr char kAttachMethod[] = "eventManager.attach";

// The two times of the type-2 block: 2029-03-05 03:13:55 and 04:13:55.
constexpr uint32_t kBlockFrom = 0x74CA3377;
// Larger than kBlockFrom by 0x1000, which is one hour in the packed form: the seconds and minutes
// take the low 12 bits.
constexpr uint32_t kBlockTo = 0x74CA4377;
// Written out as 32-bit words, 48 bytes for each copy; a type-2 answer holds two copies.
constexpr uint32_t kType2Block[12] = {1, 1, 1, kBlockFrom, kBlockTo, 0, kBlockFrom, kBlockTo, 8888, 88, 0, 0};

} // namespace

// ---------------------------------------------------------------- system information

CSysInfoMdl::CSysInfoMdl(CDevice &device) : CAnswerModule(device)
{
    // These bodies are built once and only read afterwards, so every request of a type gets the
    // same bytes.
    m_type0[0] = 2;
    m_type0[1] = 'B';
    m_type0[2] = '1';
    m_type0[3] = 'A';
    PutU32(m_type0 + 4, 10);
    PutU32(m_type0 + 12, 1);
    const uint32_t packed = PackedTime::Pack(2028, 1, 1, 1, 1, 1).value;
    PutU32(m_type0 + 16, packed);
    PutU32(m_type0 + 20, packed);
    PutU32(m_type0 + 24, 1);
    PutU32(m_type0 + 28, 1);
    PutU32(m_type0 + 32, 100);
    PutU32(m_type0 + 36, 1);

    m_type1[0] = 0x30;
    m_type1[1] = 0x30;
    // The one value here taken from the device; it has a single byte, so counts above 255 would
    // wrap.
    m_type1[2] = uint8_t(device.GetChannelCount());
    // Fills bytes 3 to 10; byte 11 is set on its own next.
    std::memset(m_type1 + 3, 1, 8);
    m_type1[11] = 0x30;
    PutU16(m_type1 + 12, 2013);
    m_type1[14] = 1;
    m_type1[15] = 12;
    // Copies the six characters into bytes 16 to 21 without a terminator.
    std::memcpy(m_type1 + 16, "000123", 6);
    m_type1[30] = 'N';

    PutU32(m_type3, 2);
    PutU32(m_type3 + 4, 1);
}

int CSysInfoMdl::Deal(CInnerWorkStream *item)
{
    if (!item)
        return -1;
    // Other subtypes go to OnSysInfo, whose cast fails for a foreign message and leaves the item
    // without a reply. The item is handed on in every case.
    switch (item->GetRequest().m_subtype) {
    case DevProto::kReqMediaCapInfo: OnMediaCapability(*item); break;
    case DevProto::kReqFaker: OnJsonRpc(*item); break;
    default: OnSysInfo(*item); break;
    }
    return HandOn(m_device, item);
}

void CSysInfoMdl::OnMediaCapability(CInnerWorkStream &item)
{
    auto *request = dynamic_cast<CReqMediaCapInfo *>(item.GetRequest().m_message);
    auto *reply = request ? new (std::nothrow) CRepMediaCapInfo : nullptr;
    if (!reply)
        return;
    reply->m_mediaType = request->m_mediaType;
    reply->m_byte8 = 0;
    // Points at a member, so unlike the local buffer in OnSysInfo it needs no reset after
    // StoreReply.
    reply->m_data = m_mediaCap;
    reply->m_dataLength = kMediaCapSize;
    StoreReply(item, reply);
}

void CSysInfoMdl::OnJsonRpc(CInnerWorkStream &item)
{
    auto *request = dynamic_cast<CReqFaker *>(item.GetRequest().m_message);
    auto *reply = request ? new (std::nothrow) CRepFaker : nullptr;
    if (!reply)
        return;
    // Only an exact match of the method name counts as an attach; other calls are answered with
    // the counter's current value.
    const bool attach = request->m_method == kAttachMethod;
    // The value this request's own decoding produced, not whatever another thread made since.
    const uint32_t attachValue =
        attach ? uint32_t(request->m_attachValue) : uint32_t(request->m_counters->CurrentAttach());
    // The request's identifying fields are repeated, so that the caller can match the answer to
    // its call.
    reply->m_command = request->m_command;
    reply->m_headerValue = request->m_headerValue;
    reply->m_id = request->m_id;
    reply->m_instance = request->m_instance;
    reply->m_proc = request->m_proc;
    reply->m_session = request->m_session;
    reply->m_method = request->m_method;
    reply->m_attachValue = attachValue;
    StoreReply(item, reply);
    // Remembers which connection, session and request id the events belong to, with the same value
    // the reply carries.
    if (attach)
        m_device.SetEventAttach(item.GetConnectionId(), request->m_attachSession, attachValue, request->m_id);
}

void CSysInfoMdl::OnSysInfo(CInnerWorkStream &item)
{
    auto *request = dynamic_cast<CReqSysInfo *>(item.GetRequest().m_message);
    auto *reply = request ? new (std::nothrow) CRepSysInfo : nullptr;
    if (!reply)
        return;
    reply->m_infoType = request->m_infoType;
    reply->m_byte18 = kByte18;
    // Bodies built per request; the encoder copies them.
    uint8_t built[kType2Size] = {};
    const uint8_t *data = nullptr;
    uint32_t length = 0;
    auto text = [&](const char *value) {
        // Copies without the terminator, but the answer always has kTextSize bytes: "12345" is
        // followed by zeros up to that length.
        std::memcpy(built, value, std::strlen(value));
        data = built;
        length = kTextSize;
    };
    switch (request->m_infoType) {
    case 0:
        data = m_type0;
        length = kType0Size;
        break;
    case 1:
        data = m_type1;
        length = kType1Size;
        break;
    case 2:
        // A type-2 body is the type-3 body followed by the block twice; word 3 of the second copy
        // lies at kType3Size + kType2BlockSize + 12.
        std::memcpy(built, m_type3, kType3Size);
        for (uint32_t copy = 0; copy < 2; ++copy)
            for (uint32_t i = 0; i < 12; ++i)
                PutU32(built + kType3Size + copy * kType2BlockSize + 4 * i, kType2Block[i]);
        data = built;
        length = kType2Size;
        break;
    case 3:
        data = m_type3;
        length = kType3Size;
        break;
    case 7: text("111111111111"); break;
    case 8: text("12345"); break;
    case 11: text("N5"); break;
    default: break;
    }
    // An unknown type is still answered, with 2 here and no data, so the asker is not left
    // waiting.
    reply->m_byte16 = data ? 0 : 2;
    reply->m_data = data;
    reply->m_dataLength = length;
    StoreReply(item, reply);
    // The reply lives on with the item while the local buffer ends with this method, so the
    // pointer must not remain.
    reply->m_data = nullptr;
}

// ---------------------------------------------------------------- user accounts

int CUserAccountMdl::Deal(CInnerWorkStream *item)
{
    if (!item)
        return -1;
    auto *request = dynamic_cast<CReqUserAccount *>(item->GetRequest().m_message);
    if (auto *reply = new (std::nothrow) CRepUserAccount) {
        // A message of another type is still answered, with query type 0.
        reply->m_queryType = request ? request->m_queryType : 0;
        reply->m_byte12 = 0;
        // The platform reads the account back from the user list; the reply goes only to a
        // logged-in connection and is never traced.
        const DeviceAccount account = m_device.GetDeviceAccount();
        reply->m_userName = account.user;
        reply->m_password = account.password;
        StoreReply(*item, reply);
    }
    return HandOn(m_device, item);
}

// ---------------------------------------------------------------- real monitor

int CRealPlayMdl::Deal(CInnerWorkStream *item)
{
    if (!item)
        return -1;
    auto *request = dynamic_cast<CReqRealPlay *>(item->GetRequest().m_message);
    CDataCenter *registry = RegistryOf(m_device);
    // Other subtypes, a foreign message or a missing registry pass on without a reply.
    if (item->GetRequest().m_subtype != DevProto::kReqRealPlay || !request || !registry)
        return HandOn(m_device, item);

    const int version = registry->GetProtocolVersion();
    if (auto *reply = new (std::nothrow) CRepRealPlay) {
        reply->m_status = 0;
        reply->m_transactionId = request->m_transactionId;
        reply->m_protocolVersion = uint8_t(version);
        StoreReply(*item, reply);
    }
    const uint32_t connectionId = item->GetConnectionId();
    const int channelCount = registry->GetChannelCount();
    // Here one request sets all channels at once from its per-channel arrays, which are read for
    // 16 entries at most. State 1 attaches, 0 detaches, and other values leave the channel as it
    // is.
    if (version == 5 && channelCount <= 16) {
        for (int i = 0; i < channelCount && i < 16; ++i) {
            CChannel *channel = m_device.GetChannel(i);
            if (!channel)
                continue;
            if (request->m_channelState[i] == 1)
                channel->Attach(connectionId, i, request->m_channelStream[i]);
            else if (request->m_channelState[i] == 0)
                channel->Detach(connectionId, i);
        }
    } else if (version == 5 || version == 6) {
        // Version 6, or version 5 with more than 16 channels, names a single channel. Other
        // versions get only the reply.
        CChannel *channel = m_device.GetChannel(request->m_channel);
        if (!channel) {
            // The item is not handed on, so it is released here together with the reply stored
            // above, which is never sent.
            QZTools::ReleaseAndDestroy(item);
            return -1;
        }
        // In version 6 the request names the connection the stream goes to; in version 5 it is the
        // one the request came on.
        const uint32_t number = version == 6 ? request->m_connectionId : connectionId;
        if (request->m_state == 1)
            channel->Attach(number, request->m_channel, request->m_stream);
        else if (request->m_state == 0)
            channel->Detach(number, request->m_channel);
    }
    // Handed on only now, so the channels are attached before the reply goes out.
    return HandOn(m_device, item);
}
