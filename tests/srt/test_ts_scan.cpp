// What the relay sees in an encoder's TS messages: media payload or not,
// where key pictures start, the tables a joining player gets first; and a
// player joining mid-GOP starting there.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/config.h"
#include "srt/srt_application.h"
#include "srt/srt_connection.h"
#include "srt/srt_manager.h"
#include "srt/ts_scan.h"
#include "tests/support/scratch.h"

namespace {

// Gives each test a scratch directory and real TS streams made by ffmpeg.
class Sources : public ::testing::Test {
protected:
    // Returns the encoded stream, or an empty string if ffmpeg fails, which callers must check.
    // The counter gives each output its own file name.
    std::string encode(const std::string& args) {
        const std::string out = dir_.file("src" + std::to_string(n_++) + ".ts");
        if (!scratch::run("ffmpeg -v error -nostdin -y " + args + " -f mpegts " + out)) return std::string();
        return scratch::read_file(out);
    }
    scratch::TempDir dir_;
    int n_{0};
};

// Splits a stream into messages without losing a byte; the last may be shorter. Fixed cuts turn
// 3000 bytes into 1316, 1316 and 368. Random cuts ignore packet bounds, so packets are split
// between messages.
std::vector<std::string> cut(const std::string& ts, bool random) {
    std::vector<std::string> out;
    // The fixed seed makes the random cuts the same on each run.
    std::mt19937 rng(7);
    for (size_t off = 0; off < ts.size();) {
        size_t n = random ? std::uniform_int_distribution<size_t>(1, 1456)(rng) : 1316;
        if (n > ts.size() - off) n = ts.size() - off;
        out.push_back(ts.substr(off, n));
        off += n;
    }
    return out;
}

// The cast keeps a third byte of 0x80 or more from being sign-extended, which would turn the whole
// PID negative.
int pid_of(const std::string& packet) { return ((packet[1] & 0x1F) << 8) | static_cast<uint8_t>(packet[2]); }

// Builds a packet that is all payload, without an adaptation field. The PID must fit in 13 bits;
// the counter is cut to its low four.
std::string packet(int pid, uint8_t cc, bool start, uint8_t fill) {
    std::string p(188, static_cast<char>(fill));
    p[0] = 0x47;
    p[1] = static_cast<char>((start ? 0x40 : 0) | (pid >> 8));
    p[2] = static_cast<char>(pid & 0xFF);
    p[3] = static_cast<char>(0x10 | (cc & 0x0F));
    return p;
}

}  // namespace

// 50 frames with a key picture every 10 give 5. The count must be the same when messages cut
// packets apart, so the scanner has to carry the rest of a packet from one message to the next.
TEST_F(Sources, KeyPicturesMediaAndTables) {
    struct Case {
        const char* name;
        std::string args;
        int keys;  // key pictures in the stream (-g 10 over 2 s at 25 fps)
    };
    const Case cases[] = {
        {"h264 and aac",
         "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine -t 2 -c:v libx264 -preset ultrafast -bf 0 "
         "-g 10 -c:a aac",
         5},
        {"h265", "-f lavfi -i testsrc2=size=160x120:rate=25 -t 2 -c:v libx265 -preset ultrafast -g 10 "
                 "-x265-params log-level=error:keyint=10:min-keyint=10:scenecut=0",
         5},
    };
    for (const Case& c : cases) {
        const std::string ts = encode(c.args);
        ASSERT_FALSE(ts.empty()) << c.name;
        for (bool random : {false, true}) {
            TsScan scan;
            int keys = 0, media = 0;
            const std::vector<std::string> msgs = cut(ts, random);
            for (const std::string& m : msgs) {
                const TsScan::Found f = scan.scan(m.data(), m.size());
                keys += f.key;
                media += f.media;
            }
            EXPECT_EQ(keys, c.keys) << c.name << (random ? ", cut anywhere" : "");
            EXPECT_GT(media, static_cast<int>(msgs.size()) * 9 / 10) << c.name;
            // 376 bytes are two packets, the PAT and then the PMT.
            ASSERT_EQ(scan.tables().size(), 376u) << c.name;
            EXPECT_EQ(pid_of(scan.tables()), 0) << c.name;
            EXPECT_EQ(scan.tables()[188], 0x47) << c.name;
        }
    }
}

