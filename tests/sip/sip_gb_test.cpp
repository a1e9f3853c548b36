/*
 * Checks the stateless GB28181 helpers with fixed input and expected output: building the SDP
 * offer, the catalog query and the date, splitting a subject, reading XML bodies, finding the
 * video type in an RTP packet, and digest values. The helpers meet in one place, where a body is
 * first converted to UTF-8 by gb_body_utf8() and the result is given to gb_parse_manscdp(). No
 * network, clock or configuration is involved.
 */
#include <gtest/gtest.h>

#include <vector>

#include "sip/sip_gb.h"

namespace {

// Counts line feeds and requires a carriage return before each one, so a bare line feed fails with
// its line number. The text up to t=0 is then compared whole, the rest by its main lines.
TEST(Gb28181Text, OfferIsSeventeenCrLfLines) {
    const std::string o = gb_offer("34020000001320000001", "192.0.2.7", 30000);
    size_t lines = 0;
    for (size_t i = 0; i < o.size(); ++i) {
        if (o[i] == '\n') {
            ++lines;
            EXPECT_TRUE(i > 0 && o[i - 1] == '\r') << "line " << lines;
        }
    }
    EXPECT_EQ(lines, 17u);
    EXPECT_EQ(o.substr(0, o.find("t=0")),
              "v=0\r\no=34020000001320000001 0 0 IN IP4 192.0.2.7\r\ns=Play\r\nc=IN IP4 192.0.2.7\r\n");
    EXPECT_NE(o.find("m=video 30000 RTP/AVP 96 97 98\r\n"), std::string::npos);
    EXPECT_NE(o.find("m=audio 30000 RTP/AVP 0 8 102\r\n"), std::string::npos);
    // The search string runs across the line end, so it also proves that the y line closes the
    // video section, directly before the audio section. Both sections name the same port.
    EXPECT_NE(o.find("y=0100000001\r\nm=audio"), std::string::npos);
    // 14 is the length of the whole last line: 2 for the key and equals sign, 10 digits, and CR
    // LF. Nothing may follow it.
    EXPECT_EQ(o.substr(o.size() - 14), "y=0100000002\r\n");
}

TEST(Gb28181Text, CatalogQueryDateSubject) {
    const std::string q = gb_catalog_query("1", "dev");
    EXPECT_EQ(q.find("<?xml"), std::string::npos);
    size_t c = q.find("<CmdType>Catalog</CmdType>"), s = q.find("<SN>1</SN>"), d = q.find("<DeviceID>dev</DeviceID>");
    ASSERT_NE(c, std::string::npos);
    ASSERT_NE(s, std::string::npos);
    ASSERT_NE(d, std::string::npos);
    // The order of the elements is part of the check: command first, then serial number, then
    // device id.
    EXPECT_LT(c, s);
    EXPECT_LT(s, d);

    // 42000 microseconds are 42 milliseconds, which must be padded to .042. The calendar digits
    // are not compared, so the result does not depend on the time zone of the machine.
    timeval tv{1706688309, 42000};
    const std::string date = gb_date(tv);
    // 23 characters are 10 for the date, the T, 8 for the time and 4 for the milliseconds.
    ASSERT_EQ(date.size(), 23u);
    EXPECT_EQ(date.substr(date.size() - 4), ".042");
    EXPECT_EQ(date[10], 'T');

    struct Case { const char* subject; const char* dev; const char* ch; };
    // The split is at the first dot, so a.b.c gives a and b.c. Without a dot both parts come back
    // empty, while a leading dot empties only the device.
    const Case cases[] = {{"a.b", "a", "b"}, {"a.b.c", "a", "b.c"}, {"ab", "", ""}, {".b", "", "b"}};
    for (const auto& k : cases) {
        std::string d1, c1;
        gb_split_subject(k.subject, d1, c1);
        EXPECT_EQ(d1, k.dev) << k.subject;
        EXPECT_EQ(c1, k.ch) << k.subject;
    }
}

TEST(Gb28181Manscdp, ReaderTable) {
    const std::string catalog =
        "<?xml version=\"1.0\"?><Response><CmdType>Catalog</CmdType><SN>1</SN><DeviceID>dev</DeviceID>"
        "<SumNum>2</SumNum><DeviceList Num=\"2\"><Item><DeviceID>c1</DeviceID><Name>one</Name>"
        "<ParentID>dev</ParentID><Status>ON</Status></Item><Item><Name>two</Name><DeviceID>c2</DeviceID>"
        "<Model>m</Model><Address>addr</Address></Item></DeviceList></Response>";
    // One object is reused for the calls below, so the parser has to clear what an earlier message
    // left behind.
    gb_manscdp m;
    ASSERT_TRUE(gb_parse_manscdp(catalog, m));
    EXPECT_EQ(m.cmd, "Catalog");
    ASSERT_EQ(m.items.size(), 2u);
    EXPECT_EQ(m.items[0].channel.id, "c1");
    EXPECT_EQ(m.items[0].parent, "dev");
    EXPECT_EQ(m.items[0].channel.status, "ON");
    // This item has its Name ahead of its DeviceID, which shows that the order inside an Item does
    // not matter. Its missing ParentID reads as an empty string.
    EXPECT_EQ(m.items[1].channel.id, "c2");
    EXPECT_EQ(m.items[1].parent, "");
    EXPECT_EQ(m.items[1].channel.address, "addr");

    // DeviceList before CmdType: no item, still a Catalog
    ASSERT_TRUE(gb_parse_manscdp("<Response><DeviceList><Item><DeviceID>c</DeviceID></Item></DeviceList>"
                                 "<CmdType>Catalog</CmdType></Response>",
                                 m));
    // Items are collected only once the command is known to be Catalog. A list that comes earlier
    // is passed over without failing the message.
    EXPECT_EQ(m.cmd, "Catalog");
    EXPECT_TRUE(m.items.empty());

    ASSERT_TRUE(gb_parse_manscdp("<Notify><CmdType>Alarm</CmdType><DeviceID>d</DeviceID><AlarmPriority>1"
                                 "</AlarmPriority><Info><AlarmType>5</AlarmType><AlarmTypeParam>p</AlarmTypeParam>"
                                 "</Info></Notify>",
                                 m));
    EXPECT_EQ(m.cmd, "Alarm");
    EXPECT_EQ(m.alarm.device_id, "d");
    EXPECT_EQ(m.alarm.priority, "1");
    // The type and its parameter are nested inside Info, unlike the priority, which is a direct
    // child of the root.
    EXPECT_EQ(m.alarm.type, "5");
    EXPECT_EQ(m.alarm.type_param, "p");

    struct Case { const char* body; bool ok; const char* cmd; };
    // Response, Notify and Query are accepted as roots in this test, and Other is refused. A known
    // root without CmdType still succeeds with an empty command; that row follows DeviceInfo, so
    // it also shows the old command being cleared.
    const Case cases[] = {
        {"<Notify><CmdType>Keepalive</CmdType></Notify>", true, "Keepalive"},
        {"<Query><CmdType>DeviceInfo</CmdType></Query>", true, "DeviceInfo"},
        {"<Notify><SN>1</SN></Notify>", true, ""},
        {"<Other><CmdType>Keepalive</CmdType></Other>", false, ""},
        {"not xml", false, ""},
        {"", false, ""},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(gb_parse_manscdp(k.body, m), k.ok) << k.body;
        EXPECT_EQ(m.cmd, k.cmd) << k.body;
    }
}

TEST(Gb28181Manscdp, BodyCharsets) {
    // "\xe4\xb8\xad" is U+4E2D in UTF-8, "\xd6\xd0" the same in GB2312; 0xa2 0xe3 is
    // the euro sign, in GB18030 but not in GB2312
    struct Case { std::string in, out; };
    // A body without a declaration is read as Chinese text, and one declared UTF-8 stays as it is.
    // The declaration itself is not rewritten, so converted text may still say GB2312. Some
    // literals are split after a hex escape because the b that follows would otherwise be read as
    // another hex digit.
    const Case cases[] = {
        {"<Notify><Name>\xd6\xd0</Name></Notify>", "<Notify><Name>\xe4\xb8\xad</Name></Notify>"},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><N>\xe4\xb8\xad</N>",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><N>\xe4\xb8\xad</N>"},
        {"<?xml version=\"1.0\" encoding=\"GB2312\"?><N>\xd6\xd0</N>",
         "<?xml version=\"1.0\" encoding=\"GB2312\"?><N>\xe4\xb8\xad</N>"},
#ifndef _WIN32
        // Windows' code page 54936 keeps the 2000 mapping, where 0xa2 0xe3 and
        // a lone 0xff are private-use points
        {std::string("<N>\xa2\xe3</N>"), std::string("<N>\xe2\x82\xac</N>")},
        // a byte that does not convert: replaced, the rest kept
        {std::string("<N>a\xff" "b</N>"), std::string("<N>a\xef\xbf\xbd" "b</N>")},
#endif
    };
    for (const auto& k : cases) EXPECT_EQ(gb_body_utf8(k.in), k.out);
    gb_manscdp m;
    // A stray 0xff between elements must not cost the whole message: after conversion the body
    // still parses and the command is found.
    ASSERT_TRUE(gb_parse_manscdp(gb_body_utf8("<Notify><CmdType>Keepalive</CmdType>\xff</Notify>"), m));
    EXPECT_EQ(m.cmd, "Keepalive");
}

