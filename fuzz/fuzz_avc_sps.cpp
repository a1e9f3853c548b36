// SPS reader, AVC record reader and Annex B conversion over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "media/annexb.h"
#include "media/avc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    int w = 0, h = 0, fps = 0;
    // Both values of the flag run on the same bytes.
    rtmp_parse_avc_header(in, true, w, h, fps);
    rtmp_parse_avc_header(in, false, w, h, fps);
    video_attr attr;
    int ls = 0;
    get_rtmp_sps_pps(in, ls, attr);
    std::string rec;
    rtmp_write_avc_header(in, in, rec);

    // Stripping works in place and the fuzzer's input is const, so it gets a copy.
    std::string buf(in);
    size_t len = buf.size();
    strip_emulation_prevention(reinterpret_cast<uint8_t*>(buf.data()), len);

    std::string out;
    // attr has already been through get_rtmp_sps_pps, so the conversions can also meet parameter
    // sets taken from this input.
    annexb_2_avcc(true, in, attr, out);
    annexb_2_avcc(false, in, attr, out);
    get_annexb_sps_pps(in, attr, out);
    std::deque<annex_data> units;
    get_annexb_sps_pps_vps(in, attr, units);
    h264_fmt f;
    h264_format(f, in.data(), in.size());
    // data[0] needs at least one byte; its low five bits are the H.264 NAL type, so 0x65 gives 5.
    if (size > 0) {
        h264_nalu_data n{static_cast<uint8_t>(data[0] & 0x1F), static_cast<uint32_t>(size), data, 0};
        get_frame_type(n);
    }
    return 0;
}
