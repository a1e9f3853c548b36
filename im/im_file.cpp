/*
 * Moves files between peers and a folder on disk, and pairs relay peers by token. An open request
 * creates a Task, found again by peer, id and task number; later messages drive it as JSON
 * commands or data chunks. A download sends a window of chunks, asks, and waits for the ack before
 * going on; an upload stores chunks, reports the missing ones and replaces the target at the end.
 * The task map and the relays have a lock each, and a Task's own lock is never taken while the
 * map's is held. Resends and expiry depend on time_loop being called regularly.
 */
#include "im/im_file.h"

#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include "core/platform.h"
#ifdef _WIN32
#include "core/text_win.h"
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/auto_json.h"
#include "core/config.h"
#include "core/result.h"
#include "core/files.h"
#include "core/log.h"
#include "core/os.h"
#include "im/im_result.h"
#include "im/im_wire.h"
#include "core/thread_slot.h"

namespace im {

// Makes peer text fit for one log line: a newline becomes \x0a, and the backslash is escaped too,
// so a literal \x0a in the input stays distinguishable. At most kImLogQuote input bytes are used,
// with dots marking a cut. Bytes from 0x80 pass through, so a cut may fall inside a UTF-8
// character.
std::string im_log_quote(std::string_view text) {
    std::string out;
    const size_t n = text.size() < kImLogQuote ? text.size() : kImLogQuote;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f || c == '\\') {
            // Room for the backslash, the x, two digits and the terminator.
            char esc[5];
            std::snprintf(esc, sizeof(esc), "\\x%02x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > n) out += "...";
    return out;
}

namespace {

// Readers of request keys. An absent key reads as 0 or ""; false for a key
// whose type the reading does not take (the caller answers 110).
bool get_uint(const Json::Value& o, const char* key, uint64_t& out) {
    out = 0;
    const Json::Value* v = o.find(key, key + std::strlen(key));
    if (!v || v->isNull()) return true;
    // JsonCpp decides by value and not by spelling: 5 and 5.0 are taken, -3 and 2.5 are refused.
    if (v->isUInt64()) {
        out = v->asUInt64();
        return true;
    }
    return false;
}

bool get_int(const Json::Value& o, const char* key, int64_t& out) {
    out = 0;
    const Json::Value* v = o.find(key, key + std::strlen(key));
    if (!v || v->isNull()) return true;
    if (v->isInt64()) {
        out = v->asInt64();
        return true;
    }
    if (v->isUInt64()) {
        // Values above the signed range wrap, so 2^64-1 reads as -1. The callers read task and tid
        // this way and use just the low 16 bits, which the wrap leaves alone.
        out = static_cast<int64_t>(v->asUInt64());
        return true;
    }
    return false;
}

bool get_text(const Json::Value& o, const char* key, std::string& out) {
    out.clear();
    const Json::Value* v = o.find(key, key + std::strlen(key));
    if (!v || v->isNull()) return true;
    if (v->isString()) {
        out = v->asString();
        return true;
    }
    return false;
}

std::string styled(const Json::Value& v) { return v.toStyledString(); }

// Resetting to -1 makes a second call harmless, which finish() relies on after upload_ackfin has
// already closed the file.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

#ifdef _WIN32
// the target of an upload, when there, must be a plain file (no links here)
bool replaceable(const std::string& path) {
    struct _stat64 st {};
    return ::_wstat64(wtext::tu2w(path).c_str(), &st) != 0 || (st.st_mode & _S_IFMT) == _S_IFREG;
}

// shared, so a partial upload stays readable as on Linux (the replace comes
// after close)
int open_upload(std::string& path_template) { return Ferrolite::os_make_temp(path_template); }

// a plain file's descriptor and its size, or -1
int open_download(const std::string& path, uint64_t& size) {
    const int fd = Ferrolite::os_open_read(path);
    struct _stat64 st {};
    if (fd < 0 || ::_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    size = static_cast<uint64_t>(st.st_size);
    return fd;
}
#else
bool replaceable(const std::string& path) {
    struct stat st {};
    // lstat looks at the link itself, so a symbolic link at the target is refused whatever it
    // points to. A path that cannot be examined counts as absent.
    return ::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

// mkostemp replaces the template's placeholder in the string itself, so on return path_template
// holds the name of the file created.
int open_upload(std::string& path_template) { return ::mkostemp(path_template.data(), O_CLOEXEC); }

// non-blocking, so a FIFO in its place cannot hold the open
int open_download(const std::string& path, uint64_t& size) {
    struct stat st {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // The check is made on the open descriptor and not on the path, so the file tested is the one
    // that will be read even if the name is replaced in between.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    size = static_cast<uint64_t>(st.st_size);
    return fd;
}
#endif

}  // namespace

// One transfer in either direction. Once the task is in the map its methods run under `lock`,
// taken by the caller; before that, open_task has it to itself. Chunk n covers the file from n *
// mtu, and a non-zero result from a command makes the caller remove the task.
struct ImFileTasks::Task {
    std::mutex lock;
    bool gone{false};  // out of the map: commands that still hold it do nothing

    uint32_t id{0};
    // Number of the download window in flight, raised by each accepted ack and allowed to wrap at
    // 65536.
    uint16_t tid{0};
    uint16_t task{0};
    // Bytes per chunk, fixed at open because file offsets are computed from it.
    uint32_t mtu{0};
    // Chunks sent before a download waits for an ack, and over UDP the widest span an upload's ask
    // may cover.
    uint32_t window{kImWindow};
    // Resends since the last accepted ack; timeout() gives up when there are too many.
    uint32_t retries{0};
    // First chunk of a download not sent yet. A loss report may only name chunks below it.
    uint32_t cursor{0};
    // 0 for an empty file, which then needs no data at all to complete.
    uint32_t chunks{0};
    uint64_t size{0};
    im_sock peer;
    bool tcp{true};
    bool upload{false};
    int fd{-1};
    std::string url, user;
    std::string path;  // the target
    std::string tmp;   // an upload's temporary file until "askfin" renames it
    // The packed "ask" or "reask" last sent, kept byte for byte so that timeout() can repeat it.
    // An "askfin" is not kept but built afresh.
    std::string last_sent;
    int64_t last_active{0};
    // Chunks of an upload already written to the temporary file. Its memory counts against a
    // budget shared by all tasks.
    ChunkBitmap got;
    int state{kFileAdded};

    // packing and reading scratch of the running thread: no task keeps a
    // window's megabyte between windows
    static std::string& scratch_out() { return Ferrolite::thread_slot<std::string, struct out_tag>(); }
    static std::string& scratch_buf() { return Ferrolite::thread_slot<std::string, struct buf_tag>(); }

    im_sender* sender{nullptr};
    const im_clock* clock{nullptr};

    // Covers a task that never reached the map, such as an open refused halfway: its descriptor
    // and temporary file go with it.
    ~Task() {
        if (!gone) finish();
    }

    const char* type() const { return upload ? "upload" : "download"; }
    std::string dump(bool full) const {
        std::string s = "id: " + std::to_string(task) + ", mode: " + (tcp ? "tcp" : "udp") + ", url: " + im_log_quote(url);
        if (full) s += std::string(", state: ") + (state == kFileDone ? "success" : "failed");
        return s;
    }
    void touch() { last_active = clock->now_ms(); }

    // a datagram the socket refused is lost like one dropped on the way: the
    // loss list or the housekeeping resend brings it again
    int send(const std::string& bytes) {
        const int r = sender->send(peer, bytes);
        if (r == 0 || (!tcp && r == Ferrolite::kWouldBlock)) return 0;
        state = kFileFailed;
        return r;
    }

    // batch: appended there instead of sent, to leave with a window's chunks
    int build(const Json::Value& obj, bool remember, std::string* batch = nullptr) {
        // Counts as activity even when the message is only batched, so the expiry time runs from
        // the last message built.
        touch();
        const std::string text = styled(obj);
        im_css_param p;
        p.cmd = kImCmdFile;
        p.body = text.data();
        p.body_len = text.size();
        std::string bytes;
        im_css_pack_common(bytes, p, true);
        if (remember) last_sent = bytes;
        if (batch) {
            batch->append(bytes);
            return 0;
        }
        return send(bytes);
    }

    Json::Value head(const char* cmd) const {
        Json::Value o(Json::objectValue);
        o["id"] = id;
        o["cmd"] = cmd;
        o["task"] = static_cast<int>(task);
        return o;
    }

    int build(const char* cmd) { return build(head(cmd), false); }

    // ---- download ----

    // appends chunk n's package to out; sends it at once over UDP
    int read_send(uint32_t n) {
        // chunks is unsigned, so without the zero test chunks - 1 would wrap to the maximum and
        // let any n through.
        if (chunks == 0 || n > chunks - 1) return kImChunkRange;
        const uint64_t off = static_cast<uint64_t>(n) * mtu;
        // The last chunk is whatever remains. With a size of 2500 and an mtu of 1000 there are
        // three chunks, and chunk 2 starts at 2000 and has 500 bytes.
        const size_t len = n < chunks - 1 ? mtu : static_cast<size_t>(size - off);
        std::string& buf = scratch_buf();
        std::string& out = scratch_out();
        buf.resize(mtu);
        size_t done = 0;
        while (done < len) {
            const long long r = Ferrolite::os_read_at(fd, buf.data() + done, len - done, static_cast<int64_t>(off + done));
            if (r < 0 && errno == EINTR) continue;
            // A read of 0 before len is reached means the file has become shorter since it was
            // opened; the size promised to the peer can no longer be met, so the download fails.
            if (r <= 0) return kImFileIo;
            done += static_cast<size_t>(r);
        }
        // Id and task in big-endian order, the layout file_chunk takes apart for uploads. Id 258
        // and task 7 give the bytes 0, 0, 1, 2, 0, 7.
        uint8_t token[6] = {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
                            static_cast<uint8_t>(id), static_cast<uint8_t>(task >> 8), static_cast<uint8_t>(task)};
        im_css_param p;
        p.cmd = kImCmdFile;
        p.seq = n;
        p.count = chunks;
        p.token_len = sizeof(token);
        p.token = token;
        p.body = buf.data();
        p.body_len = len;
        // Over UDP each package is a datagram of its own. Over TCP the packages pile up in the
        // buffer until flush().
        if (!tcp) out.clear();
        if (im_css_pack_stream(out, p) != 0) return kImChunkRange;
        return tcp ? 0 : send(out);
    }

    // TCP chunks of a window leave in one send
    int flush() {
        std::string& out = scratch_out();
        if (!tcp || out.empty()) return 0;
        const int r = send(out);
        // Emptied also when the send failed: the buffer belongs to the thread, and the next task
        // on it must not send these bytes.
        out.clear();
        return r;
    }

    // Sends the next window and its "ask". With 100 chunks and a window of 64 the calls cover 0 to
    // 64, then 64 to 100, and the third sends "askfin". An empty file has cursor equal to chunks
    // from the start and goes straight to "askfin".
    int download_read() {
        if (cursor == chunks) return download_askfin();
        const uint32_t start = cursor;
        // Another task may have left bytes in the thread's buffer.
        scratch_out().clear();
        while (cursor < chunks && cursor - start < window) {
            const int r = read_send(cursor);
            if (r != 0) {
                state = kFileFailed;
                return r;
            }
            ++cursor;
        }
        return download_ask(start, cursor);
    }

    // begin is inclusive and end exclusive. The peer returns tid in its ack, which is how
    // download_ack tells the current window from an old one.
    int download_ask(uint32_t begin, uint32_t end) {
        Json::Value o = head("ask");
        o["begin"] = begin;
        o["end"] = end;
        o["tid"] = static_cast<int>(tid);
        o["qos"] = "";
        state = kFileAsking;
        // over TCP the "ask" goes out in the window's send: alone, a small
        // write behind a large one waits for the peer's delayed ACK
        if (!tcp) return build(o, true);
        build(o, true, &scratch_out());
        return flush();
    }

    int download_askfin() {
        state = kFileFinishing;
        return build("askfin");
    }

    int download_close() {
        // Set before sending because the log line written on removal reads the state; a failed
        // send turns it into a failure again.
        state = kFileDone;
        return build("close");
    }

    int download_ack(const Json::Value& req) {
        int64_t rtid = 0;
        if (!get_int(req, "tid", rtid)) return kImFraming;
        // Compared as a signed 16-bit distance, so wrapping does no harm: with tid at 0, an ack
        // for 65535 gives -1 and is ignored. Equal or up to 32767 ahead is accepted.
        if (static_cast<int16_t>(static_cast<uint16_t>(rtid) - tid) < 0) return 0;  // stale
        // From here a repeat of the same ack is stale, so a duplicated datagram cannot send a
        // window twice.
        ++tid;
        retries = 0;
        state = kFileAcked;
        // TCP loses nothing on the way, so any current ack leads to the next window and its loss
        // list is not read.
        if (tcp) return download_read();
        uint64_t begin = 0, end = 0;
        std::string qos;
        if (!get_uint(req, "begin", begin) || !get_uint(req, "end", end) || !get_text(req, "qos", qos))
            return kImFraming;
        // Two dots mean nothing was lost, so the next window can go out.
        if (qos == "..") return download_read();
        // Chunk numbers are 32 bits wide; a larger begin would be cut by the casts below and point
        // at other chunks.
        if (begin > 0xFFFFFFFFull) return kImFraming;
        std::vector<uint32_t> lost;
        if (!im_loss_read(qos, static_cast<uint32_t>(begin), lost)) return kImFraming;
        scratch_out().clear();
        for (uint32_t n : lost) {
            if (n >= cursor) return kImChunkRange;  // never sent
            const int r = read_send(n);
            if (r != 0) {
                state = kFileFailed;
                return r;
            }
        }
        // Names the original span again along with the chunks just repeated, so the peer can
        // answer with those still missing. The new tid makes this a round of its own, and
        // last_sent now holds the "reask".
        Json::Value o = head("reask");
        o["begin"] = static_cast<Json::UInt>(begin);
        o["end"] = static_cast<Json::UInt64>(end);
        o["tid"] = static_cast<int>(tid);
        o["qos"] = im_loss_write(static_cast<uint32_t>(begin), lost);
        state = kFileReasking;
        return build(o, true);
    }

    // ---- upload ----

    int upload_write(uint32_t n, const char* data, size_t len) {
        // a late duplicate of a chunk already in the finished file: a repeated
        // "askfin" must still find the task done
        if (state == kFileDone) return n < chunks ? 0 : kImChunkRange;
        // An upload without a descriptor has nowhere to put the data; the error makes the caller
        // remove it.
        if (fd < 0) {
            state = kFileFailed;
            return kImShutDown;
        }
        if (n >= chunks) return kImChunkRange;
        const uint64_t off = static_cast<uint64_t>(n) * mtu;
        // Exact lengths matter because got records whole chunks: a short one would be counted as
        // complete and leave a gap in the file. With a size of 2500 and an mtu of 1000, chunks 0
        // and 1 must have 1000 bytes and chunk 2 must have 500.
        const uint64_t want = n < chunks - 1 ? mtu : size - off;
        if (len != want) return kImChunkRange;
        size_t done = 0;
        while (done < len) {
            // Written at the chunk's own offset, so chunks may come in any order and a repeated
            // one lands on the same place.
            const long long r = Ferrolite::os_write_at(fd, data + done, len - done, static_cast<int64_t>(off + done));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                state = kFileFailed;
                return kImFileIo;
            }
            done += static_cast<size_t>(r);
        }
        // Marked only after the whole chunk is written, so an ack never reports data the file does
        // not have.
        if (got.set(n) < 0) {
            log_error("im-file chunk bitmaps full, upload %s refused", im_log_quote(url).c_str());
            state = kFileFailed;
            return kImFileIo;
        }
        return 0;
    }

    // the span of an "ask"/"reask"; over UDP it may cover one window at most
    int read_span(const Json::Value& req, uint64_t& tid_out, uint64_t& begin, uint64_t& end) {
        int64_t t = 0;
        if (!get_int(req, "tid", t) || !get_uint(req, "begin", begin) || !get_uint(req, "end", end)) return kImFraming;
        // Passed on uncut; answer() reduces it to 16 bits.
        tid_out = static_cast<uint64_t>(t);
        if (begin > 0xFFFFFFFFull || end > 0xFFFFFFFFull) return kImFraming;
        // The span is walked chunk by chunk under the task's lock, so its width has to be bounded
        // by the window and not by the peer. An empty or reversed span passes, as upload_ack does
        // not walk it.
        if (!tcp && end > begin && (end - begin > window || end > chunks)) return kImFraming;
        return 0;
    }

    Json::Value answer(const char* cmd, uint64_t t, uint64_t begin, uint64_t end, std::string qos) const {
        Json::Value o = head(cmd);
        o["begin"] = static_cast<Json::UInt64>(begin);
        o["end"] = static_cast<Json::UInt64>(end);
        // Brings the peer's tid into 0 to 65535, so a tid sent as -1 comes back as 65535.
        o["tid"] = static_cast<Json::Int>(static_cast<int16_t>(t) & 0xffff);
        o["qos"] = std::move(qos);
        return o;
    }

    // Answers an "ask" with the chunks of its span that have not arrived. TCP, and an empty span,
    // get the two dots that tell the sender to go on.
    int upload_ack(const Json::Value& req) {
        uint64_t t = 0, begin = 0, end = 0;
        if (int r = read_span(req, t, begin, end)) return r;
        std::string qos = "..";
        if (!tcp && end > begin) {
            std::vector<uint32_t> lost;
            for (uint64_t n = begin; n < end; ++n)
                if (!got.test(static_cast<uint32_t>(n))) lost.push_back(static_cast<uint32_t>(n));
            qos = im_loss_write(static_cast<uint32_t>(begin), lost);
        }
        state = kFileAcked;
        return build(answer("ack", t, begin, end, std::move(qos)), false);
    }

    // Looks only at the chunks the peer says it repeated and returns those still missing, so the
    // list can shrink from round to round. Unlike upload_ack it does not test the rest of the
    // span.
    int upload_reack(const Json::Value& req) {
        uint64_t t = 0, begin = 0, end = 0;
        if (int r = read_span(req, t, begin, end)) return r;
        std::string text;
        if (!get_text(req, "qos", text)) return kImFraming;
        std::vector<uint32_t> lost;
        if (!im_loss_read(text, static_cast<uint32_t>(begin), lost)) return kImFraming;
        std::string qos = "..";
        if (!tcp) {
            std::vector<uint32_t> left;
            for (uint32_t n : lost)
                if (!got.test(n)) left.push_back(n);
            qos = im_loss_write(static_cast<uint32_t>(begin), left);
        }
        state = kFileAcked;
        return build(answer("reack", t, begin, end, std::move(qos)), false);
    }

    // the file takes the target's place only when every chunk is in
    int upload_ackfin() {
        if (state == kFileDone) return build("ackfin");  // its "ackfin" was lost
        if (fd < 0) return kImShutDown;
        // An empty upload passes at once with 0 of 0. Otherwise an "askfin" sent too early is an
        // error, and the caller then removes the task together with its temporary file.
        if (got.count() != chunks) return kImChunkRange;
        // the temporary file's 0600 would otherwise replace the target's mode
        Ferrolite::os_settle_file(fd, Ferrolite::upload_file_mode(path));
        // Closed before the replace, since Windows may refuse to rename a file that is still open.
        close_fd(fd);
        if (!Ferrolite::os_replace_file(tmp, path)) {
            state = kFileFailed;
            return kImFileIo;
        }
        // The temporary name no longer exists; with tmp empty, finish() has nothing to delete.
        tmp.clear();
        got.clear();
        // The task stays in the map until "close" or its expiry, so that a repeated "askfin" can
        // still be answered.
        state = kFileDone;
        return build("ackfin");
    }

    // 0: expired; -2: stays
    int timeout(int64_t now, int64_t limit) {
        // Needed because every resend calls touch() and so restarts the elapsed time; without a
        // count a silent peer would be kept for ever. A limit of 30000 ms allows retries up to 50,
        // and the task expires once the count is 51.
        if (retries > static_cast<uint64_t>(limit / 600)) return 0;
        int64_t elapsed = now - last_active;
        // A clock that was set back counts as no time passed.
        if (elapsed < 0) elapsed = 0;
        if (elapsed >= limit) return 0;
        // Only a UDP download that waits for an answer has something to repeat. Uploads are driven
        // by the peer, and TCP does its own resending; those tasks just run into the limit above.
        if (upload || tcp || (state != kFileAsking && state != kFileReasking && state != kFileFinishing)) return kImKeep;
        if (elapsed <= 599) return kImKeep;
        if (state == kFileFinishing) {
            build("askfin");
        } else {
            if (last_sent.empty()) return kImKeep;
            send(last_sent);
            // send() forgives a full UDP socket, so a failed state here is a real error and ends
            // the task.
            if (state == kFileFailed) return 0;
        }
        ++retries;
        touch();
        return kImKeep;
    }

    // any end but a completed upload's leaves the target as it was
    void finish() {
        // Closed before the unlink for the sake of Windows. Both steps leave empty values behind,
        // so running finish() twice does no harm.
        close_fd(fd);
        if (!tmp.empty()) {
            Ferrolite::os_unlink(tmp);
            tmp.clear();
        }
        last_sent.clear();
        got.clear();
        gone = true;
    }
};

// Two peers that opened with the same token. Either side may come first, and the entry lives until
// both sides are unused. mode records the first side's transport, 1 for TCP and 2 for UDP.
struct ImFileTasks::Relay {
    RelaySide recv, send;
    Json::Value meta;
    int mode{0};
};

size_t ImFileTasks::KeyHash::operator()(const Key& k) const {
    // The task sits above the 32 bits of the id, so different pairs give different numbers before
    // hashing: task 2 with id 5 becomes 0x200000005.
    return im_sock_hash()(k.peer) ^ (std::hash<uint64_t>()((static_cast<uint64_t>(k.task) << 32) | k.id) * 31);
}

ImFileTasks::ImFileTasks(im_sender& sender, const im_clock& clock, ImFileLimits limits)
    : m_sender(sender), m_clock(clock), m_limits(std::move(limits)) {
    // One cap for the bitmaps of all uploads together; each task is tied to it in open_task.
    m_bitmaps.cap = m_limits.bitmap_bytes;
}

ImFileTasks::~ImFileTasks() { stop(); }

std::string ImFileTasks::root() const {
    if (!m_limits.root.empty()) return m_limits.root;
    return Ferrolite::get_work_path(true) + "ims";
}

int64_t ImFileTasks::limit_ms() const {
    // A negative limit means the configured value, read anew on each call, so a changed setting
    // applies from the next pass.
    return m_limits.timeout_ms >= 0 ? m_limits.timeout_ms : static_cast<int64_t>(Config::mFileTimeout);
}

size_t ImFileTasks::task_count() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_tasks.size();
}

size_t ImFileTasks::relay_count() const {
    std::lock_guard<std::mutex> g(m_relay_lock);
    return m_relays.size();
}

int ImFileTasks::task_state(const im_sock& peer, uint32_t id, uint16_t task) const {
    auto t = find(Key{peer, id, task});
    if (!t) return -1;
    std::lock_guard<std::mutex> g(t->lock);
    // A task can be finished between find() and this lock; it then reads as -1, like one that
    // never existed.
    return t->gone ? -1 : t->state;
}

// Returns a shared pointer so that the task survives removal from the map while a command still
// uses it. The map's lock is released on return; whoever then locks the task must check `gone`.
std::shared_ptr<ImFileTasks::Task> ImFileTasks::find(const Key& key) const {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_tasks.find(key);
    return it == m_tasks.end() ? nullptr : it->second;
}

void ImFileTasks::remove(const Key& key, const std::shared_ptr<Task>& task, bool timeout) {
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_tasks.find(key);
        // The key may have been opened again since the caller looked it up. Only the very task
        // passed in is removed, and a second removal of it stops here.
        if (it == m_tasks.end() || it->second != task) return;
        m_tasks.erase(it);
        auto p = m_per_peer.find(key.peer);
        // Entries are dropped at zero, because holds() and peer_closed() take the mere presence of
        // a peer as proof that it has tasks.
        if (p != m_per_peer.end() && --p->second == 0) m_per_peer.erase(p);
        auto h = m_per_host.find(peer_host(key.peer));
        if (h != m_per_host.end() && --h->second == 0) m_per_host.erase(h);
    }
    // Waits for a command still running on the task, so the file is not closed under a read or
    // write.
    std::lock_guard<std::mutex> g(task->lock);
    if (task->gone) return;
    log_info("ims-manager %sclose %s file task( %s )", timeout ? "timeout " : "", task->type(), task->dump(true).c_str());
    task->finish();
}

// The caller holds m_lock. The host limit is separate from the peer limit because one host can
// open many connections or ports, each a peer of its own.
bool ImFileTasks::task_room(const im_sock& peer) const {
    if (m_tasks.size() >= m_limits.total) return false;
    auto p = m_per_peer.find(peer);
    if (p != m_per_peer.end() && p->second >= m_limits.per_peer) return false;
    auto h = m_per_host.find(peer_host(peer));
    return h == m_per_host.end() || h->second < m_limits.per_host;
}

// The caller holds m_relay_lock. The side is reset last, since its peer is needed to find both
// counters; an unused side is skipped, so nothing is counted down twice.
void ImFileTasks::side_gone(RelaySide& side) {
    if (!side.used) return;
    auto p = m_relay_peers.find(side.peer);
    if (p != m_relay_peers.end() && --p->second == 0) m_relay_peers.erase(p);
    auto h = m_relay_hosts.find(peer_host(side.peer));
    if (h != m_relay_hosts.end() && --h->second == 0) m_relay_hosts.erase(h);
    side = RelaySide{};
}

// The two locks are taken one after the other and not together, so the answer is a snapshot that
// may be out of date on return.
bool ImFileTasks::holds(const im_sock& peer) {
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_per_peer.count(peer)) return true;
    }
    std::lock_guard<std::mutex> g(m_relay_lock);
    return m_relay_peers.count(peer) != 0;
}

