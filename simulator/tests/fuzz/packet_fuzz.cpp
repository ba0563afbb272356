// Any bytes as one received packet: classified, decoded, and answered where the device
// answers from the request's own values.
#include "protocol/JsonRpcMessages.h"
#include "protocol/Operation.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!data)
        return 0;
    for (bool allowSubLogin : {true, false}) {
        // The decoders may write into the packet: give them a copy of exactly its size.
        std::vector<uint8_t> packet(data, data + size);
        COperation op;
        op.Parse(packet.empty() ? nullptr : packet.data(), uint32_t(packet.size()), allowSubLogin);
        if (!op.m_message)
            continue;
        if (auto *request = dynamic_cast<CReqFaker *>(op.m_message)) {
            CRepFaker reply;
            reply.m_command = request->m_command;
            reply.m_headerValue = request->m_headerValue;
            reply.m_session = request->m_session;
            reply.m_method = request->m_method;
            reply.SetIdAndInstance(request->m_id, request->m_instance);
            uint32_t length = 0;
            std::free(reply.Encode(length));
        } else if (op.m_subtype != DevProto::kRepPlayBackData) {
            // Encoding what was decoded must not read beyond what the decoder kept.
            uint32_t length = 0;
            std::free(op.m_message->Encode(length));
        }
    }
    return 0;
}
