/*
 * Answers requests for files below the web home and the vod, ims and rec trees, and stores
 * multipart uploads into vod and ims. A download opens its file in the connection's own HttpFile,
 * sends only the head and leaves the reader open for the body to follow. An upload is cut into
 * parts, either from memory or streamed from a body file; for each part upload_target picks the
 * destination and TempUpload writes and names it. Where a hook decides on access, it is asked
 * before any file is touched, since a pending answer means the same request is dispatched again
 * later.
 */
#include "http/http_upload.h"

#include "core/platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/config.h"
#include "core/os.h"
#include "core/digest.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "http/http_package.h"
#include "core/thread_slot.h"

namespace HttpFiles {

namespace {

constexpr int kNoTarget = 2018;
// Size of the one read buffer that upload_file allocates; the body is never loaded whole.
constexpr size_t kReadPiece = 2 * 1024 * 1024;
// a part head that never ends is not a head
constexpr size_t kMaxPartHead = 64 * 1024;

// A string shorter than the prefix compares unequal, so no length check is needed.
bool begins(const std::string& s, const char* p) { return s.compare(0, strlen(p), p) == 0; }

bool ends(const std::string& s, const std::string& t) {
    // The size test comes first because the subtraction is unsigned and would wrap for a shorter
    // string.
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// "vod" or "ims" root for a path "/vod", "/vod/...", "/ims", "/ims/..."; the
// record tree for "/rec/..."; empty for anything else.
std::string file_root(const std::string& path, const std::string& work) {
    static const char* kRoots[] = {"vod", "ims", "rec"};
    for (const char* r : kRoots) {
        const std::string top = std::string("/") + r;
        // The slash is part of the prefix so that a mere shared beginning does not count: "/vod"
        // and "/vod/a.mp4" match, "/vodka" does not.
        if (path == top || begins(path, (top + "/").c_str())) return work + top;
    }
    return {};
}

std::string file_root(const std::string& path) { return file_root(path, Ferrolite::get_work_path(false)); }

void send_status(HttpFileSink& sink, const std::string& code, const std::string& reason) {
    sink.send_failed(code, reason);
}

// Only a date that could be read makes a validator: a missing file's empty
// date would otherwise match anyone who sends the tag of the empty text.
bool not_modified(HttpPackage& request, const std::string& date, const std::string& tag) {
    // Both headers are compared as whole strings with what entity_tag and http_date produced, so a
    // client has to send back exactly the text it was given.
    if (date.empty()) return false;
    const std::string inm = request.get_value("If-None-Match");
    const std::string ims = request.get_value("If-Modified-Since");
    return (!inm.empty() && inm == tag) || (!ims.empty() && ims == date);
}

std::string auth_url(HttpPackage& request) { return request.get_url(true); }

// An uploaded part goes to a temporary name beside its target and takes its
// name only when complete: a killed server leaves no part of it under a
// served name (what it leaves is swept at start).
class TempUpload {
public:
    explicit TempUpload(const std::string& target) : m_target(target) {
        // A target without a slash makes slash + 1 wrap to 0, which leaves an empty directory and
        // the whole string as the name.
        const size_t slash = target.find_last_of('/');
        m_tmp = Ferrolite::upload_temp_template(target.substr(0, slash + 1), target.substr(slash + 1));
        m_fd = Ferrolite::os_make_temp(m_tmp);
        // Without a file there is nothing to unlink, and the destructor goes by this name being
        // empty.
        if (m_fd < 0) m_tmp.clear();
    }
    ~TempUpload() {
        if (m_fd >= 0) ::close(m_fd);
        // Still set here only if commit was not reached or did not succeed, so every early return
        // of an upload removes its partial file.
        if (!m_tmp.empty()) Ferrolite::os_unlink(m_tmp);
    }
    TempUpload(const TempUpload&) = delete;
    TempUpload& operator=(const TempUpload&) = delete;

    bool ok() const { return m_fd >= 0; }
    bool write(const char* data, size_t len) {
        // Loops because a write may take fewer bytes than offered; m_at carries the offset on,
        // also from one call to the next. A length of 0 succeeds while the file is open, so an
        // empty part becomes an empty file.
        while (len > 0 && m_fd >= 0) {
            const long long n = Ferrolite::os_write_at(m_fd, data, len, m_at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            len -= static_cast<size_t>(n);
            m_at += n;
        }
        return m_fd >= 0;
    }
    // the name the file took, empty on failure
    std::string commit() {
        if (m_fd < 0) return {};
        const bool settled = Ferrolite::os_settle_file(m_fd, Ferrolite::upload_file_mode(m_target));
        const bool closed = ::close(m_fd) == 0;
        // Cleared whether or not the close succeeded, so the destructor does not close the same
        // number again. It also makes a second commit return empty.
        m_fd = -1;
        if (!settled || !closed) return {};
        std::string name = Ferrolite::rename_to_unique_name(m_tmp, m_target);
        // The temporary name no longer belongs to this object once the rename is done. After a
        // failed rename it stays set, and the destructor deletes the file.
        if (!name.empty()) m_tmp.clear();
        return name;
    }

private:
    std::string m_target, m_tmp;
    int m_fd{-1};
    int64_t m_at{0};
};

std::string disposition_line(const std::string& head) {
    std::vector<std::string> lines;
    size_t p = 0;
    // The bound includes the end, so even an empty head yields one empty line. For "a", CRLF, "b"
    // the pieces start at 0 and 3, and the next start, 6, ends the loop.
    while (p <= head.size()) {
        size_t e = head.find("\r\n", p);
        if (e == std::string::npos) e = head.size();
        lines.push_back(head.substr(p, e - p));
        p = e + 2;
    }
    for (const auto& l : lines)
        if (l.find("Content-Disposition") != std::string::npos) return l;
    // With no such header the last line is tried instead; upload_target refuses it if it holds no
    // filename.
    return lines.empty() ? std::string() : lines.back();
}

upload_result failed(upload_result r, int code, const char* status, const char* reason) {
    // r comes in by value and keeps the names stored so far. Parts committed before the failing
    // one stay on disk.
    r.code = code;
    r.status_code = status;
    r.status_reason = reason;
    return r;
}

upload_result target_failed(upload_result r, int rc) {
    if (rc == kNoTarget) return failed(std::move(r), rc, "400", "Bad file path");
    return failed(std::move(r), rc, "500", "write file failed");
}

}  // namespace

std::string web_content_type(const std::string& path) {
    // The tests look anywhere in the path and the first hit wins, so "/app.js.html" is text/html.
    // "/" is listed because it is served from index.html.
    if (path == "/" || path.find(".html") != std::string::npos) return "text/html";
    if (path.find(".js") != std::string::npos) return "text/javascript";
    if (path.find(".css") != std::string::npos) return "text/css";
    return "application/octet-stream";
}

std::string entity_tag(const std::string& date) {
    // a file's date is asked for on every request of it
    struct held {
        std::string date, tag;
    };
    held& h = Ferrolite::thread_slot<held, struct tag_tag>();
    std::string& last_date = h.date;
    std::string& last_tag = h.tag;
    // One date and tag are remembered per thread. The test for an empty tag keeps an empty date
    // from matching a slot that was never filled.
    if (!last_tag.empty() && date == last_date) return last_tag;
    MY_MD5_CTX ctx;
    unsigned char digest[16] = {0};
    MY_MD5Init(&ctx);
    MY_MD5Update(&ctx, reinterpret_cast<const unsigned char*>(date.data()), static_cast<unsigned int>(date.size()));
    MY_MD5Final(digest, &ctx);
    static const char* kHex = "0123456789abcdef";
    std::string tag = "\"";
    // Each byte gives two hex digits, high half first: 0xAF becomes "af". With the 16 bytes and
    // both quotes the tag is 34 characters long.
    for (unsigned char b : digest) {
        tag += kHex[b >> 4];
        tag += kHex[b & 15];
    }
    last_date = date;
    last_tag = tag + "\"";
    return last_tag;
}

int handle_web(HttpFileSink& sink, const std::string& path, const std::string&, HttpPackage& request) {
    const std::string type = web_content_type(path);
    const std::string home = tw2a(Config::mHttpHome);
    // open_below is given only what follows home, so "/" opens "/index.html" relative to the web
    // root.
    const std::string file = home + (path == "/" ? std::string("/index.html") : path);
    HttpResponse resp(sink.response_version(), sink.response_close());
    // the body follows in pieces pulled by the output pump, never whole;
    // where the file lies and its validators come from the file as opened
    HttpFile& reader = sink.file_reader();
    reader.reset();
    // An unset home, a path that is not clean, a file that does not open and an empty file all get
    // the same 404.
    if (home.empty() || !HttpPath::is_clean(path) || reader.open_below(home, file.substr(home.size())) != 0 ||
        reader.bytes_left <= 0) {
        // HTTPSession counts an open reader as a body still to be sent, so answers without a body
        // drop it before the head goes out.
        reader.reset();
        resp.init_failed("404", "Not found", sink.response_origin());
        sink.send_text(resp.get_header());
        return 0;
    }
    const std::string date = http_date(static_cast<time_t>(reader.modified));
    const std::string tag = entity_tag(date);
    if (not_modified(request, date, tag)) {
        reader.reset();
        send_status(sink, "304", "Not Modified");
        return 0;
    }
    sink.set_playlist_flags(false, false);
    sink.set_session_kind(HttpSessionKind::kDownload);
    reader.seek();
    resp.init_ok(type, std::to_string(reader.bytes_left), sink.response_origin());
    resp.set_unknown("ETag", tag);
    resp.set_unknown("Last-Modified", date);
    // Has to come last: for a HEAD request the session resets the reader inside send_text, so
    // nothing may use the reader afterwards.
    sink.send_text(resp.get_header());
    return 0;
}

static int authorised_download(HttpFileSink& sink, const std::string& path, const std::string& host,
                               HttpPackage& request) {
    // Local peers skip the hook. While its answer is pending nothing may be sent, because the
    // request is dispatched again with the result; a 401 here would answer it twice.
    if (!sink.local_peer() && !sink.authorise("download", auth_url(request))) {
        if (!sink.authorise_pending()) send_status(sink, "401", "Unauthorized(third)");
        return -1;
    }
    return handle_download(sink, path, host, request);
}

int handle_vod(HttpFileSink& sink, const std::string& path, const std::string& host, HttpPackage& request) {
    return authorised_download(sink, path, host, request);
}

int handle_ims(HttpFileSink& sink, const std::string& path, const std::string& host, HttpPackage& request) {
    return authorised_download(sink, path, host, request);
}

int handle_download(HttpFileSink& sink, const std::string& path, const std::string&, HttpPackage& request) {
    HttpFile& reader = sink.file_reader();
    // The connection's reader may still hold the file of an earlier request.
    reader.reset();
    sink.set_playlist_flags(false, false);
    sink.set_session_kind(HttpSessionKind::kDownload);
    const std::string range = request.get_value("Range");
    std::string type = "application/octet-stream";

    const std::string work = Ferrolite::get_work_path(false);
    const std::string root = file_root(path, work);
    // With work "/srv" and path "/vod/a.mp4" the root is "/srv/vod" and open_below gets "/a.mp4",
    // the part after the root.
    const std::string file = work + path;
    // a refused path answers exactly like a missing file; a directory does
    // not open as a regular file, nor an upload still being written
    if (root.empty() || !HttpPath::is_clean(path) || Ferrolite::is_upload_temp(path) ||
        reader.open_below(root, file.substr(root.size())) != 0) {
        reader.reset();
        send_status(sink, "500", "open file failed");
        return 0;
    }
    // the validators come from the file as opened
    const std::string date = http_date(static_cast<time_t>(reader.modified));
    const std::string tag = entity_tag(date);
    if (not_modified(request, date, tag)) {
        reader.reset();
        send_status(sink, "304", "Not Modified");
        return 0;
    }
    sink.set_target_path(file);
    std::string ext = Ferrolite::get_file_ext(file);
    // substr(1) drops the leading character of the extension and would throw on an empty string.
    // An extension without a known type keeps application/octet-stream.
    if (!ext.empty()) {
        const std::string mime = sink.mime_type(ext.substr(1));
        if (!mime.empty()) type = mime;
    }
    // Saved now because a range request overwrites bytes_left below, while Content-Range still
    // needs the full size.
    const int64_t size = reader.bytes_left;
    HttpResponse resp(sink.response_version(), sink.response_close());
    if (!range.empty()) {
        int64_t length = 0;
        std::string content_range;
        http_status st;
        if (reader.read_range(range, length, content_range, st) != 0) {
            reader.reset();
            send_status(sink, st.status_code, st.status_reason);
            return 0;
        }
        resp.init_ok(type, std::to_string(length), sink.response_origin());
        // read_range decides the status, so it is put over the one of the ordinary head.
        resp.set_code(st.status_code);
        resp.set_reason(st.status_reason);
        // For content_range "0-99" of a 1000 byte file the header reads "bytes 0-99/1000".
        if (!content_range.empty())
            resp.set_unknown("Content-Range", "bytes " + content_range + "/" + std::to_string(size));
        // Limits the body to the range; left at the full size, more bytes would follow than
        // Content-Length announces.
        reader.bytes_left = length;
    } else {
        resp.init_ok(type, std::to_string(size), sink.response_origin());
        resp.set_unknown("Accept-Ranges", "bytes");
    }
    resp.set_unknown("ETag", tag);
    resp.set_unknown("Last-Modified", date);
    reader.seek();
    sink.set_close_after_send(request.is_http10());
    sink.send_text(resp.get_header());
    return 0;
}

// Builds the full path for one part from the request path and the part's header line, and sets
// target only on success. "/vod/new" with filename="C:\tmp\a.mp4" gives the work path plus
// "/vod/new/a.mp4". Each refusal returns kNoTarget, which target_failed turns into a 400.
int upload_target(const std::string& dir, const std::string& head, std::string& target) {
    if (!HttpPath::is_clean(dir)) return kNoTarget;
    const std::string root = file_root(dir);
    // file_root also knows the record tree, which can be downloaded from but takes no uploads.
    if (root.empty() || begins(dir, "/rec")) return kNoTarget;
    std::string t = Ferrolite::get_work_path(false) + dir;
    // "/vod/" and "/ims/" are 5 characters long, so anything longer names a subdirectory, which is
    // created on demand.
    if (dir.size() > 5 && !Ferrolite::create_directory(t)) return kNoTarget;
    if (!HttpPath::inside(root, t)) return kNoTarget;
    if (t.back() != '/') t += '/';

    const size_t at = head.find("filename=");
    if (at == std::string::npos) return kNoTarget;
    // 9 is the length of "filename=". Only a quoted value is accepted, and it ends at the next
    // quote.
    std::string tail = head.substr(at + 9);
    if (tail.empty() || tail[0] != '"') return kNoTarget;
    tail.erase(0, 1);
    const size_t q = tail.find('"');
    if (q == std::string::npos) return kNoTarget;
    std::string name = tail.substr(0, q);
    // Some clients send the whole local path; cutting at the last slash or backslash keeps just
    // the file name.
    const size_t sep = name.find_last_of("/\\");
    if (sep != std::string::npos) name.erase(0, sep + 1);
    // A name of the temporary pattern is refused because handle_download would not serve it and
    // the sweep at start would remove it.
    if (name.empty() || name == "." || name == ".." || !HttpPath::is_clean(name) || Ferrolite::is_upload_temp(name))
        return kNoTarget;

    // the free name is taken when the part is complete
    target = t + name;
    return 0;
}

// Splits a body held in memory at each delimiter line and stores the parts in order. With boundary
// X, a part "AB" followed by CRLF and "--X" and a last part "CD" followed by CRLF and "--X--" are
// stored as "AB" and "CD". A failing part ends the run.
upload_result upload_memory(const std::string& dir, const std::string& body, const std::string& boundary) {
    upload_result r;
    const std::string delim = "--" + boundary + "\r\n";
    std::vector<std::string> parts;
    size_t p = body.find(delim);
    if (p == std::string::npos) {
        // Without a delimiter line the whole body is tried as a single part.
        parts.push_back(body);
    } else {
        // Text before the first delimiter is kept as a piece of its own; the loop below skips it
        // if it has no blank line.
        if (p > 0) parts.push_back(body.substr(0, p));
        for (;;) {
            const size_t from = p + delim.size();
            const size_t next = body.find(delim, from);
            if (next == std::string::npos) {
                parts.push_back(body.substr(from));
                break;
            }
            parts.push_back(body.substr(from, next - from));
            p = next;
        }
    }
    // A body that is nothing but the closing mark holds no part, so the result stays empty and
    // handle_upload answers 400.
    if (!parts.empty() && parts.back() == "--" + boundary + "--") parts.pop_back();

    const std::string closing = "\r\n--" + boundary + "--\r\n";
    const std::string closing_bare = "\r\n--" + boundary + "--";
    for (const std::string& part : parts) {
        const size_t he = part.find("\r\n\r\n");
        if (he == std::string::npos) continue;
        const std::string line = disposition_line(part.substr(0, he));
        if (line.empty()) continue;
        std::string target;
        const int rc = upload_target(dir, line, target);
        if (rc != 0) return target_failed(std::move(r), rc);
        std::string content = part.substr(he + 4);
        // The order matters: the closing mark also ends in CRLF, so testing for the bare CRLF
        // first would cut two bytes and leave the boundary in the stored file. The CRLF before a
        // delimiter belongs to the delimiter, not to the content.
        if (ends(content, closing))
            content.erase(content.size() - closing.size());
        else if (ends(content, closing_bare))
            content.erase(content.size() - closing_bare.size());
        else if (ends(content, "\r\n"))
            content.erase(content.size() - 2);
        TempUpload out(target);
        const std::string stored = out.write(content.data(), content.size()) ? out.commit() : std::string();
        if (stored.empty()) {
            log_error("http-upload write file( %s ) failed", target.c_str());
            return failed(std::move(r), HttpFileResult::kOpenFailed, "500", "write file failed");
        }
        // The reply lists the names really taken, which can differ from the ones sent when a name
        // was already in use.
        r.stored += tw2a(Ferrolite::get_file_name(stored)) + "\r\n";
    }
    return r;
}

// Stores the parts of a body kept in a file while holding only a window of it in pending. At the
// top of each round pending starts at a boundary; the round reads the part's head, then writes
// content until the next delimiter, whose "--" and boundary it leaves for the following round.
upload_result upload_file(const std::string& dir, FILE* body, const std::string& boundary) {
    upload_result r;
    if (!body) return failed(std::move(r), HttpFileResult::kOpenFailed, "500", "write file failed");
    std::unique_ptr<char, decltype(&free)> buf(static_cast<char*>(malloc(kReadPiece)), &free);
    if (!buf) return failed(std::move(r), HttpFileResult::kNoMemory, "500", "write file failed");
    // The position is wherever the last use of the file left it, and parsing has to begin at byte
    // 0.
    rewind(body);
    const std::string d = "--" + boundary;
    const std::string delim = "\r\n" + d;
    std::string pending;
    // 1 read something, 0 end of input, -1 read error
    auto more = [&]() -> int {
        const size_t n = fread(buf.get(), 1, kReadPiece, body);
        if (n > 0) {
            pending.append(buf.get(), n);
            return 1;
        }
        return ferror(body) ? -1 : 0;
    };
    for (;;) {
        int m = 1;
        // Two bytes beyond the boundary are needed to tell the closing "--" from the CRLF before a
        // head.
        while (pending.size() < d.size() + 2 && (m = more()) > 0) {
        }
        if (m < 0) return failed(std::move(r), 1007, "500", "read file failed");
        // A pending cut short by the end of input compares unequal here, so the next line can rely
        // on the boundary being complete and its offset being in range.
        if (pending.compare(0, d.size(), d) != 0) return r;
        if (pending.compare(d.size(), 2, "--") == 0) return r;
        size_t he;
        while ((he = pending.find("\r\n\r\n")) == std::string::npos) {
            // Tested before each further read, so a body without a blank line cannot make pending
            // grow without end.
            if (pending.size() > kMaxPartHead) return r;
            m = more();
            if (m < 0) return failed(std::move(r), 1007, "500", "read file failed");
            if (m == 0) return r;
        }
        const std::string line = disposition_line(pending.substr(d.size(), he - d.size()));
        // Drops the boundary, the head and its blank line (4 bytes), so pending now starts with
        // the content.
        pending.erase(0, he + 4);
        std::string target;
        const int rc = upload_target(dir, line, target);
        if (rc != 0) return target_failed(std::move(r), rc);
        TempUpload out(target);
        bool ok = out.ok();
        bool done = false;
        while (ok && !done) {
            const size_t p = pending.find(delim);
            if (p != std::string::npos) {
                ok = out.write(pending.data(), p);
                // Skips the content and the CRLF of the delimiter but keeps "--" and the boundary,
                // which the next round expects at the start.
                pending.erase(0, p + 2);
                break;
            }
            // keep what may be the start of a delimiter cut by the read
            if (pending.size() > delim.size()) {
                // With boundary X the delimiter has 5 bytes: of 105 pending bytes without a match,
                // 100 are written and 5 stay. Writing all of them could put the first half of a
                // split delimiter into the file.
                const size_t n = pending.size() - delim.size();
                ok = out.write(pending.data(), n);
                pending.erase(0, n);
            }
            if (!ok) break;
            m = more();
            if (m < 0) {
                ok = false;
                break;
            }
            if (m == 0) {
                // the body ended inside this part: keep what arrived
                ok = out.write(pending.data(), pending.size());
                pending.clear();
                done = true;
            }
        }
        const std::string stored = ok ? out.commit() : std::string();
        if (stored.empty()) {
            log_error("http-upload write file( %s ) failed", target.c_str());
            // m still holds the result of the last read, which tells a broken input from a failed
            // write.
            return failed(std::move(r), m < 0 ? 1007 : HttpFileResult::kOpenFailed, "500", "write file failed");
        }
        r.stored += tw2a(Ferrolite::get_file_name(stored)) + "\r\n";
        if (done) return r;
    }
}

int handle_upload(HttpFileSink& sink, const std::string& path, const std::string&, HttpPackage& request) {
    if (!sink.local_peer() && !sink.authorise("upload", auth_url(request))) {
        if (!sink.authorise_pending()) send_status(sink, "401", "Unauthorized(third)");
        return -1;
    }
    const std::string ct = request.get_value("Content-Type");
    const size_t b = ct.find("boundary=");
    // Takes everything after "boundary=" (9 characters). Quotes around the value are not part of
    // the delimiter and are stripped below; the length test keeps a single quote character from
    // counting as both ends.
    std::string boundary = b == std::string::npos ? std::string() : ct.substr(b + 9);
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
        boundary = boundary.substr(1, boundary.size() - 2);
    if (ct.find("multipart/form-data") == std::string::npos || boundary.empty()) {
        send_status(sink, "501", "Not Implemented");
        return 0;
    }
    upload_result r;
    // A body that was put into a file is streamed from there, otherwise it is split in memory.
    if (request.get_file()) {
        r = upload_file(path, request.get_file(), boundary);
        // Closed before the answer, on success and failure alike, as upload_file leaves the handle
        // open.
        request.file_close();
        if (r.code == 0) {
            sink.send_ok(r.stored, "text/plain");
            return 0;
        }
    } else {
        r = upload_memory(path, request.get_body(), boundary);
        // Nothing failed, but no part carried a file, so the client gets a 400 instead of an empty
        // list.
        if (r.code == 0 && r.stored.empty()) {
            sink.file_reader().reset();
            send_status(sink, "400", "Bad Request");
            return 0;
        }
        if (r.code == 0) {
            sink.send_ok(r.stored, "text/plain");
            return 0;
        }
    }
    send_status(sink, r.status_code, r.status_reason);
    return 0;
}

}  // namespace HttpFiles