namespace {

// the refusal's code and, beside the reply's "code", what the client can act on
int refuse(Json::Value& reply, int code, const char* reason) {
    reply["reason"] = reason;
    return code;
}

}  // namespace

int ImFileTasks::open(const im_sock& peer, const Json::Value& request, Json::Value& reply) {
    if (!request.isObject()) return refuse(reply, kImFraming, "the request is not an object");
    std::string cmd;
    if (!get_text(request, "cmd", cmd)) return refuse(reply, kImFraming, "cmd is not a text");
    if (cmd == "download" || cmd == "upload") return open_task(peer, request, cmd, reply);
    if (cmd == "pspfile") return open_relay(peer, request, reply);
    return refuse(reply, kImUnknownOpenCmd, cmd.empty() ? "no cmd" : "unknown cmd");
}

int ImFileTasks::open_task(const im_sock& peer, const Json::Value& req, const std::string& cmd, Json::Value& reply) {
    // Not visible to other threads until it enters the map, so it is filled in without its lock.
    // On an early return the destructor cleans up.
    auto t = std::make_shared<Task>();
    t->got.set_budget(&m_bitmaps);
    t->sender = &m_sender;
    t->clock = &m_clock;
    t->peer = peer;
    t->tcp = peer.is_tcp != 0;
    t->upload = cmd == "upload";
    uint64_t id = 0, mtu = 0, window = 0, size = 0;
    int64_t task = 0;
    if (!get_uint(req, "id", id) || !get_int(req, "task", task) || !get_text(req, "url", t->url) ||
        !get_text(req, "user", t->user))
        return refuse(reply, kImFraming, "id, task, url or user of the wrong type");
    if (t->url.empty()) return refuse(reply, kImRegistered, "no url");
    // Cut to 32 and 16 bits exactly as in file_command, so oversized numbers still lead to the
    // same key: an id of 4294967301 is 5 in both places.
    t->id = static_cast<uint32_t>(id);
    t->task = static_cast<uint16_t>(task);
    if (t->upload) {
        if (!get_uint(req, "mtu", mtu) || !get_uint(req, "window", window) || !get_uint(req, "size", size))
            return refuse(reply, kImFraming, "mtu, window or size of the wrong type");
        // The lower bound also protects the division by mtu in the chunk count.
        if (mtu < 1 || mtu > kImTcpMtu || (!t->tcp && mtu > kImUdpMtuMax))
            return refuse(reply, kImRegistered, "mtu out of range");
        if (!t->tcp && (window < 1 || window > kImWindowMax)) return refuse(reply, kImRegistered, "window out of range");
        t->mtu = static_cast<uint32_t>(mtu);
        // Over TCP the client's window is ignored, even one that would be out of range over UDP.
        t->window = t->tcp ? kImWindow : static_cast<uint32_t>(window);
        t->size = size;
    } else {
        t->mtu = t->tcp ? kImTcpMtu : kImUdpMtu;
        t->window = kImWindow;
    }

    const Key key{peer, t->id, t->task};
    {
        // An early refusal before any disk work. The lock is not held while files are opened, so
        // the same test is repeated at insertion.
        std::lock_guard<std::mutex> g(m_lock);
        if (m_tasks.count(key)) return refuse(reply, kImRegistered, "task exists");
        if (!task_room(peer)) return refuse(reply, kImRegistered, "too many tasks");
    }

    std::string folder, name;
    // another upload's temporary file is neither read nor written
    if (!im_file_split(t->url, folder, name) || Ferrolite::is_upload_temp(name))
        return refuse(reply, kImRegistered, "bad url");
    const std::string dir = root() + "/" + folder;
    if (!Ferrolite::create_directory(dir)) return refuse(reply, kImRegistered, "folder cannot be made");
    t->path = dir + name;

    if (t->upload) {
        // a target that is there must be a file we may replace
        if (!replaceable(t->path)) return refuse(reply, kImRegistered, "target is not a file");
        // Rounds up without adding to size, which could overflow near the 64-bit limit. With an
        // mtu of 1000, 2500 bytes give 2499 / 1000 + 1 = 3 chunks, and 2000 bytes give 2.
        const uint64_t chunks = t->size == 0 ? 0 : (t->size - 1) / t->mtu + 1;
        // Keeps chunk numbers and the cursor, which ends equal to chunks, within 32 bits.
        if (chunks >= 0xFFFFFFFFull) return refuse(reply, kImRegistered, "file too large");
        t->chunks = static_cast<uint32_t>(chunks);
        // The data goes to a temporary file first, so an upload that breaks off leaves an existing
        // target unchanged.
        std::string tmpl = Ferrolite::upload_temp_template(dir, name);
        const int fd = open_upload(tmpl);
        if (fd < 0) {
            log_error("im-file push open file %s failed", im_log_quote(t->path).c_str());
            return refuse(reply, kImRegistered, "file cannot be written");
        }
        t->fd = fd;
        t->tmp = tmpl;
    } else {
        uint64_t size = 0;
        const int fd = open_download(t->path, size);
        if (fd < 0) {
            log_error("im-file pull open file %s failed", im_log_quote(t->path).c_str());
            return refuse(reply, kImRegistered, "no such file");
        }
        t->fd = fd;
        t->size = size;
        const uint64_t chunks = t->size == 0 ? 0 : (t->size - 1) / t->mtu + 1;
        if (chunks >= 0xFFFFFFFFull) {
            t->finish();
            return refuse(reply, kImRegistered, "file too large");
        }
        t->chunks = static_cast<uint32_t>(chunks);
    }
    t->touch();
    t->state = kFileAdded;

    {
        std::lock_guard<std::mutex> g(m_lock);
        // Another thread may have taken the key or the last free place since the first test. The
        // loser closes its file and deletes its temporary one.
        if (m_tasks.count(key) || !task_room(peer)) {
            t->finish();
            return refuse(reply, kImRegistered, m_tasks.count(key) ? "task exists" : "too many tasks");
        }
        m_tasks.emplace(key, t);
        // Raised in the same locked step as the insertion, matching the decrease in remove();
        // otherwise the limits would drift.
        ++m_per_peer[peer];
        ++m_per_host[peer_host(peer)];
    }
    log_info("ims-manager add %s file task( %s )", t->type(), t->dump(false).c_str());
    // A client fetching a file needs these to work out the number and length of the chunks. An
    // uploading client supplied its own.
    if (!t->upload) {
        reply["mtu"] = t->mtu;
        reply["size"] = static_cast<Json::UInt64>(t->size);
        reply["window"] = t->window;
    }
    return 0;
}

