/*
 * Limits password attempts and registrations with counters in three maps under one lock. A login
 * goes through admit(), which refuses it or counts it against the address at once, then settle(),
 * which takes that count back for a right password or adds one to the account for a wrong one.
 * may_register() works apart from these, with a bucket per address that refills with time. Times
 * are milliseconds given by the caller and must come from one clock.
 */
#include "rooms/rtc_login_guard.h"

#include <iterator>
#include <new>

#include "core/platform.h"

std::string RtcLoginGuard::address_key(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
        // The length is given because the raw address bytes may hold zeros. The leading digit
        // keeps the two families apart.
        return std::string("4", 1) + std::string(reinterpret_cast<const char*>(&a.sin_addr), sizeof a.sin_addr);
    }
    if (peer.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
        const auto* b = reinterpret_cast<const unsigned char*>(&a.sin6_addr);
        // a mapped IPv4 address is that IPv4 peer
        static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        bool mapped = true;
        for (int i = 0; i < 12; ++i) mapped = mapped && b[i] == kMapped[i];
        if (mapped) return std::string("4", 1) + std::string(reinterpret_cast<const char*>(b + 12), 4);
        return std::string("6", 1) + std::string(reinterpret_cast<const char*>(b), 16);
    }
    return {};
}

template <typename Map>
uint32_t RtcLoginGuard::current(Map& map, const typename Map::key_type& key, int64_t now_ms) {
    auto it = map.find(key);
    if (it == map.end()) return 0;
    // Windows are fixed, not sliding: one opened at 1000 ends at 61000 whatever was counted in
    // between.
    if (now_ms - it->second.start >= kWindowMs) {
        map.erase(it);
        return 0;
    }
    return it->second.failures;
}

template <typename Map>
void RtcLoginGuard::count(Map& map, const typename Map::key_type& key, int64_t now_ms) {
    auto it = map.find(key);
    if (it != map.end() && now_ms - it->second.start >= kWindowMs) {
        it->second = window{now_ms, 0};
    } else if (it == map.end()) {
        if (map.size() >= kMaxKeys) {
            for (auto e = map.begin(); e != map.end();)
                e = now_ms - e->second.start >= kWindowMs ? map.erase(e) : std::next(e);
            if (map.size() >= kMaxKeys) return;
        }
        try {
            it = map.emplace(key, window{now_ms, 0}).first;
        } catch (const std::bad_alloc&) {
            return;
        }
    }
    ++it->second.failures;
}

int RtcLoginGuard::admit(const std::string& address, int64_t account, int64_t now_ms) {
    CAutoLock lock(m_lock);
    const uint32_t mine = current(m_addresses, address, now_ms);
    if (mine >= kAddressFailures) return -1;
    // With the account at 20 failures, an address at 2 still gets in and one at 3 is refused.
    if (account != 0 && mine >= kOwnFailures && current(m_accounts, account, now_ms) >= kAccountFailures) return -1;
    // Counting under the same lock as the test keeps attempts sent together from all passing on
    // one old count.
    count(m_addresses, address, now_ms);
    return static_cast<int>(mine);
}

void RtcLoginGuard::settle(const std::string& address, int64_t account, bool right, int64_t now_ms) {
    CAutoLock lock(m_lock);
    if (!right) {
        if (account != 0) count(m_accounts, account, now_ms);
        return;
    }
    auto it = m_addresses.find(address);
    // The window may have ended since admit(), so the entry can be gone or already at 0, and the
    // unsigned count must not wrap.
    if (it != m_addresses.end() && it->second.failures > 0) --it->second.failures;
}

bool RtcLoginGuard::may_register(const std::string& address, int64_t now_ms) {
    if (address.empty()) return true;
    // an IPv6 peer holds its /64 at least
    const std::string key = address[0] == '6' ? address.substr(0, 9) : address;
    CAutoLock lock(m_lock);
    auto it = m_registers.find(key);
    if (it == m_registers.end()) {
        if (m_registers.size() >= kMaxKeys) {
            // After 20000 * 10 = 200000 ms a bucket has been given back in full, so dropping it
            // forgets nothing.
            for (auto e = m_registers.begin(); e != m_registers.end();)
                e = now_ms - e->second.at >= kRegisterEveryMs * kRegisterBurst ? m_registers.erase(e) : std::next(e);
            // every slot in use is a flood of addresses: refuse rather than forget one
            if (m_registers.size() >= kMaxKeys) return false;
        }
        try {
            it = m_registers.emplace(key, bucket{now_ms, 0}).first;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    bucket& b = it->second;
    // each period gone gives one back
    const int64_t back = (now_ms - b.at) / kRegisterEveryMs;
    if (back > 0) {
        // A bucket with used 10 and at 0, seen at 50000, gets back 2: used becomes 8 and at 40000,
        // so the spare 10000 ms count toward the next one.
        b.used = back >= b.used ? 0 : b.used - static_cast<uint32_t>(back);
        b.at += back * kRegisterEveryMs;
    }
    // An empty bucket starts its clock now, or idle time before this registration would give it
    // back early.
    if (b.used == 0) b.at = now_ms;
    if (b.used >= kRegisterBurst) return false;
    ++b.used;
    return true;
}
