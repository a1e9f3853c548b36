/*
 * Supplies the body of an HTTP reply from a regular file, a byte range of it or one member of a
 * box file, and checks that a path lies below a root. An open call sets file_fd, position and
 * bytes_left; for a range, read_range works out start and length, the caller stores the length in
 * bytes_left and seek moves position. Then read_data copies pieces through chunk_buffer, or
 * read_block hands out descriptors, until kLastPiece. Reads carry their own offset, so position is
 * the sole cursor and must stay in step with bytes_left.
 */
#include "http/http_file.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>
#ifdef _WIN32
#include "core/text_win.h"
#endif
#ifndef _WIN32
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "core/config.h"
#include "core/platform.h"
#include "core/ring_buffer.h"
#include "core/text.h"
#include "net/send_data.h"
#include "core/thread_slot.h"

using namespace HttpFileResult;

namespace {

// An empty string passes, so callers test for emptiness themselves; read_range needs this for
// open-ended forms such as "500-" and "-500".
bool all_digits(const std::string& s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Saturates instead of wrapping: a huge position is simply beyond the file.
int64_t read_dec(const std::string& s) {
    int64_t v = 0;
    for (char c : s) {
        const int d = c - '0';
        // Tested before the multiplication, because signed overflow is undefined: v * 10 + d fits
        // exactly when v is not above this quotient. The input must be digits only; an empty
        // string gives 0.
        if (v > (INT64_MAX - d) / 10) return INT64_MAX;
        v = v * 10 + d;
    }
    return v;
}

void set_status(http_status& st, const char* code, const char* reason) {
    st.status_code = code;
    st.status_reason = reason;
}

#ifdef _WIN32
// C runtime descriptors over handles that let the writers replace or delete
// a file while it is being sent (a playlist is renamed over every segment)
int open_regular(const std::string& path, int64_t& size, int64_t& modified) {
    const HANDLE h = CreateFileW(wtext::tu2w(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return -1;
    }
    // On success the descriptor owns the handle and _close releases both. On failure the handle is
    // still ours, hence the CloseHandle below.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return -1;
    }
    struct _stat64 st {};
    if (_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
        _close(fd);
        return -1;
    }
    size = st.st_size;
    modified = st.st_mtime;
    return fd;
}

ssize_t read_at(int fd, char* buf, size_t n, int64_t offset) {
    // The offset travels with the call, split into two 32-bit halves: 4294967301 becomes Offset 5
    // and OffsetHigh 1. Reading at the end of the file then fails with ERROR_HANDLE_EOF, which is
    // turned into 0 to match pread.
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
    ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), buf, static_cast<DWORD>(n), &got, &ov))
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return static_cast<ssize_t>(got);
}