// A chained message is taken as a JSON command, any other as file data named by its token.
int ImFileTasks::command(const im_sock& peer, const im_message& msg) {
    return msg.chained() ? file_command(peer, msg) : file_chunk(peer, msg);
}

int ImFileTasks::file_command(const im_sock& peer, const im_message& msg) {
    AutoJson doc;
    if (doc.parse(std::string(msg.body)) != 0 || !doc.root()) {
        log_error("file cmd parse json failed(%s)", im_log_quote(msg.body).c_str());
        return kImFraming;
    }
    const Json::Value& req = *doc.root();
    std::string cmd;
    uint64_t id = 0;
    int64_t task = 0;
    if (!req.isObject() || !get_text(req, "cmd", cmd) || !get_uint(req, "id", id) || !get_int(req, "task", task)) {
        log_error("file cmd bad json: %s", im_log_quote(msg.body).c_str());
        return kImFraming;
    }
    const Key key{peer, static_cast<uint32_t>(id), static_cast<uint16_t>(task)};
    auto t = find(key);
    int r = 0;
    bool remove_after = false;
    // No task means no reply either. Late commands after a close are normal, so only an unfamiliar
    // command word is logged.
    if (!t) {
        if (cmd != "ask" && cmd != "ack" && cmd != "reask" && cmd != "reack" && cmd != "askfin" && cmd != "ackfin" &&
            cmd != "close" && cmd != "start" && cmd != "stop")
            log_error("file cmd unknown: %s", im_log_quote(cmd).c_str());
        return kImUnknownPeer;
    }
    {
        std::lock_guard<std::mutex> g(t->lock);
        // Removed by another thread after find() returned it.
        if (t->gone) return kImUnknownPeer;
        if (cmd == "start") {
            // a repeated "start" (its first answer lost) must not skip a window
            if (t->state == kFileAdded) {
                t->touch();
                t->state = kFileStarted;
                // A download starts sending right away, whereas an upload waits for the peer's
                // chunks.
                r = t->upload ? 0 : t->download_read();
            }
        } else if (cmd == "ask") {
            r = t->upload ? t->upload_ack(req) : kImUnknownFileCmd;
        } else if (cmd == "reask") {
            r = t->upload ? t->upload_reack(req) : kImUnknownFileCmd;
        } else if (cmd == "ack" || cmd == "reack") {
            r = t->upload ? kImUnknownFileCmd : t->download_ack(req);
        } else if (cmd == "askfin") {
            r = t->upload ? t->upload_ackfin() : kImUnknownFileCmd;
        } else if (cmd == "ackfin") {
            if (t->upload) {
                r = kImUnknownFileCmd;
            } else {
                // The result is ignored: the peer has confirmed the whole file, and the task is
                // removed even if the "close" cannot be sent.
                t->download_close();
                r = 0;
                remove_after = true;
            }
        } else if (cmd == "close") {
            remove_after = true;
        } else if (cmd == "stop") {
            // Accepted without any effect; the transfer goes on.
            r = 0;
        } else {
            log_error("file cmd unknown: %s", im_log_quote(cmd).c_str());
            r = kImUnknownFileCmd;
        }
    }
    // Outside the block above because remove() locks the task itself, and std::mutex must not be
    // locked twice by one thread. Any error ends the transfer, including a command meant for the
    // other direction.
    if (r != 0 || remove_after) remove(key, t, false);
    return r;
}

