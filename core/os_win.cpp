/*
 * Implements the same os_ functions on Windows. Paths arrive as UTF-8 and are widened for the
 * runtime's wide calls or for Win32, and names going back are narrowed again. Descriptors are
 * those of the C runtime, so errno carries their errors, and positioned reads and writes go
 * through the handle behind the descriptor. Arguments without a Windows counterpart, such as
 * permission modes, are ignored.
 */
#ifdef _WIN32
#include "core/os.h"

#include "core/platform.h"
#include "core/text_win.h"

#include <direct.h>
#include <dirent.h>
#include <errno.h>
#include <share.h>
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

namespace Ferrolite {

namespace {

// The server's narrow paths are UTF-8; the C runtime's narrow calls would
// read them in the ANSI code page.
std::wstring widen(const std::string& text) { return wtext::tu2w(text); }
std::string narrow(const std::wstring& text) { return wtext::tw2u(text); }

}  // namespace

// The _s variants take the result first and return 0 on success, the reverse of localtime_r in
// both respects.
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
        // Each step clears the lowest set bit, so the loop runs once per allowed processor: 1011
        // becomes 1010, then 1000, then 0, and n is 3.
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
        // With two groups of 64 processors, index 70 passes group 0, becomes 6 and selects bit 6
        // of group 1. As index is below count here, the shift stays inside the mask.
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
    // The two extra bytes are the newline and the terminator. Lines up to 1098 bytes go out in one
    // call, so output of another thread cannot land between text and newline.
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

// OutputDebugStringA keeps no buffer in this process, so there is nothing to flush.
void os_console_flush() {}

// Gives the directory of the running executable, not the process's current directory, and without
// a trailing separator: C:\srv\app.exe gives C:\srv.
std::string os_work_directory() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
        if (n == 0) return {};
        // A path that was cut returns n equal to the buffer size, so only a smaller n proves that
        // the name is whole.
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

// Binary mode keeps the runtime from translating line ends, and _O_NOINHERIT keeps the descriptor
// out of child processes.
int os_open_read(const std::string& path) { return ::_wopen(widen(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT); }

int os_create_new(const std::string& path, int) {
    return ::_wopen(widen(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
}

// mkstemp's rules over a wide name: six trailing X, created exclusively
int os_make_temp(std::string& path_template) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    const size_t n = path_template.size();
    if (n < 6 || path_template.compare(n - 6, 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return -1;
    }
    static std::atomic<unsigned long long> serial{0};
    // Mixing the tick count with the process id, shifted to the upper half, separates processes
    // that start in the same tick.
    unsigned long long seed = GetTickCount64() ^ (static_cast<unsigned long long>(GetCurrentProcessId()) << 32);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // serial is shared by all threads and moves on at each attempt, so a retry or a concurrent
        // call starts from another value.
        unsigned long long x = seed + serial.fetch_add(0x9E3779B97F4A7C15ull);
        std::string name = path_template;
        for (size_t i = n - 6; i < n; ++i) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            // The low bits of such a generator repeat after short periods, so higher ones pick the
            // letter. The -1 leaves out the terminating zero of kLetters.
            name[i] = kLetters[(x >> 33) % (sizeof(kLetters) - 1)];
        }
        int fd = -1;
        if (_wsopen_s(&fd, widen(name).c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                      _S_IREAD | _S_IWRITE) == 0) {
            // The caller's template changes only on success; after a failure it still ends in
            // XXXXXX and can be used again.
            path_template = name;
            return fd;
        }
        // Only a name that is taken is worth another try. A missing directory or denied access
        // would fail the same way 100 times.
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

bool os_settle_file(int fd, int) { return ::_commit(fd) == 0; }

bool os_replace_file(const std::string& from, const std::string& to) {
    const std::wstring wfrom = widen(from), wto = widen(to);
    if (wfrom.empty() || wto.empty()) return false;
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails rather than turning into a
    // copy, much as rename does.
    return MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool os_rename_new(const std::string& from, const std::string& to) {
    const std::wstring wfrom = widen(from), wto = widen(to);
    if (wfrom.empty() || wto.empty()) return false;
    // Leaving out MOVEFILE_REPLACE_EXISTING is what makes this exclusive: the move fails when the
    // target exists. Write-through makes the call wait until the move has reached the disk.
    return MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
}

int os_make_dir(const std::string& path) { return ::_wmkdir(widen(path).c_str()); }

FILE* os_fopen(const std::string& path, const char* mode) {
    return ::_wfopen(widen(path).c_str(), widen(mode ? mode : "").c_str());
}

// The mode string wb+ creates the file or empties an existing one, as O_CREAT and O_TRUNC do in
// the POSIX build.
FILE* os_fopen_create(const std::string& path, int) { return os_fopen(path, "wb+"); }

bool os_truncate(int fd, int64_t size) { return _chsize_s(fd, size) == 0; }

int64_t os_regular_size(int fd) {
    struct _stat64 st {};
    if (_fstat64(fd, &st) != 0 || !(st.st_mode & _S_IFREG)) return -1;
    return static_cast<int64_t>(st.st_size);
}

int os_stat(const std::string& path, struct stat& st) {
    struct _stat64 wide {};
    // On failure st is left untouched, because it is cleared only after the wide call has
    // succeeded.
    if (::_wstat64(widen(path).c_str(), &wide) != 0) return -1;
    // the narrow struct's size is 32 bits wide and cut as the runtime's own
    // stat cuts it
    st = {};
    st.st_dev = wide.st_dev;
    st.st_ino = wide.st_ino;
    st.st_mode = wide.st_mode;
    st.st_nlink = wide.st_nlink;
    st.st_uid = wide.st_uid;
    st.st_gid = wide.st_gid;
    st.st_rdev = wide.st_rdev;
    // A 5 GiB file shows up here as 1 GiB. os_regular_size keeps all 64 bits.
    st.st_size = static_cast<_off_t>(wide.st_size);
    st.st_atime = wide.st_atime;
    st.st_mtime = wide.st_mtime;
    st.st_ctime = wide.st_ctime;
    return 0;
}

int os_access(const std::string& path, int mode) { return ::_waccess(widen(path).c_str(), mode); }
int os_unlink(const std::string& path) { return ::_wunlink(widen(path).c_str()); }
int os_rmdir(const std::string& path) { return ::_wrmdir(widen(path).c_str()); }

bool os_dir_opens(const std::string& path) {
    _WDIR* dir = ::_wopendir(widen(path).c_str());
    if (dir) ::_wclosedir(dir);
    return dir != nullptr;
}

bool os_dir_names(const std::string& path, std::vector<std::string>& names) {
    _WDIR* dir = ::_wopendir(widen(path).c_str());
    if (!dir) return false;
    while (struct _wdirent* ent = ::_wreaddir(dir))
        if (wcscmp(ent->d_name, L".") != 0 && wcscmp(ent->d_name, L"..") != 0) names.push_back(narrow(ent->d_name));
    ::_wclosedir(dir);
    return true;
}

bool os_is_link(const std::string&) { return false; }

// The C runtime has no positioned I/O: ReadFile/WriteFile at an offset on
// the descriptor's handle. A failure sets errno to EIO, so no caller loops on
// a stale EINTR.
namespace {
// Splits the offset into the two halves OVERLAPPED wants: 0x100000010 gives Offset 0x10 and
// OffsetHigh 1. Unlike pread, a call with such an offset on a synchronous handle also moves its
// file position, so plain reads on the same descriptor must not rely on it.
HANDLE handle_at(int fd, int64_t offset, OVERLAPPED& at) {
    at = OVERLAPPED{};
    at.Offset = static_cast<DWORD>(uint64_t(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(uint64_t(offset) >> 32);
    HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (file == INVALID_HANDLE_VALUE || offset < 0) errno = EIO;
    // A negative offset would turn into a huge unsigned one, so it is refused before any I/O.
    return offset < 0 ? INVALID_HANDLE_VALUE : file;
}
// ReadFile and WriteFile take 32-bit lengths. A request for 3 GiB moves at most 1 GiB and returns
// that count, so callers must go on from there.
DWORD piece(size_t len) { return len > 0x40000000u ? 0x40000000u : DWORD(len); }
}  // namespace

long long os_read_at(int fd, void* buf, size_t len, int64_t offset) {
    OVERLAPPED at;
    HANDLE file = handle_at(fd, offset, at);
    DWORD got = 0;
    if (file == INVALID_HANDLE_VALUE) return -1;
    if (!ReadFile(file, buf, piece(len), &got, &at)) {
        // With an explicit offset, reading at the end fails with this error instead of returning
        // zero bytes. It is mapped to 0, which is what pread returns there.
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

// the process heap is one heap already
void os_tune_heap() {}

int os_heap_arenas() { return 1; }

}  // namespace Ferrolite
#endif
