#pragma once
// Failed password attempts by source address and by account, so that a
// flood of wrong logins is refused before its expensive step. A window opens
// with a key's first failure and lasts kWindowMs; within it an address with
// kAddressFailures failures is refused outright, and an account with
// kAccountFailures failures is refused to every address that has itself
// failed: an address with no failure of its own (the account's owner
// elsewhere) is never held back by what others did.
#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/jmutex.h"

struct sockaddr_storage;

class RtcLoginGuard {
public:
    static constexpr uint32_t kAddressFailures = 5;
    static constexpr uint32_t kAccountFailures = 20;
    static constexpr int64_t kWindowMs = 60000;
    // keys of each table; past it the ended windows go, and a new key finds
    // no room until one has (the attempt is let through, not recorded)
    static constexpr size_t kMaxKeys = 8192;

    RtcLoginGuard() { m_lock.init(); }

    // the address part of a peer's address, without its port
    static std::string address_key(const sockaddr_storage& peer);

    // false: refuse without trying the password. account 0 has no account
    // count (a live room's password).
    bool allow(const std::string& address, int64_t account, int64_t now_ms);
    void failed(const std::string& address, int64_t account, int64_t now_ms);

private:
    struct window {
        int64_t start{0};
        uint32_t failures{0};
    };
    template <typename Map>
    static uint32_t current(Map& map, const typename Map::key_type& key, int64_t now_ms);
    template <typename Map>
    static void count(Map& map, const typename Map::key_type& key, int64_t now_ms);

    // Lock order: alone.
    JMutex m_lock;
    std::unordered_map<std::string, window> m_addresses;
    std::unordered_map<int64_t, window> m_accounts;
};