int ImFileTasks::file_chunk(const im_sock& peer, const im_message& msg) {
    // Four bytes of id and two of task are needed to name the transfer; longer tokens are accepted
    // and the rest is ignored.
    if (msg.token_len < 6) return kImUnknownPeer;
    const uint8_t* k = msg.token;
    const uint32_t id = (static_cast<uint32_t>(k[0]) << 24) | (static_cast<uint32_t>(k[1]) << 16) |
                        (static_cast<uint32_t>(k[2]) << 8) | k[3];
    const uint16_t task = static_cast<uint16_t>((k[4] << 8) | k[5]);
    const Key key{peer, id, task};
    auto t = find(key);
    if (!t) return kImUnknownPeer;
    int r = 0;
    {
        std::lock_guard<std::mutex> g(t->lock);
        if (t->gone) return kImUnknownPeer;
        // A chunk sent to a download is an error, and like any other error here it removes that
        // task.
        r = t->upload ? t->upload_write(static_cast<uint32_t>(msg.seq), msg.body.data(), msg.body.size())
                      : kImUnknownFileCmd;
    }
    if (r != 0) remove(key, t, false);
    return r;
}

// The first peer with a token creates the relay and waits; the second fills the free side, and the
// first is told if it is on TCP. This method only pairs the two and forwards no data.
int ImFileTasks::open_relay(const im_sock& peer, const Json::Value& req, Json::Value& reply) {
    uint64_t id64 = 0;
    std::string role, token;
    if (!get_uint(req, "id", id64) || !get_text(req, "role", role) || !get_text(req, "token", token))
        return refuse(reply, kImFraming, "id, role or token of the wrong type");
    if (token.empty()) return refuse(reply, kImRegistered, "no token");
    if (token.size() > kImRelayTokenMax) return refuse(reply, kImRegistered, "token too long");
    const uint32_t id = static_cast<uint32_t>(id64);
    // Any role other than "send", even an empty one, counts as the receiver.
    bool is_send = role == "send";
    const int64_t now = m_clock.now_ms();
    Json::Value notice(Json::objectValue);
    im_sock target;
    bool notify = false;
    {
        std::lock_guard<std::mutex> g(m_relay_lock);
        const std::string host = peer_host(peer);
        auto h = m_relay_hosts.find(host);
        // Counts sides and not relays, so a host at its limit can neither open a relay nor join
        // one.
        if (h != m_relay_hosts.end() && h->second >= m_limits.relays_per_host)
            return refuse(reply, kImRegistered, "too many relays");
        auto it = m_relays.find(token);
        if (it == m_relays.end()) {
            if (m_relays.size() >= m_limits.relays) return refuse(reply, kImRegistered, "too many relays");
            auto r = std::make_unique<Relay>();
            RelaySide& side = is_send ? r->send : r->recv;
            side = RelaySide{true, id, peer, now};
            if (is_send) r->meta = req.get("meta", Json::Value());
            r->mode = peer.is_tcp ? 1 : 2;
            m_relays.emplace(token, std::move(r));
            ++m_relay_peers[peer];
            ++m_relay_hosts[host];
            return 0;
        }
        Relay& r = *it->second;
        // a sender without an id arriving second counts as a receiver
        if (is_send && id == 0) is_send = false;
        RelaySide& side = is_send ? r.send : r.recv;
        const RelaySide& other = is_send ? r.recv : r.send;
        // A peer repeating its open is refused as well, since its side is already filled.
        if (side.used) return refuse(reply, kImRegistered, "relay side taken");
        side = RelaySide{true, id, peer, now};
        ++m_relay_peers[peer];
        ++m_relay_hosts[host];
        // The notice carries the newcomer's id, and its meta only when the newcomer is the sender.
        notice["id"] = id;
        notice["cmd"] = "start";
        if (is_send) {
            r.meta = req.get("meta", Json::Value());
            notice["meta"] = r.meta;
        }
        if (other.used && other.peer.is_tcp) {
            // Copied out so that the send below runs without the relay lock.
            target = other.peer;
            notify = true;
        }
    }
    if (notify) {
        const std::string text = styled(notice);
        im_css_param p;
        p.cmd = kImCmdRelayNotice;
        p.body = text.data();
        p.body_len = text.size();
        std::string bytes;
        im_css_pack_common(bytes, p, true);
        m_sender.send(target, bytes);
    }
    return 0;
}

