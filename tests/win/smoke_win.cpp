// Proves the cross-build chain: a static mingw program with GoogleTest runs
// under wine with the code pages, threads and Winsock the server relies on.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Converts in two calls: the first, without a buffer, returns the length needed, the second fills
// the string. The size is passed in, so no terminator is counted.
std::wstring to_wide(UINT cp, const std::string& s) {
    // The API treats a source length of 0 as an error, so an empty text is answered here.
    if (s.empty()) return {};
    int n = MultiByteToWideChar(cp, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(cp, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string from_wide(UINT cp, const std::wstring& w) {
    if (w.empty()) return {};
    // The mirror of to_wide. The two null arguments leave the replacement for characters missing
    // from the code page to the system.
    int n = WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

struct Case {
    UINT cp;
    std::string bytes;   // in code page cp
    std::wstring wide;
};

// Each case is checked both ways, with characters of one byte, of two (936) and of three (UTF-8).
TEST(SmokeWin, CodePageRoundTrips) {
    const std::vector<Case> cases = {
        {CP_UTF8, "", L""},
        {CP_UTF8, "rtmp", L"rtmp"},
        {CP_UTF8, "\xe5\xbe\xae\xe8\xbd\xaf\xe9\x9b\x85\xe9\xbb\x91", L"\x5fae\x8f6f\x96c5\x9ed1"},
        {936, "\xd6\xd0\xce\xc4", L"\x4e2d\x6587"},
        {1252, "\xe9", L"\x00e9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("code page " + std::to_string(c.cp) + ", " + std::to_string(c.bytes.size()) + " bytes");
        EXPECT_EQ(to_wide(c.cp, c.bytes), c.wide);
        EXPECT_EQ(from_wide(c.cp, c.wide), c.bytes);
    }
}

TEST(SmokeWin, ThreadsOfTheRuntime) {
    std::atomic<int> sum{0};
    std::vector<std::thread> ts;
    // i is captured by value because the loop changes it while the threads run. They add 1 to 8,
    // which makes 36.
    for (int i = 1; i <= 8; ++i) ts.emplace_back([&sum, i] { sum += i; });
    for (auto& t : ts) t.join();
    EXPECT_EQ(sum.load(), 36);
}

TEST(SmokeWin, WinsockLoopback) {
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(l, INVALID_SOCKET);
    // Zeroed, so sin_port is 0 and bind picks a free port. getsockname writes that port back into
    // a, which connect then uses.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 1), 0);
    int len = sizeof a;
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ASSERT_NE(a.sin_port, 0);

    SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The connection is completed from the listen backlog, so connect returns before accept is
    // called and one thread can play both ends.
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    SOCKET s = accept(l, nullptr, nullptr);
    ASSERT_NE(s, INVALID_SOCKET);
    const char msg[] = "lumen";
    ASSERT_EQ(send(c, msg, 5, 0), 5);
    char buf[8] = {};
    int got = 0;
    // TCP may hand over the five bytes in pieces. Asking for 5 - got never reads past them, and a
    // closed or failed connection (0 or less) ends the test.
    while (got < 5) {
        int n = recv(s, buf + got, 5 - got, 0);
        ASSERT_GT(n, 0);
        got += n;
    }
    EXPECT_EQ(std::string(buf, 5), "lumen");
    closesocket(c);
    closesocket(s);
    closesocket(l);
    WSACleanup();
}

}  // namespace
