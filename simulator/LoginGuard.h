// Password guesses from one peer address: after a few logins that were not accepted, each
// further login of that address waits a growing time before it is looked at, whichever of its
// connections it comes on. Times are the toolkit's wrapping millisecond tick, passed in.
//
// Locks: m_lock alone, never held while calling out.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

class CLoginGuard {
public:
    // Logins of an address answered at once before the delays begin.
    static constexpr uint32_t kFreeAttempts = 3;
    static constexpr uint32_t kFirstDelayMs = 1000;
    static constexpr uint32_t kMaxDelayMs = 30000;
    // An address quiet for this long starts again from its free attempts.
    static constexpr uint32_t kForgetMs = 10 * 60 * 1000;
    // Addresses kept at most; the longest quiet goes first.
    static constexpr size_t kMaxPeers = 4096;

    // A login from peer is about to be checked: 0 lets it through (and counts it as refused
    // until Accepted says otherwise); above 0 it must wait that many ms and ask again.
    uint32_t Admit(const std::string &peer, uint32_t now);
    // The login let through last from peer was accepted: the address starts afresh.
    void Accepted(const std::string &peer);

    // The wait before the next login once count logins were let through and not accepted.
    static uint32_t DelayAfter(uint32_t count);

private:
    struct Peer {
        uint32_t attempts = 0;  // let through and not accepted
        uint32_t last = 0;      // when the last one was let through
        uint32_t next = 0;      // no login before this
    };
    void MakeRoom(uint32_t now);

    std::mutex m_lock;
    std::unordered_map<std::string, Peer> m_peers;  // m_lock
};