void ImFileTasks::time_loop() {
    const int64_t now = m_clock.now_ms();
    const int64_t limit = limit_ms();
    std::vector<std::pair<Key, std::shared_ptr<Task>>> all;
    {
        std::lock_guard<std::mutex> g(m_lock);
        all.reserve(m_tasks.size());
        // Works on a copy because remove() takes the map's lock itself, and because a resend
        // should not hold up the commands of other tasks.
        for (auto& kv : m_tasks) all.emplace_back(kv.first, kv.second);
    }
    for (auto& [key, t] : all) {
        bool expired = false;
        {
            std::lock_guard<std::mutex> g(t->lock);
            if (t->gone) continue;
            expired = t->timeout(now, limit) == 0;
        }
        if (expired) remove(key, t, true);
    }
    std::lock_guard<std::mutex> g(m_relay_lock);
    for (auto it = m_relays.begin(); it != m_relays.end();) {
        Relay& r = *it->second;
        // A UDP peer gives no sign of leaving, so its side ends a fixed time after it was opened,
        // whatever has happened since. TCP sides end through peer_closed or stop.
        for (RelaySide* s : {&r.recv, &r.send})
            if (s->used && !s->peer.is_tcp && now - s->since >= kImRelayUdpExpiryMs) side_gone(*s);
        // The iterator moves on through erase's return value, as the erased one is no longer
        // valid.
        if (!r.recv.used && !r.send.used)
            it = m_relays.erase(it);
        else
            ++it;
    }
}

