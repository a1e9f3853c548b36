/*
 * Tests parsing of AAC sequence headers and the conversion between an AAC configuration and 7-byte
 * ADTS headers. Fixed byte strings pin down single fields and failure results. make_adts_header
 * fills an adts_hdr from a configuration, write_adts_header packs it, and read_adts_header unpacks
 * it again. The last test goes the other way on ffmpeg output: it derives the configuration from
 * each header and must get the same 7 bytes back.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "media/codec.h"
#include "tests/media/media_test_util.h"

using mtest::bytes;

TEST(AacHeader, SampleRateAndChannels) {
    // Two FLV bytes precede the configuration. With nothing behind them the fields count as zero:
    // index 0 means 96000, with 0 channels. Index 13 has no rate and gives 0, yet parsing still
    // succeeds.
    struct Case {
        const char* name;
        std::string header;
        uint32_t rate;
        uint8_t channels;
    } cases[] = {
        {"prefix only", bytes({0xAF, 0x00}), 96000, 0},
        {"LC 44100 stereo", bytes({0xAF, 0x00, 0x12, 0x10}), 44100, 2},
        // SBR (type 5), index 4, ch 2, extension index 3: the extension wins
        {"SBR extension", bytes({0xAF, 0x00, 0x2A, 0x11, 0x80}), 48000, 2},
        {"index 13", bytes({0xAF, 0x00, 0x16, 0x90}), 0, 2},
        // index 15: explicit 24-bit rate 0x00AC44 (44100), channel 1
        {"explicit rate", bytes({0xAF, 0x00, 0x17, 0x80, 0x56, 0x22, 0x08}), 44100, 1},
    };
    for (const auto& c : cases) {
        audio_attr a;
        // The sample size is not taken from the header, so a preset value must survive.
        a.bits = 9;
        EXPECT_TRUE(rtmp_parse_aac_header(c.header, a)) << c.name;
        EXPECT_EQ(a.sample_rate, c.rate) << c.name;
        EXPECT_EQ(a.channels, c.channels) << c.name;
        EXPECT_EQ(a.bits, 9) << c.name;
    }
    audio_attr untouched;
    untouched.sample_rate = 1234;
    EXPECT_FALSE(rtmp_parse_aac_header("", untouched));
    EXPECT_EQ(untouched.sample_rate, 1234u);
}

TEST(AacHeader, PcmPreset) {
    audio_attr a;
    EXPECT_EQ(get_pcm_attr(a), 0);
    EXPECT_EQ(a.bits, 16);
    EXPECT_EQ(a.channels, 1);
    EXPECT_EQ(a.sample_rate, 8000u);
}

TEST(Adts, MakeWriteReadRoundTrip) {
    adts_hdr h{};
    // 0x12 0x10 splits into 00010 0100 0010 000: object type 2, rate index 4, two channels. The
    // profile is the type minus one. The length starts at 7 for the bare header, and the caller
    // adds the payload.
    ASSERT_TRUE(make_adts_header(bytes({0x12, 0x10}), h));
    EXPECT_EQ(h.profile, 1);
    EXPECT_EQ(h.sampling_frequency_index, 4);
    EXPECT_EQ(h.channel_configuration, 2);
    EXPECT_EQ(h.aac_frame_length, 7);
    uint8_t out[7];
    ASSERT_TRUE(write_adts_header(h, out));
    // Length 7 puts 111 at the top of byte 5; the ones after it, running into byte 6, are the
    // buffer fullness.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 7), bytes({0xFF, 0xF1, 0x50, 0x80, 0x00, 0xFF, 0xFC}));

    // 6007 is 10 11101110 111 in 13 bits, so each of the three bytes that share the length gets a
    // part of it.
    h.aac_frame_length = 7 + 6000;
    h.number_of_raw_data_blocks_in_frame = 2;
    write_adts_header(h, out);
    adts_hdr back{};
    ASSERT_TRUE(read_adts_header(out, 7, back));
    EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0);
    EXPECT_EQ(back.syncword, 0xFFF);

    adts_hdr keep{};
    // A marker value: calls that fail must leave the struct alone.
    keep.profile = 3;
    EXPECT_FALSE(make_adts_header(bytes({0x12}), keep));
    EXPECT_EQ(keep.profile, 3);
    EXPECT_FALSE(read_adts_header(out, 6, keep));
    EXPECT_FALSE(read_adts_header(nullptr, 7, keep));
    EXPECT_EQ(keep.profile, 3);
}

TEST(Adts, WideChannelConfigurationStaysInItsField) {
    adts_hdr h{};
    ASSERT_TRUE(make_adts_header(bytes({0x12, 0x40}), h));  // channel configuration 8
    EXPECT_EQ(h.channel_configuration, 8);
    uint8_t out[7];
    write_adts_header(h, out);
    adts_hdr back{};
    read_adts_header(out, 7, back);
    // 8 is 1000 in binary, but the ADTS field has three bits and stores 000. An unmasked fourth
    // bit would land in private_bit, just above the field.
    EXPECT_EQ(back.private_bit, 0);
    EXPECT_EQ(back.channel_configuration, 0);
}

// Real encoder output: every ADTS header rebuilds from the configuration it
// implies, and the rates agree with ffprobe.
TEST(Adts, EncoderStreamsRoundTrip) {
    mtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const int rates[] = {44100, 48000, 22050};
    for (int rate : rates) {
        const std::string path = dir.file("a" + std::to_string(rate) + ".aac");
        ASSERT_TRUE(mtest::run("ffmpeg -v error -y -f lavfi -i sine=frequency=500:sample_rate=" + std::to_string(rate) +
                               ":duration=1 -ac 2 -c:a aac -f adts '" + path + "'"));
        Json::Value s = mtest::probe(path);
        ASSERT_EQ(mtest::to_int(s["sample_rate"]), rate);
        const std::string data = mtest::read_file(path);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
        size_t i = 0;
        int frames = 0;
        while (i + 7 <= data.size()) {
            adts_hdr h{};
            ASSERT_TRUE(read_adts_header(p + i, data.size() - i, h));
            ASSERT_EQ(h.syncword, 0xFFF);
            // 7 header bytes and at least one of payload; this also guarantees that the walk moves
            // on.
            ASSERT_GE(h.aac_frame_length, 8);
            // AudioSpecificConfig: object type, index, channels
            const int type = h.profile + 1;
            // Five bits of type, four of index, four of channels, three zeros. The index straddles
            // the bytes: type 2, index 3 and two channels give 0x11 0x90.
            std::string config = bytes({(type << 3) | (h.sampling_frequency_index >> 1),
                                        ((h.sampling_frequency_index & 1) << 7) | (h.channel_configuration << 3)});
            if (frames == 0) {
                audio_attr a;
                ASSERT_TRUE(rtmp_parse_aac_header(bytes({0xAF, 0x00}) + config, a));
                EXPECT_EQ(a.sample_rate, static_cast<uint32_t>(rate));
                EXPECT_EQ(a.channels, mtest::to_int(s["channels"]));
                EXPECT_EQ(aac_sample_rate(static_cast<unsigned>(h.sampling_frequency_index)),
                          static_cast<uint32_t>(rate));
            }
            adts_hdr made{};
            ASSERT_TRUE(make_adts_header(config, made));
            // Length and buffer fullness vary by frame and cannot come from the configuration, so
            // they are copied before comparing.
            made.aac_frame_length = h.aac_frame_length;
            made.adts_buffer_fullness = h.adts_buffer_fullness;
            uint8_t out[7];
            write_adts_header(made, out);
            ASSERT_EQ(std::memcmp(out, p + i, 7), 0) << "frame " << frames;
            i += static_cast<size_t>(h.aac_frame_length);
            ++frames;
        }
        // The frame lengths must add up to the file size, with no bytes left over.
        EXPECT_EQ(i, data.size());
        // A frame holds 1024 samples, so one second at 44100 Hz must give more than 43 - 2 = 41
        // frames.
        EXPECT_GT(frames, rate / 1024 - 2);
    }
}
