#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace Ferrolite {
class tcp_send_data;
}
class ring_buffer;

// Results of the file reader and the file handlers beside the shared ones.
namespace HttpFileResult {
constexpr int kLastPiece = 2009;     // the last data was delivered
constexpr int kStopSend = 2020;      // nothing could be read for now
constexpr int kNothing = -1;         // no file, or nothing left
constexpr int kMemberMissing = 2017; // member not in the box index
constexpr int kRefused = 2003;       // request refused, status filled in
constexpr int kOpenFailed = 1006;    // a file could not be opened
constexpr int kNoMemory = 1005;
}  // namespace HttpFileResult

// Status line a refused or narrowed range asks the caller to send.
struct http_status {
    std::string status_code;
    std::string status_reason;
};

// The body source of one HTTP connection: a whole file, one byte range of it,
// or one member of a box file. Used only on the connection's work thread.
class HttpFile {
public:
    HttpFile() = default;
    virtual ~HttpFile();
    HttpFile(const HttpFile&) = delete;
    HttpFile& operator=(const HttpFile&) = delete;

    // A regular file only: a directory would promise a body that cannot be read.
    int open(const std::string& path);
    // The regular file rel names below root, links followed only while they
    // stay at root or below it (one call where the kernel can check that).
    int open_below(const std::string& root, const std::string& rel);
    // The member of box_path that the index of index_dir (index_dir + ".info")
    // names, positioned at its first byte.
    int open(const std::string& box_path, const std::string& index_dir, const std::string& member);
    int read_meta(const std::string& index_dir, const std::string& member);
    // Narrows nothing itself: the caller stores the length in bytes_left.
    int read_range(const std::string& range, int64_t& length, std::string& content_range, http_status& status);
    int seek();
    int read_data(Ferrolite::tcp_send_data* block);
    int read_data(ring_buffer& ring);
    // The next piece (at most kBlockMax bytes) as a file block that refers to
    // the file instead of holding its bytes; results as read_data.
    int read_block(Ferrolite::tcp_send_data* block);
    int reset();

    bool is_open() const { return file_fd >= 0; }
    int descriptor() const { return file_fd; }

    bool at_end{false};
    char* chunk_buffer{nullptr};
    int file_fd{-1};
    // where the next piece is read (pread: the descriptor has no position of its own)
    int64_t position{0};
    int64_t range_start{0};
    int64_t range_end{0};
    int64_t bytes_left{0};
    // modification time of the open file (seconds), -1 when none was opened
    int64_t modified{-1};

    static constexpr int kBufferSize = 262144;
    static constexpr int32_t kBlockMax = 64 * 1024 * 1024;

private:
    // Bytes of the next piece, or a result code (<= 0 or a code) via rc.
    int64_t next_piece(int& rc);
    // Reads n bytes into the buffer; the result as read_data reports it.
    int fill(int64_t n, int64_t& got);
    void close_file();
    int64_t file_size{-1};
};

// Path checks shared by the file handlers.
namespace HttpPath {
// No ".." segment (with "/" or "\" as separator), no NUL or control byte.
bool is_clean(const std::string& path);
// True when path (which must exist) resolves, links followed, to root or a
// name below it.
bool inside(const std::string& root, const std::string& path);
// is_clean and, for an existing path, inside; a missing path is not inside.
bool usable(const std::string& root, const std::string& path);
// The open file of the reader lies, links followed, at root or below it.
bool inside_open(const std::string& root, const HttpFile& file);
}  // namespace HttpPath
