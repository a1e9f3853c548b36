/*
 * Checks how HttpParse turns a byte stream into HttpPackage messages, and how those store, look up
 * and write their fields. Input goes in through put_data in pieces, finished messages are taken
 * with get_packet, and the taker deletes them. A result of 0 means no message is left unfinished,
 * 2023 that more bytes are needed. Large bodies and long chunk lists go to spill files, which
 * belong to their message and vanish with it. The helpers flatten a message to one text so that
 * runs with different splits can be compared.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/result.h"
#include "http/http_package.h"
#include "http/http_parse.h"
#include "tests/http/http_test_util.h"

namespace {

std::string file_text(FILE* f) {
    std::string out;
    if (!f) return out;
    // Reads from the front, whatever position the writer left.
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    return out;
}

// everything a handler can read of a message, in one comparable text
std::string summary(HttpPackage& p) {
    std::string s = p.get_header();
    s += "|body=" + p.get_body();
    s += "|chunks=";
    // Brackets keep the chunk borders visible: [ab][c] and [abc] would otherwise compare equal.
    for (const auto& c : p.get_chunks()) s += "[" + c + "]";
    if (p.get_file()) s += "|file=" + file_text(p.get_file());
    return s;
}

// last is the result of the latest put_data, rest the bytes the parser still holds unread when
// feeding ends.
struct Fed {
    int last{0};
    std::vector<std::string> messages;
    std::string rest;
};

// feeds the input in pieces cut at the given positions, taking messages as they finish
Fed feed(const std::string& in, const std::vector<size_t>& cuts, uint32_t max_header = 8192,
         uint64_t max_body = 1 << 20) {
    HttpParse parse;
    parse.set_max(max_header, max_body);
    Fed out;
    size_t pos = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(in.size());
    for (size_t end : ends) {
        // Skips repeated or descending cuts; an empty piece would be answered with 1001 instead of
        // being ignored.
        if (end <= pos) continue;
        out.last = parse.put_data(in.data() + pos, end - pos);
        pos = end;
        // One call can finish several messages, so the queue is emptied before the next piece goes
        // in.
        while (HttpPackage* p = parse.get_packet()) {
            out.messages.push_back(summary(*p));
            delete p;
        }
        // 2023 asks for more bytes and is no failure; another nonzero result ends the feeding.
        if (out.last != 0 && out.last != 2023) break;
    }
    out.rest = parse.get_buffer();
    return out;
}

}  // namespace

TEST(HttpPackage, RequestLineAndQueryDecodedOnce) {
    HttpRequest req("GET", "/a%20b?x=%41");
    EXPECT_EQ(req.get_header(), "GET /a b?x=A HTTP/1.1\r\nUser-Agent: lumen_castd\r\n\r\n");

    // Splitting comes before decoding, so %26 stays inside its value. One decoding turns %2541
    // into %41; a second would make it A. Pieces without "=" are dropped, while an empty name is
    // kept.
    struct Case {
        const char* target;
        const char* params;  // name=value;...
    } cases[] = {
        {"/p?k=%2541", "k=%41;"},  // one decoding only
        {"/p?v=a%26b&w=1", "v=a&b;w=1;"},
        {"/p?x&y=1&z=2", "y=1;z=2;"},  // a piece without "=" swallows nothing
        {"/p?a=1&b&c=3", "a=1;c=3;"},
        {"/p?a=1&", "a=1;"},
        {"/p?", ""},
        {"/p?=v", "=v;"},
        {"/p", ""},
    };
    for (const auto& c : cases) {
        HttpPackage p;
        p.set_url(c.target);
        std::string got;
        for (const auto& h : p.get_params()) got += h.name + "=" + h.value + ";";
        EXPECT_EQ(got, c.params) << c.target;
        EXPECT_EQ(p.get_url(false), "/p") << c.target;
        EXPECT_FALSE(p.has_param()) << c.target;
    }
    HttpPackage p;
    p.set_url("/a%3Fb?name=X");
    // %3F becomes "?" after the query was cut off, so the real query is still found behind it.
    EXPECT_EQ(p.get_url(false), "/a?b");
    EXPECT_EQ(p.get_param("name"), "X");
    // get_param matches names by exact case, whereas has_param compares the whole name=value piece
    // without regard to case.
    EXPECT_EQ(p.get_param("Name"), "");
    EXPECT_TRUE(p.has_param("NAME=x"));
}

TEST(HttpPackage, HeaderLookupIgnoresCaseAndLowersVisitedNames) {
    HttpPackage p;
    p.set_method("GET");
    p.set_url("/");
    p.set_version("HTTP/1.1");
    p.set_unknown("Host", "h");
    p.set_unknown("Accept", "*/*");
    // A lookup lowers the names it passes and stops at the match, so Host is written back in lower
    // case and Accept stays untouched. The miss is asked last because it would pass both.
    EXPECT_EQ(p.get_value("HOST"), "h");
    EXPECT_EQ(p.get_header(), "GET / HTTP/1.1\r\nhost: h\r\nAccept: */*\r\n\r\n");
    EXPECT_EQ(p.get_value("missing"), "");

    struct Case {
        const char* value;
        uint64_t length;
    } lengths[] = {{"abc", 0}, {"12", 12}, {"12abc", 12}, {"", 0}, {"99999999999999999999999", UINT64_MAX}};
    // Leading digits count and the rest is ignored; no digits give 0, and a value too large for 64
    // bits is held at the maximum.
    for (const auto& c : lengths) {
        HttpPackage q;
        q.set_unknown("Content-Length", c.value);
        EXPECT_EQ(q.get_length(), c.length) << c.value;
    }
}