// The name the file system gives an open handle, links resolved; empty when
// it cannot tell.
std::string final_name(HANDLE h) {
    wchar_t buf[4 * MAX_PATH];
    const DWORD n = GetFinalPathNameByHandleW(h, buf, DWORD(std::size(buf)), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    // When the buffer is too small the call returns the size it needs, so n at or above the
    // capacity means there is no usable name.
    return n == 0 || n >= std::size(buf) ? std::string() : wtext::tw2u(std::wstring(buf, n));
}

// realpath's counterpart: empty when the path does not exist
std::string real_name(const std::string& path) {
    // Access 0 is enough to ask for the name, and FILE_FLAG_BACKUP_SEMANTICS is required to open a
    // directory, which a root is.
    const HANDLE h = CreateFileW(wtext::tu2w(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::string();
    std::string name = final_name(h);
    CloseHandle(h);
    return name;
}
#else
// -1 unless a regular file; a FIFO must not block the opening thread
int open_regular(const std::string& path, int64_t& size, int64_t& modified) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    // The type is read from the descriptor, not the path, so it describes the very file that will
    // be sent even if the name is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    size = st.st_size;
    modified = st.st_mtime;
    return fd;
}

// The root directory as a descriptor for openat2; each thread keeps the last
// one and opens it again once a second, so a root that moves is followed.
int root_dir(const std::string& root) {
    struct Held {
        std::string root;
        int fd{-1};
        time_t when{0};
        ~Held() {
            if (fd >= 0) ::close(fd);
        }
    };
    thread_local Held held;
    const time_t now = time(nullptr);
    // A failed open leaves fd at -1, so the next call tries again instead of keeping the failure
    // for the rest of the second. The returned descriptor still belongs to this cache: callers
    // must not close it, and a later call on the same thread may.
    if (held.fd < 0 || now != held.when || root != held.root) {
        if (held.fd >= 0) ::close(held.fd);
        held.fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        held.root = root;
        held.when = now;
    }
    return held.fd;
}
#endif

}  // namespace

HttpFile::~HttpFile() {
    close_file();
    free(chunk_buffer);
}

void HttpFile::close_file() {
    if (file_fd >= 0) ::close(file_fd);
    // Clearing the descriptor makes a second call harmless; without it a number already reused
    // elsewhere in the process could be closed.
    file_fd = -1;
}

int HttpFile::open(const std::string& path) {
    close_file();
    int64_t size = -1;
    // The size goes into a local and open_regular writes modified on success only, so a failed
    // open closes the old file but leaves the other fields as they were. Callers have to go by the
    // result.
    const int fd = open_regular(path, size, modified);
    if (fd < 0) return kOpenFailed;
    file_fd = fd;
    file_size = size;
    bytes_left = size;
    position = 0;
    at_end = false;
    return 0;
}

int HttpFile::open_below(const std::string& root, const std::string& rel) {
    close_file();
#ifdef _WIN32
    // no resolving open below a directory here: open by name, then check
    // where the file lies
    size_t lead = 0;
    while (lead < rel.size() && (rel[lead] == '/' || rel[lead] == '\\')) ++lead;
    if (open(root + "/" + rel.substr(lead)) != 0) return kOpenFailed;
    if (!HttpPath::inside_open(root, *this)) {
        reset();
        return kOpenFailed;
    }
    return 0;
#else
    const int dir = root_dir(root);
    if (dir < 0) return kOpenFailed;
    // RESOLVE_BENEATH rejects absolute paths, so leading slashes are dropped: "/a/b.ts" is looked
    // up as "a/b.ts". A name of slashes only becomes empty and fails with ENOENT.
    size_t skip = 0;
    while (skip < rel.size() && rel[skip] == '/') ++skip;
    // Zeroed because the kernel rejects the call when fields it does not expect are set, such as a
    // mode without a create flag.
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const int fd = static_cast<int>(syscall(SYS_openat2, dir, rel.c_str() + skip, &how, sizeof(how)));
    if (fd < 0) {
        // With these errors a second try by name is not worthwhile. Others, such as ENOSYS or the
        // EXDEV of an absolute link, take the slower route, where a link that ends below the root
        // is still accepted.
        if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return kOpenFailed;
        // an absolute link, an older kernel: open by name, then check where it lies
        if (open(root + "/" + rel.substr(skip)) != 0) return kOpenFailed;
        // This asks about the descriptor already open, so renaming something on the path after the
        // open cannot change which file is judged.
        if (!HttpPath::inside_open(root, *this)) {
            reset();
            return kOpenFailed;
        }
        return 0;
    }
    struct stat st {};
    // A directory can also be opened with O_RDONLY, so success above does not yet mean there is a
    // body to read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return kOpenFailed;
    }
    file_fd = fd;
    file_size = st.st_size;
    bytes_left = st.st_size;
    modified = st.st_mtime;
    position = 0;
    at_end = false;
    return 0;
#endif
}

// The start is compared with the box size before the subtraction, so the difference is not
// negative and no sum can overflow. In a box of 1000 bytes, start 700 with length 300 is accepted
// and length 301 is refused. read_meta has already stored bytes_left and range_start by then, even
// when the open is refused.
int HttpFile::open(const std::string& box_path, const std::string& index_dir, const std::string& member) {
    close_file();
    int64_t size = -1;
    const int fd = open_regular(box_path, size, modified);
    if (fd < 0) return kOpenFailed;
    // an index line pointing past the box would promise bytes that are not there
    if (read_meta(index_dir, member) != 0 || range_start > size || bytes_left > size - range_start) {
        ::close(fd);
        return kOpenFailed;
    }
    file_fd = fd;
    file_size = size;
    position = range_start;
    at_end = false;
    return 0;
}