TEST(Gb28181Ps, VideoTypeOfTheStreamMap) {
    // pack header, then a map with G.711 audio ahead of the video
    auto datagram = [](std::vector<unsigned char> map, unsigned char first = 0x80) {
        // The first byte is a parameter because it carries the RTP version and the CSRC count.
        // 0x40 does not have version 2 and 0x81 announces one CSRC.
        std::vector<unsigned char> d = {first, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
        const unsigned char pack[] = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0, 3, 0xF8};
        d.insert(d.end(), pack, pack + sizeof pack);
        d.insert(d.end(), map.begin(), map.end());
        return d;
    };
    // The audio entry stands first, so a reader that looked only at the first entry would miss the
    // 0x24 of the video.
    const std::vector<unsigned char> h265 = {0, 0, 1, 0xBC, 0, 18, 0xE0, 0xFF, 0, 0, 0, 8,
                                             0x90, 0xC0, 0, 0, 0x24, 0xE0, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* name;
        std::vector<unsigned char> d;
        int type;
    } cases[] = {
        {"h265 after audio", datagram(h265), 0x24},
        {"map cut short", [&] { auto d = datagram(h265); d.resize(d.size() - 10); return d; }(), -1},
        {"no map", datagram({0, 0, 1, 0xE0, 0, 4, 0x80, 0, 0, 0}), -1},
        {"not rtp", datagram(h265, 0x40), -1},
        {"with csrc", [&] {
             auto d = datagram(h265, 0x81);
             // The CSRC takes four bytes directly behind the 12-byte fixed header, so the PS data
             // now starts at offset 16 and the reader has to work out that offset from the count.
             d.insert(d.begin() + 12, {0, 0, 0, 5});
             return d;
         }(), 0x24},
    };
    for (const auto& k : cases) EXPECT_EQ(gb_ps_video_type(k.d.data(), k.d.size()), k.type) << k.name;
}

TEST(Gb28181Digest, ExpectedResponse) {
    // RFC 2617's own example
    EXPECT_EQ(gb_digest_expected("", "Mufasa", "testrealm@host.com", "Circle Of Life",
                                 "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth", "GET",
                                 "/dir/index.html", ""),
              "6629fae49393a05397450978507c4ef1");
    struct Case { const char* nc; uint32_t v; };
    // The count is hexadecimal in either case, so 000000FF is 255. Empty text, a character that is
    // not a hex digit and more than eight digits give 0.
    const Case cases[] = {{"00000001", 1}, {"0000000a", 10}, {"000000FF", 255}, {"", 0}, {"12x", 0},
                          {"123456789", 0}};
    for (const auto& k : cases) EXPECT_EQ(gb_parse_nc(k.nc), k.v) << k.nc;
}

}  // namespace