TEST(HttpPackage, HeaderNamesFoldOnlyAsciiLetters) {
    // only A-Z meet a-z: neighbours a bit apart ('@' and '`', '[' and '{')
    // and bytes above 0x7f stay themselves
    const struct {
        const char* stored;
        const char* asked;
        bool found;
    } rows[] = {{"X-Key", "x-KEY", true},    {"X-@", "x-`", false},         {"X-[", "x-{", false},
                {"X-\xc4", "x-\xc4", true}, {"X-\xc4", "x-\xe4", false}, {"Range", "Rangf", false}};
    // Setting bit 0x20 on both sides would be a quick fold, but it would make "@" (0x40) equal to
    // "`" (0x60) and 0xc4 equal to 0xe4.
    for (const auto& r : rows) {
        HttpPackage p;
        p.set_unknown(r.stored, "v");
        EXPECT_EQ(p.get_value(r.asked), r.found ? "v" : "") << r.stored << " / " << r.asked;
    }
}

TEST(HttpDate, FixedFormatWhateverWasAskedBefore) {
    const struct {
        time_t when;
        const char* text;
    } rows[] = {{0, "Thu, 01 Jan 1970 00:00:00 GMT"},
                {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
                {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"}};
    // three dates in turn, each also twice running: every answer is its own
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& r : rows) {
            EXPECT_EQ(http_date(r.when), r.text) << r.when;
            EXPECT_EQ(http_date(r.when), r.text) << r.when;
        }
    // Without an argument the text changes from run to run, so just its constant length of 29
    // characters is checked.
    EXPECT_EQ(http_date().size(), 29u);
}

// Both headers must match. Connection is read as a comma-separated list of whole tokens, so
// "keep-alive, Upgrade" passes and "Upgraded" does not; spaces around the Upgrade value are
// ignored.
TEST(HttpPackage, WebSocketFlagsIgnoreCaseAndReadTokenLists) {
    struct Case {
        const char* conn_name;
        const char* conn;
        const char* up_name;
        const char* up;
        bool ws;
    } cases[] = {
        {"Connection", "Upgrade", "Upgrade", "websocket", true},
        {"Connection", "keep-alive, Upgrade", "Upgrade", "websocket", true},
        {"Connection", "Upgrade", "upgrade", "websocket", true},
        {"connection", "upgrade", "UPGRADE", " WebSocket ", true},
        {"Connection", "keep-alive", "Upgrade", "websocket", false},
        {"Connection", "Upgraded", "Upgrade", "websocket", false},
        {"Connection", "Upgrade", "Upgrade", "h2c", false},
        {"X-Connection", "Upgrade", "Upgrade", "websocket", false},
    };
    for (const auto& c : cases) {
        HttpPackage p;
        p.set_unknown(c.conn_name, c.conn);
        p.set_unknown(c.up_name, c.up);
        EXPECT_EQ(p.is_websocket(), c.ws) << c.conn << " / " << c.up_name;
    }
}

TEST(HttpPackage, ResponseInitialisers) {
    struct Case {
        const char* what;
        const char* version;
        int kind;  // 0 ok, 1 failed, 2 websocket
        const char* code;
        // Used for kind 0, where it also selects the framing: "chunked" writes Transfer-Encoding,
        // a number writes Content-Length.
        const char* length;
        const char* origin;
        std::vector<std::string> expect;
        std::vector<std::string> absent;
    } cases[] = {
        {"404 ok", "HTTP/1.1", 0, "404", "0", "", {" 404 OK\r\n", "Content-Type: text/html\r\n", "Content-Length: 0\r\n",
                                                  "Access-Control-Allow-Origin: *\r\n", "Server: lumen_castd\r\n"},
         {"Connection:", "Transfer-Encoding"}},
        {"created", "HTTP/1.1", 0, "201", "5", "", {" 201 Created\r\n", "Content-Length: 5\r\n"}, {}},
        {"chunked", "HTTP/1.1", 0, "200", "chunked", "http://o", {"Transfer-Encoding: chunked\r\n",
                                                                  "Access-Control-Allow-Origin: http://o\r\n",
                                                                  },
         {"Content-Length", "Access-Control-Allow-Credentials"}},
        {"failed with origin", "HTTP/1.1", 1, "401", "", "http://evil", {"Access-Control-Allow-Origin: http://evil\r\n"},
         {"Access-Control-Allow-Credentials"}},
        {"websocket with origin", "HTTP/1.1", 2, "", "", "http://o", {"Access-Control-Allow-Origin: http://o\r\n"},
         {"Access-Control-Allow-Credentials"}},
        {"ok 1.0", "HTTP/1.0", 0, "200", "0", "", {"Connection: Close\r\n"}, {}},
        {"failed 1.0", "HTTP/1.0", 1, "403", "", "", {"HTTP/1.0 403 Forbidden\r\n", "Content-Length: 0\r\nConnection: Close\r\n"},
         {"Content-Type"}},
        {"websocket 1.0", "HTTP/1.0", 2, "", "", "", {" 101 Switching Protocols\r\n", "Connection: Upgrade\r\nUpgrade: websocket\r\n",
                                                     "Sec-WebSocket-Accept: acc\r\n"},
         {"Close", "Sec-WebSocket-Protocol"}},
    };
    // With init_ok an empty origin answers "*"; a given origin is echoed, without offering
    // credentials. HTTP/1.0 adds Connection: Close, except on the WebSocket switch, where
    // Connection has to say Upgrade.
    for (const auto& c : cases) {
        HttpResponse r(c.version);
        if (c.kind == 0) r.init_ok(c.code, "text/html", c.length, c.origin);
        if (c.kind == 1) r.init_failed(c.code, "Forbidden", c.origin);
        if (c.kind == 2) r.init_websocket("acc", "", c.origin);
        const std::string head = r.get_header();
        // rfind from position 0 can match at the start alone, which makes it a prefix test.
        EXPECT_EQ(head.rfind(c.version, 0), 0u) << c.what;
        EXPECT_NE(head.find("Date: "), std::string::npos) << c.what;
        EXPECT_NE(head.find(" GMT\r\n"), std::string::npos) << c.what;
        for (const auto& e : c.expect) EXPECT_NE(head.find(e), std::string::npos) << c.what << ": " << e << "\n" << head;
        for (const auto& a : c.absent) EXPECT_EQ(head.find(a), std::string::npos) << c.what << ": " << a;
        if (c.kind == 2) {
            EXPECT_TRUE(r.is_websocket());
        }
    }
}

TEST(HttpPackage, SetBodyKeepsOneContentLength) {
    // Starts from a wrong, a right and a two-digit length. set_body has to replace the value
    // instead of adding a second header, since the parser refuses a message with two lengths.
    for (const char* initial : {"0", "3", "17"}) {
        HttpResponse r("HTTP/1.1");
        r.init_ok("text/plain", initial, "");
        r.set_body("abc");
        const std::string head = r.get_header();
        size_t count = 0;
        for (size_t at = head.find("content-length: "); at != std::string::npos; at = head.find("content-length: ", at + 1))
            ++count;
        EXPECT_EQ(count, 1u) << initial << "\n" << head;
        EXPECT_NE(head.find("content-length: 3\r\n"), std::string::npos) << initial;
        EXPECT_EQ(r.get_string(), head + "abc");
    }
    HttpPackage p;
    p.set_body("xy");
    EXPECT_EQ(p.get_value("content-length"), "2");
}

TEST(HttpPackage, DirUp) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"/a/b/c", "/a/b/"}, {"/a/b/c/", "/a/b/"}, {"/a", "/"}, {"/", "/"}, {"abc", "a"}, {"", ""}};
    // The last component goes and the slash before it stays, with or without a trailing one:
    // "/a/b/c/" gives "/a/b/". The root maps to itself, and a name without a slash keeps just its
    // first character.
    for (const auto& c : cases) EXPECT_STREQ(dir_up(c.in), c.out) << c.in;
    EXPECT_EQ(std::string(dir_up(std::string(300, 'x') + "/y")).size(), 1u);
}

