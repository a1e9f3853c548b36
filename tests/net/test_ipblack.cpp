/*
 * Writes small ipblack.xml documents, has loadIPBlack read them, and checks which addresses the
 * TCP and UDP filters then match and which of the four lists hold them. The lists and
 * Config::mHasIPv6 belong to the whole process, so the fixture empties the lists before and after
 * a test and puts the flag back. Within a test the filter checks come before take_lists, because
 * that call removes the entries the filters rely on.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/config.h"
#include "net/address.h"
#include "net/sock_config.h"

namespace {

using Ferrolite::black_list;

struct Lists {
    black_list tcp4, tcp6, udp4, udp6;
};

// Takes the running lists out, leaving them empty.
Lists take_lists() {
    Lists l;
    Ferrolite::swap_tcp4_black(l.tcp4);
    Ferrolite::swap_tcp6_black(l.tcp6);
    Ferrolite::swap_udp4_black(l.udp4);
    Ferrolite::swap_udp6_black(l.udp6);
    return l;
}

// Port 0 is used to look an entry up in a list. The filter checks pass a client port such as 40000
// and still expect a hit, so the port takes no part in a match.
sockaddr_storage v4(const char* text, uint16_t port = 0) {
    sockaddr_storage s{};
    auto& a = reinterpret_cast<sockaddr_in&>(s);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sin_addr);
    return s;
}

sockaddr_storage v6(const char* text, uint16_t port = 0) {
    sockaddr_storage s{};
    auto& a = reinterpret_cast<sockaddr_in6&>(s);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return s;
}

// loadIPBlack reads the working directory, so each test runs in its own.
class IpBlack : public ::testing::Test {
protected:
    void SetUp() override {
        m_old = std::filesystem::current_path();
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/lumen_ipblack_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        std::filesystem::current_path(m_dir);
        take_lists();
        m_ipv6 = Config::mHasIPv6;
    }
    void TearDown() override {
        Config::mHasIPv6 = m_ipv6;
        take_lists();
        // Step out of the directory before deleting it. The error_code overload keeps a failed
        // removal from throwing out of TearDown.
        std::filesystem::current_path(m_old);
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before loadIPBlack opens it.
    static void write(const std::string& text) { std::ofstream("ipblack.xml") << text; }

    std::filesystem::path m_old, m_dir;
    bool m_ipv6{false};
};

TEST_F(IpBlack, SectionsFillTheirProtocolLists) {
    write(R"(<ipblack>
  <tcp>
    <ip>192.0.2.99</ip>
    <ipv4><ip>192.0.2.10</ip><ip> 192.0.2.10 </ip><ip>192.0.2.11</ip></ipv4>
    <ipv6><ip>2001:db8::1</ip></ipv6>
  </tcp>
  <udp>
    <ipv4><ip>192.0.2.10</ip><ip>192.0.2.10</ip></ipv4>
  </udp>
</ipblack>)");
    Config::mHasIPv6 = false;
    loadIPBlack();
    EXPECT_TRUE(Ferrolite::is_tcp_filter(v4("192.0.2.10", 40000)));
    EXPECT_FALSE(Ferrolite::is_tcp_filter(v4("192.0.2.12", 40000)));
    EXPECT_FALSE(Ferrolite::is_tcp_filter(v4("192.0.2.99", 40000)));
    EXPECT_TRUE(Ferrolite::is_udp_filter(v4("192.0.2.10", 5000)));

    Lists l = take_lists();
    EXPECT_EQ(l.tcp4.size(), 2u);
    EXPECT_EQ(l.tcp6.size(), 1u);
    EXPECT_EQ(l.udp4.size(), 1u);
    EXPECT_EQ(l.udp6.size(), 0u);
    EXPECT_TRUE(l.tcp6.contains(v6("2001:db8::1")));
    EXPECT_FALSE(l.tcp4.contains(v4("192.0.2.99")));
}

// An entry counts in its own family wherever it is written, so IPv4 clients
// stay filtered when the server listens on IPv6.
TEST_F(IpBlack, EntriesKeepTheirOwnFamily) {
    write(R"(<ipblack>
  <tcp>
    <ipv6><ip>192.0.2.20</ip></ipv6>
    <ipv4><ip>2001:db8::2</ip></ipv4>
  </tcp>
  <udp><ipv6><ip>192.0.2.21</ip></ipv6></udp>
</ipblack>)");
    Config::mHasIPv6 = true;
    loadIPBlack();
    // An IPv4 client on an IPv6 socket shows up in this mapped form, and it has to match the plain
    // IPv4 entry.
    EXPECT_TRUE(Ferrolite::is_tcp_filter(v6("::ffff:192.0.2.20", 1234)));
    EXPECT_TRUE(Ferrolite::is_tcp_filter(v4("192.0.2.20", 1234)));
    EXPECT_TRUE(Ferrolite::is_tcp_filter(v6("2001:db8::2", 1234)));
    EXPECT_FALSE(Ferrolite::is_tcp_filter(v6("2001:db8::3", 1234)));

    Lists l = take_lists();
    EXPECT_TRUE(l.tcp4.contains(v4("192.0.2.20")));
    EXPECT_TRUE(l.tcp6.contains(v6("2001:db8::2")));
    EXPECT_TRUE(l.udp4.contains(v4("192.0.2.21")));
    EXPECT_EQ(l.udp6.size(), 0u);
}

TEST_F(IpBlack, UnusableEntriesAreSkippedAndLogged) {
    write("<ipblack><tcp><ipv4><ip>   </ip><ip/><ip>192.0.2.30</ip></ipv4></tcp></ipblack>");
    testing::internal::CaptureStdout();
    loadIPBlack();
    const std::string out = testing::internal::GetCapturedStdout();
    // The blank entry and the self-closed one log the same text, with only two spaces between the
    // brackets. The second search starts one past the first hit, so it needs a separate
    // occurrence.
    const std::string line = "ipblack skip invalid address(  ) in ipblack.xml";
    auto first = out.find(line);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find(line, first + 1), std::string::npos) << out;
    EXPECT_EQ(out.find("192.0.2.30"), std::string::npos) << out;
    Lists l = take_lists();
    EXPECT_EQ(l.tcp4.size(), 1u);
    EXPECT_TRUE(l.tcp4.contains(v4("192.0.2.30")));
}

TEST_F(IpBlack, MissingOrForeignFileLeavesListsEmpty) {
    const char* docs[] = {
        nullptr,  // no file
        "",
        "<ipblack><tcp><ipv4><ip>192.0.2.40</ip>",  // not well-formed
        "<other><tcp><ipv4><ip>192.0.2.40</ip></ipv4></tcp></other>",
        "<ipblack><ipv4><ip>192.0.2.40</ip></ipv4></ipblack>",
    };
    for (const char* d : docs) {
        // Without the removal the null case would read a file left from an earlier round. Taking
        // the lists out in the loop likewise keeps one document's entries from counting against
        // the next.
        std::remove("ipblack.xml");
        if (d) write(d);
        loadIPBlack();
        Lists l = take_lists();
        EXPECT_EQ(l.tcp4.size() + l.tcp6.size() + l.udp4.size() + l.udp6.size(), 0u) << (d ? d : "(none)");
    }
}

}  // namespace
