// The live HLS writer over arbitrary publisher bodies: sequence headers and
// frames of any shape go through conversion and the TS muxer. The stream is
// named ".." so the segmenter touches no file; everything else runs.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "http/http_hls.h"
#include "media/shared_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    swapio_meta meta;
    meta.address.address = "127.0.0.1";
    meta.address.app = "live";
    meta.address.stream = "..";
    HTTPHls hls(meta);
    hls.add_track(CODEC_AAC, CODEC_H264);
    uint32_t ts = 1;
    // records: selector byte, 2-byte length, body
    while (size >= 3) {
        const uint8_t sel = data[0];
        size_t n = static_cast<size_t>(data[1]) << 8 | data[2];
        data += 3;
        size -= 3;
        if (n > size) n = size;
        const std::string body(reinterpret_cast<const char*>(data), n);
        data += n;
        size -= n;
        ts += sel >> 3;
        switch (sel & 7) {
            case 0: hls.put_aachdr(body); break;
            case 1: hls.put_spspps((sel & 8) ? 0x31637668u : 7u, body); break;
            case 2: hls.put_pcmhdr(sel >> 4); break;
            default: {
                SharedBuffer f;
                if (n > 0 && !f.auto_size(n)) return 0;
                if (n > 0) memcpy(f.data, body.data(), n);
                f.length = n;
                f.kind = 2;
                f.timestamp = ts;
                f.msg_type = (sel & 1) ? 9 : 8;
                if (f.msg_type == 9) hls.ts_process_video(&f);
                else hls.ts_process_audio(&f);
            }
        }
    }
    return 0;
}
