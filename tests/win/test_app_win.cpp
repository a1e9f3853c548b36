#ifdef _WIN32
#include <gtest/gtest.h>

#include "core/platform.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "net/base_sock.h"
#include "win/lumen_castd_app.h"
#include "win/port_check.h"

namespace {

std::wstring program_dir() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    // Keeps the last backslash, so a file or folder name can be appended directly.
    return p.substr(0, p.find_last_of(L'\\') + 1);
}

std::string read_all(const std::wstring& path) {
    // Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as an
    // empty text.
    std::ifstream f(path.c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// a socket holding 127.0.0.1:port on its port number, or INVALID_SOCKET
SOCKET hold(int type, uint16_t& port) {
    SOCKET s = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Binds on all local addresses with port 0, so the system picks a free number; getsockname
    // below fetches it for the caller.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    int len = sizeof(a);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 || (type == SOCK_STREAM && listen(s, 4) != 0)) {
        // On failure port keeps the caller's value; only the returned handle tells.
        closesocket(s);
        return INVALID_SOCKET;
    }
    port = ntohs(a.sin_port);
    return s;
}

// Winsock counts its starts per process, so each SetUp needs its TearDown, which GoogleTest also
// runs after a failed assertion in the test body.
class Winsock : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa_), 0); }
    void TearDown() override { WSACleanup(); }
    WSADATA wsa_{};
};

}  // namespace

// A quoted name ends at its closing quote even when no blank follows. Only blanks in front of the
// tail go: those inside and after it stay, as in "tcp  80 ".
TEST(CommandTail, DropsTheProgramNameAndTheBlanksAfterIt) {
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"lumen_castd.exe tcp 80", L"tcp 80"},
        {L"\"C:\\Program Files\\lumen\\lumen_castd.exe\"   udp 9000", L"udp 9000"},
        {L"\"C:\\a b\\x.exe\"tcp 1", L"tcp 1"},
        {L"lumen_castd.exe\t\tstart", L"start"},
        {L"lumen_castd.exe tcp  80 ", L"tcp  80 "},
        {L"lumen_castd.exe", L""},
        {L"\"unterminated", L""},
        {L"", L""},
    };
    for (const auto& [full, tail] : cases) EXPECT_EQ(command_tail(full.c_str()), tail) << full.size();
    EXPECT_EQ(command_tail(nullptr), L"");
}

// The first three letters decide whether it is a check at all: "tc 80" is not, "tcpx 80" is a
// malformed one. Then the form must be one word, one blank, one word (bad_parameter), and last the
// number must be all digits from 1 to 65535 (bad_range). Only a valid check carries a port.
TEST(ParsePortCheck, KindsAndPorts) {
    using K = port_check_args;
    const struct {
        const char* text;
        K::kind_t kind;
        uint16_t port;
    } cases[] = {
        {"tcp 80", K::tcp, 80},
        {"udp 65535", K::udp, 65535},
        {"tcp 1", K::tcp, 1},
        {"udp 00080", K::udp, 80},
        {"start", K::not_a_check, 0},
        {"restore", K::not_a_check, 0},
        {"", K::not_a_check, 0},
        {"tc 80", K::not_a_check, 0},
        {" tcp 80", K::not_a_check, 0},
        {"tcp", K::bad_parameter, 0},
        {"udp", K::bad_parameter, 0},
        {"tcp 80 90", K::bad_parameter, 0},
        {"tcp  80", K::bad_parameter, 0},
        {"tcp 80 ", K::bad_parameter, 0},
        {"tcp ", K::bad_parameter, 0},
        {"tcpx 80", K::bad_parameter, 0},
        {"tcp\t80", K::bad_parameter, 0},
        {"tcp 0", K::bad_range, 0},
        {"tcp 65536", K::bad_range, 0},
        {"udp 4294967376", K::bad_range, 0},  // 2^32 + 80 must not wrap to 80
        {"tcp 99999999999999999999999", K::bad_range, 0},
        {"tcp 80abc", K::bad_range, 0},
        {"tcp -1", K::bad_range, 0},
        {"tcp +80", K::bad_range, 0},
    };
    for (const auto& c : cases) {
        const K got = parse_port_check(c.text);
        EXPECT_EQ(got.kind, c.kind) << '"' << c.text << '"';
        EXPECT_EQ(got.port, c.port) << '"' << c.text << '"';
    }
}