TEST(HttpPackage, MoveCarriesBodyFile) {
    http_test::TempWorkDir dir;
    const std::string path = dir.path() + "/f";
    FILE* f = fopen(path.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    HttpPackage b;
    {
        HttpPackage a;
        // From here the package owns the open file and its path; file_close also removes the file
        // from disk.
        a.set_file(f, path);
        b = std::move(a);
        EXPECT_EQ(a.get_file(), nullptr);
    }
    // The source package is destroyed by now, so the file's survival shows that a moved-from
    // package no longer deletes it.
    EXPECT_TRUE(Ferrolite::exists_file(path));
    b.file_close();
    EXPECT_FALSE(Ferrolite::exists_file(path));
}

// Every input is fed whole and cut at every byte position: the messages and
// the final result must not depend on how the bytes arrive.
TEST(HttpParse, SameMessagesWhateverTheSplit) {
    http_test::TempWorkDir dir;
    struct Case {
        const char* what;
        std::string in;
        size_t messages;
        int last;
        // A limit of 5 is what pushes a 10-byte body, or two 4-byte chunks, into a spill file.
        uint64_t max_body;
    } cases[] = {
        {"get", "GET /x?a=1 HTTP/1.1\r\nHost: h\r\n\r\n", 1, 0, 1 << 20},
        {"post", "POST /u HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 1, 0, 1 << 20},
        {"pipelined", "GET /1 HTTP/1.1\r\n\r\nPOST /2 HTTP/1.1\r\nContent-Length: 2\r\n\r\nokGET /3 HTTP/1.0\r\n\r\n", 3, 0,
         1 << 20},
        {"chunked", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\n\r\n", 1, 0,
         1 << 20},
        {"chunked then get", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\nGET /n HTTP/1.1\r\n\r\n",
         2, 0, 1 << 20},
        {"spilled length, pipelined", "POST /s HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789GET /after HTTP/1.1\r\n\r\n",
         2, 0, 5},
        {"spilled chunks", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n4\r\nefgh\r\n0\r\n\r\n", 1, 0, 5},
        {"response", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", 1, 0, 1 << 20},
        {"half second", "GET /1 HTTP/1.1\r\n\r\nGET /2 HTT", 1, 2023, 1 << 20},
    };
    for (const auto& c : cases) {
        const Fed whole = feed(c.in, {}, 8192, c.max_body);
        EXPECT_EQ(whole.last, c.last) << c.what;
        ASSERT_EQ(whole.messages.size(), c.messages) << c.what;
        // Runs from 1 to size - 1, so both halves hold at least one byte.
        for (size_t cut = 1; cut < c.in.size(); ++cut) {
            const Fed split = feed(c.in, {cut}, 8192, c.max_body);
            EXPECT_EQ(split.last, c.last) << c.what << " cut " << cut;
            EXPECT_EQ(split.messages, whole.messages) << c.what << " cut " << cut;
        }
        std::vector<size_t> every;
        for (size_t i = 1; i < c.in.size(); ++i) every.push_back(i);
        const Fed bytes = feed(c.in, every, 8192, c.max_body);
        EXPECT_EQ(bytes.messages, whole.messages) << c.what << " byte by byte";
    }
    // Indexes 3, 5 and 6 refer to the rows above by position, so a row inserted before them shifts
    // these checks to the wrong input.
    const Fed chunked = feed(cases[3].in, {});
    // The chunk extension ";ext=1" is dropped, and the two chunks stay separate instead of being
    // joined in the body.
    EXPECT_NE(chunked.messages[0].find("|body=|chunks=[hello][abc]"), std::string::npos) << chunked.messages[0];
    const Fed spilled = feed(cases[5].in, {}, 8192, 5);
    EXPECT_NE(spilled.messages[0].find("|body=|chunks=|file=0123456789"), std::string::npos) << spilled.messages[0];
    // The text ends with the body, so nothing of the next request ran into the file.
    EXPECT_EQ(spilled.messages[0].substr(spilled.messages[0].size() - 10), "0123456789");
    EXPECT_EQ(spilled.messages[1].rfind("GET /after HTTP/1.1\r\n", 0), 0u);
    // The first chunk fits the limit of 5 and the second makes 8; the file then holds both, and
    // the chunk list is empty.
    const Fed spilled_chunks = feed(cases[6].in, {}, 8192, 5);
    EXPECT_NE(spilled_chunks.messages[0].find("|chunks=|file=abcdefgh"), std::string::npos) << spilled_chunks.messages[0];
    // each spill file went with its message
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() + "/tmp"));
}

TEST(HttpParse, RefusalsAndIncompleteHeads) {
    const std::string long_line(8193, 'a');
    struct Case {
        const char* what;
        std::string in;
        int result;
        uint32_t max_header;
    } cases[] = {
        {"head without end", "GET / HTTP/1.1\r\nHost: x\r\n", 2023, 8192},
        {"bad data", "hello there\r\n", 110, 8192},
        {"no line end over limit", long_line, 431, 8192},
        {"no line end at limit", std::string(8192, 'a'), 2023, 8192},
        {"unended head over limit", "GET / HTTP/1.1\r\nX: " + std::string(200, 'v'), 431, 100},
        {"whole head over limit", "GET / HTTP/1.1\r\nX: " + std::string(200, 'v') + "\r\n\r\n", 431, 100},
        {"http 2", "GET / HTTP/2.0\r\n\r\n", 110, 8192},
        {"empty first line", "\r\nGET / HTTP/1.1\r\n\r\n", 110, 8192},
        {"no first line", "\r\n\r\n", 110, 8192},
        {"request without url", "GET HTTP/1.1\r\n\r\n", 110, 8192},
        {"status without reason space", "HTTP/1.1 200\r\n\r\n", 110, 8192},
        {"header without colon", "GET / HTTP/1.1\r\nBroken\r\n\r\n", 110, 8192},
        {"chunked and length", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400, 8192},
        {"unknown coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400, 8192},
        {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400, 8192},
        {"empty size line", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", 110, 8192},
        {"long size line", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n00000000000000001\r\n", 110, 8192},
        {"unended size line", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(40, '1'), 110, 8192},
        {"size over 31 bits", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\n", 110, 8192},
        {"no CRLF after data", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nxyz", 110, 8192},
    };
    // 431 reports a head over its limit, 400 contradictory or unknown framing, 110 a malformed
    // line. The head limit is inclusive: 8192 bytes without a line end may go on, 8193 may not. A
    // chunk size line is refused for its length alone, even before it ends, so it cannot grow
    // without bound. 80000000 is 2^31, one more than 31 bits hold.
    for (const auto& c : cases) {
        HttpParse p;
        p.set_max(c.max_header, 1 << 20);
        EXPECT_EQ(p.put_data(c.in.data(), c.in.size()), c.result) << c.what;
        EXPECT_EQ(p.get_packCount(), 0) << c.what;
    }
    HttpParse p;
    EXPECT_EQ(p.put_data("", 0), 1001);
    EXPECT_EQ(p.put_data(nullptr, 5), 1001);
}

TEST(HttpParse, FieldsAsWritten) {
    const std::string in =
        "GET /x HTTP/1.1 extra\r\nA:   v w  \r\nB : 1\r\n\r\n"
        "HTTP/1.1 204 \r\n\r\n"
        "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n";
    HttpParse parse;
    ASSERT_EQ(parse.put_data(in.data(), in.size()), 0);
    ASSERT_EQ(parse.get_packCount(), 3);
    // The three variables are initialised from left to right, so they follow the queue order.
    std::unique_ptr<HttpPackage> a(parse.get_packet()), b(parse.get_packet()), c(parse.get_packet());
    EXPECT_EQ(a->get_version(), "HTTP/1.1 extra");
    // Blanks in front of a value go and trailing ones stay. A blank before the colon belongs to
    // the name, so that header has to be asked for as "b ".
    EXPECT_EQ(a->get_value("a"), "v w  ");
    EXPECT_EQ(a->get_value("b "), "1");
    EXPECT_TRUE(a->is_request());
    EXPECT_FALSE(b->is_request());
    EXPECT_EQ(b->get_code(), "204");
    // The reason may be empty, but the space before it is required: a status line without it is
    // refused with 110.
    EXPECT_EQ(b->get_reason(), "");
    EXPECT_TRUE(c->is_chunked());
    // "zz" has no hex digits and reads as size 0, which ends the body with no chunks.
    EXPECT_TRUE(c->get_chunks().empty());
}

TEST(HttpParse, TargetMode) {
    const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcGET /q HTTP/1.1\r\n\r\n";
    HttpParse parse;
    HttpPackage target;
    // With a target, the first message is filled into the caller's package and is not queued; the
    // request behind it goes to the queue as usual.
    EXPECT_EQ(parse.put_data(whole.data(), whole.size(), &target), 0);
    EXPECT_EQ(target.get_body(), "abc");
    EXPECT_EQ(target.get_code(), "200");
    ASSERT_EQ(parse.get_packCount(), 1);
    delete parse.get_packet();

    // an unfinished target is let go; its body bytes become the next head search
    HttpParse p2;
    HttpPackage t2;
    const std::string part = "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\nHTTP";
    EXPECT_EQ(p2.put_data(part.data(), part.size(), &t2), 2023);
    EXPECT_EQ(p2.get_buffer(), "HTTP");
}

TEST(HttpParse, ResponseWithoutLengthEndsAtHead) {
    const std::string in = "HTTP/1.1 200 OK\r\n\r\nbody text\r\n";
    HttpParse parse;
    // Without a length or chunked coding the body is taken as empty. The text behind it then fails
    // as a new head, but the finished message stays in the queue.
    EXPECT_EQ(parse.put_data(in.data(), in.size()), 110);
    ASSERT_EQ(parse.get_packCount(), 1);
    std::unique_ptr<HttpPackage> m(parse.get_packet());
    EXPECT_EQ(m->get_body(), "");
}

TEST(HttpParse, SpillFilesCountPerMessageAndGoWithIt) {
    http_test::TempWorkDir dir;
    HttpParse parse;
    parse.set_max(8192, 5);
    std::vector<std::string> paths;
    for (const char* body : {"0123456789", "abcdefghij"}) {
        const std::string head = "POST /u HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
        // Head, 4 bytes and 6 bytes go in separately, so the body reaches its file across two
        // calls.
        EXPECT_EQ(parse.put_data(head.data(), head.size()), 2023);
        EXPECT_EQ(parse.put_data(body, 4), 2023);
        EXPECT_EQ(parse.put_data(body + 4, 6), 0);
        // Destroyed at the end of each pass, which is what removes the spill file that is looked
        // for after the loop.
        std::unique_ptr<HttpPackage> m(parse.get_packet());
        ASSERT_TRUE(m);
        ASSERT_NE(m->get_file(), nullptr);
        EXPECT_EQ(file_text(m->get_file()), body);
        EXPECT_EQ(m->get_body(), "");
        paths.push_back(m->get_file_path());
        EXPECT_EQ(m->get_file_path().rfind(dir.path() + "/tmp/.cache", 0), 0u) << m->get_file_path();
    }
    for (const auto& p : paths) EXPECT_FALSE(Ferrolite::exists_file(p)) << p;

    // a parser dropped mid-body takes its spill file with it
    std::string path;
    {
        HttpParse p;
        p.set_max(8192, 5);
        const std::string in = "POST /u HTTP/1.1\r\nContent-Length: 10\r\n\r\n01";
        EXPECT_EQ(p.put_data(in.data(), in.size()), 2023);
        // Two bytes have arrived, fewer than the limit of 5: the declared length of 10 decides for
        // the file, not the bytes received.
        EXPECT_FALSE(std::filesystem::is_empty(dir.path() + "/tmp"));
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() + "/tmp"));
}

TEST(HttpParse, ManySmallChunksSpill) {
    http_test::TempWorkDir dir;
    std::string in = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The 3000 bytes are far below the 1 MiB limit, so here it is the number of chunks that sends
    // the body to a file.
    for (int i = 0; i < 3000; ++i) in += "1\r\nx\r\n";
    in += "0\r\n\r\n";
    HttpParse parse;
    parse.set_max(8192, 1 << 20);
    ASSERT_EQ(parse.put_data(in.data(), in.size()), 0);
    std::unique_ptr<HttpPackage> m(parse.get_packet());
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->get_chunks().empty());
    EXPECT_EQ(file_text(m->get_file()), std::string(3000, 'x'));
}

// A body is held as it arrives, in storage that grows with the bytes received
// whatever Content-Length declares, and the room is given back once it is taken.
TEST(HttpParse, BodyStorageFollowsArrivedBytes) {
    const size_t length = 3 * 1024 * 1024;
    HttpParse p;
    p.set_max(8192, 64u * 1024 * 1024);
    const std::string head = "POST /b HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    ASSERT_EQ(p.put_data(head.data(), head.size()), Ferrolite::kContinue);
    EXPECT_LT(p.held_capacity(), 64u * 1024);
    const std::string piece(65536, 'b');
    size_t sent = 0;
    // Stops while at least one byte is missing. Here 47 pieces go in and rest is the 48th, again
    // 65536 bytes.
    while (sent + piece.size() < length) {
        ASSERT_EQ(p.put_data(piece.data(), piece.size()), Ferrolite::kContinue);
        sent += piece.size();
        // Leaves room for storage that doubles as it grows: after the first piece the bound is
        // 196608 bytes, against 3 MiB declared.
        EXPECT_LE(p.held_capacity(), 2 * sent + 65536) << sent;
    }
    const std::string rest(length - sent, 'b');
    const std::string next = "GET /n HTTP/1.1\r\n\r\n";
    // The next request comes in the same call, so the parser has to cut at the end of the body and
    // go on with what follows.
    ASSERT_EQ(p.put_data((rest + next).data(), rest.size() + next.size()), 0);
    ASSERT_EQ(p.get_packCount(), 2);
    HttpPackage* body = p.get_packet();
    EXPECT_EQ(body->get_body().size(), length);
    delete body;
    delete p.get_packet();
    EXPECT_LE(p.held_capacity(), 256u * 1024);
}

// A refused body is never held: not in memory, not in a spill file, not even
// the bytes that came with its head; the head is queued in its turn.
TEST(HttpParse, RefusedBodyIsNeverTaken) {
    http_test::TempWorkDir dir;
    const std::string huge = "POST /x HTTP/1.1\r\nContent-Length: 209715200\r\n\r\n" + std::string(3000, 'b');
    const std::string small = "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
    const std::string chunked = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
    const std::string plain = "GET /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
    struct Case {
        const char* what;
        std::string in;
        bool allow;
        int result;
        std::vector<bool> refused;  // per queued message
        bool spills;
    } cases[] = {
        {"over the body limit", huge, false, kHttpBodyRefused, {true}, false},
        {"over the body limit, allowed", huge, true, 2023, {}, true},
        {"in memory", small, false, kHttpBodyRefused, {true}, false},
        {"in memory, allowed", small, true, 0, {false}, false},
        {"chunked", chunked, false, kHttpBodyRefused, {true}, false},
        {"behind a request without body", plain + small + plain, false, kHttpBodyRefused, {false, true}, false},
    };
    for (const auto& c : cases) {
        int asked = 0;
        {
            HttpParse p;
            p.set_max(8192, 1000);
            // The gate is asked when a head is complete and before its body is taken; false
            // refuses the body. In the last row the first request has length 0 and does not reach
            // the gate, and the third is not read, so the count is 1 there too.
            p.set_body_gate([&](HttpPackage& head) {
                ++asked;
                EXPECT_EQ(head.get_url(false), "/x") << c.what;
                return c.allow;
            });
            EXPECT_EQ(p.put_data(c.in.data(), c.in.size()), c.result) << c.what;
            EXPECT_EQ(asked, 1) << c.what;
            // is_empty throws on a missing directory, hence the test for existence in front of it.
            EXPECT_EQ(std::filesystem::exists(dir.path() + "/tmp") && !std::filesystem::is_empty(dir.path() + "/tmp"),
                      c.spills)
                << c.what;
            // The huge body that was allowed is still unfinished, so its row queues nothing and
            // the loop below does not run.
            ASSERT_EQ(p.get_packCount(), static_cast<int>(c.refused.size())) << c.what;
            for (bool refused : c.refused) {
                std::unique_ptr<HttpPackage> m(p.get_packet());
                EXPECT_EQ(m->body_refused(), refused) << c.what;
                if (refused) {
                    // An empty body puts the marker directly behind the header text, so its
                    // position equals the length of the header.
                    EXPECT_EQ(summary(*m).find("|body=|chunks="), m->get_header().size()) << c.what;
                }
            }
            if (c.allow) continue;
            // after a refusal nothing more is read
            EXPECT_EQ(p.get_buffer(), "") << c.what;
            // A refusal is final for this parser: even a request without a body gets the same
            // answer.
            EXPECT_EQ(p.put_data(plain.data(), plain.size()), kHttpBodyRefused) << c.what;
            EXPECT_EQ(p.get_packCount(), 0) << c.what;
        }
        EXPECT_TRUE(!std::filesystem::exists(dir.path() + "/tmp") || std::filesystem::is_empty(dir.path() + "/tmp"));
    }
    // a head without a body never asks
    HttpParse p;
    bool asked = false;
    // Answers false, so that a gate consulted by mistake would show in the result as well as in
    // the flag.
    p.set_body_gate([&](HttpPackage&) { return asked = true, false; });
    EXPECT_EQ(p.put_data(plain.data(), plain.size()), 0);
    EXPECT_FALSE(asked);
}
