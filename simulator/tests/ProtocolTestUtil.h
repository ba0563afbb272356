// Small helpers of the protocol tests: encoded packets as byte vectors, hex text.
#pragma once

#include "protocol/Pdu.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Encodes and frees the block; an empty vector when the message gave no packet.
template <class Message>
Bytes EncodeToBytes(Message &message)
{
    uint32_t length = 0;
    uint8_t *p = message.Encode(length);
    if (!p)
        return Bytes();
    Bytes out(p, p + length);
    std::free(p);
    return out;
}

inline std::string ToHex(const Bytes &data)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : data) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline Bytes FromHex(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline Bytes TextPacket(uint8_t command, const std::string &text)
{
    Bytes p(32 + text.size(), 0);
    p[0] = command;
    DevProto::PutU32(&p[4], uint32_t(text.size()));
    std::copy(text.begin(), text.end(), p.begin() + 32);
    return p;
}

inline uint32_t U32At(const Bytes &p, size_t at)
{
    return DevProto::GetU32(&p[at]);
}

inline std::string BodyText(const Bytes &p)
{
    return p.size() > 32 ? std::string(p.begin() + 32, p.end()) : std::string();
}

// Runs a command and returns its standard output; status receives the exit status.
inline std::string RunCommand(const std::string &command, int &status)
{
    std::string out;
    FILE *f = popen(command.c_str(), "r");
    if (!f) {
        status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    status = pclose(f);
    return out;
}
