// JSON-RPC request and reply (command 0xF6) of the platform's event and alarm services.
#pragma once

#include "protocol/Pdu.h"

#include <atomic>
#include <cstdint>
#include <string>

// The two process-wide counters: attachment ids from 10001 on, alarm instances from 1001 on
// (back to 1000 before the value would turn negative).
class CJsonRpcCounters {
public:
    CJsonRpcCounters() = default;
    CJsonRpcCounters(int32_t attach, int32_t alarmInstance) : m_attach(attach), m_alarmInstance(alarmInstance) {}

    int32_t NextAttach();
    int32_t CurrentAttach() const { return m_attach.load(); }
    int32_t NextAlarmInstance();

private:
    std::atomic<int32_t> m_attach{10000};
    std::atomic<int32_t> m_alarmInstance{1000};
};

CJsonRpcCounters &JsonRpcCounters();

constexpr uint32_t kJsonRpcInstance = 91387;

// Request (decode only). A JSON text that does not lie inside the packet, or does not parse,
// leaves every member absent (and the method empty, which the reply answers as unknown).
class CReqFaker : public IPDU {
public:
    uint8_t *Encode(uint32_t &) override { return nullptr; }
    int32_t Decode(uint8_t *packet, uint32_t length) override;
    virtual uint32_t GetIdAndInstance(uint32_t &id, uint32_t &instance);

    uint32_t m_headerValue = 0;
    uint32_t m_command = 0;
    uint32_t m_id = 0;
    uint32_t m_instance = kJsonRpcInstance;
    uint32_t m_session = 0;
    uint32_t m_attachSession = 0;
    uint32_t m_proc = 0;
    uint32_t m_result = 0;
    std::string m_method;
    std::string m_method2;
    // The attach counter value this request advanced to ("eventManager.attach" only).
    int32_t m_attachValue = 0;

    CJsonRpcCounters *m_counters = &JsonRpcCounters();
};

// Reply (encode only): the canned JSON answer of a known method, else the 32-byte error packet.
class CRepFaker : public IPDU {
public:
    uint8_t *Encode(uint32_t &length) override;
    int32_t Decode(uint8_t *, uint32_t) override { return 0; }
    virtual uint32_t SetIdAndInstance(uint32_t id, uint32_t instance);

    // The JSON text of the reply, without the packet; empty for an unknown method.
    std::string JsonText();

    uint32_t m_command = 0;
    uint32_t m_headerValue = 0;
    uint32_t m_id = 0;
    uint32_t m_instance = 0;
    uint32_t m_proc = 0;
    uint32_t m_session = 0;
    uint32_t m_attachValue = 0;
    std::string m_method;

    CJsonRpcCounters *m_counters = &JsonRpcCounters();
};
