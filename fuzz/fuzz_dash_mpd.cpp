// The DASH writer over publisher-controlled configurations and frames. The
// input is a list of records: op byte, 16-bit length, that many bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/dash_mpd.h"

namespace {

int sink(void*, int, const void* data, size_t bytes, int64_t, int64_t, int64_t, const char* name) {
    volatile uint8_t x = 0;
    if (data && bytes) x = x + static_cast<const uint8_t*>(data)[bytes - 1];
    if (name) x = x + uint8_t(name[0]);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dash_mpd_t* mpd = dash_mpd_create((size & 1) ? kDashDynamic : kDashStatic, sink, nullptr);
    if (!mpd) return 0;
    std::vector<char> text(4096);
    int64_t t = 0;
    size_t i = 0;
    while (i + 3 <= size) {
        const uint8_t op = data[i];
        size_t n = size_t(data[i + 1]) << 8 | data[i + 2];
        i += 3;
        if (n > size - i) n = size - i;
        // exact-size copy so ASan sees any read past the record
        std::vector<uint8_t> rec(data + i, data + i + n);
        const void* p = rec.empty() ? nullptr : rec.data();
        i += n;
        t += op >> 3;
        switch (op & 7) {
            case 0: dash_mpd_add_video_adaptation_set(mpd, "s/", 0x21, op, 240, p, n); break;
            case 1: dash_mpd_add_audio_adaptation_set(mpd, "s/", 0x40, 2, 16, 44100, p, n); break;
            case 2:
            case 3: dash_mpd_input(mpd, op & 1, p, n, t + (op >> 5), t, 0); break;
            case 4: dash_mpd_input(mpd, 0, nullptr, 0, t, t, kDashSegmentCut); break;
            case 5: dash_mpd_set_flags(mpd, op >> 7); break;
            default: dash_mpd_playlist(mpd, text.data(), text.size()); break;
        }
    }
    dash_mpd_destroy(mpd);
    return 0;
}
