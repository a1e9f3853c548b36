#pragma once
// Plain records of the ISO base media boxes the fragmented-MP4 muxer writes,
// each encoding itself (children included) into a string. Big-endian, 32-bit
// box sizes only. An encoder writes the sizes and counts it computes back
// into its record.
#include <cstdint>
#include <deque>
#include <string>

uint16_t mp4_hton16(uint16_t v);
uint32_t mp4_hton32(uint32_t v);
uint64_t mp4_hton64(uint64_t v);
// low 24 bits, most significant first
void to_be24(uint32_t v, uint8_t out[3]);
// 0: the host is taken as little-endian
int checkCpuEndian();

struct BaseBox {
    uint32_t size{0};
    char type[4]{};

    BaseBox() = default;
    explicit BaseBox(const char* t);
    // the 8 header bytes; size = payload_length + 8
    std::string encoder(unsigned payload_length);
};

struct FullBaseBox {
    uint32_t size{0};
    char type[4]{};
    uint8_t version{0};
    uint32_t flags{0};

    FullBaseBox() = default;
    FullBaseBox(const char* t, uint8_t v, uint32_t f);
    // the 12 header bytes; size = payload_length + 12
    std::string encoder(unsigned payload_length);
};

struct MvhdBox {
    FullBaseBox header{"mvhd", 0, 0};
    uint32_t creation_time{0};
    uint32_t modification_time{0};
    uint32_t timescale{1000};
    uint32_t duration{0};
    uint32_t rate{0x00010000};
    uint16_t volume{0x0100};
    uint32_t matrix[9]{0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    uint32_t next_track_ID{1};
    std::string encoder();
};

struct TkhdBox {
    FullBaseBox header{"tkhd", 0, 3};
    uint32_t creation_time{0};
    uint32_t modification_time{0};
    uint32_t track_ID{0};
    uint32_t duration{0};
    uint16_t layer{0};
    uint16_t alternate_group{0};
    uint16_t volume{0};
    uint32_t matrix[9]{0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    uint32_t width{0};   // 16.16
    uint32_t height{0};  // 16.16
    std::string encoder();
};

struct MdhdBox {
    FullBaseBox header{"mdhd", 0, 0};
    uint32_t creation_time{0};
    uint32_t modification_time{0};
    uint32_t timescale{0};
    uint32_t duration{0};
    uint16_t language{0x55C4};  // "und"
    std::string encoder();
};

struct HdlrBox {
    FullBaseBox header{"hdlr", 0, 0};
    char handler_type[4]{};
    std::string name;  // written with one NUL after it
    std::string encoder();
};

struct Avc1Box {
    BaseBox header{"avc1"};
    uint16_t width{0};
    uint16_t height{0};
    // avcC, used when `config` is empty
    uint8_t configuration_version{1};
    uint8_t profile{77};
    uint8_t profile_compatibility{0};
    uint8_t level{42};
    uint8_t length_size{0xFF};
    std::string sps;
    std::string pps;
    std::string config;  // AVCDecoderConfigurationRecord, copied unchanged
    std::string encoder();
};

struct Mp4aBox {
    BaseBox header{"mp4a"};
    uint16_t channelcount{2};
    uint16_t samplesize{16};
    uint32_t samplerate{0};
    uint32_t bitrate{128000};
    std::string config;  // AudioSpecificConfig: its first 2 bytes go into the esds
    std::string encoder();
};

// media kind: 1 audio (smhd, mp4a), 2 video (vmhd, avc1)
struct StblBox {
    BaseBox header{"stbl"};
    int kind{0};
    Avc1Box avc1;
    Mp4aBox mp4a;
    std::string encoder();
};

struct MinfBox {
    BaseBox header{"minf"};
    int kind{0};
    StblBox stbl;
    std::string encoder();
};

struct MdiaBox {
    BaseBox header{"mdia"};
    MdhdBox mdhd;
    HdlrBox hdlr;
    MinfBox minf;
};

struct TrakBox {
    BaseBox header{"trak"};
    TkhdBox tkhd;
    MdiaBox mdia;
};

struct TrexBox {
    FullBaseBox header{"trex", 0, 0};
    uint32_t track_ID{0};
    uint32_t default_sample_description_index{1};
    uint32_t default_sample_duration{0};
    uint32_t default_sample_size{0};
    uint32_t default_sample_flags{0};
};

struct MvexBox {
    BaseBox header{"mvex"};
    std::deque<TrexBox> trex;
    std::string encoder();
};

struct NameBox {
    uint32_t size{0};
    char type[4]{};
    std::string value;  // UTF-8, no terminator
};

struct IlstBox {
    BaseBox header{"ilst"};
    std::deque<NameBox> entries;
    std::string encoder();
};

struct MetaBox {
    FullBaseBox header{"meta", 0, 0};
    HdlrBox hdlr;  // "mdir", empty name
    IlstBox ilst;
};

struct UdtaBox {
    BaseBox header{"udta"};
    MetaBox meta;
    std::string encoder();
};

struct MoovBox {
    BaseBox header{"moov"};
    MvhdBox mvhd;
    std::deque<TrakBox> traks;
    MvexBox mvex;
    UdtaBox udta;
    std::string encoder();
};

struct MfhdBox {
    FullBaseBox header{"mfhd", 0, 0};
    uint32_t sequence_number{1};
    std::string encoder();
};

struct TfhdBox {
    FullBaseBox header{"tfhd", 0, 0};
    uint32_t track_ID{0};
    uint64_t base_data_offset{0};         // 0x01
    uint32_t sample_description_index{1}; // 0x02
    uint32_t default_sample_duration{0};  // 0x08
    uint32_t default_sample_size{0};      // 0x10
    uint32_t default_sample_flags{0};     // 0x20
};

struct TfdtBox {
    FullBaseBox header{"tfdt", 1, 0};
    uint64_t base_media_decode_time{0};
};

struct TrunBox {
    FullBaseBox header{"trun", 0, 0};
    uint32_t sample_count{0};
    int32_t data_offset{0};          // 0x01
    uint32_t first_sample_flags{0};  // 0x04
};

struct TrunSample {
    uint32_t duration{0};
    uint32_t size{0};
    uint32_t flags{0};
    uint32_t composition_time_offset{0};
};

struct TrafBox {
    BaseBox header{"traf"};
    TfhdBox tfhd;
    TfdtBox tfdt;
    TrunBox trun;
    std::deque<TrunSample> samples;
    std::deque<std::string> payloads;
};

struct MoofBox {
    BaseBox header{"moof"};
    MfhdBox mfhd;
    std::deque<TrafBox> trafs;
    std::string encoder();
};

struct TfraSample {
    uint64_t time{0};
    uint64_t moof_offset{0};
    uint8_t traf_number{1};
    uint8_t trun_number{1};
    uint8_t sample_number{1};
};

struct TfraBox {
    FullBaseBox header{"tfra", 1, 0};
    uint32_t track_ID{0};
    uint32_t lengths{0};  // reserved bits and the three 2-bit entry sizes, all 0
    uint32_t number_of_entry{0};
    std::deque<TfraSample> entries;
    std::string encoder();
};

struct MfroBox {
    FullBaseBox header{"mfro", 0, 0};
    uint32_t mfra_size{0};
    std::string encoder();
};
