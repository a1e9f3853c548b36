/*
 * Stands in for a connection so that file handlers can run without a socket, and gives a test a
 * scratch directory as its current one. FakeSink answers the handler from fields the test sets
 * beforehand and records what the handler does in others; response text piles up in sent, which
 * reply() parses, while a file body is pulled from the reader through pull_body(). WorkDir changes
 * process-wide state, the current directory and Config values, so nested objects must be destroyed
 * in reverse order of creation.
 */
#pragma once
// A connection stand-in for the file handlers, and a working directory of
// its own for each test.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "core/config.h"
#include "http/http_file.h"
#include "http/http_file_sink.h"
#include "http/http_package.h"
#include "net/send_data.h"
#include "tests/core/helpers_support.h"

namespace file_test {

struct Reply {
    std::string code;
    std::string reason;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

// Status line and headers of a response text; the rest is the body.
inline Reply parse_reply(const std::string& text) {
    Reply r;
    const size_t end = text.find("\r\n\r\n");
    const std::string head = text.substr(0, end);
    r.body = end == std::string::npos ? std::string() : text.substr(end + 4);
    size_t p = head.find("\r\n");
    const std::string first = head.substr(0, p);
    const size_t s1 = first.find(' ');
    const size_t s2 = first.find(' ', s1 + 1);
    // For "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, giving "404" and, from 13, "Not
    // Found"; with no second space the count is huge and substr clips it to the end of the line.
    r.code = first.substr(s1 + 1, s2 - s1 - 1);
    r.reason = s2 == std::string::npos ? std::string() : first.substr(s2 + 1);
    while (p != std::string::npos) {
        const size_t from = p + 2;
        p = head.find("\r\n", from);
        const std::string line = head.substr(from, p == std::string::npos ? std::string::npos : p - from);
        const size_t c = line.find(": ");
        // p has already moved to the next line end, so skipping here cannot loop forever.
        if (c == std::string::npos) continue;
        std::string name = line.substr(0, c);
        for (char& ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        r.headers[name] = line.substr(c + 2);
    }
    return r;
}

class FakeSink : public HttpFileSink {
public:
    HttpFile& file_reader() override { return reader; }
    std::string response_version() override { return version; }
    std::string response_origin() override { return origin; }
    bool response_close() override { return close_reply; }
    bool local_peer() override { return local; }
    bool authorise(const std::string& role, const std::string& url) override {
        auth_role = role;
        auth_url = url;
        return allow;
    }
    void send_text(const std::string& text) override { sent += text; }
    void send_ok(const std::string& body, const std::string& type) override {
        HttpResponse r(version);
        r.init_ok(type, std::to_string(body.size()), origin);
        sent += r.get_header() + body;
    }
    void send_failed(const std::string& code, const std::string& reason) override {
        HttpResponse r(version);
        r.init_failed(code, reason, origin);
        sent += r.get_header();
    }
    void set_session_kind(int k) override { kind = k; }
    void set_playlist_flags(bool h, bool d) override {
        hls = h;
        dash = d;
    }
    void set_close_after_send(bool c) override { close_after = c; }
    void set_target_path(const std::string& p) override { target = p; }
    std::string target_path() override { return target; }
    void set_listing_name(const std::string& n) override { listing = n; }
    std::string listing_name() override { return listing; }
    std::string mime_type(const std::string& ext) override {
        auto it = mime.find(ext);
        return it == mime.end() ? std::string() : it->second;
    }
    void queue_waiting() override { ++queued; }

    // Parses everything sent so far, so a second response would end up inside the body of the
    // first.
    Reply reply() const { return parse_reply(sent); }
    // The body the output side would pull from the reader.
    std::string pull_body(int max_pieces = 100000) {
        std::string out;
        Ferrolite::tcp_send_data block;
        // Stops at the first non-zero return, after keeping the bytes delivered with it, and
        // leaves that code in last_read; reaching max_pieces leaves last_read as it was.
        for (int i = 0; i < max_pieces; ++i) {
            // Reset so that a call which sets no length adds nothing instead of reusing the size
            // of the previous piece.
            block.length = 0;
            const int rc = reader.read_data(&block);
            out.append(block.data ? block.data : "", block.length);
            if (rc != 0) {
                last_read = rc;
                break;
            }
        }
        return out;
    }

    HttpFile reader;
    std::string version{"HTTP/1.1"};
    bool close_reply{false};
    std::string origin;
    bool local{true};
    bool allow{true};
    std::string auth_role, auth_url;
    std::string sent;
    int kind{0};
    bool hls{true}, dash{true};
    bool close_after{false};
    std::string target, listing;
    int queued{0};
    int last_read{0};
    std::map<std::string, std::string> mime{{"mp4", "video/mp4"}, {"txt", "text/plain"}};
};

// Runs the test inside a fresh working directory with vod, ims, rec and html.
class WorkDir {
public:
    WorkDir() {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable
        // array.
        char tmpl[] = "/tmp/lumen-httpfiles-XXXXXX";
        if (mkdtemp(tmpl)) path = tmpl;
        char* cwd = getcwd(nullptr, 0);
        if (cwd) old = cwd;
        free(cwd);
        if (chdir(path.c_str()) != 0) path.clear();
        for (const char* d : {"vod", "ims", "rec", "html"}) mkdir(d, 0755);
        saved_home = Config::mHttpHome;
        saved_chunk = Config::mHttpChunk;
        Config::mHttpHome = path + "/html";
    }
    ~WorkDir() {
        Config::mHttpHome = saved_home;
        Config::mHttpChunk = saved_chunk;
        // Leaves the directory before deleting it; if that fails the tree is kept.
        if (!old.empty() && chdir(old.c_str()) != 0) return;
        if (!path.empty()) test_support::remove_tree(path);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;

    void write(const std::string& rel, const std::string& data) const {
        const std::string full = path + "/" + rel;
        const size_t slash = full.rfind('/');
        mkdir_all(full.substr(0, slash));
        // The temporary stream is flushed and closed at the end of this statement, so the file can
        // be read as soon as write returns.
        std::ofstream(full, std::ios::binary) << data;
    }
    std::string read(const std::string& rel) const {
        std::ifstream in(path + "/" + rel, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool exists(const std::string& rel) const {
        struct stat st {};
        return stat((path + "/" + rel).c_str(), &st) == 0;
    }
    static void mkdir_all(const std::string& dir) {
        // Starts at 1 so that a leading slash does not yield an empty name: "/tmp/a" makes "/tmp"
        // and then "/tmp/a". Levels that exist make mkdir fail, which is ignored.
        for (size_t p = 1; p <= dir.size(); ++p)
            if (p == dir.size() || dir[p] == '/') mkdir(dir.substr(0, p).c_str(), 0755);
    }

    std::string path;

private:
    std::string old;
    std::string saved_home;
    int saved_chunk{8192};
};

// Repeatable pseudo-random bytes: the same seed gives the same sequence, and a shorter result is a
// prefix of a longer one. Unsigned arithmetic wraps, and the top byte is taken because the low
// bits of such a generator repeat after short cycles.
inline std::string pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

}  // namespace file_test