// Each index line reads name|length|start: "a.ts|300|700" stores bytes_left 300 and range_start
// 700.
int HttpFile::read_meta(const std::string& index_dir, const std::string& member) {
#ifdef _WIN32
    std::ifstream in(wtext::tu2w(index_dir + ".info").c_str(), std::ios::binary);
#else
    std::ifstream in(index_dir + ".info", std::ios::binary);
#endif
    if (!in) return kOpenFailed;
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        std::vector<std::string> pieces;
        size_t p = 0;
        // Empty pieces are dropped, so doubled bars count as one. At the end of the line bar
        // equals line.size(), which puts p past it and ends the loop.
        while (p <= line.size()) {
            size_t bar = line.find('|', p);
            if (bar == std::string::npos) bar = line.size();
            if (bar > p) pieces.push_back(line.substr(p, bar - p));
            p = bar + 1;
        }
        // the name must match whole: "a.t" is not "a.ts"
        if (pieces.empty() || tw2a(pieces[0]) != member) continue;
        // The first line with the right name decides: if its numbers are malformed the search
        // stops here and later lines are not tried.
        if (pieces.size() != 3 || pieces[1].empty() || pieces[2].empty() || !all_digits(pieces[1]) ||
            !all_digits(pieces[2]))
            return kMemberMissing;
        bytes_left = read_dec(pieces[1]);
        range_start = read_dec(pieces[2]);
        return 0;
    }
    return kMemberMissing;
}

// bytes_left must still hold the full size of the file or member when this is called, since limits
// are measured against it. On 0 the status is 206, or 200 for an empty body; on kRefused it holds
// the error to send.
int HttpFile::read_range(const std::string& range, int64_t& length, std::string& content_range, http_status& st) {
    const size_t eq = range.find('=');
    const std::string unit = eq == std::string::npos ? range : range.substr(0, eq);
    if (eq == std::string::npos || unit.empty() || unit != "bytes") {
        set_status(st, "400", "Bad Request(bytes)");
        return kRefused;
    }
    const std::string set = range.substr(eq + 1);
    if (set.empty()) {
        set_status(st, "400", "Bad Request(rangeset)");
        return kRefused;
    }
    std::string piece;
    int pieces = 0;
    size_t p = 0;
    // Empty elements are not counted, so "bytes=,0-99," is one range. A set of commas alone leaves
    // piece empty and is refused below as a bad number.
    while (p <= set.size()) {
        size_t comma = set.find(',', p);
        if (comma == std::string::npos) comma = set.size();
        if (comma > p) {
            ++pieces;
            piece = set.substr(p, comma - p);
        }
        p = comma + 1;
    }
    if (pieces > 1) {
        set_status(st, "501", "Not Implemented");
        return kRefused;
    }
    std::string first, last;
    const size_t dash = piece.find('-');
    if (dash != std::string::npos) {
        first = piece.substr(0, dash);
        last = piece.substr(dash + 1);
    }
    set_status(st, "206", "Partial Content");
    // A piece without a dash leaves both halves empty and is refused here. "1-2-3" splits at the
    // first dash, and its rest "2-3" fails the digit test.
    if (!all_digits(first) || !all_digits(last) || (first.empty() && last.empty())) {
        set_status(st, "400", "Bad Request(number)");
        return kRefused;
    }
    const int64_t a = read_dec(first);
    int64_t b = read_dec(last);
    range_start = a;
    range_end = b;
    const int64_t size = bytes_left;
    if (!first.empty()) {
        if (a > size) {
            set_status(st, "416", "Requested range not satisfiable");
            return kRefused;
        }
        // a > size was refused above, so only a start of 0 gets here with an empty file. It is
        // answered as a plain 200, because no first-last pair can describe zero bytes.
        if (size == 0) {
            set_status(st, "200", "OK");
            length = 0;
            content_range.clear();
            return 0;
        }
        if (a == size) {
            set_status(st, "416", "Requested range not satisfiable");
            return kRefused;
        }
        if (!last.empty()) {
            // With size 1000, "900-2000" is cut to 900-999 and length 100, while "500-400" is
            // refused just below.
            if (b > size - 1) b = size - 1;
            if (b < a) {
                set_status(st, "416", "Requested range not satisfiable");
                return kRefused;
            }
        } else {
            b = size - 1;
        }
        length = b - a + 1;
        range_end = b;
        content_range = std::to_string(a) + "-" + std::to_string(b);
        return 0;
    }
    if (size == 0) {
        set_status(st, "200", "OK");
        length = 0;
        content_range.clear();
        return 0;
    }
    // "-0" asks for the last zero bytes, which no range can express.
    if (b == 0) {
        set_status(st, "416", "Requested range not satisfiable");
        return kRefused;
    }
    // Without a first number, b counts bytes from the end. With size 1000, "-200" starts at 800
    // and yields "800-999"; "-5000" is longer than the file and yields all of it, "0-999".
    if (b > size) {
        range_start = 0;
        length = size;
    } else {
        range_start = size - b;
        length = b;
    }
    content_range = std::to_string(range_start) + "-" + std::to_string(size - 1);
    return 0;
}

