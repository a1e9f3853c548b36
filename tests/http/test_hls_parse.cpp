/*
 * Checks the HLS playlist parser with tables of input and expected output, from whole playlists
 * through single tags down to attribute lists. split_attributes() cuts a list into NAME=value
 * pieces and parse_stream_inf() or parse_media() turns those pieces into a struct, so the later
 * tests run the two as a pair. A result of 0 means accepted and 110 means rejected. The table
 * loops build a new parser for each row, because parse() leaves its findings in the parser's own
 * fields and a reused object could carry them into the next row.
 */
#include <gtest/gtest.h>

#include "http/hls_parse.h"

namespace {

// The version and independent fields are compared for rejected playlists too, so a row with result
// 110 also states what the parser must hold after the failure.
struct PlaylistCase {
    const char* label;
    std::string text;
    int result;
    int version;
    bool independent;
};

// The header has to be the first line, or the second after a single blank one. Otherwise the
// result is 110 and version stays 0, even where a version tag of 3 stands before the header. After
// a good header the malformed tags in these rows leave the result at 0: "six" is dropped and the 6
// read before it stays. A tag counts only at the start of its line, so a URI that contains one
// sets nothing.
TEST(HlsParse, PlaylistHeaderVersionAndFlag) {
    const PlaylistCase cases[] = {
        {"master", "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n"
                   "#EXT-X-STREAM-INF:BANDWIDTH=1280000,CODECS=\"avc1.4d401f,mp4a.40.2\"\nlow/index.m3u8\n",
         0, 7, true},
        {"windows line ends", "#EXTM3U\r\n#EXT-X-VERSION:4\r\n#EXT-X-INDEPENDENT-SEGMENTS\r\n", 0, 4, true},
        {"blank first line", "\n#EXTM3U\n#EXT-X-VERSION:3\n", 0, 3, false},
        {"version first", "#EXT-X-VERSION:3\n#EXTM3U\n", 110, 0, false},
        {"empty", "", 110, 0, false},
        {"two blank lines", "\n\n#EXTM3U\n", 110, 0, false},
        {"header with trailing text", "#EXTM3U extra\n#EXT-X-VERSION:3\n", 110, 0, false},
        {"malformed tags do not fail the playlist",
         "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-STREAM-INF:BANDWIDTH\n#EXT-X-MEDIA:TYPE\n#EXT-X-BOGUS\n", 0, 7, false},
        {"version not a number keeps the last one", "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-VERSION:six\n", 0, 6, false},
        {"version with trailing bytes", "#EXTM3U\n#EXT-X-VERSION:6x\n", 0, 0, false},
        {"media sequence is not a media tag", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:12\n#EXTINF:5,\n0.ts\n", 0, 0, false},
        {"comments and uris are ignored", "#EXTM3U\n# EXT-X-VERSION:9\nhttp://h/#EXT-X-VERSION:9\n", 0, 0, false},
    };
    for (const auto& c : cases) {
        HLSParse p;
        EXPECT_EQ(c.result, p.parse(c.text)) << c.label;
        EXPECT_EQ(c.version, p.version) << c.label;
        EXPECT_EQ(c.independent, p.independent_segments) << c.label;
    }
}

// parse_tag() takes one line without its line end and does report failure, where parse() carries
// on past a bad tag. The I-frame and session-key rows expect 0 with nonsense after the colon, so
// the attributes of those tags are not checked.
TEST(HlsParse, TagResults) {
    const std::pair<const char*, int> cases[] = {
        {"#EXT-X-INDEPENDENT-SEGMENTS", 0},
        {"#EXT-X-ENDLIST", 110},
        {"#EXT-X-VERSION:", 110},
        {"#EXT-X-STREAM-INF:BANDWIDTH=1", 0},
        {"#EXT-X-STREAM-INF:BANDWIDTH=abc", 110},
        {"#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\"", 0},
        {"#EXT-X-MEDIA:TYPE=AUDIO,,", 110},
        {"#EXT-X-I-FRAME-STREAM-INF:nonsense", 0},
        {"#EXT-X-SESSION-KEY:whatever", 0},
    };
    for (const auto& [line, result] : cases) {
        HLSParse p;
        EXPECT_EQ(result, p.parse_tag(line)) << line;
    }
}

// Quotes stay in the pieces and protect the commas between them. An unclosed quote runs to the end
// of the list, and empty pieces are kept, so a lone comma gives two of them.
TEST(HlsParse, AttributeListsSplitOutsideQuotes) {
    // The extra parentheses keep the preprocessor from taking the commas inside the braces as
    // separators between macro arguments.
    EXPECT_EQ((std::vector<std::string>{"A=1", "CODECS=\"avc1.4d401f,mp4a.40.2\"", "B=\"x,y,z\"", "C=2"}),
              HLSParse::split_attributes("A=1,CODECS=\"avc1.4d401f,mp4a.40.2\",B=\"x,y,z\",C=2"));
    EXPECT_EQ((std::vector<std::string>{"A=\"open,to the end"}), HLSParse::split_attributes("A=\"open,to the end"));
    EXPECT_EQ((std::vector<std::string>{"", ""}), HLSParse::split_attributes(","));
}

// The want field is read only when result is 0; rejected rows leave it as {}.
struct StreamCase {
    const char* list;
    int result;
    hls_stream_inf want;
};

// Sets the fields in one call so that a table row can hold a whole expected struct. Arguments go
// by position, and the five strings in the middle are easy to swap unnoticed.
hls_stream_inf inf(int32_t program, int32_t hdcp, float bw, float avg, float fps, const char* codecs,
                   const char* video, const char* audio, const char* subs, const char* cc, int32_t w, int32_t h) {
    hls_stream_inf s;
    s.program_id = program;
    s.hdcp_level = hdcp;
    s.bandwidth = bw;
    s.average_bandwidth = avg;
    s.frame_rate = fps;
    s.codecs = codecs;
    s.video = video;
    s.audio = audio;
    s.subtitles = subs;
    s.closed_captions = cc;
    s.width = w;
    s.height = h;
    return s;
}

// Attribute names and keywords match in either case, and "640X360" splits like "1280x720". Closed
// captions come out in upper case, so "cc1" is expected as "CC1". HDCP level is 0 when absent, 1
// for NONE and 2 for TYPE-0. Numbers that do not fit are rejected: 99999999999 is beyond the
// int32_t limit of 2147483647, and 1e99 is beyond the range of a float.
TEST(HlsParse, StreamInfAttributes) {
    const StreamCase cases[] = {
        {"PROGRAM-ID=1,BANDWIDTH=2560000,AVERAGE-BANDWIDTH=2000000,CODECS=\"avc1.64001f,mp4a.40.2\","
         "RESOLUTION=1280x720,FRAME-RATE=29.97,AUDIO=\"aac\",VIDEO=\"v1\",SUBTITLES=\"subs\","
         "CLOSED-CAPTIONS=\"cc1\",HDCP-LEVEL=TYPE-0",
         0, inf(1, 2, 2560000, 2000000, 29.97f, "avc1.64001f,mp4a.40.2", "v1", "aac", "subs", "CC1", 1280, 720)},
        {"bandwidth=640000,resolution=640X360,closed-captions=NONE,hdcp-level=none", 0,
         inf(0, 1, 640000, 0, 0, "", "", "", "", "NONE", 640, 360)},
        {"BANDWIDTH=1,UNKNOWN-ATTR=\"kept out\",X-CUSTOM=7", 0, inf(0, 0, 1, 0, 0, "", "", "", "", "", 0, 0)},
        {"RESOLUTION=1280", 110, {}},
        {"RESOLUTION=1280x720x1", 110, {}},
        {"RESOLUTION=x720", 110, {}},
        {"RESOLUTION= 1280x720", 110, {}},
        {"PROGRAM-ID=99999999999", 110, {}},
        {"FRAME-RATE=fast", 110, {}},
        {"AVERAGE-BANDWIDTH=1e99", 110, {}},
        {"BANDWIDTH", 110, {}},
    };
    for (const auto& c : cases) {
        HLSParse p;
        std::vector<std::string> attrs = HLSParse::split_attributes(c.list);
        hls_stream_inf got;
        // Fatal on purpose: comparing fields makes no sense once the result itself is wrong. It
        // ends the whole test, so later rows are not run.
        ASSERT_EQ(c.result, p.parse_stream_inf(attrs, got)) << c.list;
        if (c.result != 0) continue;
        const hls_stream_inf& w = c.want;
        EXPECT_EQ(w.program_id, got.program_id) << c.list;
        EXPECT_EQ(w.hdcp_level, got.hdcp_level) << c.list;
        EXPECT_FLOAT_EQ(w.bandwidth, got.bandwidth) << c.list;
        EXPECT_FLOAT_EQ(w.average_bandwidth, got.average_bandwidth) << c.list;
        EXPECT_FLOAT_EQ(w.frame_rate, got.frame_rate) << c.list;
        EXPECT_EQ(w.codecs, got.codecs) << c.list;
        EXPECT_EQ(w.video, got.video) << c.list;
        EXPECT_EQ(w.audio, got.audio) << c.list;
        EXPECT_EQ(w.subtitles, got.subtitles) << c.list;
        EXPECT_EQ(w.closed_captions, got.closed_captions) << c.list;
        EXPECT_EQ(w.width, got.width) << c.list;
        EXPECT_EQ(w.height, got.height) << c.list;
    }
}

// Types run from 1 for VIDEO through AUDIO, SUBTITLES and CLOSED-CAPTIONS to 5 for any other word,
// here DATA. An instream of 3 stands for CC3, 5 for a numbered service whose number goes to the
// service field, and 6 for an id that fits neither form, such as CC5 or SERVICE without a number.
// Flags are true only for YES in either case, so "maybe" reads as false.
TEST(HlsParse, MediaAttributes) {
    struct Case {
        const char* list;
        int type, instream, service;
        bool is_default, autoselect, forced;
        const char *group, *name, *lang, *assoc, *uri, *chars, *channels;
    };
    const Case cases[] = {
        {"TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"English, main\",LANGUAGE=\"en\",ASSOC-LANGUAGE=\"en-GB\","
         "DEFAULT=YES,AUTOSELECT=YES,FORCED=NO,URI=\"audio/en.m3u8\",CHANNELS=\"2\"",
         2, 0, 0, true, true, false, "aac", "English, main", "en", "en-GB", "audio/en.m3u8", "", "2"},
        {"TYPE=CLOSED-CAPTIONS,GROUP-ID=\"cc\",NAME=\"CC\",INSTREAM-ID=\"CC3\"", 4, 3, 0, false, false, false, "cc",
         "CC", "", "", "", "", ""},
        {"type=closed-captions,instream-id=\"service12\"", 4, 5, 12, false, false, false, "", "", "", "", "", "",
         ""},
        {"TYPE=CLOSED-CAPTIONS,INSTREAM-ID=\"CC5\"", 4, 6, 0, false, false, false, "", "", "", "", "", "", ""},
        {"TYPE=CLOSED-CAPTIONS,INSTREAM-ID=\"SERVICE\"", 4, 6, 0, false, false, false, "", "", "", "", "", "", ""},
        {"TYPE=SUBTITLES,FORCED=yes,CHARACTERISTICS=\"public.accessibility.describes-music-and-sound\"", 3, 0, 0,
         false, false, true, "", "", "", "", "", "public.accessibility.describes-music-and-sound", ""},
        {"TYPE=VIDEO,DEFAULT=maybe", 1, 0, 0, false, false, false, "", "", "", "", "", "", ""},
        {"TYPE=DATA", 5, 0, 0, false, false, false, "", "", "", "", "", "", ""},
    };
    for (const auto& c : cases) {
        HLSParse p;
        std::vector<std::string> attrs = HLSParse::split_attributes(c.list);
        hls_media m;
        ASSERT_EQ(0, p.parse_media(attrs, m)) << c.list;
        EXPECT_EQ(c.type, m.type) << c.list;
        EXPECT_EQ(c.instream, m.instream_id) << c.list;
        EXPECT_EQ(c.service, m.service) << c.list;
        EXPECT_EQ(c.is_default, m.is_default) << c.list;
        EXPECT_EQ(c.autoselect, m.autoselect) << c.list;
        EXPECT_EQ(c.forced, m.forced) << c.list;
        EXPECT_EQ(c.group, m.group_id) << c.list;
        EXPECT_EQ(c.name, m.name) << c.list;
        EXPECT_EQ(c.lang, m.language) << c.list;
        EXPECT_EQ(c.assoc, m.assoc_language) << c.list;
        EXPECT_EQ(c.uri, m.uri) << c.list;
        EXPECT_EQ(c.chars, m.characteristics) << c.list;
        EXPECT_EQ(c.channels, m.channels) << c.list;
    }
    HLSParse p;
    // A piece without an equals sign fails the whole list, although the piece before it is good.
    std::vector<std::string> bad = {"TYPE=AUDIO", "GROUP-ID"};
    EXPECT_EQ(110, p.parse_media(bad));
}

}  // namespace
