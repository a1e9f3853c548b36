// The program-stream demuxer over arbitrary bytes: the input is cut into RTP
// payloads of up to 1400 bytes, a frame per 4 packets, the last one marked
// when the first input byte is odd.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rtp/ps_demux.h"

using namespace Ferrolite;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool marker = data[0] & 1;
    RTPStream s;
    s.set_type(kMediaPsH264);
    std::vector<media_data*> video, audio;
    std::vector<rtp_package_t> recs;
    size_t pos = 1;
    uint32_t ts = 0;
    while (pos < size) {
        recs.clear();
        for (int k = 0; k < 4 && pos < size; ++k) {
            size_t n = size - pos < 1400 ? size - pos : 1400;
            rtp_package_t r;
            std::string d(12, '\0');
            d[0] = static_cast<char>(0x80);
            d[1] = static_cast<char>((marker && k == 3) ? 0xE0 : 0x60);
            wr32(&d[4], ts);
            d.append(reinterpret_cast<const char*>(data + pos), n);
            init_rtp_packet(d.data(), d.size(), &r);
            recs.push_back(r);
            pos += n;
        }
        std::vector<rtp_package_t*> pkts;
        for (auto& r : recs) pkts.push_back(&r);
        get_data_ps(&s, pkts, &video, &audio);
        ts += 3600;
    }
    for (auto* m : video) s.put_media_cache(m);
    for (auto* m : audio) s.put_media_cache(m);
    return 0;
}
