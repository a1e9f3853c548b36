#pragma once
// Reader of HLS playlist text (RFC 8216): header, version, the independent
// segments flag and the attribute lists of variants and renditions.
#include <cstdint>
#include <string>
#include <vector>

struct hls_stream_inf {
    int32_t program_id = 0;
    int32_t hdcp_level = 0;  // 0 not given, 1 NONE, 2 TYPE-0
    float bandwidth = 0;
    float average_bandwidth = 0;
    float frame_rate = 0;
    std::string codecs;
    std::string video;
    std::string audio;
    std::string unused;
    std::string subtitles;
    std::string closed_captions;
    int32_t width = 0;
    int32_t height = 0;
};

struct hls_media {
    int type = 0;         // 1 VIDEO, 2 AUDIO, 3 SUBTITLES, 4 CLOSED-CAPTIONS, 5 other
    int instream_id = 0;  // 1..4 CC1..CC4, 5 SERVICEn, 6 other
    int service = 0;
    bool is_default = false;
    bool autoselect = false;
    bool forced = false;
    std::string group_id;
    std::string name;
    std::string language;
    std::string assoc_language;
    std::string uri;
    std::string characteristics;
    std::string channels;
};

class HLSParse {
public:
    HLSParse() = default;
    virtual ~HLSParse() = default;

    // 0 when the first line is "#EXTM3U", else 110
    int parse(const std::string& text);
    int parse_tag(const std::string& line);
    int parse_stream_inf(std::vector<std::string>& attributes);
    int parse_media(std::vector<std::string>& attributes);
    // the same, keeping what was read
    int parse_stream_inf(std::vector<std::string>& attributes, hls_stream_inf& out);
    int parse_media(std::vector<std::string>& attributes, hls_media& out);

    // attribute list split at commas outside double-quoted strings
    static std::vector<std::string> split_attributes(const std::string& list);

    int version = 0;
    bool independent_segments = false;
};
