// The SRT ingest bridge over arbitrary bytes: messages cut where the input
// says, through the carry-over, the TS demuxer and the conversion into FLV
// bodies, whose times must stay on the one base.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "srt/srt_bridge.h"

namespace {

class Check : public SRTBridgeSink {
public:
    void set_acodec(codec_id) override {}
    void set_vcodec(codec_id) override {}
    void send_audio(const char* d, size_t n, rtmp_audio_hdr& h) override {
        if ((n > 0 && !d) || h.pts != h.dts || h.dts < 0) std::abort();
    }
    void send_video(const char* d, size_t n, rtmp_video_hdr& h) override {
        if ((n > 0 && !d) || h.pts < h.dts || h.dts < 0) std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Check sink;
    SRTBridge bridge(sink, "fuzz");
    // the first byte seeds the message lengths (1 to 1456)
    uint32_t state = data[0] * 2654435761u + 1;
    std::vector<char> buf(data + 1, data + size);
    size_t off = 0;
    while (off < buf.size()) {
        state = state * 1103515245u + 12345u;
        size_t n = 1 + (state >> 8) % 1456;
        if (n > buf.size() - off) n = buf.size() - off;
        bridge.input(buf.data() + off, n);
        off += n;
    }
    return 0;
}
