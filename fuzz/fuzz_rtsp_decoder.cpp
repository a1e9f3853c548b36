/*
 * Compares what RTSPDecoder yields for one byte stream fed whole and fed in pieces. Four leading
 * bytes set the header limit and cut positions, and the rest is the stream. run() uses a fresh
 * decoder each time, drains it after every piece and records the results as strings, trapping on
 * broken bounds or leaked records.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "rtsp/rtsp_decoder.h"

namespace {

struct Outcome {
    // Result of the latest putData(), which tells whether the run ended in an error.
    int last{0};
    // messages and frames apart: their interleaving depends on the reads
    std::vector<std::string> units;
    std::vector<std::string> frames;
};

// Feeds the input in the pieces the cut table gives, reading every message
// through the lookups the server makes.
Outcome run(const char* p, size_t n, const std::vector<size_t>& cuts, uint32_t max_header, size_t max_frames) {
    RTSPDecoder d;
    d.set_max(max_header);
    d.set_max_frames(max_frames);
    int live = 0, asked = 0;
    // asked restarts at zero in each run, so requests 4, 8 and so on fail in every run and the
    // results stay comparable. live counts records not yet given back.
    d.set_alloc(
        [&live, &asked]() -> Ferrolite::udp_event* {
            // every fourth record refused: that frame is lost, nothing else
            if (++asked % 4 == 0) return nullptr;
            ++live;
            return new Ferrolite::udp_event;
        },
        [&live](Ferrolite::udp_event* e) {
            --live;
            delete e;
        });
    Outcome o;
    size_t from = 0;
    // The extra round feeds the tail: with n = 10 and cuts 3 and 7 the pieces are 0-3, 3-7 and
    // 7-10. With no cuts it is the whole input.
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const size_t to = i < cuts.size() ? cuts[i] : n;
        if (to < from) continue;
        o.last = d.putData(p + from, to - from);
        from = to;
        while (RTSPPackage* m = d.getPacket()) {
            std::string u = m->to_string() + "|" + m->get_body() + "|" + m->get_url(true) + "|" + m->get_raw_url();
            for (const auto& q : m->query()) u += "|" + m->get_query(q.name);
            for (const auto& f : m->fields()) {
                if (f.name.empty() || f.value.empty()) __builtin_trap();
                u += "|" + m->get_field(f.name);
            }
            int64_t len = 0;
            // A message is handed out only once its body is complete, so the declared length must
            // parse, stay in bounds and equal the body size.
            if (m->content_length(len) != 0 || len < 0 || len > kRtspMaxBody ||
                m->get_body().size() != static_cast<size_t>(len))
                __builtin_trap();
            u += m->bad_url() ? "|bad" : "|ok";
            o.units.push_back(u);
            delete m;
        }
        while (RTSPTcpData* f = d.getData()) {
            if (!f->getData() || f->getData()->length > kRtspMaxFrame) __builtin_trap();
            f->getPayload();
            // Set before getTcpData(), so the recorded bytes include whatever this changes.
            f->setSsrc(0x11223344);
            o.frames.push_back(f->getTcpData());
            delete f;
        }
        // Checked after draining, so units decoded before an error are still recorded and freed.
        if (o.last != Ferrolite::kOk && o.last != Ferrolite::kContinue) break;
    }
    // Frames still queued are dropped first; after that every record must have come back through
    // the free callback.
    d.clear_frames();
    if (live != 0) __builtin_trap();
    return o;
}

}  // namespace

// The decoded units must not depend on how the input is cut (the frame
// bound aside, which counts per read).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    // Either 8192 or 64 to 319, small enough for short inputs to hit the limit.
    const uint32_t max_header = (data[0] & 1) ? 8192 : 64u + data[1];
    const char* p = reinterpret_cast<const char*>(data + 4);
    const size_t n = size - 4;
    std::vector<size_t> cuts;
    uint32_t step = (data[2] % 61) + 1, at = data[3];
    // With n = 50, step 10 and at 25, the cuts are 25, 35 and 45. After 64 cuts the remainder goes
    // in as one piece.
    for (size_t c = at % (n + 1); c < n && cuts.size() < 64; c += step) cuts.push_back(c);
    const Outcome whole = run(p, n, {}, max_header, 0);
    const Outcome split = run(p, n, cuts, max_header, 0);
    // The result is dropped; this run exercises the frame bound and the traps inside run().
    run(p, n, cuts, max_header, 2);
    const bool whole_ok = whole.last == Ferrolite::kOk || whole.last == Ferrolite::kContinue;
    const bool split_ok = split.last == Ferrolite::kOk || split.last == Ferrolite::kContinue;
    // An error stops a run early, so the lists are compared only when neither run failed.
    if (whole_ok && split_ok && (whole.units != split.units || whole.frames != split.frames)) __builtin_trap();
    return 0;
}
