/*
 * Answers configuration requests with fixed or computed data. Deal picks a handler by the
 * request's subtype; the handler builds a reply, has StoreReply encode it into the item, and Deal
 * hands the item on for sending. Some replies only borrow their body or text from a local
 * variable, so these must be encoded before the handler returns and the pointer cleared
 * afterwards. The counter behind the passive connection numbers is shared by the whole process.
 */
#include "ConfigMdl.h"

#include "DataCenter.h"
#include "Device.h"
#include "WorkStream.h"
#include "protocol/ConfigMessages.h"
#include "protocol/LoginMessages.h"
#include "protocol/Operation.h"
#include "support/Utf16.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

// Every AddObject answer of the process takes the next number.
std::atomic<uint32_t> g_passiveConnections{100};

// Copies of the device's configuration records per answer.
constexpr int kRecordCopies = 16;

// The configuration types and their bodies; other types are answered with result 2.
enum ConfigType : uint32_t {
    kGeneral = 0,
    kNetwork = 2,
    kEthernet = 39,
    kNewSetting = 123,
    kWorkSheet = 125,
    kRecords40 = 126,
    kRecords180 = 127,
    kAutoMode = 133,
};
constexpr uint32_t kUnknownType = 2;
constexpr uint32_t kGeneralSize = 22;
constexpr char kAutoModeText[] = "1:Auto";

struct FreeBlock {
    void operator()(uint8_t *p) const { std::free(p); }
};
using Block = std::unique_ptr<uint8_t, FreeBlock>;

// A body from a helper's Encode.
Block HelperBody(IPDU &helper, uint32_t &length)
{
    // The block is released with free, so it must come from the malloc family.
    return Block(helper.Encode(length));
}

Block Copies(const uint8_t *record, uint32_t size, uint32_t &length)
{
    // Records of 40 bytes give a body of 640 bytes, records of 180 bytes one of 2880.
    Block body(static_cast<uint8_t *>(std::calloc(size_t(size) * kRecordCopies, 1)));
    if (!body)
        return nullptr;
    for (int i = 0; i < kRecordCopies; ++i)
        std::memcpy(body.get() + size_t(i) * size, record, size);
    // Written on success only; on failure the caller's length stays as it was.
    length = size * kRecordCopies;
    return body;
}

} // namespace

int CConfigMdl::Deal(CInnerWorkStream *item)
{
    if (!item)
        return -1;
    switch (item->GetRequest().m_subtype) {
    case DevProto::kReqAddConn: OnAddObject(item); break;
    case DevProto::kReqDelConn: OnDeleteObject(item); break;
    case DevProto::kReqQueryConfig: OnQueryConfig(item); break;
    case DevProto::kReqChannelInfo: OnChannelInfo(item); break;
    // An unknown subtype gets no reply but is still handed on, so its reference is given up.
    default: break;
    }
    return HandOn(m_device, item);
}

int CConfigMdl::OnAddObject(CInnerWorkStream *item)
{
    // Holds the item for the length of the handler; the release at the end matches it.
    item->AddRef();
    auto *request = dynamic_cast<CReqAddConn *>(item->GetRequest().m_message);
    // A request of another type or a failed allocation leaves the item without a reply.
    if (auto *reply = request ? new (std::nothrow) CRepAddConn : nullptr) {
        reply->m_transactionId = request->m_transactionId;
        reply->m_status = 0;
        const std::string address = Utf16ToUtf8(m_device.GetLocalAddress(), Utf16Length(m_device.GetLocalAddress()));
        // Cuts an address that does not fit and still ends it with a null character.
        std::snprintf(reply->m_ip, sizeof reply->m_ip, "%s", address.c_str());
        reply->m_port = kPassivePort;
        // fetch_add returns the old value, so the first answer carries 100 + 1 = 101 and
        // concurrent requests get different numbers.
        reply->m_connectionId = g_passiveConnections.fetch_add(1) + 1;
        StoreReply(*item, reply);
    }
    QZTools::ReleaseAndDestroy(item);
    return 0;
}