// Call it after read_range has set range_start; bytes_left is not touched here, so the caller must
// have stored the length as well.
int HttpFile::seek() {
    if (file_fd < 0) return kStopSend;
    // a position beyond a file that shrank reads nothing and ends the body
    position = range_start;
    return 0;
}

int64_t HttpFile::next_piece(int& rc) {
    rc = 0;
    // Tested before the descriptor, which is already gone after the last piece; otherwise a
    // finished body would be reported as kNothing instead of kLastPiece.
    if (at_end) {
        rc = kLastPiece;
        return 0;
    }
    if (file_fd < 0 || bytes_left <= 0) {
        rc = kNothing;
        return 0;
    }
    // Allocated on the first read and kept until the destructor, so later files on the same
    // connection reuse it.
    if (!chunk_buffer) {
        chunk_buffer = static_cast<char*>(malloc(kBufferSize));
        if (!chunk_buffer) {
            rc = kNoMemory;
            return 0;
        }
    }
    int64_t piece = Config::mHttpChunk > 0 ? Config::mHttpChunk : 8192;
    // fill writes up to this many bytes into chunk_buffer, so a larger configured chunk must be
    // cut to the size of the buffer.
    if (piece > kBufferSize) piece = kBufferSize;
    return bytes_left < piece ? bytes_left : piece;
}

int HttpFile::fill(int64_t n, int64_t& got) {
    ssize_t r;
#ifdef _WIN32
    r = read_at(file_fd, chunk_buffer, static_cast<size_t>(n), position);
#else
    do {
        r = ::pread(file_fd, chunk_buffer, static_cast<size_t>(n), static_cast<off_t>(position));
    } while (r < 0 && errno == EINTR);
#endif
    // A short read is fine: position moves by what arrived, and the caller lowers bytes_left by
    // got once its target has taken the bytes.
    got = r > 0 ? r : 0;
    if (got > 0) {
        position += got;
        return 0;
    }
    // An error closes the file, so the next read reports kNothing. A read of 0 bytes, at the end
    // of a file that shrank, leaves it open; both return kStopSend.
    if (r < 0) close_file();
    return kStopSend;
}

int HttpFile::read_data(Ferrolite::tcp_send_data* block) {
    int rc = 0;
    const int64_t n = next_piece(rc);
    if (rc != 0) return rc;
    if (!block) return kNoMemory;
    // room first: a piece read but not taken by the block would be lost
    if (block->length > INT32_MAX - n || !block->reserve(block->length + static_cast<int32_t>(n))) return kNoMemory;
    int64_t got = 0;
    rc = fill(n, got);
    if (rc != 0) return rc;
    block->append(chunk_buffer, static_cast<int32_t>(got));
    bytes_left -= got;
    // The call that delivers the final bytes already returns kLastPiece, and at_end makes later
    // calls repeat that code until an open or reset.
    if (bytes_left <= 0) {
        close_file();
        at_end = true;
        return kLastPiece;
    }
    return 0;
}

int HttpFile::read_block(Ferrolite::tcp_send_data* block) {
    if (at_end) return kLastPiece;
    if (file_fd < 0 || bytes_left <= 0) return kNothing;
    if (!block) return kNoMemory;
    // A file of 200 MiB leaves as three blocks of 64 MiB and a last one of 8 MiB.
    const int64_t n = bytes_left < kBlockMax ? bytes_left : kBlockMax;
    // the block keeps the file open for as long as it is queued; the last
    // piece takes the reader's own descriptor
    const bool last = n >= bytes_left;
#ifdef _WIN32
    const int fd = last ? file_fd : _dup(file_fd);
#else
    const int fd = last ? file_fd : fcntl(file_fd, F_DUPFD_CLOEXEC, 0);
#endif
    // Nothing has been changed yet, so after a failed duplication the same piece can be asked for
    // again.
    if (fd < 0) return kNoMemory;
    block->file_fd = fd;
    block->file_offset = position;
    block->length = static_cast<int32_t>(n);
    position += n;
    bytes_left -= n;
    if (last) {
        // Given up without closing, because the block now uses this descriptor; close_file here
        // would cut off data still queued.
        file_fd = -1;
        at_end = true;
        return kLastPiece;
    }
    return 0;
}

// Unlike the block variant, a refusal by the target shows only after the read, so position is
// wound back. bytes_left is lowered after a successful append and needs no undoing.
int HttpFile::read_data(ring_buffer& ring) {
    int rc = 0;
    const int64_t n = next_piece(rc);
    if (rc != 0) return rc;
    if (ring.stored > INT32_MAX - n) return kNoMemory;
    int64_t got = 0;
    rc = fill(n, got);
    if (rc != 0) return rc;
    if (!ring.append(chunk_buffer, static_cast<int>(got))) {
        // give the piece back to the file so that the next call sends it
        position -= got;
        return kNoMemory;
    }
    bytes_left -= got;
    if (bytes_left <= 0) {
        close_file();
        at_end = true;
        return kLastPiece;
    }
    return 0;
}

