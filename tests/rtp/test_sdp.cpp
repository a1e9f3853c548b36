/*
 * Checks a session description model in both directions: put_data reads text into session fields,
 * session lines and media sections, and encoder writes them back in a fixed order. The small
 * helpers build expected values, and expect_round_trip joins them into one check of reading,
 * writing and reading again. Tables of short texts pin down the line rules and queries, and
 * builder output is then fed to the extractors. The last tests use descriptions made outside this
 * code: stored Chromium offers, ffmpeg runs and a GStreamer server started as a child process. The
 * tests share no models, so they need no order among themselves.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/text.h"
#include "media/annexb.h"
#include "media/avc.h"
#include "rtp/sdp_builder.h"
#include "rtp/sdp_parse.h"
#include "tests/media/media_test_util.h"
#include "tests/support/wait.h"

namespace {

// Gives sdp_split a fresh output vector, since sdp_split appends to what it is given. The default
// of -1 sets no limit on the number of parts.
std::vector<std::string> split(const std::string& text, const std::string& d, int max_parts = -1) {
    std::vector<std::string> out;
    sdp_split(text, d, out, max_parts);
    return out;
}

// Builds one model line without put_data, so query tests don't depend on the reader. The split
// stops after two parts, which keeps a later "=" in the values: "a=fmtp:96 a=1; b=2" becomes key
// "a" with values "fmtp:96", "a=1;" and "b=2". An empty text makes at(0) throw, so pass at least a
// key.
sdp_value line(const std::string& text) {
    sdp_value v;
    std::vector<std::string> kv = split(text, "=", 2);
    v.key = kv.at(0);
    if (kv.size() > 1) sdp_split(kv[1], " ", v.values, -1);
    return v;
}

bool same(const sdp_value& a, const sdp_value& b) { return a.key == b.key && a.values == b.values; }

// Compares two models field by field, with the order of lines and of values counting as part of
// the content.
bool same(const SdpParse& a, const SdpParse& b) {
    if (!same(a.v_line, b.v_line) || !same(a.o_line, b.o_line) || !same(a.s_line, b.s_line) ||
        !same(a.c_line, b.c_line) || !same(a.t_line, b.t_line))
        return false;
    // Sizes are compared before the loops because these index b with a's positions; a shorter b
    // would be read past its end.
    if (a.session_lines.size() != b.session_lines.size() || a.medias.size() != b.medias.size()) return false;
    for (size_t i = 0; i < a.session_lines.size(); ++i)
        if (!same(a.session_lines[i], b.session_lines[i])) return false;
    for (size_t i = 0; i < a.medias.size(); ++i) {
        // The line counts guard the inner loop in the same way as the section counts guard the
        // outer one.
        if (a.medias[i].media != b.medias[i].media || a.medias[i].lines.size() != b.medias[i].lines.size())
            return false;
        for (size_t j = 0; j < a.medias[i].lines.size(); ++j)
            if (!same(a.medias[i].lines[j], b.medias[i].lines[j])) return false;
    }
    return true;
}

// Splits at "\n" and removes at most one "\r" per line, so CRLF and bare newline texts give equal
// results. Blank lines stay in the list. A final newline adds no empty entry, and a last line
// without one is still returned: "v=0\r\ns=x" gives "v=0" and "s=x".
std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> out;
    size_t p = 0;
    while (p < text.size()) {
        size_t nl = text.find('\n', p);
        std::string l = text.substr(p, nl == std::string::npos ? std::string::npos : nl - p);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out.push_back(l);
        if (nl == std::string::npos) break;
        p = nl + 1;
    }
    return out;
}

// The writer's order: the five field lines, the other session lines, then
// the sections, each as read.
std::vector<std::string> expected_order(const std::vector<std::string>& lines) {
    // The outer loop runs over the keys, which sorts the field lines into v, o, s, c, t whatever
    // order the text has. For GStreamer's text, with i= before t=, the i= line therefore ends up
    // behind t=.
    std::vector<std::string> fields, session, media;
    bool in_media = false;
    for (const char* k : {"v=", "o=", "s=", "c=", "t="}) {
        for (const std::string& l : lines) {
            // Stops at the first section, since a c= line below an m= line belongs to that section
            // and must not be taken for the session's own.
            if (l.rfind("m=", 0) == 0) break;
            if (l.rfind(k, 0) == 0) fields.push_back(l);
        }
    }
    for (const std::string& l : lines) {
        // Once set, the flag stays set, so every line from the first m= on is kept in its place,
        // including c= lines inside sections.
        in_media = in_media || l.rfind("m=", 0) == 0;
        if (in_media)
            media.push_back(l);
        else if (l.size() < 2 || l[1] != '=' || std::string("vosct").find(l[0]) == std::string::npos)
            session.push_back(l);
    }
    fields.insert(fields.end(), session.begin(), session.end());
    fields.insert(fields.end(), media.begin(), media.end());
    return fields;
}

// Reads, writes and reads again: the same lines in the writer's order, the
// same model, and nothing dropped.
void expect_round_trip(const std::string& text, const std::string& what) {
    // The ASSERT macros leave this helper only, not the test that called it; a caller goes on
    // after a failure here and must not count on the text having been readable.
    SdpParse sdp;
    ASSERT_EQ(sdp.put_data(text), 0) << what;
    ASSERT_FALSE(sdp.medias.empty()) << what;
    const std::string written = sdp.encoder();
    // Guards the substr below: with fewer than two characters, size() - 2 would wrap round and
    // substr would throw.
    ASSERT_GE(written.size(), 2u);
    EXPECT_EQ(written.substr(written.size() - 2), "\r\n") << what;
    EXPECT_EQ(text_lines(written), expected_order(text_lines(text))) << what;
    SdpParse again;
    ASSERT_EQ(again.put_data(written), 0) << what;
    EXPECT_TRUE(same(sdp, again)) << what;
    // Writing the second model must give the same bytes, so the writer's order is stable:
    // reordering happens on the first pass and not again.
    EXPECT_EQ(again.encoder(), written) << what;
}

std::string fixture(const std::string& name) {
    return mtest::read_file(std::string(LUMEN_SOURCE_DIR) + "/tests/rtp/fixtures/" + name);
}

// Binds to loopback with port 0, which lets the kernel pick a port, and reads the choice back. The
// type must match the later use, as TCP and UDP ports are separate. The socket is closed before
// returning, so the number is not reserved for the caller. A failed bind or getsockname gives 0.
int free_port(int type) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// Parameter sets as the encoder wrote them in an Annex B stream.
video_attr annexb_sets(const std::string& es, bool h264) {
    // H.264 has two kinds of parameter set and H.265 has a third, the VPS, hence the two
    // extractors. They also demand a string for further output, which is of no interest here and
    // is dropped.
    video_attr attr;
    std::string out;
    if (h264)
        get_annexb_sps_pps(es, attr, out);
    else
        get_annexb_sps_pps_vps(es, attr, out);
    return attr;
}

// Goes in front of each ffmpeg command. The 20 second limit keeps a stuck encoder from hanging the
// test run, -nostdin stops ffmpeg from waiting for keys, and -y lets it overwrite a file without
// asking.
const char* kEncodeTimeout = "timeout 20 ffmpeg -nostdin -v error -y ";

}  // namespace

// ---- text helpers

TEST(SdpSplit, Tokenizer) {
    // The rules behind the table: one leading delimiter is passed over and doesn't use up a part,
    // so "=a=b" with a limit of 2 gives "a" and "b". An empty part in the middle is kept, one at
    // the end is not. When the limit is reached the rest stays whole, as in "a=b=c" with 2, which
    // gives "a" and "b=c". Limits of 0 and -1 both mean no limit.
    struct Case {
        const char* text;
        const char* delim;
        int max_parts;
        std::vector<std::string> want;
    } cases[] = {
        {"", " ", -1, {}},
        {"a  b", " ", -1, {"a", "", "b"}},
        {" a b", " ", -1, {"a", "b"}},
        {"a b ", " ", -1, {"a", "b"}},
        {"a=b=c", "=", 2, {"a", "b=c"}},
        {"a=b=c", "=", 1, {"a=b=c"}},
        {"a=", "=", 2, {"a"}},
        {"=abc", "=", 2, {"abc"}},
        {"=a=b", "=", 2, {"a", "b"}},
        {"x", "", -1, {"x"}},  // an empty delimiter must not loop
        {"a;;b;", ";", 0, {"a", "", "b"}},
        {"H264/90000", "/", -1, {"H264", "90000"}},
    };
    for (const Case& c : cases) EXPECT_EQ(split(c.text, c.delim, c.max_parts), c.want) << c.text;

    // Existing entries must survive, because the function adds to its output instead of clearing
    // it. Callers that reuse a vector have to empty it themselves.
    std::vector<std::string> out{"kept"};
    sdp_split("a b", " ", out, -1);
    EXPECT_EQ(out, (std::vector<std::string>{"kept", "a", "b"}));
}

// The last argument decides what comes back when the marker is absent: the whole text for true, an
// empty one for false. The marker's first occurrence counts, so "a=b=c" gives "b=c". Lowering
// touches ASCII letters and leaves the byte 0xC4 alone, which a locale-aware conversion might
// change.
TEST(SdpSplit, TextAfterAndLower) {
    EXPECT_EQ(sdp_text_after("mid:0", "mid:", true), "0");
    EXPECT_EQ(sdp_text_after("0", "mid:", true), "0");
    EXPECT_EQ(sdp_text_after("0", "mid:", false), "");
    EXPECT_EQ(sdp_text_after("a=b=c", "=", false), "b=c");
    EXPECT_EQ(sdp_to_lower(std::string("MPEG4-Generic\xC4Z", 15)), std::string("mpeg4-generic\xC4z", 15));
}

// ---- reader and writer

TEST(SdpReader, LineRules) {
    // What the rows fix: a line counts only once its newline has arrived, so "v=0" alone sets
    // nothing. A line with no "=", or with nothing after it, ends the read with -1, while a single
    // blank after "=" is a legal value. Unknown and longer keys become session lines, but the five
    // field keys never do. The NUL row gives its length, 5 + 6 = 11 bytes, since a plain C string
    // would end at the NUL.
    struct Case {
        const char* name;
        std::string text;
        int result;
        size_t sessions, medias;
        bool v_set, s_set;
    } cases[] = {
        {"empty", "", 0, 0, 0, false, false},
        {"no newline at all", "v=0", 0, 0, 0, false, false},
        {"last line without newline", "v=0\r\ns=x", 0, 0, 0, true, false},
        {"ends in CRLF blank", "v=0\r\n\r\n", -1, 0, 0, true, false},
        {"ends in bare newline", "v=0\r\n\n", 0, 0, 0, true, false},
        {"blank in the middle", "v=0\r\n\r\ns=x\r\n", -1, 0, 0, true, false},
        {"nothing after =", "v=0\r\na=\r\ns=x\r\n", -1, 0, 0, true, false},
        {"only = first", "=x\r\n", -1, 0, 0, false, false},
        {"empty key", "v=0\r\n==x\r\n", -1, 0, 0, true, false},
        {"= first, key after", "=a=b\r\n", 0, 1, 0, false, false},
        {"no =", "abc\r\n", -1, 0, 0, false, false},
        {"one space value", "a= \r\n", 0, 1, 0, false, false},
        {"long key", "v=0\nxyz=1 2\n", 0, 1, 0, true, false},
        {"repeated field line", "s=a\r\ns=b\r\n", 0, 0, 0, false, true},
        {"value-less m= before any section", "v=0\r\nm= \r\na=x\r\n", 0, 0, 0, true, false},
        {"NUL bytes", std::string("v=0\r\na=\0x\r\n", 11), 0, 1, 0, true, false},
    };
    for (const Case& c : cases) {
        SdpParse sdp;
        // Put there so that each row also proves that put_data discards the old model, even for
        // empty text and failing input. If it did not, the session count would be one too high.
        sdp.session_lines.push_back(line("stale=1"));
        EXPECT_EQ(sdp.put_data(c.text), c.result) << c.name;
        EXPECT_EQ(sdp.session_lines.size(), c.sessions) << c.name;
        EXPECT_EQ(sdp.medias.size(), c.medias) << c.name;
        // A field line has no separate flag for being present; an empty key is what marks it as
        // absent.
        EXPECT_EQ(!sdp.v_line.key.empty(), c.v_set) << c.name;
        EXPECT_EQ(!sdp.s_line.key.empty(), c.s_set) << c.name;
    }
}

TEST(SdpReader, SectionsAndKeys) {
    // Mixes the awkward cases in one text: fields out of order, a c= line at both levels, an m=
    // with only a blank, and a doubled CR before the last newline.
    SdpParse sdp;
    ASSERT_EQ(sdp.put_data("v=0\r\no=- 1 2 IN IP4 1.2.3.4\r\na=x\r\nc=IN IP4 9.9.9.9\r\nt=0 0\r\n"
                           "m=audio 0 RTP/AVP 0\r\nc=IN IP4 0.0.0.0\r\nm= \r\na=after\r\n"
                           "m=video 5004 RTP/AVP 96\r\nv=9\r\na=y\r\r\n"),
              0);
    EXPECT_EQ(sdp.o_line.values, (std::vector<std::string>{"-", "1", "2", "IN", "IP4", "1.2.3.4"}));
    EXPECT_EQ(sdp.c_line.get_value(2UL), "9.9.9.9");
    ASSERT_EQ(sdp.medias.size(), 2u);
    EXPECT_EQ(sdp.medias[0].media, "audio");
    // the value-less m= opens nothing; its lines join the section before it
    ASSERT_EQ(sdp.medias[0].lines.size(), 3u);
    EXPECT_EQ(sdp.medias[0].lines[2].get_value(0UL), "after");
    // inside a section every key, v= included, is a plain line
    ASSERT_EQ(sdp.medias[1].lines.size(), 3u);
    // Index 0 of a section holds its own m= line, so the v=9 that follows sits at index 1 and the
    // session's v= stays "0" below.
    EXPECT_EQ(sdp.medias[1].lines[1].key, "v");
    EXPECT_EQ(sdp.v_line.get_value(0UL), "0");
    EXPECT_EQ(sdp.medias[1].lines[2].get_value(0UL), "y\r");  // one CR removed only
    EXPECT_EQ(sdp.medias[1].get_port(), 5004);

    // a failing line keeps what came before it
    ASSERT_EQ(sdp.put_data("v=0\r\nm=audio 0 RTP/AVP 0\r\na=one\r\nbroken\r\na=two\r\n"), -1);
    // One section also shows that the two from the previous text are gone. Its two lines are m=
    // and "a=one"; reading stopped at "broken", so "a=two" never got in.
    ASSERT_EQ(sdp.medias.size(), 1u);
    EXPECT_EQ(sdp.medias[0].lines.size(), 2u);
}

TEST(SdpWriter, LinesAndValues) {
    // Empty values at the front are skipped when writing, but one in the middle is kept and shows
    // as a double blank: "x", "", "y" becomes "x  y".
    sdp_value v;
    v.key = "a";
    v.values = {"", "", "x", "", "y"};
    EXPECT_EQ(v.encoder(), "a=x  y\r\n");
    // a line read from "s= " must be written so that it reads back
    for (std::vector<std::string> values : {std::vector<std::string>{}, std::vector<std::string>{"", ""}}) {
        v.values = values;
        // The blank after "=" is needed because the reader rejects a line that ends right after
        // it. Writing "a=" would give a text that put_data answers with -1.
        EXPECT_EQ(v.encoder(), "a= \r\n");
    }
    SdpParse blank;
    ASSERT_EQ(blank.put_data("v=0\r\ns= \r\nm=audio 0 RTP/AVP 0\r\n"), 0);
    EXPECT_EQ(blank.encoder(), "v=0\r\ns= \r\nm=audio 0 RTP/AVP 0\r\n");

    SdpParse sdp;
    EXPECT_EQ(sdp.encoder(), "");
    // Chromium offers have no session-level c=: no bare "=" line in its place
    ASSERT_EQ(sdp.put_data("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\na=between\r\ns=-\r\nt=0 0\r\n"
                           "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n"),
              0);
    // The a=between line stood between o= and s= in the input. Writing moves it behind t=, as
    // session lines come after the five fields.
    EXPECT_EQ(sdp.encoder(),
              "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=between\r\n"
              "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n");
    EXPECT_EQ(sdp.encoder_medias(), "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n");
    sdp.reset();
    EXPECT_EQ(sdp.encoder(), "");
    EXPECT_TRUE(sdp.medias.empty());
}

// ---- queries

TEST(SdpValue, Queries) {
    // Expected answers for lines of several shapes. get_payload takes the fourth value of an m=
    // line, while payload() reads the number behind the colon of the first value. That number
    // needs exactly two tokens, so "rtpmap:1:2" gives 0; text such as "x9" gives 0 and a number
    // too large stops at 2147483647. get_ssrc returns the token behind the colon as text, whatever
    // the attribute is called.
    struct Case {
        const char* text;
        const char* mediatype;
        const char* sample;
        const char* payload_text;
        int payload;
        const char* ssrc;
    } cases[] = {
        {"a=rtpmap:96 H264/90000", "H264", "90000", "", 96, "96"},
        {"a=rtpmap:111 opus/48000/2", "opus", "48000", "", 111, "111"},
        {"a=rtpmap:96 H264", "H264", "", "", 96, "96"},
        {"a=rtpmap:96", "", "", "", 96, "96"},
        {"a=rtpmap:1:2 X/1", "X", "1", "", 0, "1"},  // three tokens: no payload
        {"a=rtpmap:x9 X/1", "X", "1", "", 0, "x9"},
        {"a=rtpmap:99999999999999999999 X/1", "X", "1", "", 2147483647, "99999999999999999999"},
        {"a=ssrc: cname:x", "", "", "", 0, ""},
        {"a=ssrc:", "", "", "", 0, ""},
        {"m=video 0 RTP/AVP 96 97", "", "", "96", 0, ""},
        {"m=video 0 RTP/AVP", "", "", "", 0, ""},
    };
    for (const Case& c : cases) {
        sdp_value v = line(c.text);
        EXPECT_EQ(v.get_mediatype(), c.mediatype) << c.text;
        EXPECT_EQ(v.get_mediasample(), c.sample) << c.text;
        EXPECT_EQ(v.get_payload(), c.payload_text) << c.text;
        EXPECT_EQ(v.payload(), c.payload) << c.text;
        EXPECT_EQ(v.get_ssrc(), c.ssrc) << c.text;
    }
    sdp_value v = line("a=fmtp:96 a=1; b=2");
    // An index past the end gives an empty text instead of failing, so queries can be made on
    // short lines. Looking up by text returns the whole value that was found, "b=2", and not just
    // the part behind "b=".
    EXPECT_EQ(v.get_value(5UL), "");
    EXPECT_EQ(v.get_value(std::string("b=")), "b=2");
    EXPECT_EQ(v.get_value(std::string("zz")), "");
    EXPECT_EQ(v.get_mediavalue(), "");
    sdp_value empty;
    EXPECT_EQ(empty.get_ssrc(), "");
    EXPECT_EQ(empty.payload(), 0);
    EXPECT_EQ(empty.get_mediatype(), "");
}

TEST(SdpMedia, AttributesGroupsAndConnect) {
    SdpParse sdp;
    ASSERT_EQ(sdp.put_data("v=0\r\nm=video 9 RTP/AVP 96 97 98\r\nc=IN IP4 0.0.0.0\r\n"
                           "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n"
                           "a= \r\na=rtpmap:97 VP8/90000\r\na=rtcp-fb:97 nack\r\n"
                           "a=rtpmap:98 H264/90000\r\nb=AS:1\r\na=fmtp:98 x=1\r\n"),
              0);
    // Refers into the model, so sdp must not be read into or reset while m is in use.
    const sdp_media_s& m = sdp.medias[0];
    EXPECT_EQ(m.get_payload(), "96");
    EXPECT_EQ(sdp_media_s().get_payload(), "");
    EXPECT_EQ(sdp_media_s().get_port(), -1);

    sdp_value out = line("keep=1");
    // The result is -1 both for a missing attribute and for the one found two checks later.
    // Callers have to look at the output, which stays as it was when nothing matched.
    EXPECT_EQ(m.get_attr("nothing", out), -1);
    EXPECT_EQ(out.key, "keep");
    EXPECT_EQ(m.get_attr("rtcp-fb", out), -1);
    EXPECT_EQ(out.get_value(1UL), "nack");
    std::deque<sdp_value> all{line("a=first")};
    m.get_attr("rtpmap", all);
    // The list form appends: the one line already there plus the rtpmap lines of payloads 96, 97
    // and 98 make four.
    EXPECT_EQ(all.size(), 4u);

    // get_connect adds the section's values behind those already in the output and leaves its key
    // alone. For a clean result, pass an empty sdp_value.
    sdp_value conn;
    conn.key = "mine";
    conn.values = {"x"};
    EXPECT_EQ(m.get_connect(conn), 0);
    EXPECT_EQ(conn.key, "mine");
    EXPECT_EQ(conn.values, (std::vector<std::string>{"x", "IN", "IP4", "0.0.0.0"}));
    EXPECT_EQ(sdp_media_s().get_connect(conn), -1);

    // Each group starts at an rtpmap line of the wanted codec and runs until the next rtpmap line
    // or a line that is no attribute. For payload 96 it ends at rtpmap:97. As with get_attr, -1
    // comes back although groups were found, so judge by the list.
    std::deque<std::deque<sdp_value>> groups;
    EXPECT_EQ(m.get_rtpmap("H264", groups), -1);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].size(), 3u);  // rtpmap, fmtp, the value-less line
    // b= ends the group and is passed over; the fmtp after it is not taken
    EXPECT_EQ(groups[1].size(), 1u);
    groups.clear();
    // This lookup compares the codec name exactly, so "h264" doesn't find "H264".
    m.get_rtpmap("h264", groups);
    EXPECT_TRUE(groups.empty());
}

TEST(SdpParseQueries, SectionsPayloadsAndCodecs) {
    SdpParse sdp;
    ASSERT_EQ(sdp.put_data("v=0\r\nm=audio 9 RTP/AVP 111 9\r\na=ice-ufrag:abcd\r\n"
                           "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10\r\na=rtpmap:9 G722/8000\r\n"
                           "m=video 9 RTP/AVP 96 9 97\r\na=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack\r\n"
                           "a=fmtp:96 x=96\r\na=rtpmap:97 H264/90000\r\na=rtpmap:98 h264/90000\r\n"
                           "a=fmtp:98 x=98\r\na=fmtp:9 x=9\r\nm=application 9 DTLS/SCTP 5000\r\n"),
              0);
    // Sections are numbered from 0, and with three of them both 3 and -1 are refused. Names are
    // compared with case, which is why "Video" is not found.
    sdp_media_s m;
    EXPECT_EQ(sdp.get_media(0, m), 0);
    EXPECT_EQ(m.media, "audio");
    EXPECT_EQ(sdp.get_media(3, m), -1);
    EXPECT_EQ(sdp.get_media(-1, m), -1);
    EXPECT_EQ(sdp.get_media("Video", m), -1);
    EXPECT_EQ(sdp.get_media("video", m), 0);
    // Counts the m= line, three rtpmap, one rtcp-fb and three fmtp lines. The fmtp for payload 9
    // belongs to this section although audio lists payload 9 as well.
    EXPECT_EQ(m.lines.size(), 8u);

    sdp_value v;
    EXPECT_EQ(sdp.get_iceufrag("audio", v), 0);
    EXPECT_EQ(sdp.get_iceufrag("none", v), -1);
    EXPECT_EQ(sdp_text_after(v.get_value(0UL), ":", false), "abcd");

    // With first_only set, the codec is ignored and the section's first rtpmap line is taken; the
    // same line serves when the codec isn't offered. A caller that needs a certain codec must
    // therefore check the line it gets. The code 2017 means that the section is missing or has no
    // rtpmap line, and the output stays untouched.
    struct RtpmapCase {
        const char* name;
        const char* codec;
        int first_only;
        int result;
        const char* want;  // payload value of the chosen line, "" untouched
    } rtpmaps[] = {
        {"video", "H264", 0, 0, "rtpmap:97"},
        {"video", "vp8", 0, 0, "rtpmap:96"},
        {"video", "AV1", 0, 0, "rtpmap:96"},  // not offered: the first line
        {"video", "", 0, 0, "rtpmap:96"},
        {"video", "H264", 1, 0, "rtpmap:96"},
        {"application", "H264", 0, 2017, ""},
        {"none", "H264", 0, 2017, ""},
    };
    for (const RtpmapCase& c : rtpmaps) {
        sdp_value out;
        EXPECT_EQ(sdp.get_rtpmap(c.name, c.codec, out, c.first_only), c.result) << c.codec;
        EXPECT_EQ(out.get_value(0UL), c.want) << c.name << " " << c.codec;
    }

    // A result of 0 means that the section exists, not that a line was found: payload 97 has no
    // fmtp and still gives 0 with an empty output. Lookup by codec goes on to later payloads of
    // that codec, so H.264 skips 97 and ends at the fmtp of 98.
    struct AttrCase {
        int payload;
        const char* codec;  // by codec when non-null
        const char* attribute;
        int result;
        const char* want;
    } attrs[] = {
        {96, nullptr, "fmtp", 0, "x=96"},
        // payload 9 must not pick the line of payload 96 that comes first
        {9, nullptr, "fmtp", 0, "x=9"},
        {0, nullptr, "fmtp", 0, ""},
        {97, nullptr, "fmtp", 0, ""},
        {96, nullptr, "rtcp-fb", 0, "nack"},
        {0, "h264", "fmtp", 0, "x=98"},  // the first H.264 payload that has one
        {0, "VP8", "rtcp-fb", 0, "nack"},
        {0, "AV1", "fmtp", 0, ""},
    };
    for (const AttrCase& c : attrs) {
        sdp_value out;
        // The overload follows from the type of the second argument, a codec name or a payload
        // number; a null codec in the table selects the number.
        int r = c.codec ? (std::string(c.attribute) == "fmtp" ? sdp.get_fmtp("video", c.codec, out)
                                                              : sdp.get_rtcpfb("video", c.codec, out))
                        : (std::string(c.attribute) == "fmtp" ? sdp.get_fmtp("video", c.payload, out)
                                                              : sdp.get_rtcpfb("video", c.payload, out));
        EXPECT_EQ(r, c.result) << c.payload << " " << (c.codec ? c.codec : "");
        EXPECT_EQ(out.get_value(1UL), c.want) << c.payload << " " << (c.codec ? c.codec : "");
    }
    sdp_value out;
    // A missing section is what gives -1, for both ways of lookup.
    EXPECT_EQ(sdp.get_fmtp("none", 96, out), -1);
    EXPECT_EQ(sdp.get_fmtp("none", "VP8", out), -1);
    EXPECT_EQ(sdp_attr_by_payload(sdp, "audio", 111, "fmtp", out), 0);
    EXPECT_EQ(out.get_value(1UL), "minptime=10");
}

// ---- builders

TEST(SdpBuilder, FormatParameterTexts) {
    // aac_config skips two leading bytes and writes the next two as hex digits, so AF 00 12 10
    // gives "1210", and three bytes are too few. h264_profile writes the three bytes behind the
    // first one of the SPS in upper case; bytes after them are ignored.
    EXPECT_EQ(aac_config(mtest::bytes({0xAF, 0x00, 0x12, 0x10})), "1210");
    EXPECT_EQ(aac_config(mtest::bytes({0xAF, 0x00, 0x12})), "");
    EXPECT_EQ(h264_profile(mtest::bytes({0x67, 0x42, 0xE0, 0x1F, 0x99})), "42E01F");
    EXPECT_EQ(h264_profile(mtest::bytes({0x67, 0x42, 0xE0})), "");
    video_attr a;
    a.sps = mtest::bytes({0x67, 0x42});
    a.pps = mtest::bytes({0x68});
    EXPECT_EQ(h264_sprop_parameter_sets(a), "Z0I=,aA==;");
    // Missing sets still leave the comma and the semicolon in place, so the text keeps its form
    // when nothing is known yet.
    EXPECT_EQ(h264_sprop_parameter_sets(video_attr()), ",;");
}

TEST(SdpBuilder, H264AndAacDescription) {
    video_attr v;
    v.sps = mtest::bytes({0x67, 0x64, 0x00, 0x1F, 0xAC});
    v.pps = mtest::bytes({0x68, 0xEE, 0x3C, 0x80});
    audio_attr a;
    a.sample_rate = 44100;
    a.channels = 2;
    a.config = "1210";
    SdpParse sdp;
    sdp.init_hdr("192.0.2.7", false);
    // Audio is added before video on purpose. The expected text has video first, with streamid=0
    // for video and streamid=1 for audio whatever the order of the calls. The profile 64001F comes
    // from the second to fourth bytes of the SPS.
    sdp.init_aac(97, a, true);
    sdp.init_h264(96, v, true);  // known later, still first
    EXPECT_EQ(sdp.encoder(),
              "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=lumen_castd\r\nc=IN IP4 192.0.2.7\r\nt=0 0\r\n"
              "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
              "a=fmtp:96 packetization-mode=1; profile-level-id=64001F; sprop-parameter-sets=Z2QAH6w=,aO48gA==;\r\n"
              "a=control:streamid=0\r\n"
              "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/44100/2\r\n"
              "a=fmtp:97 streamtype=5; profile-level-id=15; mode=AAC-hbr; sizelength=13; indexlength=3; "
              "indexdeltalength=3; config=1210\r\na=control:streamid=1\r\n");

    // a new codec configuration replaces the track; audio moves to the end
    sdp.init_pcm(8, true);
    // Two bytes are too short for a profile, so the fmtp line written next has an empty
    // profile-level-id. The old video section is replaced, not joined by a second one, which the
    // count of two confirms.
    v.sps = mtest::bytes({0x67, 0x42});
    sdp.init_h264(96, v, true);
    ASSERT_EQ(sdp.medias.size(), 2u);
    EXPECT_EQ(sdp.medias[0].media, "video");
    EXPECT_EQ(sdp.medias[0].lines[2].get_value(2UL), "profile-level-id=;");
    // The PCM section has no rtpmap line; payload types 0 and 8 are fixed by the RTP audio/video
    // profile and need none.
    EXPECT_EQ(sdp.encoder_medias().substr(sdp.encoder_medias().find("m=audio")),
              "m=audio 0 RTP/AVP 8\r\na=control:streamid=1\r\n");
    sdp.remove_media("video");
    // Removal compares names with case, so "Audio" takes nothing away and the audio section
    // remains.
    sdp.remove_media("Audio");
    ASSERT_EQ(sdp.medias.size(), 1u);
    EXPECT_EQ(sdp.medias[0].media, "audio");
}

TEST(SdpBuilder, HeaderForms) {
    SdpParse six;
    // The flag picks the address family for both o= and c=. The given address goes into c= alone,
    // while o= names the loopback address of that family.
    six.init_hdr("2001:db8::1", true);
    EXPECT_EQ(six.encoder(), "v=0\r\no=- 0 0 IN IP6 ::1\r\ns=lumen_castd\r\nc=IN IP6 2001:db8::1\r\nt=0 0\r\n");
    SdpParse twice;
    // init_hdr adds its values to the field lines instead of replacing them, so a second call
    // doubles them: "v=0" turns into "v=0 0". Call it once for each new model.
    twice.init_hdr("a", false);
    twice.init_hdr("a", false);
    EXPECT_EQ(twice.encoder(),
              "v=0 0\r\no=- 0 0 IN IP4 127.0.0.1 - 0 0 IN IP4 127.0.0.1\r\ns=lumen_castd lumen_castd\r\n"
              "c=IN IP4 a IN IP4 a\r\nt=0 0 0 0\r\n");
}

TEST(SdpBuilder, H265Description) {
    video_attr v;
    v.vps = mtest::bytes({0x40, 0x01, 0x0C});
    v.sps = mtest::bytes({0x42, 0x01});
    v.pps = mtest::bytes({0x44, 0x01, 0xC1});
    SdpParse sdp;
    // PCM goes in first and video still has to come out first, as with H.264.
    sdp.init_pcm(0, false);
    sdp.init_h265(98, v, false);
    EXPECT_EQ(sdp.encoder_medias(),
              "m=video 0 RTP/AVP 98\r\na=rtpmap:98 H265/90000\r\n"
              "a=fmtp:98 sprop-vps=QAEM; sprop-sps=QgE=; sprop-pps=RAHB\r\na=control:streamid=0\r\n"
              "m=audio 0 RTP/AVP 0\r\na=control:streamid=1\r\n");
    video_attr back;
    // get_3ps fills the three parameter sets and leaves the other members alone; the preset SEI
    // shows this.
    back.sei = "kept";
    EXPECT_EQ(sdp.get_3ps(back), 0);
    EXPECT_EQ(back.vps, v.vps);
    EXPECT_EQ(back.sps, v.sps);
    EXPECT_EQ(back.pps, v.pps);
    EXPECT_EQ(back.sei, "kept");
}

// ---- extractors

TEST(SdpExtract, ParameterSetForms) {
    // Raw sets and their Base64 texts, joined in the different ways senders lay out an fmtp line.
    // Blanks split a line into values and semicolons don't, so the sets may fill a value alone or
    // sit in the middle of one.
    const std::string sps = mtest::bytes({0x67, 0x42, 0xE0, 0x1F, 0xDA});
    const std::string pps = mtest::bytes({0x68, 0xCE, 0x3C, 0x80});
    const std::string s64 = base64_encode(sps), p64 = base64_encode(pps);
    struct Case {
        const char* name;
        std::string fmtp;
        std::string want_sps, want_pps;
    } cases[] = {
        {"one parameter per value", "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=" + s64 + "," + p64 + ";",
         sps, pps},
        // cameras and GStreamer write no blank after ";"
        {"all in one value", "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=" + s64 + "," + p64 +
                                 ";profile-level-id=42e01f", sps, pps},
        {"PPS without a last ;", "a=fmtp:96 sprop-parameter-sets=" + s64 + ",aM48",
         sps, base64_decode("aM48")},
        {"second PPS ignored", "a=fmtp:96 sprop-parameter-sets=" + s64 + "," + p64 + ",aM48gA==", sps, pps},
        {"no comma", "a=fmtp:96 sprop-parameter-sets=" + s64, "", ""},
        {"not Base64", "a=fmtp:96 sprop-parameter-sets=**,##", "", ""},
    };
    for (const Case& c : cases) {
        SdpParse sdp;
        ASSERT_EQ(sdp.put_data("v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n" + c.fmtp + "\r\n"), 0);
        video_attr attr;
        // With "old" set beforehand, the rows without a comma or without valid Base64 show that
        // both sets are overwritten with empty text as soon as the parameter is present. Since the
        // result is 0 there too, callers must test the sets for emptiness.
        attr.sps = attr.pps = "old";
        EXPECT_EQ(sdp.get_2ps(attr), 0) << c.name;
        EXPECT_EQ(attr.sps, c.want_sps) << c.name;
        EXPECT_EQ(attr.pps, c.want_pps) << c.name;
    }

    // Here the parameter is absent and the old sets are kept. All three extractors give -1 without
    // a video section. With no fmtp line they differ: get_3ps gives -2, whereas get_2ps and
    // get_profileId give 0.
    struct Missing {
        std::string text;
        int r2ps, r3ps, profile;
    } missing[] = {
        {"v=0\r\nm=audio 0 RTP/AVP 0\r\n", -1, -1, -1},
        {"v=0\r\nm=video 0 RTP/AVP 96\r\n", 0, -2, 0},
        {"v=0\r\nm=video 0 RTP/AVP 96\r\na=fmtp:96 packetization-mode=1\r\n", 0, 0, 0},
        {"v=0\r\nm=video 0 RTP/AVP 96\r\na=fmtp:96\r\n", 0, 0, 0},
    };
    for (const Missing& c : missing) {
        SdpParse sdp;
        ASSERT_EQ(sdp.put_data(c.text), 0);
        video_attr attr;
        attr.sps = attr.pps = attr.vps = "old";
        EXPECT_EQ(sdp.get_2ps(attr), c.r2ps) << c.text;
        EXPECT_EQ(sdp.get_3ps(attr), c.r3ps) << c.text;
        EXPECT_EQ(sdp.get_profileId(), c.profile) << c.text;
        EXPECT_EQ(attr.sps, "old");
        EXPECT_EQ(attr.vps, "old");
    }
}

TEST(SdpExtract, ProfileId) {
    // The result is the first byte of the parameter, read from up to two hex digits: 42 gives 66,
    // 64 gives 100 and a lone 4 gives 4. An empty parameter is passed over and the next one used,
    // so the third row gives 4D, which is 77.
    struct Case {
        const char* fmtp;
        int want;
    } cases[] = {
        {"a=fmtp:96 profile-level-id=42e01f", 66},
        {"a=fmtp:96 packetization-mode=1;profile-level-id=64001f;x=1", 100},
        {"a=fmtp:96 profile-level-id=; profile-level-id=4D", 77},
        {"a=fmtp:96 profile-level-id=4", 4},
        {"a=fmtp:96 profile-level-id=zz", 0},  // not hexadecimal: no crash, some value
    };
    for (const Case& c : cases) {
        SdpParse sdp;
        ASSERT_EQ(sdp.put_data(std::string("v=0\r\nm=video 0 RTP/AVP 96\r\n") + c.fmtp + "\r\n"), 0);
        EXPECT_EQ(sdp.get_profileId(), c.want) << c.fmtp;
    }
}

TEST(SdpExtract, AacParameters) {
    // The header bits are sizelength plus indexlength, 13 + 3 = 16; indexdeltalength isn't added.
    // Just two bytes of config are decoded, so 119056E500 gives 11 90. Two digits that aren't hex
    // count as 00, and "1z" as 01. When the rtpmap has no channel part, one channel is assumed.
    struct Case {
        const char* name;
        std::string rtpmap, fmtp;
        int result;
        unsigned rate, channels, bits;
        std::string config;
    } cases[] = {
        {"builder form", "a=rtpmap:97 MPEG4-GENERIC/44100/2",
         "a=fmtp:97 streamtype=5; profile-level-id=15; mode=AAC-hbr; sizelength=13; indexlength=3; "
         "indexdeltalength=3; config=1210",
         0, 44100, 2, 16, mtest::bytes({0x12, 0x10})},
        {"ffmpeg form", "a=rtpmap:97 MPEG4-GENERIC/48000/2",
         "a=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3; config=119056E500",
         0, 48000, 2, 16, mtest::bytes({0x11, 0x90})},
        {"two tokens", "a=rtpmap:97 MPEG4-GENERIC/8000", "a=fmtp:97 config=1588; sizelength=6", 0, 8000, 1, 6,
         mtest::bytes({0x15, 0x88})},
        // encoding names are case-insensitive
        {"lower case", "a=rtpmap:97 mpeg4-generic/16000/1", "a=fmtp:97 config=1408", 0, 16000, 1, 0,
         mtest::bytes({0x14, 0x08})},
        {"short config", "a=rtpmap:97 MPEG4-GENERIC/8000/1", "a=fmtp:97 sizelength=13; config=1", -3, 8000, 1, 0,
         "1"},
        {"not hexadecimal", "a=rtpmap:97 MPEG4-GENERIC/8000/1", "a=fmtp:97 config=zz1z", 0, 8000, 1, 0,
         mtest::bytes({0x00, 0x01})},
        {"no fmtp", "a=rtpmap:97 MPEG4-GENERIC/8000/1", "", -2, 8000, 1, 7, "old"},
        {"no rtpmap", "", "a=fmtp:97 config=1210", 0, 0, 0, 0, mtest::bytes({0x12, 0x10})},
        {"other codec", "a=rtpmap:97 opus/48000/2", "a=fmtp:97 minptime=10", 0, 0, 0, 0, "old"},
    };
    for (const Case& c : cases) {
        std::string text = "v=0\r\nm=audio 0 RTP/AVP 97\r\n";
        if (!c.rtpmap.empty()) text += c.rtpmap + "\r\n";
        if (!c.fmtp.empty()) text += c.fmtp + "\r\n";
        SdpParse sdp;
        ASSERT_EQ(sdp.put_data(text), 0) << c.name;
        audio_attr attr;
        // Each member gets a value that no row expects by accident. Rate and channels fall back to
        // 0 when no AAC rtpmap is found, the 7 survives only where there is no fmtp line, and bits
        // is never touched.
        attr.bits = 16;
        attr.channels = 9;
        attr.sample_rate = 9;
        attr.au_header_bits = 7;
        attr.config = "old";
        EXPECT_EQ(sdp.get_aac(attr), c.result) << c.name;
        EXPECT_EQ(attr.sample_rate, c.rate) << c.name;
        EXPECT_EQ(attr.channels, c.channels) << c.name;
        // For a config that is too short, the header bits are left unchecked, so the 0 in that row
        // promises nothing. The config member then holds the raw text "1" and not decoded bytes.
        if (c.result != -3) {
            EXPECT_EQ(attr.au_header_bits, c.bits) << c.name;
        }
        EXPECT_EQ(attr.config, c.config) << c.name;
        EXPECT_EQ(attr.bits, 16) << c.name;
    }
    SdpParse video_only;
    ASSERT_EQ(video_only.put_data("v=0\r\nm=video 0 RTP/AVP 96\r\n"), 0);
    audio_attr attr;
    EXPECT_EQ(video_only.get_aac(attr), -1);
}

TEST(SdpExtract, BuiltAacReadsBack) {
    audio_attr a;
    a.sample_rate = 48000;
    a.channels = 2;
    // The config has two forms: hex text, here "1190", when a description is built, and the two
    // raw bytes when one is read. Don't pass the result of get_aac straight back to init_aac.
    a.config = aac_config(mtest::bytes({0xAF, 0x00, 0x11, 0x90}));
    SdpParse sdp;
    sdp.init_aac(97, a, false);
    audio_attr back;
    // Works on the built model directly, without writing and reading it, so the builder has to
    // store its values split up as the reader would.
    EXPECT_EQ(sdp.get_aac(back), 0);
    EXPECT_EQ(back.sample_rate, 48000u);
    EXPECT_EQ(back.channels, 2);
    EXPECT_EQ(back.config, mtest::bytes({0x11, 0x90}));
    EXPECT_EQ(back.au_header_bits, 16);
}

// ---- WebRTC selection

TEST(SdpWebRtc, IsMatch) {
    using V = std::vector<std::string>;
    // The test is one-sided: each entry of the first list must be in the second, in any order, and
    // extra entries in the second do no harm. No wishes therefore match any offer, while a wish
    // against an empty offer fails. Case counts.
    struct Case {
        V a, b;
        bool want;
    } cases[] = {
        {{}, {}, true},
        {{}, {"x"}, true},
        {{"x"}, {}, false},
        {{"a=1", "b=2"}, {"b=2", "c=3", "a=1"}, true},
        {{"a=1", "b=2"}, {"a=1"}, false},
        {{"A=1"}, {"a=1"}, false},
    };
    for (Case& c : cases) EXPECT_EQ(is_match(c.a, c.b), c.want);
}

TEST(SdpWebRtc, ChromiumOfferSelection) {
    SdpParse sdp;
    ASSERT_EQ(sdp.put_data(fixture("chromium_offer_av.sdp")), 0);
    // Unlike the lookup with first_only, this one has no fallback: when no payload of the codec
    // has the wanted parameters it returns 0 and leaves the output empty. Values are compared with
    // case, so 42E01F doesn't find the offered 42e01f.
    struct Case {
        const char* codec;
        const char* fmtp;
        int result;
        const char* want;  // encoding name/clock of the chosen line, "" untouched
    } cases[] = {
        {"H264", "", 0, "H264/90000"},
        {"H264", "packetization-mode=1;profile-level-id=42e01f", 0, "H264/90000"},
        {"H264", "profile-level-id=42e01f", 0, "H264/90000"},
        {"H264", "packetization-mode=1;profile-level-id=42E01F", 0, ""},
        {"H264", "packetization-mode=1;profile-level-id=ffffff", 0, ""},
        {"VP9", "profile-id=2", 0, "VP9/90000"},
    };
    for (const Case& c : cases) {
        sdp_value out;
        EXPECT_EQ(sdp.get_rtpmap("video", c.codec, c.fmtp, out), c.result) << c.fmtp;
        EXPECT_EQ(out.get_mediavalue(), c.want) << c.fmtp;
        // Runs when a line was chosen and parameters were asked for. With no wishes the comparison
        // would hold for any offer and prove nothing.
        if (*c.want && *c.fmtp) {
            // the chosen payload's own fmtp holds every wanted parameter
            sdp_value fmtp;
            sdp.get_fmtp("video", out.payload(), fmtp);
            std::vector<std::string> wanted = split(c.fmtp, ";"), offered = split(fmtp.get_value(1UL), ";");
            EXPECT_TRUE(is_match(wanted, offered)) << c.fmtp << " got " << fmtp.encoder();
        }
    }
    sdp_value none;
    EXPECT_EQ(sdp.get_rtpmap("text", "H264", "", none), -1);

    EXPECT_EQ(sdp.get_mid("audio"), "0");
    EXPECT_EQ(sdp.get_mid("video"), "1");
    EXPECT_EQ(sdp.get_mid("text"), "");
    // The header extension lines come back as ready text, each with "a=" and CRLF, so they can be
    // put into an answer as they are.
    const std::string ext = sdp.get_extmap("audio");
    EXPECT_NE(ext.find("a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"), std::string::npos);
    EXPECT_EQ(ext.find("a=mid"), std::string::npos);

    // Without chosen lines, each entry describes its section by the first payload and leaves the
    // codec empty. The next call shows how chosen lines change that.
    std::list<sdp_media_idx> plain;
    EXPECT_EQ(sdp.get_mid(plain), 0);
    ASSERT_EQ(plain.size(), 2u);
    const sdp_media_idx& a = plain.front();
    const sdp_media_idx& v = plain.back();
    EXPECT_EQ(a.media, "audio");
    EXPECT_EQ(a.payload, "111");
    EXPECT_EQ(a.rate, "48000");
    EXPECT_EQ(a.fmtp, "minptime=10;useinbandfec=1");
    EXPECT_EQ(a.codec, "");
    EXPECT_EQ(a.ssrcs.size(), 1u);  // cname and msid lines of one SSRC
    EXPECT_EQ(a.extmap, ext);
    EXPECT_EQ(v.media, "video");
    EXPECT_EQ(v.ssrcs.size(), 2u);  // media and retransmission SSRC, ssrc-group not read

    // Choosing takes two steps: pick an rtpmap line for each kind, then pass both to get_mid. The
    // list then carries codec, rate, payload and fmtp of the chosen lines, while the SSRCs still
    // come from the section.
    sdp_value audio, video;
    sdp.get_rtpmap("audio", "opus", audio, 0);
    sdp.get_rtpmap("video", "H264", "packetization-mode=1;profile-level-id=42e01f", video);
    std::list<sdp_media_idx> chosen;
    EXPECT_EQ(sdp.get_mid(audio, video, chosen), 0);
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen.front().codec, "opus");
    EXPECT_EQ(chosen.back().codec, "H264");
    EXPECT_EQ(chosen.back().rate, "90000");
    EXPECT_EQ(chosen.back().payload, std::to_string(video.payload()));
    EXPECT_NE(chosen.back().fmtp.find("profile-level-id=42e01f"), std::string::npos);
    EXPECT_EQ(chosen.back().ssrcs, v.ssrcs);
}

TEST(SdpWebRtc, MidListing) {
    SdpParse sdp;
    ASSERT_EQ(sdp.put_data("v=0\r\nm=audio 9 RTP/AVP 0\r\na=ssrc:1 cname:x\r\n"
                           "m=application 9 DTLS/SCTP 5000\r\na=mid\r\na=ssrc:\r\n"
                           "m=video 9 RTP/AVP 96\r\na=mid:v\r\na=ssrc:5 cname:x\r\na=ssrc:6 cname:x\r\n"
                           "a=ssrc:5 msid:a b\r\n"),
              0);
    // The audio line is left empty, as if no audio codec had been chosen. The application section
    // has no line to go with it either, and its payload reads "0".
    sdp_value audio, video = line("a=rtpmap:96 VP8/90000");
    std::list<sdp_media_idx> out;
    EXPECT_EQ(sdp.get_mid(audio, video, out), 0);
    ASSERT_EQ(out.size(), 2u);  // the audio section has no mid
    EXPECT_EQ(out.front().media, "application");
    EXPECT_EQ(out.front().mid, "mid");  // no "mid:": the whole value
    EXPECT_TRUE(out.front().ssrcs.empty());
    EXPECT_EQ(out.front().payload, "0");
    EXPECT_EQ(out.back().mid, "v");
    EXPECT_EQ(out.back().codec, "VP8");
    EXPECT_EQ(out.back().payload, "96");
    // SSRCs are kept in the order first seen, and the second line for 5 adds nothing. A line with
    // nothing behind "ssrc:" isn't listed at all.
    EXPECT_EQ(out.back().ssrcs, (std::deque<std::string>{"5", "6"}));
}

// ---- descriptions from real peers

// Offers of headless Chromium's createOffer() with an oscillator and a canvas
// track; made with tests/rtp/fixtures/chromium_offer.html (see there).
TEST(SdpFixtures, ChromiumOffersRoundTrip) {
    for (const char* name : {"chromium_offer_av.sdp", "chromium_offer_video.sdp"}) {
        const std::string text = fixture(name);
        ASSERT_FALSE(text.empty()) << name;
        expect_round_trip(text, name);
        SdpParse sdp;
        sdp.put_data(text);
        // Makes sure that the offers really lack a session-level c= line; without that, the search
        // for a bare "=" line would show nothing.
        EXPECT_TRUE(sdp.c_line.key.empty()) << name;
        EXPECT_EQ(sdp.encoder().find("\r\n=\r\n"), std::string::npos) << name;
        sdp_value ufrag;
        EXPECT_EQ(sdp.get_iceufrag("video", ufrag), 0);
        EXPECT_FALSE(ufrag.key.empty());
    }
}

// ffmpeg's RTP muxer describes the stream it sends; the parameter sets in
// its description are the encoder's own.
TEST(SdpFixtures, FfmpegDescriptions) {
    mtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string src = "-f lavfi -i testsrc=size=320x240:rate=25:duration=0.5 -pix_fmt yuv420p ";
    struct Case {
        const char* name;
        bool h264;
        std::string encoder;
    } cases[] = {
        {"x264", true, "-c:v libx264 -preset ultrafast"},
        {"x265", false, "-c:v libx265 -preset ultrafast -x265-params log-level=error"},
    };
    for (const Case& c : cases) {
        // A missing encoder drops its case without a failure, so a pass doesn't prove that both
        // codecs were tried.
        if (!mtest::have_encoder(c.h264 ? "libx264" : "libx265")) continue;
        const std::string es = dir.file(std::string(c.name) + ".es"), sdp_file = dir.file(std::string(c.name) + ".sdp");
        // Two runs are needed: the first encodes to a file, the second sends that file by RTP with
        // -c copy. As nothing is encoded again, the sets in the description must equal those in
        // the file. No receiver has to listen, since RTP goes out over UDP.
        ASSERT_TRUE(mtest::run(kEncodeTimeout + src + c.encoder + " -f " + (c.h264 ? "h264" : "hevc") + " " + es));
        ASSERT_TRUE(mtest::run(kEncodeTimeout + std::string("-f ") + (c.h264 ? "h264" : "hevc") + " -i " + es +
                               " -c copy -f rtp -sdp_file " + sdp_file + " rtp://127.0.0.1:" +
                               std::to_string(free_port(SOCK_DGRAM))));
        const std::string text = mtest::read_file(sdp_file);
        expect_round_trip(text, c.name);
        const video_attr want = annexb_sets(mtest::read_file(es), c.h264);
        ASSERT_FALSE(want.sps.empty());
        SdpParse sdp;
        ASSERT_EQ(sdp.put_data(text), 0);
        video_attr got;
        // For H.264 the VPS stays empty on both sides, so the comparison of all three sets below
        // holds for either codec.
        EXPECT_EQ(c.h264 ? sdp.get_2ps(got) : sdp.get_3ps(got), 0) << c.name;
        EXPECT_EQ(got.sps, want.sps) << c.name;
        EXPECT_EQ(got.pps, want.pps) << c.name;
        EXPECT_EQ(got.vps, want.vps) << c.name;

        // and the server's own description carries them back unchanged
        SdpParse own;
        own.init_hdr("127.0.0.1", false);
        if (c.h264) {
            own.init_h264(96, want, true);
            // The profile is the second byte of the SPS. The cast keeps a value above 127 from
            // turning negative where char is signed.
            EXPECT_EQ(own.get_profileId(), static_cast<unsigned char>(want.sps[1])) << c.name;
        } else {
            own.init_h265(98, want, true);
        }
        SdpParse served;
        ASSERT_EQ(served.put_data(own.encoder()), 0);
        video_attr back;
        EXPECT_EQ(c.h264 ? served.get_2ps(back) : served.get_3ps(back), 0);
        EXPECT_EQ(back.sps, want.sps) << c.name;
        EXPECT_EQ(back.pps, want.pps) << c.name;
        EXPECT_EQ(back.vps, want.vps) << c.name;
    }

    // audio and video in one description
    const std::string av = dir.file("av.sdp");
    // One ffmpeg run with two RTP outputs writes a single description with both sections. The
    // global_header flag makes the encoder hand over its parameter sets up front, so they can be
    // written into the description.
    ASSERT_TRUE(mtest::run(kEncodeTimeout +
                           std::string("-f lavfi -i testsrc=size=320x240:rate=25:duration=0.5 "
                                       "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.5 "
                                       "-map 0:v -pix_fmt yuv420p -c:v libx264 -preset ultrafast "
                                       "-flags:v +global_header -f rtp rtp://127.0.0.1:") +
                           std::to_string(free_port(SOCK_DGRAM)) + " -map 1:a -c:a aac -ac 2 -f rtp rtp://127.0.0.1:" +
                           std::to_string(free_port(SOCK_DGRAM)) + " -sdp_file " + av));
    const std::string text = mtest::read_file(av);
    expect_round_trip(text, "ffmpeg audio and video");
    SdpParse sdp;
    ASSERT_EQ(sdp.put_data(text), 0);
    audio_attr aac;
    EXPECT_EQ(sdp.get_aac(aac), 0);
    EXPECT_EQ(aac.sample_rate, 48000u);
    EXPECT_EQ(aac.channels, 2);
    EXPECT_EQ(aac.au_header_bits, 16);
    ASSERT_EQ(aac.config.size(), 2u);
    // The top five bits of the first config byte hold the object type; 0x11, for example, shifted
    // right by 3 gives 2. The size check before it makes the index valid.
    EXPECT_EQ((static_cast<unsigned char>(aac.config[0]) >> 3), 2u);  // AAC LC
    video_attr v;
    EXPECT_EQ(sdp.get_2ps(v), 0);
    // The low five bits of the first byte give the NAL unit type, 7 for an SPS and 8 for a PPS:
    // 0x67 & 0x1F is 7. An empty set gives 0 and fails the check instead of being indexed.
    EXPECT_EQ(v.sps.empty() ? 0 : (v.sps[0] & 0x1F), 7);
    EXPECT_EQ(v.pps.empty() ? 0 : (v.pps[0] & 0x1F), 8);
}

namespace {

// A GStreamer RTSP server run for one test; killed when it goes.
class GstRtspServer {
public:
    // Returns as soon as the child is forked, long before the server can answer; users have to
    // retry their connection, as describe does.
    GstRtspServer(int port, const std::string& launch) {
        // nothing but async-signal-safe calls between fork and exec
        const std::string script = std::string(LUMEN_SOURCE_DIR) + "/tests/rtp/rtsp_describe_server.py";
        const std::string p = std::to_string(port);
        pid_ = fork();
        if (pid_ == 0) {
            // The child's output is sent away so that server messages don't mix with the test log.
            // If /dev/null can't be opened, the server runs with the inherited output.
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) {
                dup2(null, 1);
                dup2(null, 2);
            }
            execl("/usr/bin/python3", "python3", script.c_str(), p.c_str(), launch.c_str(), static_cast<char*>(nullptr));
            // Reached only when exec fails. _exit skips the exit handlers and buffered output
            // copied from the test process, which exit would run a second time.
            _exit(127);
        }
    }
    ~GstRtspServer() {
        // The check matters: after a failed fork the pid is -1, and kill with -1 would signal
        // every process the user may signal. The wait after it collects the child so that no
        // zombie is left.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would hold the same pid, and both destructors would then kill it.
    GstRtspServer(const GstRtspServer&) = delete;
    GstRtspServer& operator=(const GstRtspServer&) = delete;
    bool exited() {
        int st;
        // With WNOHANG the wait returns 0 while the child runs and its pid once it has ended. A
        // fork that failed counts as exited.
        return pid_ <= 0 || waitpid(pid_, &st, WNOHANG) == pid_;
    }

private:
    pid_t pid_ = -1;
};

// Returns a connected socket that the caller must close, or -1. The failed socket is closed here,
// so trying again and again uses up no descriptors.
int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    return -1;
}

// The body of the DESCRIBE answer, empty when there is none within 10 s.
std::string describe(int port) {
    int fd = -1;
    // Tries until the server accepts, for up to 10 seconds, because the child needs time to start
    // and bind its port. Each try stores its result in fd, so -1 is left when the last one failed.
    test_support::wait_until([&] { return (fd = connect_loopback(port)) >= 0; }, 10000);
    if (fd < 0) return std::string();
    timeval tv{10, 0};
    // Limits each recv on its own, so a server that accepts but stays silent ends the loop below
    // instead of blocking the test.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string req = "DESCRIBE rtsp://127.0.0.1:" + std::to_string(port) +
                            "/test RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n";
    std::string in;
    // MSG_NOSIGNAL turns a closed connection into an error result; without it SIGPIPE could end
    // the whole test program.
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        char buf[4096];
        for (;;) {
            // The answer may arrive in pieces, so the search starts afresh after each recv until
            // the blank line and the full body are there.
            const size_t head = in.find("\r\n\r\n");
            if (head != std::string::npos) {
                const size_t cl = in.find("Content-Length:");
                // The length field must stand before the blank line; the same words inside the
                // body don't count.
                if (cl != std::string::npos && cl < head) {
                    // 15 is the length of "Content-Length:"; strtoul skips the blank that follows
                    // and stops at the line end.
                    const size_t len = std::strtoul(in.c_str() + cl + 15, nullptr, 10);
                    // The 4 stands for the CRLF pair that ends the header. A body still incomplete
                    // leads to another recv.
                    if (in.size() >= head + 4 + len) {
                        in = in.substr(head + 4, len);
                        close(fd);
                        return in;
                    }
                }
            }
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            // Covers a closed connection, an error and the timeout alike. What has arrived so far
            // is dropped and the caller gets an empty text.
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return std::string();
}

}  // namespace

// GStreamer's RTSP server writes every fmtp parameter in one value and puts
// i= before t=.
TEST(SdpFixtures, GstreamerRtspDescription) {
    if (!mtest::run("/usr/bin/python3 -c 'import gi; gi.require_version(\"GstRtspServer\", \"1.0\"); "
                    "from gi.repository import GstRtspServer'"))
        GTEST_SKIP() << "GStreamer RTSP server bindings missing";
    const int port = free_port(SOCK_STREAM);
    GstRtspServer server(port,
                         "( videotestsrc is-live=true ! video/x-raw,width=320,height=240 ! x264enc tune=zerolatency ! "
                         "rtph264pay name=pay0 pt=96 audiotestsrc is-live=true ! audio/x-raw,rate=44100,channels=1 ! "
                         "avenc_aac ! rtpmp4gpay name=pay1 pt=97 )");
    const std::string text = describe(port);
    ASSERT_FALSE(text.empty()) << "no DESCRIBE answer" << (server.exited() ? " (server exited)" : "");
    expect_round_trip(text, "gstreamer");

    SdpParse sdp;
    ASSERT_EQ(sdp.put_data(text), 0);
    EXPECT_TRUE(sdp.c_line.key.empty());
    video_attr v;
    EXPECT_EQ(sdp.get_2ps(v), 0);
    // Stops the test before the index checks on the SPS and before the parser is given a stub.
    ASSERT_GE(v.sps.size(), 4u);
    EXPECT_EQ(v.sps[0] & 0x1F, 7);
    EXPECT_EQ(v.pps.empty() ? 0 : (v.pps[0] & 0x1F), 8);
    int w = 0, h = 0, fps = 0;
    // Reads the picture size out of the SPS itself; 320 by 240 as asked for in the launch line
    // shows that the set arrived whole and not merely with a valid first byte.
    EXPECT_TRUE(rtmp_parse_avc_header(v.sps, true, w, h, fps));
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    EXPECT_EQ(sdp.get_profileId(), static_cast<unsigned char>(v.sps[1]));
    audio_attr a;
    EXPECT_EQ(sdp.get_aac(a), 0);
    EXPECT_EQ(a.sample_rate, 44100u);
    EXPECT_EQ(a.channels, 1);
    EXPECT_EQ(a.au_header_bits, 16);
    EXPECT_EQ(a.config.size(), 2u);
    sdp_media_s m;
    ASSERT_EQ(sdp.get_media("video", m), 0);
    EXPECT_EQ(m.get_payload(), "96");
}

// Every codec the builders serve, read back by an independent SDP reader.
TEST(SdpBuilder, DescriptionsForEveryCodecParse) {
    if (!mtest::run("/usr/bin/python3 -c 'import gi; gi.require_version(\"GstSdp\", \"1.0\"); "
                    "from gi.repository import GstSdp'"))
        GTEST_SKIP() << "GstSdp bindings missing";
    mtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    video_attr v;
    v.sps = mtest::bytes({0x67, 0x42, 0xC0, 0x15, 0xD9});
    v.pps = mtest::bytes({0x68, 0xCB, 0x8C, 0xB2});
    v.vps = mtest::bytes({0x40, 0x01, 0x0C, 0x01});
    audio_attr a;
    a.sample_rate = 44100;
    a.channels = 2;
    a.config = "1210";
    struct Case {
        const char* name;
        int video;  // 0 none, 1 H.264, 2 H.265
        int audio;  // 0 none, 1 AAC, 2 mu-law, 3 A-law
        const char* want;
    } cases[] = {
        {"h264+aac", 1, 1, "video 96 H264/90000 control:streamid=0|audio 97 MPEG4-GENERIC/44100/2 control:streamid=1|"},
        {"h265+pcmu", 2, 2, "video 98 H265/90000 control:streamid=0|audio 0 - control:streamid=1|"},
        {"h264+pcma", 1, 3, "video 96 H264/90000 control:streamid=0|audio 8 - control:streamid=1|"},
        {"aac only", 0, 1, "audio 97 MPEG4-GENERIC/44100/2 control:streamid=1|"},
    };
    // The script prints one "|"-ended piece for each section: media, first format, encoding name
    // and control value. The "-" stands for a missing rtpmap, as in the PCM sections. Its asserts
    // end it early, which then shows as a mismatch in the compared text.
    const std::string reader =
        "import sys, gi\n"
        "gi.require_version('GstSdp', '1.0')\n"
        "from gi.repository import GstSdp\n"
        "r, msg = GstSdp.SDPMessage.new()\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "assert GstSdp.SDPMessage.parse_buffer(data, msg) == GstSdp.SDPResult.OK\n"
        "assert msg.get_version() == '0' and msg.get_session_name() == 'lumen_castd'\n"
        "out = ''\n"
        "for i in range(msg.medias_len()):\n"
        "    m = msg.get_media(i)\n"
        "    fmt = m.get_format(0)\n"
        "    out += '%s %s %s %s|' % (m.get_media(), fmt, m.get_attribute_val('rtpmap') and "
        "m.get_attribute_val('rtpmap').split(' ')[1] or '-', 'control:' + m.get_attribute_val('control'))\n"
        "print(out)\n";
    // The temporary stream is closed at the end of the statement, so the script is complete on
    // disk before Python opens it.
    std::ofstream(dir.file("read.py")) << reader;
    for (const Case& c : cases) {
        SdpParse sdp;
        sdp.init_hdr("127.0.0.1", false);
        // Audio is added ahead of video in each case, so the expected texts also check that video
        // is placed first.
        if (c.audio == 1) sdp.init_aac(97, a, true);
        if (c.audio == 2) sdp.init_pcm(0, true);
        if (c.audio == 3) sdp.init_pcm(8, true);
        if (c.video == 1) sdp.init_h264(96, v, true);
        if (c.video == 2) sdp.init_h265(98, v, true);
        // Binary mode keeps the CRLF line ends exactly as the builder wrote them.
        std::ofstream(dir.file("d.sdp"), std::ios::binary) << sdp.encoder();
        // Error output is captured as well, so a Python traceback shows up in the failure message.
        std::string got = mtest::capture("/usr/bin/python3 " + dir.file("read.py") + " " + dir.file("d.sdp") + " 2>&1");
        if (!got.empty() && got.back() == '\n') got.pop_back();
        EXPECT_EQ(got, c.want) << c.name;

        SdpParse back;
        ASSERT_EQ(back.put_data(sdp.encoder()), 0);
        // The builder's model must equal the one read from its text. A builder that stored a value
        // with a blank inside would fail here, because the reader splits it in two.
        EXPECT_TRUE(same(back, sdp)) << c.name;
    }
}