int CConfigMdl::OnDeleteObject(CInnerWorkStream *item)
{
    item->AddRef();
    auto *request = dynamic_cast<CReqDelConn *>(item->GetRequest().m_message);
    if (auto *reply = request ? new (std::nothrow) CRepDelConn : nullptr) {
        reply->m_transactionId = request->m_transactionId;
        reply->m_status = 0;
        StoreReply(*item, reply);
        if (CDataCenter *registry = RegistryOf(m_device))
            registry->RemoveSub(item->GetConnectionId(), request->m_connectionId);
    }
    QZTools::ReleaseAndDestroy(item);
    return 0;
}

int CConfigMdl::OnQueryConfig(CInnerWorkStream *item)
{
    item->AddRef();
    auto *request = dynamic_cast<CReqQueryConfig *>(item->GetRequest().m_message);
    if (auto *reply = request ? new (std::nothrow) CRepQueryConfig : nullptr) {
        // The query's type and three of its bytes are echoed; m_byte19 is the result, changed only
        // for an unknown type.
        reply->m_configType = request->m_configType;
        reply->m_byte17 = request->m_byte17;
        reply->m_byte18 = request->m_byte18;
        reply->m_byte24 = request->m_byte24;
        reply->m_byte19 = 0;
        Block body;
        uint32_t length = 0;
        switch (request->m_configType) {
        case kGeneral:
            body.reset(static_cast<uint8_t *>(std::calloc(kGeneralSize, 1)));
            if (body) {
                body.get()[13] = 1;
                length = kGeneralSize;
            }
            break;
        case kNetwork: {
            CNetConfig helper;
            body = HelperBody(helper, length);
            break;
        }
        case kEthernet: {
            CEthernetConfig helper;
            // The request's byte picks the form the helper encodes.
            helper.m_form = request->m_byte24;
            body = HelperBody(helper, length);
            break;
        }
        case kNewSetting: {
            CNewConfigSetting helper;
            body = HelperBody(helper, length);
            break;
        }
        case kWorkSheet: {
            CWorkSheetConfig helper;
            body.reset(helper.Encode(length));
            break;
        }
        case kRecords40:
            // Copies reads 40 bytes from this pointer, so the record must be at least that long.
            body = Copies(m_device.GetConfigRecord2(), 40, length);
            break;
        case kRecords180:
            body = Copies(m_device.GetConfigRecord(), 180, length);
            break;
        case kAutoMode:
            // sizeof counts the terminating null, so the body is 7 bytes for 6 characters.
            body.reset(static_cast<uint8_t *>(std::malloc(sizeof kAutoModeText)));
            if (body) {
                std::memcpy(body.get(), kAutoModeText, sizeof kAutoModeText);
                length = sizeof kAutoModeText;
            }
            break;
        default:
            // The reply is still sent, with an empty body.
            reply->m_byte19 = kUnknownType;
            break;
        }
        // Keeps length and pointer in step when an allocation or an encoding failed.
        if (!body)
            length = 0;
        // Borrowed: the local block keeps ownership and frees the body when this scope ends.
        reply->m_body = body.get();
        reply->m_bodyLength = length;
        StoreReply(*item, reply);
        // The encoder copied the body.
        reply->m_body = nullptr;
    }
    QZTools::ReleaseAndDestroy(item);
    return 0;
}

int CConfigMdl::OnChannelInfo(CInnerWorkStream *item)
{
    item->AddRef();
    auto *request = dynamic_cast<CReqChannelInfo *>(item->GetRequest().m_message);
    if (auto *reply = request ? new (std::nothrow) CRepChannelInfo : nullptr) {
        reply->m_queryType = request->m_queryType;
        reply->m_byte16 = 0;
        std::string names;
        for (int n = 0; n < m_device.GetChannelCount(); ++n) {
            // The separator goes between names only: three channels give
            // "Channel0&&Channel1&&Channel2", none an empty text.
            if (n)
                names += "&&";
            names += "Channel" + std::to_string(n);
        }
        reply->m_text = names.c_str();
        StoreReply(*item, reply);
        // The reply lives on in the item, while names is destroyed at the end of this scope.
        reply->m_text = nullptr;
    }
    QZTools::ReleaseAndDestroy(item);
    return 0;
}
