#include "rooms/rtc_login_guard.h"

#include <gtest/gtest.h>

#include <string>

#include "core/platform.h"

using G = RtcLoginGuard;

namespace {

// a wrong password tried
void fail(G& g, const std::string& address, int64_t account, int64_t at) {
    if (g.admit(address, account, at) >= 0) g.settle(address, account, false, at);
}

// whether a right password would be tried (and it is, taken back)
bool asks(G& g, const std::string& address, int64_t account, int64_t at) {
    if (g.admit(address, account, at) < 0) return false;
    g.settle(address, account, true, at);
    return true;
}

}  // namespace

// The guard's rules over one window and into the next: an address is
// refused after its own failures, an account after many only to addresses
// that failed several times themselves, and every count ends with its minute.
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
        for (int i = 0; i < s.fail; ++i) fail(g, s.address, s.account, s.at_ms);
        EXPECT_EQ(asks(g, s.address, s.account, s.at_ms), s.allowed) << s.what;
    }
    // many addresses against one account, each below its own limit
    G h;
    const uint32_t spread = G::kAccountFailures / G::kOwnFailures;
    for (uint32_t i = 0; i < G::kAccountFailures; ++i) fail(h, "x" + std::to_string(i % spread), 7, 100);
    EXPECT_FALSE(asks(h, "x1", 7, 200)) << "an address that failed several times on the account";
    EXPECT_TRUE(asks(h, "x1", 8, 200)) << "the same address on another account";
    EXPECT_TRUE(asks(h, "owner", 7, 200)) << "an address with no failure of its own";
    // the owner's own typos, up to a few, do not bring the others' count on them
    for (uint32_t i = 0; i + 1 < G::kOwnFailures; ++i) {
        fail(h, "owner", 7, 300);
        EXPECT_TRUE(asks(h, "owner", 7, 300)) << "after typo " << i + 1;
    }
    fail(h, "owner", 7, 300);
    EXPECT_FALSE(asks(h, "owner", 7, 300)) << "several failures of its own";
    EXPECT_TRUE(asks(h, "x1", 7, 100 + G::kWindowMs)) << "the next window";
}

// An attempt counts against its address from its admission: however many an
// address sends at once, no more than its limit are tried, one never tried
// (no room to hash it) stays counted, and a right one is taken back. The
// rank is what the address had counted before.
TEST(RtcLoginGuard, AttemptsUnderWayCountUntilTheyProveRight) {
    G g;
    for (uint32_t i = 0; i < G::kAddressFailures; ++i) EXPECT_EQ(g.admit("a", 1, 0), static_cast<int>(i));
    EXPECT_LT(g.admit("a", 1, 0), 0) << "the limit reached by attempts under way";
    EXPECT_LT(g.admit("a", 2, 0), 0);
    g.settle("a", 1, true, 10);
    EXPECT_EQ(g.admit("a", 1, 10), static_cast<int>(G::kAddressFailures) - 1) << "a right one gives its place back";
    EXPECT_LT(g.admit("a", 1, 10), 0);
    // never settled: refused for a full pool
    G h;
    for (uint32_t i = 0; i < G::kAddressFailures; ++i) ASSERT_GE(h.admit("b", 1, 0), 0);
    EXPECT_LT(h.admit("b", 1, 5), 0) << "untried attempts still count";
    EXPECT_GE(h.admit("c", 1, 5), 0) << "only against their own address";
    EXPECT_GE(h.admit("b", 1, G::kWindowMs), 0) << "until the window ends";
}

// Registrations: a burst per address, then one a period; an IPv6 peer's /64
// is one address, and a connection without an address is not limited.
TEST(RtcLoginGuard, RegistrationsAreLimitedPerAddress) {
    G g;
    const std::string v4 = std::string("4\x7f\0\0\x02", 5);
    const std::string v6a = "6" + std::string(8, '\x20') + std::string(8, '\x01');
    const std::string v6b = "6" + std::string(8, '\x20') + std::string(8, '\x02');
    const std::string v6other = "6" + std::string(7, '\x20') + "!" + std::string(8, '\x01');
    for (uint32_t i = 0; i < G::kRegisterBurst; ++i) {
        EXPECT_TRUE(g.may_register(v4, 0)) << i;
        EXPECT_TRUE(g.may_register(i % 2 ? v6a : v6b, 0)) << i;
    }
    struct Case {
        const char* what;
        const std::string& address;
        int64_t at_ms;
        bool allowed;
    } cases[] = {
        {"past the burst", v4, 1, false},
        {"another host of the same /64", v6a, 1, false},
        {"another /64", v6other, 1, true},
        {"no address", std::string(), 1, true},
        {"not yet a period on", v4, G::kRegisterEveryMs - 1, false},
        {"a period gives one back", v4, G::kRegisterEveryMs, true},
        {"only one", v4, G::kRegisterEveryMs, false},
        {"a whole burst of periods gives the burst back", v6b, G::kRegisterEveryMs * G::kRegisterBurst, true},
    };
    for (const auto& c : cases) EXPECT_EQ(g.may_register(c.address, c.at_ms), c.allowed) << c.what;
    for (uint32_t i = 1; i < G::kRegisterBurst; ++i)
        EXPECT_TRUE(g.may_register(v6a, G::kRegisterEveryMs * G::kRegisterBurst)) << i;
    EXPECT_FALSE(g.may_register(v6a, G::kRegisterEveryMs * G::kRegisterBurst));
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
