/*
 * Checks address keys, text conversion, local-peer detection, server lists, black lists and socket
 * helpers. Much of it works from tables of fixed cases, while the interface tests compare results
 * with what the ip command reports on the running machine. Several helpers depend on process-wide
 * state: the IPv6 setting, the local address table and the running black lists. Tests that change
 * these hold a scoped guard, which puts the setting or table back, or empties the lists, even when
 * an assertion ends the test early.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

#include "core/config.h"
#include "net/address.h"

using namespace Ferrolite;

namespace {

// Takes the port in host order and stores it in network order. The storage starts zeroed, so
// unused bytes are the same in each address built here. Text that doesn't parse is recorded as a
// failure, but the caller still gets a record back.
sockaddr_storage v4(const char* ip, uint16_t port = 0) {
    sockaddr_storage s{};
    auto& a = reinterpret_cast<sockaddr_in&>(s);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET, ip, &a.sin_addr), 1) << ip;
    return s;
}

sockaddr_storage v6(const char* ip, uint16_t port = 0) {
    sockaddr_storage s{};
    auto& a = reinterpret_cast<sockaddr_in6&>(s);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET6, ip, &a.sin6_addr), 1) << ip;
    return s;
}

struct IfAddr {
    std::string name;  // label as the system reports it
    std::string link;  // interface the address sits on
    bool ipv6;
    std::string ip;
};

// Returns whatever the command printed. A failed popen gives an empty string and the exit status
// is ignored, so callers see a missing tool as no output.
std::string run(const char* cmd) {
    std::string out;
    FILE* f = popen(cmd, "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

std::vector<IfAddr> ip_addrs() {
    std::vector<IfAddr> out;
    std::istringstream lines(run("ip -o addr 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line)) {
        std::string body = line.substr(0, line.find('\\'));
        std::istringstream t(body);
        std::vector<std::string> tok;
        std::string w;
        while (t >> w) tok.push_back(w);
        if (tok.size() < 4 || (tok[2] != "inet" && tok[2] != "inet6")) continue;
        IfAddr a;
        a.link = tok[1];
        a.ipv6 = tok[2] == "inet6";
        a.ip = tok[3].substr(0, tok[3].find('/'));
        a.name = tok.back();
        out.push_back(a);
    }
    return out;
}

// interface name -> (up, loopback)
std::set<std::string> up_non_loopback_links() {
    std::set<std::string> out;
    std::istringstream lines(run("ip -o link 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line)) {
        size_t a = line.find(": ");
        if (a == std::string::npos) continue;
        // The name lies between the first ": " and the next colon. For "2: eth0@if5: <UP>" that is
        // eth0@if5, and the cut at @ leaves eth0, the form the address listing is matched against.
        size_t b = line.find(':', a + 2);
        std::string name = line.substr(a + 2, b - a - 2);
        name = name.substr(0, name.find('@'));
        size_t lt = line.find('<'), gt = line.find('>');
        if (lt == std::string::npos || gt == std::string::npos) continue;
        // The added commas make each flag a whole word, so LOWER_UP alone isn't taken for UP, and
        // the first and last flags match like the others.
        std::string flags = "," + line.substr(lt + 1, gt - lt - 1) + ",";
        if (flags.find(",UP,") != std::string::npos && flags.find(",LOOPBACK,") == std::string::npos)
            out.insert(name);
    }
    return out;
}

// True only if the whole text is an address of the given family; a port or prefix length makes it
// false.
bool parses(const std::string& text, bool ipv6) {
    unsigned char b[16];
    return inet_pton(ipv6 ? AF_INET6 : AF_INET, text.c_str(), b) == 1;
}

// Pads to 16 digits, so leading zero bytes stay visible and a failed comparison can be read field
// by field.
std::string hex(uint64_t v) {
    char t[32];
    snprintf(t, sizeof(t), "%016llX", static_cast<unsigned long long>(v));
    return t;
}

// saved is initialised before the constructor body changes the setting. Guards can therefore nest:
// the inner one puts back the outer one's value, and the outer one puts back the original.
struct ConfigFamily {
    bool saved = Config::mHasIPv6;
    explicit ConfigFamily(bool ipv6) { Config::mHasIPv6 = ipv6; }
    ~ConfigFamily() { Config::mHasIPv6 = saved; }
};

// Copies the whole table on entry and writes it back on exit, so a test may replace or clear
// s_allAddr freely in between.
struct SavedAddrList {
    std::deque<net_card> saved = s_allAddr;
    ~SavedAddrList() { s_allAddr = saved; }
};

// leaves the running lists empty whatever a test put there
struct CleanBlackLists {
    CleanBlackLists() { clear(); }
    ~CleanBlackLists() { clear(); }
    static void clear() {
        // Each exchange leaves the old entries in the local list, where they die on return. Four
        // separate lists are needed, because reusing e1 would carry the old TCP IPv4 entries into
        // the next running list.
        black_list e1, e2, e3, e4;
        swap_tcp4_black(e1);
        swap_tcp6_black(e2);
        swap_udp4_black(e3);
        swap_udp6_black(e4);
    }
};

}  // namespace

TEST(AddressKey, Examples) {
    EXPECT_EQ(hex(addr2key(v4("192.168.1.10", 1935), false)), "078FC0A8010A0001");
    EXPECT_EQ(hex(addr2key(v4("192.168.1.10", 0), false)), "0000C0A8010A0001");
    EXPECT_EQ(hex(addr2key(v6("2001:db8::1", 0), false)), "0000B90D0120B80F");
    EXPECT_EQ(hex(addr2key(v6("::1", 0), false)), "0000010000000003");
    // the flag only clears bit 0
    EXPECT_EQ(addr2key(v4("192.168.1.10", 1935), true), 0x078FC0A8010A0000ULL);
    EXPECT_EQ(addr2key(v6("::1", 0), true), 0x0000010000000002ULL);
    sockaddr_storage other{};
    other.ss_family = AF_UNIX;
    EXPECT_EQ(addr2key(other, false), 1u);
    EXPECT_EQ(addr2key(other, true), 0u);
    // distinct IPv6 addresses can share a key
    EXPECT_EQ(addr2key(v6("::1"), false), addr2key(v6("0:0:0:1::"), false));
}

TEST(AddressText, RecordsAndTexts) {
    ConfigFamily fam(false);
    sockaddr_storage a;
    ASSERT_TRUE(str2addr("127.0.0.1", 8080, a));
    EXPECT_EQ(a.ss_family, AF_INET);
    EXPECT_EQ(addr2str(a), "127.0.0.1:8080");
    // addr2port returns the port as stored, in network order, so callers convert it with ntohs
    // before using it as a number.
    EXPECT_EQ(addr2port(a), htons(8080));
    EXPECT_EQ(addrlength(a), sizeof(sockaddr_in));
    EXPECT_FALSE(isinitaddr(a));
    EXPECT_FALSE(str2addr("::1", 0, a));
    EXPECT_FALSE(isipv6addr("::1"));
    EXPECT_FALSE(isipv6addr(nullptr));
    // A null host is accepted and yields the wildcard address with the given port.
    ASSERT_TRUE(str2addr(nullptr, 99, a));
    EXPECT_EQ(addr2str(a), "0.0.0.0:99");
    initaddr(a);
    EXPECT_TRUE(isinitaddr(a));
    EXPECT_EQ(addrlength(a), sizeof(sockaddr_in));

    // From here the same calls follow the IPv6 setting. This guard is destroyed before fam, so the
    // setting goes back to false first and then to its original value.
    ConfigFamily fam6(true);
    EXPECT_FALSE(str2addr("127.0.0.1", 80, a));  // an IPv4 literal does not resolve
    ASSERT_TRUE(str2addr("::1", 5555, a));
    EXPECT_EQ(addr2str(a), "::1:5555");
    EXPECT_EQ(addrlength(a), sizeof(sockaddr_in6));
    EXPECT_TRUE(isipv6addr("2001:db8::1"));
    ASSERT_TRUE(str2addr("", 7, a));
    EXPECT_EQ(addr2str(a), ":::7");

    sockaddr_storage none{};
    none.ss_family = AF_UNIX;
    EXPECT_EQ(addr2str(none), "");
    EXPECT_EQ(addr2port(none), 0);
    EXPECT_EQ(addrlength(none), 0u);
    EXPECT_FALSE(isinitaddr(none));
}

TEST(AddressText, LanAndStrIp4) {
    // Two functions share this name, one in Ferrolite and one global, so both calls are qualified.
    // The results equal inet_addr, which means they are in network byte order.
    EXPECT_EQ(Ferrolite::str_ip4("10.1.2.3"), inet_addr("10.1.2.3"));
    EXPECT_EQ(::str_ip4("10.1.2.3"), inet_addr("10.1.2.3"));
    EXPECT_EQ(Ferrolite::str_ip4(""), 0u);
    EXPECT_EQ(Ferrolite::str_ip4(static_cast<const char*>(nullptr)), 0u);
    struct Case {
        const char* host;
        bool lan;
    } cases[] = {
        {"10.0.0.1", true},      {"172.16.0.1", true},   {"172.31.255.255", true},
        {"172.32.0.1", false},   {"172.15.0.1", false},  {"192.168.5.5", true},
        {"192.169.0.1", false},  {"0.1.2.3", true},      {"127.0.0.1", true},
        {"127.0.0.2", false},    {"", true},             {"8.8.8.8", false},
    };
    for (const auto& c : cases) EXPECT_EQ(lan_ip4(c.host), c.lan) << c.host;
}

TEST(LocalPeer, WholeAddressAgainstGivenList) {
    std::vector<sockaddr_storage> own = {v4("10.0.0.11"), v6("fd00::2")};
    struct Case {
        sockaddr_storage peer;
        bool local;
    } cases[] = {
        {v4("10.0.0.1", 80), false},  {v4("10.0.0.11", 80), true}, {v4("10.0.0.111"), false},
        {v6("::ffff:10.0.0.11", 9), true}, {v6("::ffff:10.0.0.1"), false},
        {v4("127.255.0.9"), true},    {v6("::ffff:127.0.0.5"), true},  {v6("::1"), true},
        {v6("fd00::2"), true},        {v6("fd00::20"), false},         {v6("::"), false},
        {v4("0.0.0.0"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_local_addr(c.peer, own), c.local) << addr2str(c.peer);
    sockaddr_storage unix_peer{};
    unix_peer.ss_family = AF_UNIX;
    EXPECT_FALSE(is_local_addr(unix_peer, own));
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    EXPECT_FALSE(is_localhost_ip(reinterpret_cast<const sockaddr*>(&un)));
    EXPECT_FALSE(is_localhost_ip(static_cast<const sockaddr*>(nullptr)));
}

TEST(LocalPeer, MachineInterfacesAndTexts) {
    load_local_addr();
    const auto addrs = ip_addrs();
    ASSERT_FALSE(addrs.empty()) << "ip -o addr listed nothing";
    std::set<std::string> own;
    for (const auto& a : addrs) own.insert(a.ip);
    std::string some_v4;

    for (const auto& a : addrs) {
        SCOPED_TRACE(a.ip);
        EXPECT_TRUE(is_localhost_ip(a.ip));
        if (a.ipv6) {
            EXPECT_TRUE(is_localhost_ip("[" + a.ip + "]:5555"));
            EXPECT_TRUE(is_localhost_ip(v6(a.ip.c_str(), 1)));
        } else {
            EXPECT_TRUE(is_localhost_ip(a.ip + ":5555"));
            EXPECT_TRUE(is_localhost_ip("::ffff:" + a.ip));
            EXPECT_TRUE(is_localhost_ip(v6(("::ffff:" + a.ip).c_str(), 1)));
            // Remembers a non-loopback address for the sockaddr check below, where a pass can't be
            // explained by the rule that all of 127.x is local.
            if (a.ip.rfind("127.", 0) != 0) some_v4 = a.ip;
        }
        // texts that a substring rule would take for this address
        for (const std::string& near : {a.ip + "1", a.ip.substr(0, a.ip.size() - 1)}) {
            if (!parses(near, a.ipv6) || own.count(near)) continue;
            if (!a.ipv6 && near.rfind("127.", 0) == 0) continue;
            if (a.ipv6 && near == "::1") continue;
            EXPECT_FALSE(is_localhost_ip(near)) << near;
        }
    }
    if (!some_v4.empty()) {
        sockaddr_storage mapped = v6(("::ffff:" + some_v4).c_str(), 4000);
        EXPECT_TRUE(is_localhost_ip(reinterpret_cast<const sockaddr*>(&mapped)));
    }

    // A port after the address has to be a number that fits 16 bits, so 99999 is refused. Brackets
    // must be closed and may be followed only by a port. Host names aren't resolved, which is why
    // localhost is not local here.
    struct Case {
        const char* text;
        bool local;
    } cases[] = {
        {"::ffff:127.0.0.1", true}, {"127.0.0.2", true},     {"127.0.0.1:80", true},
        {"::1", true},              {"[::1]:5555", true},    {"[::1]", true},
        {"", false},                {"junk", false},         {"junk:80", false},
        {":80", false},             {"127.0.0.1:abc", false}, {"127.0.0.1:99999", false},
        {"[::1]x", false},          {"[::1", false},         {"localhost", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_localhost_ip(c.text), c.local) << c.text;
    EXPECT_FALSE(is_localhost_ip(static_cast<const char*>(nullptr)));
    // an unbracketed text with several ":" is a bare IPv6 address, not ::1 and a port
    EXPECT_EQ(is_localhost_ip("::1:5555"), own.count("::1:5555") > 0);
}

TEST(LocalAddressList, MatchesSystemInterfaces) {
    const auto addrs = ip_addrs();
    const auto links = up_non_loopback_links();
    std::deque<net_card> expected;
    for (const auto& a : addrs) {
        // The link decides, not the label, because an address labelled eth0:1 still sits on eth0
        // and would not be found among the link names.
        if (a.ipv6 || !links.count(a.link)) continue;
        net_card c{false, a.name, a.ip};
        if (lan_ip4(a.ip))
            expected.push_back(c);
        else
            expected.push_front(c);
    }
    if (expected.size() > 25) GTEST_SKIP() << "more interfaces than one query returns";
    std::deque<net_card> got;
    EXPECT_TRUE(get_all_ip(got));
    // Has to stop the test on a mismatch, since the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_FALSE(got[i].is_ipv6);
        EXPECT_EQ(got[i].name, expected[i].name);
        EXPECT_EQ(got[i].ip, expected[i].ip);
    }
}

TEST(LocalAddressList, TableAndChoice) {
    SavedAddrList keep;
    ConfigFamily fam(false);
    s_allAddr = {{false, "eth0", "203.0.113.7"},
                 {false, "a-very-long-interface-name-beyond-36-chars", "10.0.0.11"}};
    std::deque<std::string> lines;
    dump_all_ip(lines);
    const std::string dashes(84, '-');
    // Three rules, a title, a heading and one row for each of the two entries make seven.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], dashes);
    EXPECT_EQ(lines[1], "                All IP list - current ip count is : 2");
    EXPECT_EQ(lines[2], dashes);
    EXPECT_EQ(lines[3], "    Index                    Name                                Address");
    // eth0 and its 32 spaces fill 36 columns. The 42-character name in the next row isn't cut; the
    // address simply moves right and stays eight spaces away.
    EXPECT_EQ(lines[4], "    1                        eth0" + std::string(32, ' ') + "203.0.113.7");
    EXPECT_EQ(lines[5],
              "    2                        a-very-long-interface-name-beyond-36-chars        10.0.0.11");
    EXPECT_EQ(lines[6], dashes);

    // Indexes count from 0, and one outside the table gives an empty card instead of the nearest
    // entry.
    EXPECT_EQ(get_host_ip(5).ip, "");
    EXPECT_EQ(get_host_ip(5).name, "");
    EXPECT_EQ(get_host_ip(-1).ip, "");
    EXPECT_EQ(get_host_ip(1).ip, "10.0.0.11");
    // A leading part of an address is enough to choose an entry: 10.0.0 picks the second one.
    EXPECT_EQ(get_host_ip(std::string("10.0.0")), "10.0.0.11");
    EXPECT_EQ(get_host_ip(std::string("")), "203.0.113.7");
    EXPECT_EQ(get_all_host(), "203.0.113.7;10.0.0.11");
    {
        ConfigFamily fam6(true);
        EXPECT_EQ(get_host_ip(std::string("")), "203.0.113.7");  // no IPv6 entry: the first
    }
    // The list is both input and output. Addresses already in it keep their place and aren't added
    // twice; the missing ones follow.
    std::deque<std::string> list = {"10.0.0.11"};
    get_host_ip(list);
    EXPECT_EQ(list, (std::deque<std::string>{"10.0.0.11", "203.0.113.7"}));
    std::deque<std::string> out, excl = {"203.0.113.7"};
    get_host_ip(out, excl);
    EXPECT_EQ(out, (std::deque<std::string>{"10.0.0.11"}));

    EXPECT_EQ(to_server(std::string("h"), 80, std::string("203.0.113.7")), "h:80;10.0.0.11");
    EXPECT_EQ(to_server(std::string(""), 80, std::string("")), "203.0.113.7:80;10.0.0.11");
    s_allAddr.clear();
    EXPECT_EQ(get_host_ip(std::string("x")), "");
    EXPECT_EQ(get_all_host(), "");
    EXPECT_EQ(to_server(std::string(""), 80, std::string("")), "");
}

TEST(ServerList, FormAndParse) {
    // In the text form the first host carries the port, a semicolon follows, and further hosts are
    // joined with &. The main host isn't repeated: a with the list a, b, c gives a:80;b&c.
    std::deque<std::string> abc = {"a", "b", "c"}, only_a = {"a"}, empty;
    EXPECT_EQ(to_server("a", 80), "a:80");
    EXPECT_EQ(to_server(std::string("a"), 80, abc), "a:80;b&c");
    EXPECT_EQ(to_server(std::string("a"), 80, only_a), "a:80");
    EXPECT_EQ(to_server(empty, 80), "");
    // The second x repeats the first and is dropped, which gives x:1935;y.
    std::deque<std::string> lead_empty = {"", "x", "y", "x"};
    EXPECT_EQ(to_server(lead_empty, 1935), "x:1935;y");

    std::string host = "keep";
    uint16_t port = 7;
    // A refused text leaves both outputs as they were. One with a colon but no number after it is
    // accepted and sets the port to 0.
    EXPECT_FALSE(from_server("no-colon", host, port));
    EXPECT_EQ(host, "keep");
    EXPECT_EQ(port, 7);
    EXPECT_TRUE(from_server("h:1935", host, port));
    EXPECT_EQ(host, "h");
    EXPECT_EQ(port, 1935);
    EXPECT_TRUE(from_server("h:x", host, port));
    EXPECT_EQ(port, 0);

    // A port keeps its low 16 bits, so 65537 becomes 1. In the host part a gap between two & is
    // kept as an empty entry, while a leading or trailing & adds nothing.
    struct Case {
        const char* text;
        std::deque<std::string> hosts;
        uint16_t port;
    } cases[] = {
        {"h:80;a&&b&", {"h", "a", "", "b"}, 80},
        {"10.0.0.1:1935;10.0.0.2&10.0.0.3", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 1935},
        {"h:81;&a", {"h", "a"}, 81},
        {"h:82;", {"h"}, 82},
        {"h:83", {"h"}, 83},
        {"h:65537", {"h"}, 1},
        {"[::1]:1935", {"::1"}, 1935},
        {"[2001:db8::7]:80;[::2]&h", {"2001:db8::7", "::2", "h"}, 80},
    };
    for (const auto& c : cases) {
        std::deque<std::string> hosts;
        uint16_t p = 0;
        EXPECT_TRUE(from_server(c.text, hosts, p)) << c.text;
        EXPECT_EQ(hosts, c.hosts) << c.text;
        EXPECT_EQ(p, c.port) << c.text;
    }
    std::deque<std::string> untouched = {"z"};
    EXPECT_FALSE(from_server("nothing", untouched, port));
    EXPECT_FALSE(from_server("[::1]", untouched, port));
    EXPECT_FALSE(from_server("[::1", untouched, port));
    EXPECT_EQ(untouched.size(), 1u);
    // an IPv6 host round-trips through the text form
    EXPECT_EQ(to_server("::1", 1935), "[::1]:1935");
    EXPECT_TRUE(from_server(to_server("2001:db8::1", 8080), host, port));
    EXPECT_EQ(host, "2001:db8::1");
    EXPECT_EQ(port, 8080);
}

TEST(BlackList, LookupsByFamilyMappedAndCollidingKeys) {
    CleanBlackLists clean;
    ConfigFamily fam(true);  // IPv6 mode: IPv4 clients arrive v4-mapped
    EXPECT_FALSE(is_tcp_filter(v4("192.168.1.10", 1)));  // empty lists refuse nothing
    EXPECT_TRUE(add_tcp_black("192.168.1.10"));
    EXPECT_TRUE(add_tcp_black("::1"));
    EXPECT_TRUE(add_tcp_black("::ffff:172.16.0.9"));  // mapped text goes to the IPv4 list
    EXPECT_TRUE(add_tcp_black("192.168.1.10"));       // again: one entry
    EXPECT_FALSE(add_tcp_black("not an address at all"));
    EXPECT_FALSE(add_tcp_black(""));
    EXPECT_FALSE(add_tcp_black(nullptr));
    EXPECT_TRUE(add_udp_black("2001:db8::1"));

    sockaddr_storage unix_peer{};
    unix_peer.ss_family = AF_UNIX;
    struct Case {
        sockaddr_storage peer;
        bool tcp;
        bool udp;
    } cases[] = {
        {v4("192.168.1.10", 1), true, false},
        {v4("192.168.1.10", 65000), true, false},
        {v6("::ffff:192.168.1.10", 4000), true, false},
        {v4("192.168.1.1", 1), false, false},
        {v4("172.16.0.9", 5), true, false},
        {v6("::1", 80), true, false},
        {v6("0:0:0:1::", 80), false, false},  // same key as ::1, another address
        {v6("2001:db8::1", 9), false, true},
        {v6("2001:db8::2", 9), false, false},
        {unix_peer, true, true},
    };
    ASSERT_EQ(addr2key(v6("0:0:0:1::"), false), addr2key(v6("::1"), false));
    for (const auto& c : cases) {
        EXPECT_EQ(is_tcp_filter(c.peer), c.tcp) << addr2str(c.peer);
        EXPECT_EQ(is_udp_filter(c.peer), c.udp) << addr2str(c.peer);
    }

    // an exchange hands back the old list and the new one is in force at once
    black_list fresh;
    // black_insert takes two target lists; passing the same one twice gathers the entry there
    // whatever its family.
    ASSERT_TRUE(black_insert("10.9.9.9", fresh, fresh));
    swap_tcp4_black(fresh);
    EXPECT_EQ(fresh.size(), 2u);
    ASSERT_NE(fresh.find(v4("192.168.1.10")), nullptr);
    EXPECT_EQ(*fresh.find(v4("192.168.1.10")), addr2key(v4("192.168.1.10"), false));
    EXPECT_FALSE(is_tcp_filter(v4("192.168.1.10", 1)));
    EXPECT_TRUE(is_tcp_filter(v6("::ffff:10.9.9.9", 1)));
}

TEST(BlackList, ExchangeWhileChecking) {
    CleanBlackLists clean;
    std::atomic<bool> stop{false};
    std::atomic<int> checks{0};
    // The result is dropped because either answer is right while the lists alternate; the thread
    // is there to keep lookups running during the exchanges.
    std::thread reader([&] {
        while (!stop.load()) {
            (void)is_tcp_filter(v4("10.1.1.1", 1));
            checks.fetch_add(1);
        }
    });
    // a lookup racing a replacement must never walk a half-swapped map
    for (int i = 0; i < 200000 && checks.load() < 2000; ++i) {
        // After the swap l holds the list that was in force and destroys it at the end of the
        // round. A lookup must therefore be finished with the old list before the exchange
        // returns.
        black_list l;
        black_insert(i % 2 ? "10.1.1.1" : "10.1.1.2", l, l);
        swap_tcp4_black(l);
    }
    // Must come before the join, as the reader leaves its loop only when it sees this flag.
    stop = true;
    reader.join();
    EXPECT_GT(checks.load(), 0);
    // The loop may end on either address, so a known list is installed before the final checks.
    black_list last;
    black_insert("10.1.1.2", last, last);
    swap_tcp4_black(last);
    EXPECT_TRUE(is_tcp_filter(v4("10.1.1.2", 3)));
    EXPECT_FALSE(is_tcp_filter(v4("10.1.1.1", 3)));
}

TEST(AddrKeyMap, CollidingPeersStayApart) {
    addr_key_map<int> peers(true);
    // a and b share key and port but differ in address, while c differs from a only in port.
    // Finding a and b but not c shows that both parts belong to a peer's identity.
    const auto a = v6("::1", 5000), b = v6("0:0:0:1::", 5000), c = v6("::1", 5001);
    ASSERT_EQ(addr2key(a, true), addr2key(b, true));
    EXPECT_TRUE(peers.insert(a, 1));
    EXPECT_TRUE(peers.insert(b, 2));
    // A second insert for the same peer is refused and keeps the first value, so find still gives
    // 1.
    EXPECT_FALSE(peers.insert(a, 3));
    EXPECT_EQ(peers.size(), 2u);
    ASSERT_NE(peers.find(a), nullptr);
    ASSERT_NE(peers.find(b), nullptr);
    EXPECT_EQ(*peers.find(a), 1);
    EXPECT_EQ(*peers.find(b), 2);
    EXPECT_EQ(peers.find(c), nullptr);
    EXPECT_EQ(peers.find(v4("0.0.0.1", 5000)), nullptr);
    EXPECT_TRUE(peers.erase(a));
    EXPECT_FALSE(peers.erase(a));
    EXPECT_EQ(peers.find(a), nullptr);
    EXPECT_EQ(*peers.find(b), 2);
    int n = 0;
    // Only b is left after the erase, so the sum is its value, 2; a stale entry for a would make
    // it 3.
    peers.for_each([&](const sockaddr_storage&, int& v) { n += v; });
    EXPECT_EQ(n, 2);
}

TEST(SockHelpers, OptionsReadinessAndPortTest) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_FALSE(set_sock_timeout(-1, true, 100));
    // The time is in milliseconds and false selects the receive side: 1500 is read back as 1
    // second and 500000 microseconds.
    EXPECT_TRUE(set_sock_timeout(sv[0], false, 1500));
    timeval tv{};
    socklen_t len = sizeof(tv);
    getsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500000);
    EXPECT_TRUE(set_sock_nonblocking(sv[0], true));
    EXPECT_FALSE(set_sock_buffer(sv[0], true, 0));
    EXPECT_TRUE(set_sock_buffer(sv[0], true, 65536));

    EXPECT_EQ(sock_can_readwrite(sv[0], false, 10), kPollTimeout);
    EXPECT_EQ(sock_can_readwrite(sv[0], true, 10), kOkReady);
    // The call rewrites this list to the descriptors that are ready. Only sv[1] is written to, so
    // sv[0] alone remains, and the list would have to be refilled before another wait on both.
    std::deque<int> fds = {sv[0], sv[1]};
    EXPECT_EQ(socks_can_readwrite(fds, false, 10), kPollTimeout);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    EXPECT_EQ(socks_can_readwrite(fds, false, 1000), kPollSome);
    EXPECT_EQ(fds, (std::deque<int>{sv[0]}));
    EXPECT_FALSE(sock_is_closed(sv[0]));

    // drain: 600 bytes go in chunks, and a blocking socket never stalls it
    std::string big(600, 'z');
    ASSERT_EQ(write(sv[1], big.data(), big.size()), static_cast<ssize_t>(big.size()));
    // Makes the drain run on a blocking socket, where one read too many would hang the test.
    EXPECT_TRUE(set_sock_nonblocking(sv[0], false));
    read_all_data(sv[0]);
    EXPECT_EQ(sock_can_readwrite(sv[0], false, 0), kPollTimeout);
    ASSERT_EQ(write(sv[1], big.data(), 512), 512);  // whole chunks only, then nothing
    read_all_data(sv[0]);
    EXPECT_EQ(sock_can_readwrite(sv[0], false, 0), kPollTimeout);
    // The peer end is closed first; sv[0] has to stay open for sock_is_closed to notice that the
    // other side is gone.
    close(sv[1]);
    EXPECT_TRUE(sock_is_closed(sv[0]));
    close(sv[0]);

    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(tcp, 0);
    EXPECT_TRUE(set_sock_nodelay(tcp, true));
    EXPECT_TRUE(set_sock_cork(tcp, false));
    EXPECT_TRUE(set_sock_linger(tcp, 1, 0));
    close(tcp);
    EXPECT_FALSE(set_sock_nodelay(-1, true));

    for (bool ipv6 : {false, true}) {
        // The guard lasts one round and has to precede initaddr, which builds the bind address for
        // the family currently set; it must match the socket's family.
        ConfigFamily fam(ipv6);
        int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_storage any{};
        initaddr(any);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&any), addrlength(any)), 0);
        ASSERT_EQ(listen(fd, 1), 0);
        // Reads the port from the bound socket and converts it to host order, the form
        // is_port_used takes.
        const uint16_t port = ntohs(addr2port(sock_local(fd)));
        EXPECT_EQ(sock_local(fd).ss_family, ipv6 ? AF_INET6 : AF_INET);
        EXPECT_TRUE(is_port_used(port, 1));
        close(fd);
        EXPECT_FALSE(is_port_used(port, 1));
        EXPECT_TRUE(is_port_used(port, 3));
    }
}
