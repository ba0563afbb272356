#include "LoginGuard.h"

#include <algorithm>
#include <climits>

uint32_t CLoginGuard::DelayAfter(uint32_t count)
{
    if (count < kFreeAttempts)
        return 0;
    const uint32_t doublings = count - kFreeAttempts;
    if (doublings >= 16)
        return kMaxDelayMs;
    return std::min(kMaxDelayMs, kFirstDelayMs << doublings);
}

uint32_t CLoginGuard::Admit(const std::string &peer, uint32_t now)
{
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_peers.find(peer);
    if (it != m_peers.end() && now - it->second.last > kForgetMs) {
        m_peers.erase(it);
        it = m_peers.end();
    }
    if (it == m_peers.end()) {
        if (m_peers.size() >= kMaxPeers)
            MakeRoom(now);
        it = m_peers.emplace(peer, Peer{}).first;
    } else {
        // At most the last delay ahead: the entry is younger than kForgetMs.
        const int32_t early = int32_t(it->second.next - now);
        if (early > 0)
            return uint32_t(early);
    }
    // Counted as refused at once: logins let through side by side on several connections
    // each find the delay of the ones before them.
    Peer &p = it->second;
    if (p.attempts < UINT32_MAX)
        ++p.attempts;
    p.last = now;
    p.next = now + DelayAfter(p.attempts);
    return 0;
}

void CLoginGuard::Accepted(const std::string &peer)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_peers.erase(peer);
}

void CLoginGuard::MakeRoom(uint32_t now)
{
    for (auto it = m_peers.begin(); it != m_peers.end();)
        it = now - it->second.last > kForgetMs ? m_peers.erase(it) : std::next(it);
    if (m_peers.size() < kMaxPeers)
        return;
    auto quietest = std::max_element(m_peers.begin(), m_peers.end(), [now](const auto &a, const auto &b) {
        return now - a.second.last < now - b.second.last;
    });
    m_peers.erase(quietest);
}
