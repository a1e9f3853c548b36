#include "rooms/rtc_login_guard.h"

#include <gtest/gtest.h>

#include <string>

#include "core/platform.h"

using G = RtcLoginGuard;

// The guard's rules over one window and into the next: an address is
// refused after its own failures, an account after many only to addresses
// that failed themselves, and every count ends with its minute.
TEST(RtcLoginGuard, FailuresHoldAddressesAndAccountsForTheirWindow) {
    struct Step {
        const char* what;
        const char* address;
        int64_t account;
        int64_t at_ms;
        int fail;  // failures recorded before asking
        bool allowed;
    } steps[] = {
        {"fresh address", "a", 1, 0, 0, true},
        {"one short of the limit", "a", 1, 10, G::kAddressFailures - 1, true},
        {"at the limit", "a", 1, 20, 1, false},
        {"any account from it", "a", 2, 30, 0, false},
        {"a live room's password from it", "a", 0, 40, 0, false},
        {"another address", "b", 1, 50, 0, true},
        {"the window ends", "a", 1, 10 + G::kWindowMs, 0, true},
    };
    G g;
    for (const auto& s : steps) {
        for (int i = 0; i < s.fail; ++i) g.failed(s.address, s.account, s.at_ms);
        EXPECT_EQ(g.allow(s.address, s.account, s.at_ms), s.allowed) << s.what;
    }
    // many addresses against one account, each below its own limit
    G h;
    for (uint32_t i = 0; i < G::kAccountFailures; ++i) h.failed("x" + std::to_string(i % 10), 7, 100);
    EXPECT_FALSE(h.allow("x1", 7, 200)) << "an address that failed on the account";
    EXPECT_TRUE(h.allow("x1", 8, 200)) << "the same address on another account";
    EXPECT_TRUE(h.allow("owner", 7, 200)) << "an address with no failure of its own";
    EXPECT_TRUE(h.allow("x1", 7, 100 + G::kWindowMs)) << "the next window";
}

TEST(RtcLoginGuard, AddressKeyLeavesThePortOut) {
    sockaddr_storage a{}, b{}, c{}, m{};
    auto v4 = [](sockaddr_storage& s, const char* ip, uint16_t port) {
        auto& x = reinterpret_cast<sockaddr_in&>(s);
        x.sin_family = AF_INET;
        x.sin_port = htons(port);
        inet_pton(AF_INET, ip, &x.sin_addr);
    };
    v4(a, "127.0.0.1", 1000);
    v4(b, "127.0.0.1", 2000);
    v4(c, "127.0.0.2", 1000);
    auto& x6 = reinterpret_cast<sockaddr_in6&>(m);
    x6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &x6.sin6_addr);
    EXPECT_EQ(G::address_key(a), G::address_key(b));
    EXPECT_NE(G::address_key(a), G::address_key(c));
    EXPECT_EQ(G::address_key(a), G::address_key(m));
}
