/*
 * Translates FLV header fields and metadata into the server's codec numbers, sample rates and
 * names, and builds the directory a recording goes to. The rtmp_sound_ helpers that take a byte
 * each read bit fields of an FLV audio tag's first byte, and rtmp_sound_attr gathers three of
 * them. Codec ids from tags and from stream metadata end in the same CODEC_ values, with a
 * configurable extra id for H.265 read from Config. Nothing is kept between calls.
 */
#include "rtmp/flv_codec.h"

#include <ctime>

#include "core/config.h"
#include "core/files.h"
#include "core/os.h"
#include "core/text.h"
#include "media/codec.h"
#include "media/media_url.h"

namespace {

const char* const kSoundNames[18] = {
    "linear_pcm_pe", "ad_pcm",   "mp3",       "linear_pcm_le", "nellymoser_16k", "nellymoser_8k",
    "nellymoser",    "g711_alaw", "g711_ulaw", "reserved",      "aac",            "speex",
    "reserved",      "reserved", "mp3_8k",    "device_ss",     "reserved",       "disabled"};

const char* const kVideoNames[10] = {"reserved", "reserved", "h263",    "screen",  "vp6",
                                     "vp6_wac",  "screen_v2", "h264",   "disable", "reserved"};

// True only when a whole path component is "..": "a/../b" matches, "a..b" does not. Slash and
// backslash both count as separators.
bool has_parent_step(const std::string& name) {
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

// Byte 0xAF, binary 1010 1111, read by this and the next three functions: format 10 from the top
// four bits, rate index 3 for 44100 Hz, then 16 bits and 2 channels from the last two.
int rtmp_sound_format(char b) { return (static_cast<unsigned char>(b) >> 4) & 0x0F; }

int rtmp_sound_rate(char b) {
    static const int rates[4] = {5512, 11025, 22050, 44100};
    return rates[(static_cast<unsigned char>(b) >> 2) & 0x03];
}

int rtmp_sound_size(char b) { return (b & 0x02) ? 16 : 8; }

int rtmp_sound_channel(char b) { return (b & 0x01) ? 2 : 1; }

int rtmp_sound_attr(char b, audio_attr& a) {
    a.bits = static_cast<uint8_t>(rtmp_sound_size(b));
    a.channels = static_cast<uint8_t>(rtmp_sound_channel(b));
    a.sample_rate = static_cast<uint32_t>(rtmp_sound_rate(b));
    return 0;
}

int rtmp_sound_samplerate(int hz) {
    switch (hz) {
        case 5512: return 0;
        case 11025: return 1;
        case 22050: return 2;
        case 44100: return 3;
        case 48000: return 3;  // FLV has no code for 48 kHz; AAC carries the real rate
        default: return -1;
    }
}

int rtmp_acodecid(unsigned int id) {
    switch (id) {
        case 7: return CODEC_G711A;
        case 8: return CODEC_G711U;
        case 10: return CODEC_AAC;
        default: return CODEC_NONE;
    }
}

int rtmp_vcodecid(unsigned int id) {
    if (id == 7) return CODEC_H264;
    if (id == kFourCCHvc1) return CODEC_H265;
    // A negative setting switches the configurable id off; without that test, -1 would match id
    // 4294967295 after the cast.
    if (Config::mCodecIdH265 >= 0 && id == static_cast<unsigned int>(Config::mCodecIdH265)) return CODEC_H265;
    return CODEC_NONE;
}

// Returns static strings, which the caller must not free. Entries 16 and 17 lie beyond what the
// 4-bit format field of a tag can hold.
const char* rtmp_acodec(unsigned int id) { return id < 18 ? kSoundNames[id] : "unknown"; }

const char* rtmp_vcodec(unsigned int id) {
    if (id < 10) return kVideoNames[id];
    // the legacy H.265 id is only taken above the ids FLV itself defines
    if (id == 10) return "unknown";
    if (id == kFourCCHvc1) return "h265";
    if (id == kFourCCVp09) return "vp9";
    if (id == kFourCCAv01) return "av1";
    if (Config::mCodecIdH265 >= 0 && id == static_cast<unsigned int>(Config::mCodecIdH265)) return "h265";
    return "unknown";
}

// String values are matched whatever the key. Numbers depend on it: videocodecid selects the video
// ids, and other keys are read as audio ids.
int rtmp_get_codec_id(std::map<std::string, AMFValue>& meta, const std::string& key) {
    auto it = meta.find(key);
    if (it == meta.end()) return CODEC_NONE;
    const AMFValue& v = it->second;
    if (v.type == AMF_STRING) {
        // A null string pointer reads as an empty string; the const reference keeps the temporary
        // alive.
        const std::string& s = v.value.string ? *v.value.string : std::string();
        if (s == "avc1") return CODEC_H264;
        if (s == "mp4a") return CODEC_AAC;
        return CODEC_NONE;
    }
    double num;
    if (v.type == AMF_NUMBER) {
        num = v.value.number;
    } else if (v.type == AMF_INTEGER) {
        num = v.value.integer;
    } else {
        return CODEC_NONE;
    }
    // a NaN or out-of-range number must not reach the integer conversion
    if (!(num > -2147483648.0 && num < 2147483648.0)) return CODEC_NONE;
    int id = static_cast<int>(num);
    if (key == "videocodecid") {
        if (id == 7) return CODEC_H264;
        if (id == Config::mCodecIdH265) return CODEC_H265;
        return CODEC_NONE;
    }
    // A negative id wraps to a large unsigned value and so ends as CODEC_NONE.
    return rtmp_acodecid(static_cast<unsigned int>(id));
}

std::string get_rec_mode(bool record) {
    if (!record) return "none";
    switch (Config::mRecMode) {
        case 0: return "hls";
        case 1: return "mp4";
        case 2: return "dash";
        default: return "none";
    }
}

std::string get_rec_store(int index, media_url& url) {
    std::string root;
    if (index == -1) {
        root = Ferrolite::get_rec_path();
    } else if (index >= 0 && static_cast<size_t>(index) < Config::mRecordPath.size()) {
        root = Config::mRecordPath[static_cast<size_t>(index)];
    } else {
        return std::string();
    }
    if (root.empty()) return std::string();
    std::string host = ta2w(url.host());
    std::string stream = ta2w(url.stream);
    // Has to come before create_directory, so that a refused name leaves no directory behind.
    if (has_parent_step(host) || has_parent_step(stream)) return std::string();

    // A four-digit year makes 10 characters plus the terminator, which fits in 16.
    char day[16] = {0};
    time_t now = time(nullptr);
    struct tm local {};
    if (!Ferrolite::os_local_time(now, local) || strftime(day, sizeof(day), "%Y-%m-%d", &local) == 0)
        return std::string();

    // No separator is added after root, so the root has to end with one: "/rec/" with host "h" and
    // stream "s" gives "/rec/h/s/" followed by the day.
    std::string path = root + host + "/" + stream + "/" + day;
    if (!Ferrolite::create_directory(path)) return std::string();
    return path;
}
