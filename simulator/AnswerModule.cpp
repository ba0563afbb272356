/*
 * Gives the answering modules their shared steps: finding the registry, encoding a message into a
 * counted buffer, storing a reply and passing the item back to the routing module.
 */
#include "AnswerModule.h"

#include "CmdDeal.h"
#include "DataCenter.h"
#include "Device.h"
#include "WorkStream.h"
#include "support/AutoBuffer.h"

#include <cstdlib>

CDataCenter *RegistryOf(CDevice &device)
{
    return dynamic_cast<CDataCenter *>(device.GetModule(DeviceModuleId::DataCenter));
}

CAutoBuffer *EncodeToBuffer(IPDU &message)
{
    uint32_t length = 0;
    uint8_t *packet = message.Encode(length);
    if (!packet)
        return nullptr;
    CAutoBuffer *buffer = CAutoBuffer::CreateBuffer(int(length), packet, false);
    if (!buffer) {
        // Without a buffer to take the encoded block over, it still belongs to this function.
        std::free(packet);
        return nullptr;
    }
    buffer->AddRef();
    return buffer;
}

void StoreReply(CInnerWorkStream &item, IPDU *reply)
{
    if (!reply)
        return;
    if (CAutoBuffer *packet = EncodeToBuffer(*reply))
        item.SetReplyPacket(packet);
    item.SetReplyMessage(reply);
}

int HandOn(CDevice &device, CInnerWorkStream *item)
{
    if (!item)
        return -1;
    int result = -1;
    if (auto *router = dynamic_cast<CCmdDealMdl *>(device.GetModule(DeviceModuleId::CmdDeal))) {
        // The router uses up this reference; the release below gives up the caller's, so the
        // caller must not touch the item afterwards.
        item->AddRef();
        result = router->Deal(item);
    }
    QZTools::ReleaseAndDestroy(item);
    return result;
}
