// Annex B <-> AVCC conversion throughput on a 1080p x264 stream made at
// start-up (synthetic NAL units when ffmpeg is not there).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "media/annexb.h"

namespace {

// Builds one set of access units in both framings and times the conversion each way over the whole
// set. The bytes come from a four-second encode, or from made-up NAL units when that yields
// nothing. They are split at access unit delimiters, and each access unit goes once through
// annexb_2_avcc to get its AVCC twin. Both benchmarks share this set, which is built on first use
// and not changed afterwards.
struct Stream {
    std::vector<std::string> annexb;  // one access unit each
    std::vector<std::string> avcc;
    size_t annexb_bytes = 0, avcc_bytes = 0;
    std::string param_sets;           // start-coded SPS + PPS
};

// Returns an empty string when the directory, the encode or the read yields nothing, which sends
// stream() to synthetic(). 4 s at 25 frames/s gives 100 pictures, and aud=1 puts a delimiter
// before each, the mark stream() splits on.
std::string encode_1080p() {
    char dir[] = "/tmp/lumen_bench_XXXXXX";
    if (!mkdtemp(dir)) return {};
    const std::string file = std::string(dir) + "/b.h264";
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=4 "
                            "-pix_fmt yuv420p -c:v libx264 -preset ultrafast -b:v 8M -x264-params aud=1 '" +
                            file + "' >/dev/null 2>&1";
    std::string data;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream f(file, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        data = ss.str();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return data;
}

std::string synthetic() {
    std::mt19937 rng(7);
    std::string es;
    for (int au = 0; au < 100; ++au) {
        // The lengths are given outright because the literals hold zero bytes, at which a plain
        // append would stop.
        es.append("\x00\x00\x00\x01\x09\xF0", 6);
        if (au % 25 == 0) es.append("\x00\x00\x00\x01\x67\x64\x00\x28\xAC\xD9\x40\x78\x02\x27\xE5\x84\x00\x00\x03\x00\x04"
                                    "\x00\x00\x00\x01\x68\xEB\xE3\xCB\x22\xC0", 31);
        es.append("\x00\x00\x00\x01", 4);
        es.push_back(au % 25 == 0 ? 0x65 : 0x41);
        // Values run from 1 to 255, so no zero byte in the slice body can look like a start code
        // and split the unit.
        for (int i = 0; i < 40000; ++i) es.push_back(static_cast<char>(rng() % 255 + 1));
    }
    return es;
}

std::string to_annexb(const std::string& avcc, const std::string& sets) {
    std::string out;
    out.reserve(avcc.size() + sets.size() + 64);
    size_t i = 0;
    while (i + 4 <= avcc.size()) {
        // Big-endian length: 00 00 9C 41 is 40001, one synthetic slice of a header byte and 40000
        // body bytes.
        const uint32_t n = (static_cast<uint8_t>(avcc[i]) << 24) | (static_cast<uint8_t>(avcc[i + 1]) << 16) |
                           (static_cast<uint8_t>(avcc[i + 2]) << 8) | static_cast<uint8_t>(avcc[i + 3]);
        i += 4;
        // A length that runs past the end stops the walk; the units before it stay in the result.
        if (n > avcc.size() - i) break;
        if ((avcc[i] & 0x1F) == 5) out += sets;
        out.append("\x00\x00\x00\x01", 4);
        out.append(avcc, i, n);
        i += n;
    }
    return out;
}

const Stream& stream() {
    static Stream s = [] {
        Stream st;
        std::string es = encode_1080p();
        if (es.empty()) es = synthetic();
        std::deque<annex_data> units;
        avc_get_annexb(es.data(), es.size(), units);
        for (const annex_data& u : units) {
            if (u.size <= 0) continue;
            // A type 9 unit opens a new access unit; the second test gives a stream without a
            // leading delimiter one to append to.
            if ((u.data[0] & 0x1F) == 9 || st.annexb.empty()) st.annexb.emplace_back();
            st.annexb.back().append("\x00\x00\x00\x01", 4);
            st.annexb.back().append(u.data, static_cast<size_t>(u.size));
        }
        video_attr attr;
        for (const std::string& au : st.annexb) {
            std::string out;
            annexb_2_avcc(true, au, attr, out);
            st.annexb_bytes += au.size();
            st.avcc_bytes += out.size();
            st.avcc.push_back(std::move(out));
        }
        // Read after the loop, since the conversions are what fill attr.
        st.param_sets = std::string("\x00\x00\x00\x01", 4) + attr.sps + std::string("\x00\x00\x00\x01", 4) + attr.pps;
        return st;
    }();
    return s;
}

void BM_AnnexbToAvcc(benchmark::State& state) {
    // Fetched before the timed loop, so a first call's encode is not measured.
    const Stream& s = stream();
    video_attr attr;
    std::string out;
    for (auto _ : state) {
        for (const std::string& au : s.annexb) {
            benchmark::DoNotOptimize(annexb_2_avcc(true, au, attr, out));
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.annexb_bytes));
    state.counters["access_units"] = static_cast<double>(s.annexb.size());
}

void BM_AvccToAnnexb(benchmark::State& state) {
    const Stream& s = stream();
    for (auto _ : state) {
        for (const std::string& au : s.avcc) {
            std::string out = to_annexb(au, s.param_sets);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.avcc_bytes));
    state.counters["access_units"] = static_cast<double>(s.avcc.size());
}

}  // namespace

BENCHMARK(BM_AnnexbToAvcc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AvccToAnnexb)->Unit(benchmark::kMillisecond);
