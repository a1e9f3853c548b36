#pragma once
// Password attempts by source address and by account, so that a flood of
// wrong logins is refused before its expensive step, and registrations by
// source address. A failure window opens with a key's first count and lasts
// kWindowMs. An attempt counts against its address from its admission until
// it proves right, so an address never has more than kAddressFailures
// attempts failed or under way, however many it sends at once, and one
// refused for a full pool stays counted. An account with kAccountFailures
// failures is refused only to addresses that have failed it or others at
// least kOwnFailures times themselves: its owner elsewhere, after a typo or
// two, is never held back by what others did.
#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/jmutex.h"

struct sockaddr_storage;

class RtcLoginGuard {
public:
    static constexpr uint32_t kAddressFailures = 5;
    static constexpr uint32_t kAccountFailures = 20;
    static constexpr uint32_t kOwnFailures = 3;
    static constexpr int64_t kWindowMs = 60000;
    // registrations: a burst of kRegisterBurst per address, then one each
    // kRegisterEveryMs (an IPv6 address counts by its /64)
    static constexpr uint32_t kRegisterBurst = 10;
    static constexpr int64_t kRegisterEveryMs = 20000;
    // keys of each table; past it the ended windows go, and a new key finds
    // no room until one has (the attempt is let through, not recorded)
    static constexpr size_t kMaxKeys = 8192;

    RtcLoginGuard() { m_lock.init(); }

    // the address part of a peer's address, without its port
    static std::string address_key(const sockaddr_storage& peer);

    // <0: refuse without trying the password. Otherwise the attempt counts
    // against the address until settled right, and the value is what the
    // address had counted before it (its rank in the hash pool). account 0
    // has no account count (a live room's or a device's password).
    int admit(const std::string& address, int64_t account, int64_t now_ms);
    // the password of an admitted attempt was tried: a right one is taken
    // back from the address, a wrong one counts against the account too
    void settle(const std::string& address, int64_t account, bool right, int64_t now_ms);

    // false: too many registrations from this address lately; true takes one.
    // A connection without a peer address (an in-process caller) is not limited.
    bool may_register(const std::string& address, int64_t now_ms);

private:
    struct window {
        int64_t start{0};
        uint32_t failures{0};
    };
    struct bucket {
        int64_t at{0};
        uint32_t used{0};
    };
    template <typename Map>
    static uint32_t current(Map& map, const typename Map::key_type& key, int64_t now_ms);
    template <typename Map>
    static void count(Map& map, const typename Map::key_type& key, int64_t now_ms);

    // Lock order: alone.
    JMutex m_lock;
    std::unordered_map<std::string, window> m_addresses;
    std::unordered_map<int64_t, window> m_accounts;
    std::unordered_map<std::string, bucket> m_registers;
};
