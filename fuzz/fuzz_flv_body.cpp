// FLV tag body queries and NAL extractors over arbitrary bodies. The first
// byte picks the message type and the NAL length size; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "media/shared_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t sel = data[0];
    ++data;
    --size;
    SharedBuffer f;
    // exact-size storage so ASan catches any read past the body
    if (size > 0) {
        if (!f.auto_size(size)) return 0;
        memcpy(f.data, data, size);
    }
    f.length = size;
    f.msg_type = (sel & 1) ? 9 : 8;
    f.timestamp = 0xFFFFFF00u;
    const int length_size = ((sel >> 1) & 3) + 1;

    volatile int sink = 0;
    sink = sink + f.get_codec_aid() + f.is_audio_aac() + f.is_audio_sequence_header();
    sink = sink + f.get_codec_vid() + f.get_frame_type() + f.is_video_keyframe() + f.get_video_offset();
    sink = sink + f.is_video_sequence_header() + f.get_pts_time();
    std::string stored;
    sink = sink + f.is_sps_change(stored) + f.is_aac_change(stored);

    const std::string sets("\x00\x00\x00\x01\x67", 5);
    std::string out;
    f.getAvccData(length_size, sets, out);
    out.clear();
    f.getAnnexbData(sets, out);
    std::vector<rtmp_buffer> slices;
    f.getNaluData(length_size, (sel & 8) != 0, slices);
    for (const rtmp_buffer& s : slices) {
        if (s.start < f.data || s.start + s.length > f.data + f.length) __builtin_trap();
    }
    return 0;
}
