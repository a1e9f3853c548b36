/*
 * Runs the FLV codec helpers over small tables in which each row pairs an input with its expected
 * answer. The tables cover the audio header byte, codec numbers and names, codec ids from
 * metadata, and the choice of a recording folder. Some helpers depend on static Config fields, so
 * the tests that change them derive from FlvCodecConfig, which resets them afterwards. RecStore
 * builds on that and also moves the process into a temporary directory, because the default
 * recording root depends on the current directory.
 */
#include "rtmp/flv_codec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <ctime>

#include "../core/helpers_support.h"
#include "core/config.h"
#include "media/codec.h"
#include "media/media_url.h"

namespace {

// The byte packs four fields: format in the top four bits, then two bits of rate, one of sample
// size and one of channels. 0x72 is 0111 00 1 0, so format 7, rate 5512, 16 bits and mono.
TEST(FlvCodec, SoundHeaderByte) {
    struct Case {
        unsigned char b;
        int format, rate, size, channels;
    } cases[] = {
        {0xAF, 10, 44100, 16, 2}, {0x72, 7, 5512, 16, 1}, {0x85, 8, 11025, 8, 2},
        {0x28, 2, 22050, 8, 1},   {0xFF, 15, 44100, 16, 2}, {0x00, 0, 5512, 8, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.b));
        // Values from 0x80 up turn negative where char is signed, so 0xAF and 0xFF also check that
        // sign extension does not spoil the format.
        const char b = static_cast<char>(c.b);
        EXPECT_EQ(rtmp_sound_format(b), c.format);
        EXPECT_EQ(rtmp_sound_rate(b), c.rate);
        EXPECT_EQ(rtmp_sound_size(b), c.size);
        EXPECT_EQ(rtmp_sound_channel(b), c.channels);
        audio_attr a;
        EXPECT_EQ(rtmp_sound_attr(b, a), 0);
        EXPECT_EQ(a.bits, c.size);
        EXPECT_EQ(a.channels, c.channels);
        EXPECT_EQ(a.sample_rate, static_cast<uint32_t>(c.rate));
    }
}

TEST(FlvCodec, SampleRateCodes) {
    // 48000 shares code 3 with 44100, since two bits have room for four rates only. Rates without
    // a code, zero and negatives give -1.
    const std::pair<int, int> cases[] = {{5512, 0}, {11025, 1}, {22050, 2}, {44100, 3},
                                         {48000, 3}, {8000, -1}, {0, -1},   {-44100, -1}};
    for (auto [hz, code] : cases) EXPECT_EQ(rtmp_sound_samplerate(hz), code) << hz;
}

class FlvCodecConfig : public ::testing::Test {
protected:
    void TearDown() override {
        Config::mCodecIdH265 = 12;
        Config::mRecMode = 0;
        Config::mRecordPath.clear();
    }
};

TEST_F(FlvCodecConfig, CodecNumbers) {
    const std::pair<unsigned, int> audio[] = {{7, CODEC_G711A}, {8, CODEC_G711U}, {10, CODEC_AAC},
                                              {2, CODEC_NONE},  {11, CODEC_NONE}, {UINT_MAX, CODEC_NONE}};
    for (auto [id, want] : audio) EXPECT_EQ(rtmp_acodecid(id), want) << id;
    // Audio and video numbers are separate spaces: 7 is H.264 here but A-law above. The AV1 FourCC
    // gives CODEC_NONE, although rtmp_vcodec has a name for it.
    const std::pair<unsigned, int> video[] = {{7, CODEC_H264}, {12, CODEC_H265},  {kFourCCHvc1, CODEC_H265},
                                              {kFourCCAv01, CODEC_NONE}, {13, CODEC_NONE}, {0, CODEC_NONE}};
    for (auto [id, want] : video) EXPECT_EQ(rtmp_vcodecid(id), want) << id;
    Config::mCodecIdH265 = 13;
    EXPECT_EQ(rtmp_vcodecid(13), CODEC_H265);
    EXPECT_EQ(rtmp_vcodecid(12), CODEC_NONE);
}

TEST_F(FlvCodecConfig, CodecNames) {
    const std::pair<unsigned, const char*> audio[] = {
        {0, "linear_pcm_pe"}, {2, "mp3"}, {7, "g711_alaw"}, {8, "g711_ulaw"}, {10, "aac"},
        {14, "mp3_8k"},       {17, "disabled"}, {18, "unknown"}, {UINT_MAX, "unknown"}};
    for (auto [id, want] : audio) EXPECT_STREQ(rtmp_acodec(id), want) << id;
    const std::pair<unsigned, const char*> video[] = {
        {0, "reserved"}, {2, "h263"},   {7, "h264"},          {8, "disable"},      {9, "reserved"},
        {10, "unknown"}, {12, "h265"},  {13, "unknown"},      {kFourCCHvc1, "h265"}, {kFourCCVp09, "vp9"},
        {kFourCCAv01, "av1"}, {UINT_MAX, "unknown"}};
    for (auto [id, want] : video) EXPECT_STREQ(rtmp_vcodec(id), want) << id;
    // ids FLV defines itself win over a configured H.265 id
    Config::mCodecIdH265 = 7;
    EXPECT_STREQ(rtmp_vcodec(7), "h264");
}