// A CBR encoder whose input died sends null packets, or tables alone: no
// media; a stream without video starts anywhere once its tables are known.
TEST_F(Sources, NullPacketsAndTablesAloneAreNoMedia) {
    const std::string ts = encode("-f lavfi -i sine -t 1 -c:a aac");
    ASSERT_FALSE(ts.empty());
    TsScan scan;
    int media = 0, keys = 0;
    // One packet at a time, so each result belongs to a single packet; a short tail would be
    // skipped.
    for (size_t off = 0; off + 188 <= ts.size(); off += 188) {
        const TsScan::Found f = scan.scan(ts.data() + off, 188);
        media += f.media;
        keys += f.key;
    }
    EXPECT_GT(media, 10);
    EXPECT_GT(keys, 10);
    const std::string tables = scan.tables();
    ASSERT_EQ(tables.size(), 376u);
    for (int i = 0; i < 50; ++i) {
        std::string nulls;
        // Seven null packets fill one 1316-byte message.
        for (int k = 0; k < 7; ++k) nulls += packet(0x1FFF, static_cast<uint8_t>(k), false, 0xFF);
        EXPECT_FALSE(scan.scan(nulls.data(), nulls.size()).media);
        EXPECT_FALSE(scan.scan(tables.data(), tables.size()).media);
    }
}

namespace {

// Keeps what the manager sends to a player instead of writing it to a socket. The data is copied,
// so it stays readable after the call.
class Player : public SRTEndpoint {
public:
    explicit Player(const std::string& url) {
        set_url(url);
        set_sock(12345);  // never used: handle_output is ours
    }
    std::string get_info(bool) override { return "player"; }
    void handle_output(const char* data, int len) override { got.emplace_back(data, static_cast<size_t>(len)); }
    std::vector<std::string> got;
};

}  // namespace

// A player joining an encoder's stream mid-GOP starts at the next key
// picture, the PAT and PMT in front, and decodes from its first message.
TEST_F(Sources, PlayerJoiningMidGopStartsAtAKeyPictureWithTheTables) {
    const std::string ts = encode("-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine -t 3 -c:v libx264 "
                                  "-preset ultrafast -bf 0 -g 25 -c:a aac");
    ASSERT_FALSE(ts.empty());
    // The setting is global, so its value is saved here and put back at the end of the test.
    const bool bridged = Config::mHasSrtRtmp;
    Config::mHasSrtRtmp = false;
    SRTManager m;
    SRTConnection pub;
    // Publisher and player use the same URL, which is how the manager brings them together.
    pub.set_url("10.0.0.5:9000/live/cam1");
    pub.set_sock(4242);
    pub.set_player(false);
    ASSERT_TRUE(m.add_publish(&pub));
    auto* player = new Player("10.0.0.5:9000/live/cam1");
    const std::vector<std::string> msgs = cut(ts, false);
    for (size_t i = 0; i < msgs.size(); ++i) {
        // A fifth of three seconds is about 0.6 s in, while the second key picture comes at 1 s.
        // The player must therefore wait for that one.
        if (i == msgs.size() / 5) {
            ASSERT_TRUE(m.add_player(player));  // in the first GOP
        }
        pub.handle_input(msgs[i].data(), static_cast<int>(msgs[i].size()));
    }
    ASSERT_GT(player->got.size(), 2u);
    TsScan fresh;
    EXPECT_EQ(player->got[0].size(), 376u);
    EXPECT_EQ(pid_of(player->got[0]), 0);
    // The new scanner must read the tables first: they tell it which PID carries the video in the
    // next message.
    fresh.scan(player->got[0].data(), player->got[0].size());
    EXPECT_TRUE(fresh.scan(player->got[1].data(), player->got[1].size()).key);
    std::string played;
    for (const std::string& g : player->got) played += g;
    const std::string path = dir_.file("played.ts");
    {
        // Leaving the scope flushes the file before ffmpeg opens it.
        std::ofstream out(path, std::ios::binary);
        out << played;
    }
    EXPECT_EQ(scratch::capture("ffmpeg -v error -nostdin -i " + path + " -f null - 2>&1"), "");
    // The player is taken off the manager before it is deleted, so the manager does not keep a
    // pointer to freed memory.
    EXPECT_TRUE(m.del_player(player));
    EXPECT_TRUE(m.del_publish(&pub));
    delete player;
    Config::mHasSrtRtmp = bridged;
}
