/*
 * Holds the AMF0 writers and the reader to exact bytes, cursor positions and error texts. Writers
 * append to the data of an RtmpEncoder; each load takes one value from an RtmpDecoder and moves
 * its position on, so successive calls read successive values. The round trip feeds one into the
 * other, and limits are tried with deep nesting and false counts. The last test reads the metadata
 * ffmpeg puts in an FLV and compares it with ffprobe, and is skipped where those tools are absent.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "media/amf0.h"

namespace {

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(char(c));
    return s;
}

RtmpDecoder decoder(const std::string& body) {
    RtmpDecoder d;
    d.data = body;
    d.position = 0;
    // The reader puts this name in its error texts, which is why the expected reasons below
    // contain "test".
    d.name = "test";
    return d;
}

}  // namespace

TEST(Amf0Write, EncodingsOfTheWriters) {
    struct Case {
        const char* what;
        void (*fn)(RtmpEncoder*);
        std::string want;
    };
    // Each expected string is a type marker followed by its payload, numbers as big-endian
    // doubles: 5 is 1.25 * 4, hence 40 14 and six zeros. The literal "ab" has a case of its own
    // because C++ converts a pointer to bool in preference to std::string, which would write 01
    // 01.
    const Case cases[] = {
        {"map in name order",
         [](RtmpEncoder* e) {
             // b goes in first but a must come out first, so the output does not depend on
             // insertion order.
             AMFObject m;
             m.emplace("b", AMFValue(1.0));
             m.emplace("a", AMFValue("x"));
             amf_write::write(e, m);
         },
         bytes({0x03, 0x00, 0x01, 0x61, 0x02, 0x00, 0x01, 0x78, 0x00, 0x01, 0x62, 0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0,
                0x00, 0x00, 0x09})},
        {"int as number", [](RtmpEncoder* e) { amf_write::write(e, AMFValue(5)); },
         bytes({0x00, 0x40, 0x14, 0, 0, 0, 0, 0, 0})},
        {"ecma count zero",
         [](RtmpEncoder* e) {
             AMFObject m;
             m.emplace("a", AMFValue(AMF_NULL));
             m.emplace("b", AMFValue(true));
             // The constructor must already have allocated the object, since the next line assigns
             // through its pointer. The two members are written under a count of 0, and 00 00 09
             // alone marks where they end.
             AMFValue v(AMF_ECMA_ARRAY);
             *v.value.object = m;
             amf_write::write(e, v);
         },
         bytes({0x08, 0, 0, 0, 0, 0x00, 0x01, 0x61, 0x05, 0x00, 0x01, 0x62, 0x01, 0x01, 0x00, 0x00, 0x09})},
        {"string literal is a string", [](RtmpEncoder* e) { amf_write::write(e, "ab"); },
         bytes({0x02, 0x00, 0x02, 0x61, 0x62})},
        {"bool false", [](RtmpEncoder* e) { amf_write::write(e, false); }, bytes({0x01, 0x00})},
        {"begin/write/end",
         [](RtmpEncoder* e) {
             // The three calls must yield the same form as a whole object: the 03 marker, the name
             // with its two-byte length, the value, then 00 00 09.
             amf_write::object_begin(e);
             amf_write::object_write(e, "z", AMFValue(AMF_UNDEFINED));
             amf_write::object_end(e);
         },
         bytes({0x03, 0x00, 0x01, 0x7A, 0x06, 0x00, 0x00, 0x09})},
        {"error kind writes nothing", [](RtmpEncoder* e) { amf_write::write(e, AMFValue(AMF_ERROR)); }, ""},
    };
    for (const auto& c : cases) {
        RtmpEncoder e;
        c.fn(&e);
        EXPECT_EQ(e.data, c.want) << c.what;
    }
}

TEST(Amf0Write, BareIntAndOverlongStringStayDecodable) {
    RtmpEncoder e;
    e.name = "ctx";
    EXPECT_EQ(amf_write111(&e, 7), -1);
    EXPECT_TRUE(e.data.empty());

    amf_write::write(&e, std::string(70000, 'q'));
    // A short string has a 16-bit length, so the text is cut to 65535 bytes after one marker and
    // two length bytes. Were 70000 merely truncated to 16 bits, the length would say 4464 and the
    // reader would take the remaining text for further values.
    ASSERT_EQ(e.data.size(), 3u + 0xFFFF);
    RtmpDecoder d = decoder(e.data);
    AMFValue v = amf_read::load(&d);
    ASSERT_EQ(v.type, AMF_STRING);
    EXPECT_EQ(v.value.string->size(), 0xFFFFu);
}

TEST(Amf0Value, CopiesAreDeepAndSelfAssignmentKeepsValue) {
    AMFObject inner;
    inner.emplace("k", AMFValue("v"));
    AMFValue a(inner);
    // b needs its own object. With a shared pointer the change to b's k would show through a.
    AMFValue b = a;
    (*b.value.object).at("k") = AMFValue(2.0);
    EXPECT_EQ(*a.value.object->at("k").value.string, "v");
    const AMFValue& same = a;
    // An assignment that freed the target before copying would lose the value here, as source and
    // target are one.
    a = same;
    EXPECT_EQ(*a.value.object->at("k").value.string, "v");
    // destroy clears the pointer but leaves the type, so a type of AMF_OBJECT alone does not prove
    // there is an object to read.
    a.destroy();
    EXPECT_EQ(a.type, AMF_OBJECT);
    EXPECT_EQ(a.value.object, nullptr);
}

TEST(Amf0Read, ContainersFromTheByteTable) {
    {
        // The count says 2 but one member follows: the end marker decides, not the count. An ECMA
        // array also loads as AMF_OBJECT, so its original marker is not kept.
        RtmpDecoder d = decoder(bytes({0x08, 0, 0, 0, 0x02, 0x00, 0x01, 0x61, 0x05, 0x00, 0x00, 0x09}));
        AMFValue v = amf_read::load(&d);
        ASSERT_EQ(v.type, AMF_OBJECT);
        ASSERT_EQ(v.value.object->size(), 1u);
        EXPECT_EQ(v.value.object->at("a").type, AMF_NULL);
        EXPECT_EQ(d.position, d.data.size());
    }
    {
        // A strict array becomes an object keyed by the decimal index. It has no end marker, so
        // here the count does decide how much is read.
        RtmpDecoder d = decoder(bytes({0x0A, 0, 0, 0, 0x02, 0x05, 0x06}));
        AMFValue v = amf_read::load(&d);
        ASSERT_EQ(v.type, AMF_OBJECT);
        ASSERT_EQ(v.value.object->size(), 2u);
        EXPECT_EQ(v.value.object->at("0").type, AMF_NULL);
        EXPECT_EQ(v.value.object->at("1").type, AMF_UNDEFINED);
    }
    {
        // With all count bits set and no bytes after it, the array loads as empty. This differs
        // from the count 0x7FFFFFFF in NestingLimitAndHugeCounts, which is an error.
        RtmpDecoder d = decoder(bytes({0x0A, 0xFF, 0xFF, 0xFF, 0xFF}));
        AMFValue v = amf_read::load(&d);
        ASSERT_EQ(v.type, AMF_OBJECT);
        EXPECT_TRUE(v.value.object->empty());
    }
    {
        // a repeated name keeps its first value
        RtmpDecoder d = decoder(bytes({0x03, 0x00, 0x01, 0x61, 0x01, 0x01, 0x00, 0x01, 0x61, 0x01, 0x00, 0x00, 0x00,
                                       0x09}));
        AMFValue v = amf_read::load(&d);
        ASSERT_EQ(v.type, AMF_OBJECT);
        EXPECT_TRUE(v.value.object->at("a").value.boolean);
    }
}

TEST(Amf0Read, ScalarsAndFailuresWithPositionAndReason) {
    struct Case {
        std::string in;
        AMFType kind;
        size_t position;  // where the cursor stops
        const char* error;  // the reason the decoder keeps
    };
    // The position shows how far reading got. An unsupported marker is not consumed, so the cursor
    // stays on it. In 02 00 05 61 62 the marker and length are consumed, leaving 3, and two bytes
    // remain where five were promised. A bad object end stops at 7, after the 00 00 and before the
    // 08 that should have been 09.
    const Case cases[] = {
        {bytes({0x01, 0x00}), AMF_BOOLEAN, 2, ""},
        {bytes({0x01, 0x7F}), AMF_BOOLEAN, 2, ""},
        {bytes({0x01}), AMF_ERROR, 1, "not enough data(peek, test)"},
        {bytes({0x03, 0x00, 0x01, 0x61, 0x05, 0x00, 0x00, 0x08}), AMF_ERROR, 7, "amf object bad end(test)"},
        {bytes({0x11, 0x02}), AMF_ERROR, 0, "unsupported AMF0 type: 17 (test)"},
        {bytes({0x07}), AMF_ERROR, 0, "unsupported AMF0 type: 7 (test)"},
        {bytes({0x02, 0x00, 0x05, 0x61, 0x62}), AMF_ERROR, 3, "not enough data1(string, test)"},
        {bytes({0x00, 1, 2, 3}), AMF_ERROR, 1, "not enough data(number, test)"},
        {bytes({0x02, 0x00}), AMF_ERROR, 1, "not enough data(string, test)"},
        {bytes({0x08, 0x00, 0x00}), AMF_ERROR, 1, "amf ecma bad size(test)"},
        {bytes({0x0A, 0x00}), AMF_ERROR, 1, "amf strict array bad size(test)"},
        {bytes({0x03, 0x00}), AMF_ERROR, 1, "not enough data(key0, test)"},
        {bytes({0x03, 0x00, 0x04, 0x61}), AMF_ERROR, 3, "not enough data(key1, test)"},
        {bytes({0x03, 0x00, 0x00}), AMF_ERROR, 3, "not enough data(peek, test)"},
        // a member's failure is the reason, not the container around it
        {bytes({0x0A, 0, 0, 0, 0x02, 0x05, 0x07}), AMF_ERROR, 6, "unsupported AMF0 type: 7 (test)"},
        {bytes({0x03, 0x00, 0x01, 0x61, 0x02, 0x00}), AMF_ERROR, 5, "not enough data(string, test)"},
        {"", AMF_ERROR, 0, "not enough data(peek, test)"},
    };
    for (const auto& c : cases) {
        RtmpDecoder d = decoder(c.in);
        // gtest allows one stdout capture at a time, so each must be collected before the next
        // case begins.
        testing::internal::CaptureStdout();
        AMFValue v = amf_read::load(&d);
        // a peer sends bad values at will: the reader itself writes no line
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << testing::PrintToString(c.in);
        EXPECT_EQ(v.type, c.kind) << testing::PrintToString(c.in);
        EXPECT_EQ(d.position, c.position) << testing::PrintToString(c.in);
        EXPECT_EQ(d.error, c.error) << testing::PrintToString(c.in);
    }
    // the first failure of a body stays its reason
    RtmpDecoder two = decoder(bytes({0x07}));
    EXPECT_EQ(amf_read::load(&two).type, AMF_ERROR);
    // Position 1 is the end of the data, so this second load fails for want of bytes, a different
    // reason from the first, and error must not be overwritten.
    two.position = 1;
    EXPECT_EQ(amf_read::load(&two).type, AMF_ERROR);
    EXPECT_EQ(two.error, "unsupported AMF0 type: 7 (test)");

    RtmpDecoder d = decoder(bytes({0x01, 0x00}));
    EXPECT_FALSE(amf_read::load(&d).value.boolean);
    // A fresh decoder replaces the old one whole, resetting position and error. A nonzero byte
    // such as 7F reads as true.
    d = decoder(bytes({0x01, 0x7F}));
    EXPECT_TRUE(amf_read::load(&d).value.boolean);
}

TEST(Amf0Read, RoundTripOfEveryKind) {
    AMFObject inner;
    inner.emplace("n", AMFValue(-2.5));
    // The explicit length keeps the leading zero byte, which a plain C string would treat as the
    // end. It proves that strings travel by length.
    inner.emplace("s", AMFValue(std::string("\0x", 2)));
    AMFObject top;
    top.emplace("obj", AMFValue(inner));
    top.emplace("i", AMFValue(42));
    top.emplace("t", AMFValue(true));
    top.emplace("u", AMFValue(AMF_UNDEFINED));
    RtmpEncoder e;
    amf_write::write(&e, std::string("onMetaData"));
    // The outer map goes out as an ECMA array and returns as AMF_OBJECT, and the integer 42
    // returns as the double 42.0: values survive the trip, but not these distinctions.
    amf_write::write_ecma(&e, top);
    amf_write::write_null(&e);

    RtmpDecoder d = decoder(e.data);
    AMFValue name = amf_read::load(&d);
    AMFValue meta = amf_read::load(&d);
    AMFValue last = amf_read::load(&d);
    ASSERT_EQ(name.type, AMF_STRING);
    EXPECT_EQ(*name.value.string, "onMetaData");
    ASSERT_EQ(meta.type, AMF_OBJECT);
    const AMFObject& m = *meta.value.object;
    EXPECT_EQ(m.at("i").value.number, 42.0);
    EXPECT_TRUE(m.at("t").value.boolean);
    EXPECT_EQ(m.at("u").type, AMF_UNDEFINED);
    EXPECT_EQ(m.at("obj").value.object->at("n").value.number, -2.5);
    EXPECT_EQ(*m.at("obj").value.object->at("s").value.string, std::string("\0x", 2));
    EXPECT_EQ(last.type, AMF_NULL);
    EXPECT_EQ(d.position, d.data.size());
    EXPECT_EQ(amf_read::load(&d).type, AMF_ERROR);
}

TEST(Amf0Read, NestingLimitAndHugeCounts) {
    // containers of each kind nested exactly to the limit still decode
    auto nest = [](int levels, int marker) {
        std::string s;
        for (int i = 0; i < levels; ++i) {
            if (marker == 0x03) s += bytes({0x03, 0x00, 0x01, 0x61});
            if (marker == 0x08) s += bytes({0x08, 0, 0, 0, 1, 0x00, 0x01, 0x61});
            if (marker == 0x0A) s += bytes({0x0A, 0, 0, 0, 1});
        }
        s += bytes({0x05});
        for (int i = 0; i < levels; ++i)
            if (marker != 0x0A) s += bytes({0x00, 0x00, 0x09});
        return s;
    };
    for (int marker : {0x03, 0x08, 0x0A}) {
        RtmpDecoder ok = decoder(nest(amf_read::kMaxDepth, marker));
        EXPECT_EQ(amf_read::load(&ok).type, AMF_OBJECT) << marker;
        EXPECT_EQ(ok.position, ok.data.size());
        RtmpDecoder deep = decoder(nest(amf_read::kMaxDepth + 1, marker));
        EXPECT_EQ(amf_read::load(&deep).type, AMF_ERROR) << marker;
    }

    // a crafted message of 100,000 levels does not recurse that far
    RtmpDecoder d = decoder(nest(100000, 0x03));
    EXPECT_EQ(amf_read::load(&d).type, AMF_ERROR);
    // The depth error must be the one kept, even though the outer containers fail as well while
    // the calls return.
    EXPECT_EQ(d.error, "amf nesting too deep(test)");

    // a strict array that claims more elements than bytes left
    RtmpDecoder big = decoder(bytes({0x0A, 0x7F, 0xFF, 0xFF, 0xFF, 0x05, 0x05}));
    EXPECT_EQ(amf_read::load(&big).type, AMF_ERROR);
}

// ---- metadata of a real FLV ---------------------------------------------------

namespace {

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/lumen_amf_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

TEST(Amf0Read, OnMetaDataOfAnFlvMatchesTheProbe) {
    if (std::system("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null") != 0)
        GTEST_SKIP() << "ffmpeg not installed";
    TempDir dir;
    std::string flv = (dir.path / "out.flv").string();
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=640x360:rate=25 -t 1 -f flv " + flv).c_str()),
              0);

    Json::Value probe;
    std::istringstream js(run("ffprobe -v error -show_streams -of json " + flv));
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), js, &probe, nullptr));
    const Json::Value& vs = probe["streams"][0];
    int num = 0, den = 1;
    ASSERT_EQ(std::sscanf(vs["r_frame_rate"].asCString(), "%d/%d", &num, &den), 2);

    std::ifstream f(flv, std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_GT(file.size(), 13u);
    ASSERT_EQ(file.substr(0, 3), "FLV");
    size_t pos = 13;  // header and the first previous-tag size
    std::string script;
    while (pos + 11 <= file.size()) {
        // The low five bits are the tag type; 18 is script data, which carries the metadata. The
        // next three bytes are the body size, big-endian.
        int type = uint8_t(file[pos]) & 0x1F;
        size_t len = (uint8_t(file[pos + 1]) << 16) | (uint8_t(file[pos + 2]) << 8) | uint8_t(file[pos + 3]);
        if (pos + 11 + len > file.size()) break;
        if (type == 18) {
            script = file.substr(pos + 11, len);
            break;
        }
        // Eleven bytes of tag header, the body, and the four-byte previous-tag size that follows
        // each tag.
        pos += 11 + len + 4;
    }
    ASSERT_FALSE(script.empty());

    // The script body holds two values in a row, the name and then the metadata, so the loads must
    // come in that order.
    RtmpDecoder d = decoder(script);
    d.name = "msg_amf_meta";
    AMFValue name = amf_read::load(&d);
    ASSERT_EQ(name.type, AMF_STRING);
    EXPECT_EQ(*name.value.string, "onMetaData");
    AMFValue meta = amf_read::load(&d);
    ASSERT_EQ(meta.type, AMF_OBJECT);
    const AMFObject& m = *meta.value.object;
    EXPECT_EQ(m.at("width").value.number, vs["width"].asDouble());
    EXPECT_EQ(m.at("height").value.number, vs["height"].asDouble());
    // The rate is divided as a double because ffprobe gives a fraction, and integer division would
    // drop the part after the point.
    EXPECT_DOUBLE_EQ(m.at("framerate").value.number, double(num) / den);
}