TEST_F(Winsock, RunPortCheckTellsUsedFromIdle) {
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        // Mixed case on purpose: the word is accepted in any case, while the answer line has it in
        // small letters.
        const std::wstring word = type == SOCK_STREAM ? L"TCP " : L"Udp ";
        const std::string name = type == SOCK_STREAM ? "tcp:" : "udp:";
        uint16_t port = 0;
        SOCKET s = hold(type, port);
        ASSERT_NE(s, INVALID_SOCKET);
        std::string line;
        // A start value the check should overwrite.
        int code = 99;
        ASSERT_TRUE(run_port_check(word + std::to_wstring(port), line, code));
        EXPECT_EQ(code, kPortUsed);
        EXPECT_EQ(line, name + std::to_string(port) + " is used\r\n");
        // With the holder gone, the same port must now be reported idle.
        closesocket(s);
        ASSERT_TRUE(run_port_check(word + std::to_wstring(port), line, code));
        EXPECT_EQ(code, kPortIdle);
        EXPECT_EQ(line, name + std::to_string(port) + " is idle\r\n");
    }
    // the check's own Winsock start and stop leave the caller's running
    uint16_t port = 0;
    SOCKET s = hold(SOCK_STREAM, port);
    EXPECT_NE(s, INVALID_SOCKET);
    closesocket(s);
}

// Both kinds of bad input share one exit code and differ in the line. For other words the call
// returns false and leaves line and code alone, so code is still 99.
TEST(RunPortCheck, BadFormsAndOtherWords) {
    const struct {
        const wchar_t* tail;
        bool check;
        const char* line;
    } cases[] = {
        {L"tcp", true, "bad port check parameter!\r\n"},
        {L"TCP 80 81", true, "bad port check parameter!\r\n"},
        {L"udp  80", true, "bad port check parameter!\r\n"},
        {L"tcp 0", true, "bad port check range!\r\n"},
        {L"UDP 65536", true, "bad port check range!\r\n"},
        {L"tcp 8\u0660", true, "bad port check range!\r\n"},  // a digit of another script
        {L"start", false, ""},
        {L"RESTORE", false, ""},
        {L"", false, ""},
    };
    for (const auto& c : cases) {
        std::string line;
        int code = 99;
        EXPECT_EQ(run_port_check(c.tail, line, code), c.check) << c.line;
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(code, c.check ? kPortBadArgs : 99) << c.line;
    }
}

// Not a port check: the whole start-up and release around the dialog.
TEST(LumenCastdApp, InitInstanceRunsTheDialogAndReleasesTheSocketLayer) {
    const std::wstring dir = program_dir();
    // Removes the result of an earlier run, which could otherwise pass for this one's.
    DeleteFileW((dir + L"dialog.txt").c_str());
    wchar_t elsewhere[MAX_PATH];
    GetTempPathW(MAX_PATH, elsewhere);
    // Starts from a foreign directory; without that the check of the working directory below could
    // pass with nothing done.
    ASSERT_TRUE(SetCurrentDirectoryW(elsewhere));

    CLumen_CastdApp app;
    // The character beyond ASCII shows that the tail reaches the dialog without loss; it is
    // expected as the three UTF-8 bytes E4 BD A0.
    app.m_lpCmdLine = L"Start \u4F60";
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(app.ExitInstance(), 0);

    // the dialog got the tail whole, with the socket layer taken once
    EXPECT_EQ(read_all(dir + L"dialog.txt"), "Start \xE4\xBD\xA0\nrefs 2\n");
    // every reference went, the stand-in dialog's own one too
    EXPECT_EQ(Ferrolite::CBaseSock::s_nCount.load(), 0);
    // the working directory is the program's, whatever the caller's was
    wchar_t cwd[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, cwd);
    // The system returns the directory without a trailing backslash, while dir ends in one.
    EXPECT_EQ(std::wstring(cwd) + L"\\", dir);
    for (const wchar_t* sub : {L"log", L"ims", L"vod", L"tmp", L"rec", L"live", L"html"}) {
        const DWORD attr = GetFileAttributesW((dir + sub).c_str());
        // INVALID_FILE_ATTRIBUTES has all bits set, so the directory bit alone would also accept a
        // missing folder.
        EXPECT_TRUE(attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY)) << sub;
    }
}
#endif  // _WIN32