void ImFileTasks::peer_closed(const im_sock& peer) {
    std::vector<std::pair<Key, std::shared_ptr<Task>>> mine;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Spares the walk over the whole map for a connection without tasks.
        if (m_per_peer.count(peer))
            for (auto& kv : m_tasks)
                if (same_peer(kv.first.peer, peer)) mine.emplace_back(kv.first, kv.second);
    }
    // Unfinished uploads lose their temporary files here, and a target already in place is kept.
    for (auto& [key, t] : mine) remove(key, t, false);
    std::lock_guard<std::mutex> g(m_relay_lock);
    // Returning early is fine as this is the last step; the walk below is only for peers that hold
    // a relay side.
    if (!m_relay_peers.count(peer)) return;
    for (auto it = m_relays.begin(); it != m_relays.end();) {
        Relay& r = *it->second;
        for (RelaySide* s : {&r.recv, &r.send})
            if (s->used && same_peer(s->peer, peer)) side_gone(*s);
        if (!r.recv.used && !r.send.used)
            it = m_relays.erase(it);
        else
            ++it;
    }
}

void ImFileTasks::stop() {
    std::vector<std::pair<Key, std::shared_ptr<Task>>> all;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (auto& kv : m_tasks) all.emplace_back(kv.first, kv.second);
    }
    // Each removal waits for the command running on that task, so afterwards the files of the
    // tasks collected above are closed.
    for (auto& [key, t] : all) remove(key, t, false);
    // the connections go with the service; UDP sides wait for their expiry
    std::lock_guard<std::mutex> g(m_relay_lock);
    for (auto it = m_relays.begin(); it != m_relays.end();) {
        Relay& r = *it->second;
        for (RelaySide* s : {&r.recv, &r.send})
            if (s->used && s->peer.is_tcp) side_gone(*s);
        if (!r.recv.used && !r.send.used)
            it = m_relays.erase(it);
        else
            ++it;
    }
}

}  // namespace im

std::unique_ptr<im::im_file_service> im::make_file_service(im_sender& sender, const im_clock& clock) {
    // No limits are passed, so the constructor's default ones apply. The sender and the clock are
    // held by reference and must outlive the service.
    return std::make_unique<ImFileTasks>(sender, clock);
}