TEST_F(FlvCodecConfig, MetadataCodecIds) {
    struct Case {
        AMFValue value;
        const char* key;
        int want;
    } cases[] = {
        {AMFValue(7.0), "videocodecid", CODEC_H264},     {AMFValue(12.0), "videocodecid", CODEC_H265},
        {AMFValue(10.0), "videocodecid", CODEC_NONE},    {AMFValue(10.0), "audiocodecid", CODEC_AAC},
        {AMFValue(7.0), "audiocodecid", CODEC_G711A},    {AMFValue(8.9), "audiocodecid", CODEC_G711U},
        {AMFValue("mp4a"), "audiocodecid", CODEC_AAC},   {AMFValue("avc1"), "audiocodecid", CODEC_H264},
        {AMFValue("hvc1"), "videocodecid", CODEC_NONE},  {AMFValue(true), "videocodecid", CODEC_NONE},
        {AMFValue(AMF_NULL), "videocodecid", CODEC_NONE}, {AMFValue(1e300), "audiocodecid", CODEC_NONE},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::map<std::string, AMFValue> meta;
        meta.emplace(c.key, c.value);
        EXPECT_EQ(rtmp_get_codec_id(meta, c.key), c.want);
    }
    std::map<std::string, AMFValue> empty;
    EXPECT_EQ(rtmp_get_codec_id(empty, "videocodecid"), CODEC_NONE);
}

TEST_F(FlvCodecConfig, RecordModes) {
    EXPECT_EQ(get_rec_mode(false), "none");
    const std::pair<int, const char*> modes[] = {{0, "hls"}, {1, "mp4"}, {2, "dash"}, {3, "none"}, {-1, "none"}};
    for (auto [mode, want] : modes) {
        Config::mRecMode = mode;
        EXPECT_EQ(get_rec_mode(true), want) << mode;
    }
}

class RecStore : public FlvCodecConfig {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        char cwd[PATH_MAX];
        ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
        old_cwd = cwd;
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
    }
    void TearDown() override {
        // old_cwd is still empty if SetUp stopped early, and then there is nothing to go back to.
        // TearDown runs before the members are destroyed, so the process has left dir by the time
        // dir goes away.
        if (!old_cwd.empty()) { EXPECT_EQ(chdir(old_cwd.c_str()), 0); }
        FlvCodecConfig::TearDown();
    }
    static std::string today() {
        char day[16];
        time_t now = time(nullptr);
        struct tm t {};
        localtime_r(&now, &t);
        strftime(day, sizeof(day), "%Y-%m-%d", &t);
        return day;
    }
    static bool is_dir(const std::string& p) {
        struct stat st {};
        return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    test_support::TempDir dir;
    std::string old_cwd;
};

TEST_F(RecStore, DefaultRootHostWithoutPortStreamAndDay) {
    media_url url;
    ASSERT_TRUE(url.parse("rtmp://10.0.0.5:1935/live/cam1"));
    std::string got = get_rec_store(-1, url);
    char real[PATH_MAX];
    // The result is expected as an absolute path with links resolved, so the temporary path is
    // resolved too. Port 1935 and the app "live" do not appear in it.
    ASSERT_TRUE(realpath(dir.path().c_str(), real));
    EXPECT_EQ(got, std::string(real) + "/rec/10.0.0.5/cam1/" + today());
    EXPECT_TRUE(is_dir(got));
}

TEST_F(RecStore, ParallelRootsByIndex) {
    Config::mRecordPath = {dir / "a/", dir / "b/"};
    media_url url;
    ASSERT_TRUE(url.parse("rtmp://host/live/s1"));
    // Index 1 selects the second root. An index past the end, or a negative one other than -1,
    // gives an empty string.
    EXPECT_EQ(get_rec_store(1, url), dir / "b/host/s1/" + today());
    EXPECT_EQ(get_rec_store(2, url), "");
    EXPECT_EQ(get_rec_store(-2, url), "");
}

TEST_F(RecStore, NamesThatLeaveTheRootAreRefused) {
    const char* streams[] = {"..", "../x", "a/../../x", "..\\x"};
    for (const char* s : streams) {
        SCOPED_TRACE(s);
        media_url url;
        // The fields are set directly, so each name reaches get_rec_store as written, without
        // passing through url.parse.
        url.address = "host";
        url.app = "live";
        url.stream = s;
        EXPECT_EQ(get_rec_store(-1, url), "");
    }
    media_url url;
    url.address = "..";
    url.stream = "cam";
    EXPECT_EQ(get_rec_store(-1, url), "");
    EXPECT_FALSE(is_dir(dir / "x"));
    // With ".." as the host, rec/../cam would land here, so the refusal must come before a
    // directory is made.
    EXPECT_FALSE(is_dir(dir / "cam"));
    // dots inside a name are harmless
    url.address = "h..1";
    url.stream = "a..b";
    EXPECT_NE(get_rec_store(-1, url), "");
}

}  // namespace