// position is left alone because a successful open sets it again; with no descriptor the read
// calls return kNothing.
int HttpFile::reset() {
    close_file();
    bytes_left = 0;
    range_start = 0;
    range_end = 0;
    file_size = -1;
    modified = -1;
    at_end = false;
    return 0;
}

namespace HttpPath {

bool is_clean(const std::string& path) {
    // The unsigned type matters: with a signed char, bytes from 0x80 up, as in UTF-8 names, would
    // compare below 0x20 and be refused.
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f) return false;
    size_t p = 0;
    while (p <= path.size()) {
        size_t e = path.find_first_of("/\\", p);
        if (e == std::string::npos) e = path.size();
        // The whole segment has to be "..": "a/../b" is refused, while "a..b" and "..." pass.
        if (e - p == 2 && path.compare(p, 2, "..") == 0) return false;
        p = e + 1;
    }
    return true;
}

namespace {

// The root with links resolved. The roots are few and asked on every
// request: each thread keeps the last one, and a root that moves is seen
// within a second. Empty when the root does not resolve.
const std::string& resolved_root(const std::string& root) {
    struct held {
        std::string root, real;
        time_t time = 0;
    };
    held& h = Ferrolite::thread_slot<held, struct root_tag>();
    std::string& last_root = h.root;
    std::string& last_real = h.real;
    time_t& last_time = h.time;
    const time_t now = time(nullptr);
    // An empty result is not reused, so a root that appears later is found on the next call. The
    // returned reference points into the thread's slot and can change with the next call on that
    // thread.
    if (root != last_root || now != last_time || last_real.empty()) {
#ifdef _WIN32
        last_real = real_name(root);
#else
        char* r = realpath(root.c_str(), nullptr);
        last_real = r ? r : "";
        free(r);
#endif
        last_root = root;
        last_time = now;
    }
    return last_real;
}

// resolved is the root itself or a name below it (both fully resolved)
bool below(const std::string& real_root, const char* resolved) {
    // An empty prefix would match every name.
    if (real_root.empty()) return false;
    const size_t n = real_root.size();
    if (strncmp(resolved, real_root.c_str(), n) != 0) return false;
#ifdef _WIN32
    return resolved[n] == 0 || resolved[n] == '\\' || resolved[n] == '/' || real_root.back() == '\\';
#else
    // The character after the prefix decides: root "/srv/www" accepts "/srv/www/a" but not
    // "/srv/www2/a". Root "/" already ends in the separator, so the next character belongs to the
    // name and the last test covers it.
    return resolved[n] == 0 || resolved[n] == '/' || real_root.back() == '/';
#endif
}

}  // namespace

bool inside(const std::string& root, const std::string& path) {
    const std::string& rs = resolved_root(root);
    if (rs.empty()) return false;
#ifdef _WIN32
    const std::string f = real_name(path);
    return !f.empty() && below(rs, f.c_str());
#else
    char* f = realpath(path.c_str(), nullptr);
    if (!f) return false;
    const bool in = below(rs, f);
    free(f);
    return in;
#endif
}

// The text test runs first, so a path with a NUL or ".." is refused before the file system is
// asked.
bool usable(const std::string& root, const std::string& path) { return is_clean(path) && inside(root, path); }

bool inside_open(const std::string& root, const HttpFile& file) {
    if (!file.is_open()) return false;
#ifdef _WIN32
    const std::string target = final_name(reinterpret_cast<HANDLE>(_get_osfhandle(file.descriptor())));
    return !target.empty() && below(resolved_root(root), target.c_str());
#else
    // the kernel's name of the open file: links resolved in one call
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", file.descriptor());
    char target[PATH_MAX + 1];
    const ssize_t n = readlink(link, target, PATH_MAX);
    // readlink adds no terminator and cuts silently, so a result that fills the limit may be
    // incomplete and is refused; the spare byte in target holds the 0 written below.
    if (n <= 0 || n >= PATH_MAX) return false;
    target[n] = 0;
    // Descriptors that are not files have names such as "pipe:[5]", which do not start with a
    // slash.
    return target[0] == '/' && below(resolved_root(root), target);
#endif
}

}  // namespace HttpPath
