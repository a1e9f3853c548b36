// The hub-to-TS converter over arbitrary publisher headers and bodies. The
// input is a run of records: op byte, 16-bit length, bytes. Every message it
// yields must be seven whole TS packets, and a key one must open with the PAT.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "media/flv.h"
#include "media/shared_buffer.h"
#include "srt/ts_converter.h"

namespace {

class Sink : public RtmpTsConverter {
public:
    bool listening = true;

protected:
    bool has_listener() override { return listening; }
    void on_chunk(const uint8_t* chunk, int bytes, uint8_t, bool key) override {
        if (bytes != kChunkSize) __builtin_trap();
        for (int i = 0; i < bytes; i += kTsPacket)
            if (chunk[i] != 0x47) __builtin_trap();
        if (key && !(chunk[1] == 0x40 && chunk[2] == 0)) __builtin_trap();
    }
};

const uint32_t kVideoCodecs[] = {kFlvCodecAvc, static_cast<uint32_t>(kFourCCHevc), 12, 2};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Sink cv;
    uint32_t ts = 0;
    while (size >= 3) {
        const uint8_t op = data[0];
        const size_t n = static_cast<size_t>(data[1]) << 8 | data[2];
        data += 3;
        size -= 3;
        const size_t len = n < size ? n : size;
        const std::string body(reinterpret_cast<const char*>(data), len);
        data += len;
        size -= len;
        ts += op >> 4;
        switch (op & 0x07) {
            case 0:
                cv.put_aachdr(body);
                break;
            case 1:
                cv.put_spspps(kVideoCodecs[(op >> 3) & 3], body);
                break;
            case 2:
            case 3: {
                // exact-size storage so ASan catches any read past the body
                SharedBuffer f;
                if (len > 0) {
                    if (!f.auto_size(len)) return 0;
                    memcpy(f.data, body.data(), len);
                }
                f.length = len;
                f.msg_type = (op & 7) == 2 ? kMsgAudio : kMsgVideo;
                f.timestamp = ts;
                if (f.msg_type == kMsgAudio) cv.rtmp_to_ts_audio(&f);
                else cv.rtmp_to_ts_video(&f);
                break;
            }
            case 4:
                cv.add_track(len > 0 ? static_cast<int8_t>(body[0]) : -1, len > 1 ? static_cast<int8_t>(body[1]) : -1);
                break;
            case 5:
                cv.reset_codecs();
                break;
            case 6:
                cv.listening = !cv.listening;
                break;
            default:
                break;
        }
        if (cv.fill() % kTsPacket != 0 || cv.fill() >= RtmpTsConverter::kChunkSize) __builtin_trap();
    }
    return 0;
}
