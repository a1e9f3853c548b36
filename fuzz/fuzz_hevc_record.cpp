// hvcC reader and the VPS/SPS/PPS walkers over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "media/hevc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto rec = std::make_unique<HEVCDecoderConfigurationRecord>();
    hvcc_init(rec.get());
    if (hvcc_decoder(rec.get(), data, size) > 0) {
        std::string out;
        hvcc_encoder(rec.get(), out);
    }
    video_attr attr;
    get_rtmp_sps_pps_vps(in, *rec, attr);

    // Initialised again so the walkers don't start from fields the hvcC reader left.
    hvcc_init(rec.get());
    hvcc_parse_vps(in, rec.get());
    hvcc_parse_sps(in, rec.get());
    hvcc_parse_pps(in, rec.get());
    // The start offset may lie past the end: 3 bytes beginning with 200 give pos 200 for size 3.
    // The last argument is masked to 0..7.
    size_t pos = size ? data[0] : 0;
    hvcc_parse_ptl(data, pos, size, rec.get(), size > 1 ? data[1] & 7 : 0);

    attr.vps = attr.sps = attr.pps = std::string(in);
    std::string out;
    rtmp_write_hevc_header(attr, out);
    return 0;
}
