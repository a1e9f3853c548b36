#ifdef _WIN32
#include "core/os.h"

#include "core/platform.h"

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace Ferrolite {

namespace {

// Narrow paths here are in the ANSI code page, as the C runtime's are.
std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(size_t(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

bool os_local_time(std::time_t t, std::tm& out) { return localtime_s(&out, &t) == 0; }
bool os_utc_time(std::time_t t, std::tm& out) { return gmtime_s(&out, &t) == 0; }

int os_online_processors() {
    const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return n < 1 ? 1 : static_cast<int>(n);
}

int os_usable_processors() {
    DWORD_PTR process = 0, system = 0;
    // the process mask covers one group only; more than one group means all of them
    if (GetActiveProcessorGroupCount() == 1 && GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
        int n = 0;
        for (DWORD_PTR m = process; m != 0; m &= m - 1) ++n;
        if (n > 0) return n;
    }
    return os_online_processors();
}

// The index walks the groups in order, as the processors are counted.
int os_pin_thread(pthread_t thread, uint32_t index) {
    HANDLE handle = pthread_gethandle(thread);
    if (handle == nullptr) return -1;
    const WORD groups = GetActiveProcessorGroupCount();
    for (WORD g = 0; g < groups; ++g) {
        const DWORD count = GetActiveProcessorCount(g);
        if (index < count) {
            GROUP_AFFINITY affinity{};
            affinity.Group = g;
            affinity.Mask = KAFFINITY(1) << index;
            return SetThreadGroupAffinity(handle, &affinity, nullptr) ? 0 : -1;
        }
        index -= count;
    }
    return -1;
}

unsigned os_thread_tag() { return static_cast<unsigned>(GetCurrentThreadId()); }

void os_console_line(const char* line) {
    char buf[1100];
    const size_t n = strlen(line);
    if (n + 2 <= sizeof(buf)) {
        memcpy(buf, line, n);
        buf[n] = '\n';
        buf[n + 1] = '\0';
        OutputDebugStringA(buf);
    } else {
        OutputDebugStringA(line);
        OutputDebugStringA("\n");
    }
}

void os_console_flush() {}

std::string os_work_directory() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) break;
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }
    std::wstring path(buf.data());
    const size_t cut = path.find_last_of(L"\\/");
    if (cut == std::wstring::npos) return {};
    path.resize(cut);
    return narrow(path);
}

int os_open_read(const std::string& path) { return ::_open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT); }

int os_create_new(const std::string& path, int) {
    return ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

int os_make_temp(std::string& path_template) {
    const int fd = ::mkstemp(path_template.data());
    if (fd >= 0) ::_setmode(fd, _O_BINARY);
    return fd;
}

bool os_settle_file(int fd, int) { return ::_commit(fd) == 0; }

bool os_replace_file(const std::string& from, const std::string& to) {
    const std::wstring wfrom = widen(from), wto = widen(to);
    if (wfrom.empty() || wto.empty()) return false;
    return MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

int os_make_dir(const std::string& path) { return ::_mkdir(path.c_str()); }

bool os_is_link(const std::string&) { return false; }

// The C runtime has no positioned I/O: ReadFile/WriteFile at an offset on
// the descriptor's handle. A failure sets errno to EIO, so no caller loops on
// a stale EINTR.
namespace {
HANDLE handle_at(int fd, int64_t offset, OVERLAPPED& at) {
    at = OVERLAPPED{};
    at.Offset = static_cast<DWORD>(uint64_t(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(uint64_t(offset) >> 32);
    HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (file == INVALID_HANDLE_VALUE || offset < 0) errno = EIO;
    return offset < 0 ? INVALID_HANDLE_VALUE : file;
}
DWORD piece(size_t len) { return len > 0x40000000u ? 0x40000000u : DWORD(len); }
}  // namespace

long long os_read_at(int fd, void* buf, size_t len, int64_t offset) {
    OVERLAPPED at;
    HANDLE file = handle_at(fd, offset, at);
    DWORD got = 0;
    if (file == INVALID_HANDLE_VALUE) return -1;
    if (!ReadFile(file, buf, piece(len), &got, &at)) {
        if (GetLastError() == ERROR_HANDLE_EOF) return 0;
        errno = EIO;
        return -1;
    }
    return static_cast<long long>(got);
}

long long os_write_at(int fd, const void* buf, size_t len, int64_t offset) {
    OVERLAPPED at;
    HANDLE file = handle_at(fd, offset, at);
    DWORD put = 0;
    if (file == INVALID_HANDLE_VALUE) return -1;
    if (!WriteFile(file, buf, piece(len), &put, &at)) {
        errno = EIO;
        return -1;
    }
    return static_cast<long long>(put);
}

int os_process_id() { return static_cast<int>(GetCurrentProcessId()); }

void os_release_free_memory() { _heapmin(); }

}  // namespace Ferrolite
#endif
