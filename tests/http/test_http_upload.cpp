/*
 * Exercises the web, download and upload handlers of HttpFiles on real files in a WorkDir, with a
 * FakeSink recording what a connection would receive. A served file leaves in two stages: the
 * handler sends the head and leaves a reader open in the sink, and pull_body then drains it, which
 * is why refusals also check that the reader is closed. Uploads take a multipart body from memory
 * or from a spilled FILE and report the stored names, one per CRLF-ended line. For a peer that is
 * not local, downloads and uploads ask the authorisation hook first.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <memory>

#include "http/http_package.h"
#include "http/http_upload.h"
#include "tests/http/file_test_sink.h"

using file_test::FakeSink;
using file_test::WorkDir;

namespace {

HttpRequest get(const std::string& target) { return HttpRequest("GET", target); }

// The body curl 7.88 sends for -F f1=@hf_a.txt -F "f2=@hf_b.txt;filename=../../b.txt".
const char kCurlBoundary[] = "------------------------3b64571c332f745d";
// Delimiters in the body have two more dashes than kCurlBoundary, and the CRLF in front of one
// belongs to it, not to the content. The first file is therefore stored as alpha, CRLF, line2, LF.
const char kCurlBody[] =
    "--------------------------3b64571c332f745d\r\n"
    "Content-Disposition: form-data; name=\"f1\"; filename=\"hf_a.txt\"\r\n"
    "Content-Type: text/plain\r\n\r\n"
    "alpha\r\nline2\n\r\n"
    "--------------------------3b64571c332f745d\r\n"
    "Content-Disposition: form-data; name=\"f2\"; filename=\"../../b.txt\"\r\n"
    "Content-Type: text/plain\r\n\r\n"
    "bravo\r\n"
    "--------------------------3b64571c332f745d--\r\n";

// Leaves out the closing delimiter so that callers can chain parts and then append it. The last
// CRLF belongs to whichever delimiter follows, not to content.
std::string part(const std::string& boundary, const std::string& filename, const std::string& content) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
}

TEST(HttpWeb, ContentTypeBySubstring) {
    // /app.json counts as JavaScript because it contains .js, and a bare / counts as HTML.
    const struct {
        const char* path;
        const char* type;
    } rows[] = {{"/", "text/html"},          {"/a/index.html", "text/html"}, {"/app.json", "text/javascript"},
                {"/x.js", "text/javascript"}, {"/s.css", "text/css"},        {"/logo.png", "application/octet-stream"}};
    for (const auto& r : rows) EXPECT_EQ(r.type, HttpFiles::web_content_type(r.path)) << r.path;
}

TEST(HttpWeb, ServesHomeFilesWithValidators) {
    WorkDir wd;
    wd.write("html/index.html", "<h1>hi</h1>");
    wd.write("html/empty.js", "");
    wd.write("secret.txt", "top secret");
    ASSERT_EQ(0, symlink((wd.path + "/secret.txt").c_str(), "html/out.html"));

    FakeSink s1;
    auto req = get("/");
    EXPECT_EQ(0, HttpFiles::handle_web(s1, "/", "h", req));
    auto r = s1.reply();
    EXPECT_EQ("200", r.code);
    EXPECT_EQ("text/html", r.headers["content-type"]);
    EXPECT_EQ("11", r.headers["content-length"]);
    // the head goes alone; the pump pulls the body from the reader
    EXPECT_EQ("", r.body);
    EXPECT_EQ(5, s1.kind);
    EXPECT_EQ("<h1>hi</h1>", s1.pull_body());
    EXPECT_EQ(HttpFileResult::kLastPiece, s1.last_read);
    // Both validators are kept for the conditional requests below. The tag is computed from the
    // Last-Modified text, so it follows the date and not the file's bytes.
    const std::string tag = r.headers["etag"];
    const std::string date = r.headers["last-modified"];
    EXPECT_EQ(HttpFiles::entity_tag(date), tag);
    EXPECT_EQ(34u, tag.size());

    // The tag and date just served give 304, while an older date or a different tag gets the whole
    // file again.
    const struct {
        const char* header;
        std::string value;
        const char* code;
    } cond[] = {{"If-None-Match", tag, "304"},
                {"If-Modified-Since", date, "304"},
                {"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT", "200"},
                {"If-None-Match", "\"0\"", "200"}};
    for (const auto& c : cond) {
        FakeSink s;
        auto rq = get("/index.html");
        rq.set_unknown(c.header, c.value);
        HttpFiles::handle_web(s, "/index.html", "h", rq);
        EXPECT_EQ(c.code, s.reply().code) << c.header << ": " << c.value;
    }

    // empty, outside the home by name or by link, or not there at all: "Not found"
    const struct {
        const char* path;
        const char* code;
        const char* reason;
    } refused[] = {{"/empty.js", "404", "Not found"},
                   {"/../secret.txt", "404", "Not found"},
                   {"/out.html", "404", "Not found"},
                   {"/missing.html", "404", "Not found"},
                   {"/missing/index.html", "404", "Not found"}};
    for (const auto& f : refused) {
        FakeSink s;
        auto rq = get(f.path);
        HttpFiles::handle_web(s, f.path, "h", rq);
        EXPECT_EQ(f.code, s.reply().code) << f.path;
        EXPECT_EQ(f.reason, s.reply().reason) << f.path;
        EXPECT_EQ("", s.reply().body) << f.path;
        EXPECT_FALSE(s.file_reader().is_open()) << f.path;
    }
}

TEST(HttpDownload, WholeFileRangeAndConditional) {
    WorkDir wd;
    const std::string data = file_test::pattern(1000);
    wd.write("vod/a.mp4", data);
    wd.write("vod/README", "read me");

    FakeSink s;
    auto req = get("/vod/a.mp4");
    EXPECT_EQ(0, HttpFiles::handle_vod(s, "/vod/a.mp4", "h", req));
    auto r = s.reply();
    EXPECT_EQ("200", r.code);
    EXPECT_EQ("1000", r.headers["content-length"]);
    EXPECT_EQ("bytes", r.headers["accept-ranges"]);
    EXPECT_EQ("video/mp4", r.headers["content-type"]);
    EXPECT_EQ("", r.body);
    EXPECT_EQ(5, s.kind);
    EXPECT_FALSE(s.hls || s.dash);
    EXPECT_FALSE(s.close_after);
    EXPECT_EQ(wd.path + "/vod/a.mp4", s.target);
    EXPECT_EQ(data, s.pull_body());

    FakeSink sr;
    auto rr = get("/vod/a.mp4");
    rr.set_unknown("Range", "bytes=0-499");
    rr.set_version("HTTP/1.0");
    sr.version = "HTTP/1.0";
    // handle_ims serves a /vod path here, so the path decides the directory, not the entry point.
    // HTTP/1.0 turns close_after on, whereas the first request left it off. The inclusive range
    // 0-499 is 500 bytes.
    HttpFiles::handle_ims(sr, "/vod/a.mp4", "h", rr);
    r = sr.reply();
    EXPECT_EQ("206", r.code);
    EXPECT_EQ("Partial Content", r.reason);
    EXPECT_EQ("500", r.headers["content-length"]);
    EXPECT_EQ("bytes 0-499/1000", r.headers["content-range"]);
    EXPECT_TRUE(sr.close_after);
    EXPECT_EQ(data.substr(0, 500), sr.pull_body());

    FakeSink sc;
    auto rc = get("/vod/a.mp4");
    rc.set_unknown("If-None-Match", s.reply().headers["etag"]);
    HttpFiles::handle_vod(sc, "/vod/a.mp4", "h", rc);
    EXPECT_EQ("304", sc.reply().code);
    EXPECT_FALSE(sc.reader.is_open());

    FakeSink sn;
    auto rn = get("/vod/README");
    HttpFiles::handle_vod(sn, "/vod/README", "h", rn);
    EXPECT_EQ("application/octet-stream", sn.reply().headers["content-type"]);
}

TEST(HttpDownload, RefusedRangesAndPathsLeaveNoBody) {
    WorkDir wd;
    wd.write("vod/a.mp4", file_test::pattern(1000));
    wd.write("config.xml", "<config/>");
    ASSERT_EQ(0, symlink((wd.path + "/config.xml").c_str(), "vod/link.mp4"));

    // The last valid offset of a 1000-byte file is 999, so bytes=1000- starts just past the end
    // and gives 416. A unit other than bytes gives 400, and two ranges in one header give 501.
    const struct {
        const char* range;
        const char* code;
        const char* reason;
    } ranges[] = {{"bytes=1000-", "416", "Requested range not satisfiable"},
                  {"items=0-1", "400", "Bad Request(bytes)"},
                  {"bytes=0-1,5-6", "501", "Not Implemented"}};
    for (const auto& row : ranges) {
        FakeSink s;
        auto rq = get("/vod/a.mp4");
        rq.set_unknown("Range", row.range);
        HttpFiles::handle_vod(s, "/vod/a.mp4", "h", rq);
        EXPECT_EQ(row.code, s.reply().code) << row.range;
        EXPECT_EQ(row.reason, s.reply().reason) << row.range;
        EXPECT_FALSE(s.reader.is_open()) << row.range;
    }

    // a refused path answers exactly like a missing one, also with a validator
    const std::string missing_tag = HttpFiles::entity_tag("");
    for (const char* p : {"/vod/none.mp4", "/vod/../config.xml", "/vod/link.mp4", "/vod", "/vod/", "/etc/passwd"}) {
        FakeSink s;
        auto rq = get(p);
        // With a tag present, the 500 shows that a validator cannot turn a failed open into a 304,
        // which would tell one of these paths from another.
        rq.set_unknown("If-None-Match", missing_tag);
        HttpFiles::handle_download(s, p, "h", rq);
        EXPECT_EQ("500", s.reply().code) << p;
        EXPECT_EQ("open file failed", s.reply().reason) << p;
        EXPECT_FALSE(s.reader.is_open()) << p;
    }
}

TEST(HttpDownload, NonLocalPeerAsksTheHook) {
    WorkDir wd;
    wd.write("vod/a.mp4", "abc");
    FakeSink s;
    s.local = false;
    s.allow = false;
    // The query is in the request target but not in the path argument, so auth_url has to be taken
    // from the request.
    auto rq = get("/vod/a.mp4?token=1");
    EXPECT_EQ(-1, HttpFiles::handle_vod(s, "/vod/a.mp4", "h", rq));
    EXPECT_EQ("401", s.reply().code);
    EXPECT_EQ("Unauthorized(third)", s.reply().reason);
    EXPECT_EQ("download", s.auth_role);
    EXPECT_EQ("/vod/a.mp4?token=1", s.auth_url);

    FakeSink u;
    u.local = false;
    u.allow = false;
    // This request has neither a Content-Type nor a body, so the -1 shows that the hook is asked
    // before the form is examined; a bad form returns 0.
    auto up = HttpRequest("POST", "/vod");
    EXPECT_EQ(-1, HttpFiles::handle_upload(u, "/vod", "h", up));
    EXPECT_EQ("upload", u.auth_role);
}

std::unique_ptr<HttpRequest> upload_request(const std::string& target, const std::string& content_type,
                                            const std::string& body) {
    auto rq = std::make_unique<HttpRequest>("POST", target);
    rq->set_unknown("Content-Type", content_type);
    rq->set_body(body);
    return rq;
}

TEST(HttpUpload, CurlBodyStoresBothPartsInside) {
    WorkDir wd;
    // Sending the same body twice shows that a stored file is not overwritten: the second round
    // puts a counter before the extension, so b.txt becomes b(1).txt.
    for (int round = 0; round < 2; ++round) {
        FakeSink s;
        auto rq = upload_request("/vod/movies", std::string("multipart/form-data; boundary=") + kCurlBoundary,
                                 kCurlBody);
        EXPECT_EQ(0, HttpFiles::handle_upload(s, "/vod/movies", "h", *rq));
        auto r = s.reply();
        EXPECT_EQ("200", r.code);
        EXPECT_EQ("text/plain", r.headers["content-type"]);
        EXPECT_EQ(round == 0 ? "hf_a.txt\r\nb.txt\r\n" : "hf_a(1).txt\r\nb(1).txt\r\n", r.body);
    }
    EXPECT_EQ("alpha\r\nline2\n", wd.read("vod/movies/hf_a.txt"));
    EXPECT_EQ("bravo", wd.read("vod/movies/b.txt"));
    EXPECT_EQ("bravo", wd.read("vod/movies/b(1).txt"));
    // Taken literally from vod/movies, ../../b.txt would land here at the top of the work
    // directory. The upload keeps just its last component.
    EXPECT_FALSE(wd.exists("b.txt"));
    EXPECT_FALSE(wd.exists("../b.txt"));
}

TEST(HttpUpload, RefusedRequests) {
    WorkDir wd;
    const std::string ok_ct = "multipart/form-data; boundary=XY";
    // An unusable content type or boundary gives 501. A part with no filename, or whose last
    // component is ".." or empty (dir/ has nothing after the slash), gives "Bad file path", and so
    // does a target that climbs or lies under /rec. A body without any part gives "Bad Request".
    const struct {
        const char* dir;
        std::string content_type;
        std::string body;
        const char* code;
        const char* reason;
    } rows[] = {
        {"/vod", "text/plain", part("XY", "a.txt", "a"), "501", "Not Implemented"},
        {"/vod", "multipart/form-data", part("XY", "a.txt", "a"), "501", "Not Implemented"},
        {"/vod", "multipart/form-data; boundary=", part("XY", "a.txt", "a"), "501", "Not Implemented"},
        {"/vod", ok_ct, "--XY\r\nContent-Disposition: form-data; name=\"field\"\r\n\r\nvalue\r\n--XY--\r\n", "400",
         "Bad file path"},
        {"/vod", ok_ct, part("XY", "..", "a") + "--XY--\r\n", "400", "Bad file path"},
        {"/vod", ok_ct, part("XY", "dir/", "a") + "--XY--\r\n", "400", "Bad file path"},
        {"/vod/../x", ok_ct, part("XY", "a.txt", "a") + "--XY--\r\n", "400", "Bad file path"},
        {"/rec/x", ok_ct, part("XY", "a.txt", "a") + "--XY--\r\n", "400", "Bad file path"},
        {"/vod", ok_ct, "--XY--\r\n", "400", "Bad Request"},
    };
    for (const auto& row : rows) {
        FakeSink s;
        auto rq = upload_request(row.dir, row.content_type, row.body);
        EXPECT_EQ(0, HttpFiles::handle_upload(s, row.dir, "h", *rq));
        EXPECT_EQ(row.code, s.reply().code) << row.dir << " " << row.content_type << " " << row.body;
        EXPECT_EQ(row.reason, s.reply().reason) << row.body;
    }
    EXPECT_FALSE(wd.exists("x"));

    FakeSink q;
    // Quotes around the boundary are not part of it, so the delimiter in the body is still --XY.
    auto rq = upload_request("/ims", "multipart/form-data; boundary=\"XY\"", part("XY", "q.txt", "quoted") + "--XY--\r\n");
    HttpFiles::handle_upload(q, "/ims", "h", *rq);
    EXPECT_EQ("200", q.reply().code);
    EXPECT_EQ("quoted", wd.read("ims/q.txt"));
}

// The stream is left positioned at its end, so the code that reads it must go back to the start
// itself. tmpfile deletes the file once it is closed.
FILE* spill(const std::string& body) {
    FILE* f = tmpfile();
    fwrite(body.data(), 1, body.size(), f);
    fflush(f);
    return f;
}

TEST(HttpUpload, SpilledBodyWithDelimiterAcrossReads) {
    WorkDir wd;
    // the second delimiter straddles the 2 MiB read
    const size_t head = part("B0", "x.bin", "").size() - 2;
    const std::string first = file_test::pattern(2 * 1024 * 1024 - head - 3, 7);
    const std::string second = file_test::pattern(1000, 8);
    const std::string body = part("B0", "x.bin", first) + part("B0", "y.bin", second) + "--B0--\r\n";
    FILE* f = spill(body);
    HttpRequest rq("POST", "/vod/up");
    rq.set_unknown("Content-Type", "multipart/form-data; boundary=B0");
    rq.set_file(f, "");
    FakeSink s;
    HttpFiles::handle_upload(s, "/vod/up", "h", rq);
    // handle_upload takes the stream out of the request, so f is not closed here. upload_file
    // leaves its stream to the caller, hence fclose(g) below.
    EXPECT_EQ(nullptr, rq.get_file());
    EXPECT_EQ("200", s.reply().code);
    EXPECT_EQ("x.bin\r\ny.bin\r\n", s.reply().body);
    EXPECT_EQ(first, wd.read("vod/up/x.bin"));
    EXPECT_EQ(second, wd.read("vod/up/y.bin"));

    // a part without a usable name is a failure, not a short success
    FILE* g = spill(part("B0", "z.bin", "zz") + "--B0\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nv\r\n--B0--\r\n");
    auto r = HttpFiles::upload_file("/vod/up", g, "B0");
    fclose(g);
    EXPECT_EQ(2018, r.code);
    EXPECT_EQ("400", r.status_code);
    // z.bin was complete before the bad part came, so its name is still reported although the call
    // as a whole fails.
    EXPECT_EQ("z.bin\r\n", r.stored);
}

// SHA-256 of a file, read in pieces
std::string sha256_file(const std::string& path) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    FILE* f = fopen(path.c_str(), "rb");
    std::string buf(1 << 20, '\0');
    size_t n = 0;
    while (f && (n = fread(buf.data(), 1, buf.size(), f)) > 0) EVP_DigestUpdate(ctx, buf.data(), n);
    if (f) fclose(f);
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(md), len);
}

TEST(HttpUpload, LargeSpilledBodyStreamsThrough) {
    WorkDir wd;
    const size_t kBlocks = 200;  // 200 MiB
    std::string block = file_test::pattern(1 << 20, 3);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    FILE* f = tmpfile();
    ASSERT_NE(nullptr, f);
    // The form is written piece by piece, so the 200 MiB body is not built as one string. The
    // digest takes in the blocks but not head or tail, which must not reach the stored file.
    const std::string head = "--BIG\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n\r\n";
    fwrite(head.data(), 1, head.size(), f);
    for (size_t i = 0; i < kBlocks; ++i) {
        // every block differs, so a dropped or repeated piece changes the digest
        memcpy(block.data(), &i, sizeof(i));
        fwrite(block.data(), 1, block.size(), f);
        EVP_DigestUpdate(ctx, block.data(), block.size());
    }
    const std::string tail = "\r\n--BIG--\r\n";
    fwrite(tail.data(), 1, tail.size(), f);
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    auto r = HttpFiles::upload_file("/vod", f, "BIG");
    fclose(f);
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("big.bin\r\n", r.stored);
    struct stat st {};
    ASSERT_EQ(0, stat("vod/big.bin", &st));
    EXPECT_EQ(static_cast<off_t>(kBlocks << 20), st.st_size);
    EXPECT_TRUE(sha256_file("vod/big.bin") == std::string(reinterpret_cast<char*>(md), len));
}

// A full disk is simulated with a file-size limit in a child process.
TEST(HttpUpload, WriteFailureAnswers500AndRemovesThePart) {
    WorkDir wd;
    const std::string body = part("W", "w.bin", file_test::pattern(100000)) + "--W--\r\n";
    // Without this flush the child would inherit a copy of any output still buffered.
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // SIGXFSZ kills a process by default; once ignored, a write past the limit fails with
        // EFBIG instead and reaches the error path. The limit applies to the whole process, so it
        // is set in the child, where later tests are unaffected.
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &lim);
        FILE* f = tmpfile();
        fwrite(body.data(), 1, 4000, f);  // below the limit
        fclose(f);
        // A gtest failure in the child would not reach the parent, so results travel as exit bits:
        // 1 for upload_memory, 2 for handle_upload, 3 for both.
        int bad = 0;
        auto m = HttpFiles::upload_memory("/vod", body, "W");
        if (m.code == 0 || m.status_code != "500" || access("vod/w.bin", F_OK) == 0) bad |= 1;
        FakeSink s;
        auto rq = upload_request("/vod", "multipart/form-data; boundary=W", body);
        HttpFiles::handle_upload(s, "/vod", "h", *rq);
        // w(1).bin is checked as well, because a w.bin left over from the first upload would push
        // the second to that name.
        if (s.reply().code != "500" || access("vod/w(1).bin", F_OK) == 0 || access("vod/w.bin", F_OK) == 0) bad |= 2;
        // _exit skips destructors and exit handlers, so the child neither destroys wd nor runs on
        // into the remaining tests.
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
