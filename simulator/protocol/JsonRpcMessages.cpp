/*
 * Decodes a JSON-RPC request from its packet and encodes the canned reply to it. CReqFaker::Decode
 * takes the header fields first and then lets the JSON members override them, while
 * CRepFaker::JsonText picks the answer by method name and Encode puts the header around it.
 * Request and reply share nothing but the process-wide counters, so the method, ids, session and
 * attach value must be set on the reply before Encode.
 */
#include "protocol/JsonRpcMessages.h"

#include "protocol/JsonText.h"
#include "support/DebugOutput.h"

#include <json/reader.h>

#include <climits>
#include <exception>
#include <cstring>
#include <memory>

using namespace DevProto;

int32_t CJsonRpcCounters::NextAttach()
{
    // fetch_add returns the value before the addition, so the first caller gets 10001 and
    // concurrent callers get different ids.
    return m_attach.fetch_add(1) + 1;
}

int32_t CJsonRpcCounters::NextAlarmInstance()
{
    int32_t cur = m_alarmInstance.load();
    int32_t next;
    // A failed exchange reloads cur, so next is worked out again from the value another thread
    // stored. INT32_MAX is followed by 1000.
    do {
        next = cur == INT32_MAX ? 1000 : cur + 1;
    } while (!m_alarmInstance.compare_exchange_weak(cur, next));
    return next;
}

CJsonRpcCounters &JsonRpcCounters()
{
    static CJsonRpcCounters counters;
    return counters;
}

namespace {

// Numbers that fit 32 bits are taken (negative ones as their two's complement); other types
// leave the field as it was.
void readNumber(const Json::Value &root, const char *name, uint32_t &out)
{
    // The object check has to come first, because JsonCpp does not allow a member lookup on arrays
    // or plain values.
    if (!root.isObject() || !root.isMember(name))
        return;
    const Json::Value &v = root[name];
    // -1 is stored as 0xFFFFFFFF; 3000000000 is too large for isInt and is taken by the unsigned
    // branch.
    if (v.isInt())
        out = uint32_t(v.asInt());
    else if (v.isUInt())
        out = v.asUInt();
}

} // namespace

int32_t CReqFaker::Decode(uint8_t *packet, uint32_t length)
{
    if (!HasHeader(packet, length))
        return 0;
    m_command = packet[0];
    m_headerValue = GetU32(packet + 8);
    // Used when the JSON text has no numeric "session" of its own.
    m_session = GetU32(packet + 24);
    const uint32_t textLength = GetU32(packet + 16);
    if (textLength == 0)
        return 0;
    // The text must lie inside the packet.
    const uint64_t offset = uint64_t(kHeaderSize) + packet[14];
    // The sum is 64 bits wide, so a huge text length cannot wrap past this check. With packet[14]
    // = 8 the text starts at offset 40, and 100 bytes of text need a packet of at least 140.
    if (offset + textLength > length)
        return 0;
    const char *text = reinterpret_cast<const char *>(packet + offset);

    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    try {
        // A failed parse may leave part of the tree behind; resetting root makes every member
        // absent.
        if (!reader->parse(text, text + textLength, &root, &errors))
            root = Json::Value();
    } catch (const std::exception &) {
        // Nesting beyond the reader's limit.
        root = Json::Value();
    }

    // Indexing the non-const root adds a missing member as null, which the type checks then treat
    // as absent.
    const Json::Value method = root.isObject() ? root["method"] : Json::Value();
    m_method = method.isString() ? method.asString() : std::string();
    m_method2 = m_method;
    readNumber(root, "id", m_id);
    readNumber(root, "session", m_session);
    // Reset on each parsed text, whereas m_id and m_result keep their old values when the member
    // is missing.
    m_proc = 0;
    if (root.isObject() && root["params"].isObject())
        readNumber(root["params"], "proc", m_proc);
    readNumber(root, "result", m_result);
    if (m_method == "eventManager.attach") {
        m_attachSession = m_session;
        // Decoding an attach request uses up an id, so decoding the same packet twice gives two
        // different ones.
        m_attachValue = m_counters->NextAttach();
    }
    OutputDebugText(EscapeForDebug(text, textLength) + "\n");
    return 0;
}

uint32_t CReqFaker::GetIdAndInstance(uint32_t &id, uint32_t &instance)
{
    id = m_id;
    instance = m_instance;
    return m_instance;
}

uint32_t CRepFaker::SetIdAndInstance(uint32_t id, uint32_t instance)
{
    m_id = id;
    m_instance = instance;
    return m_id;
}

std::string CRepFaker::JsonText()
{
    Json::Value r(Json::objectValue);
    const std::string &m = m_method;
    // Builds the params object {"method": [names]} for the listMethod answers.
    auto methods = [](std::initializer_list<const char *> names) {
        Json::Value list(Json::arrayValue);
        for (const char *n : names)
            list.append(n);
        Json::Value params(Json::objectValue);
        params["method"] = list;
        return params;
    };
    if (m == "eventManager.factory.instance") {
        r["id"] = m_id;
        r["params"] = Json::Value();
        r["result"] = m_instance;
    } else if (m == "eventManager.attach") {
        r["id"] = m_id;
        r["params"]["SID"] = m_attachValue;
        r["result"] = true;
    } else if (m == "eventManager.detach") {
        r["id"] = m_id;
        r["params"] = Json::Value();
        r["result"] = true;
    } else if (m == "AnalogAlarm.listMethod") {
        r["id"] = m_id;
        r["params"] = Json::Value();
        r["result"] = false;
    } else if (m == "system.listMethod") {
        r["params"] = methods({"system.listMethod", "alarm.destroy", "alarm.factory.instance", "alarm.setArmMode"});
        r["result"] = true;
        r["session"] = m_session;
    } else if (m == "alarm.listMethod") {
        r["id"] = m_id;
        r["params"] = methods({"alarm.destroy", "alarm.factory.instance", "alarm.setArmMode"});
        r["result"] = true;
    } else if (m == "alarm.factory.instance") {
        r["result"] = m_id;
        // Draws a new alarm instance on each call, so calling JsonText once more, for a trace for
        // example, would change the session sent. The request's id goes out as the result.
        r["session"] = m_counters->NextAlarmInstance();
    } else if (m == "alarm.setArmMode" || m == "alarm.destroy") {
        r["result"] = true;
        r["session"] = m_session;
    } else {
        return std::string();
    }
    return WriteJsonLine(r);
}

uint8_t *CRepFaker::Encode(uint32_t &length)
{
    // Built once and kept, because the block size depends on it and a second call could advance
    // the alarm counter.
    const std::string text = JsonText();
    uint8_t *p = NewBlock(kHeaderSize + text.size());
    if (!p)
        return nullptr;
    p[0] = uint8_t(m_command);
    PutU32(p + 8, m_headerValue);
    // An unknown method is answered with the header alone, byte 12 set to 1 and no session.
    if (text.empty()) {
        p[12] = 1;
        length = kHeaderSize;
        return p;
    }
    PutU32(p + 4, uint32_t(text.size()));
    // The text length stands at offset 4 and again at 16, where CReqFaker::Decode looks for it; it
    // includes the closing line feed.
    PutU32(p + 16, uint32_t(text.size()));
    PutU32(p + 24, m_session);
    std::memcpy(p + kHeaderSize, text.data(), text.size());
    length = kHeaderSize + uint32_t(text.size());
    return p;
}
