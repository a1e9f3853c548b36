// Packetise and depacketise throughput (packets/s) of a 20 Mbit/s H.264
// stream made at start-up (synthetic NAL units when ffmpeg is not there).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "media/annexb.h"
#include "rtp/rtp_packetizer.h"
#include "rtp/rtp_reorder.h"

using namespace Ferrolite;

namespace {

// The outer index is the access unit and the inner one the NAL unit, without start codes. bytes
// sums the NAL sizes only, so the byte rates of both benchmarks leave out packet headers.
struct Stream {
    std::vector<std::vector<std::string>> aus;  // NAL units per access unit
    size_t bytes = 0;
};

Stream make_stream() {
    Stream s;
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char dir[] = "/tmp/lumen_bench_rtp_XXXXXX";
    std::string data;
    if (mkdtemp(dir)) {
        const std::string file = std::string(dir) + "/b.h264";
        const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=3 "
                                "-pix_fmt yuv420p -c:v libx264 -preset ultrafast -b:v 20M -minrate 20M -maxrate 20M "
                                "-bufsize 20M -f h264 '" + file + "' >/dev/null 2>&1";
        // A missing ffmpeg makes the shell exit non-zero, which leaves data empty and leads to the
        // synthetic branch.
        if (std::system(cmd.c_str()) == 0) {
            std::ifstream f(file, std::ios::binary);
            std::stringstream ss;
            ss << f.rdbuf();
            data = ss.str();
        }
        // The error_code overload does not throw, so a failed clean-up cannot stop the benchmark.
        // The file's bytes are already in data.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::deque<annex_data> nals;
    if (!data.empty() && avc_get_annexb(data.data(), data.size(), nals)) {
        for (const annex_data& n : nals) {
            // An empty unit has no header byte to read in data[0].
            if (n.size <= 0) continue;
            uint8_t t = n.data[0] & 0x1F;
            // Start a new access unit at a delimiter (9), a parameter set (7), or a slice (1 or 5)
            // whose top bit after the header is set, meaning first_mb_in_slice is 0, when the unit
            // before it was already slice data. Types 7, 8, 5, 1, 1 with each slice starting a
            // picture become {7, 8, 5}, {1}, {1}. Further slices of one picture have that bit
            // clear and stay together.
            if (s.aus.empty() || t == 9 || t == 7 || ((t == 1 || t == 5) && n.size > 1 && (n.data[1] & 0x80) &&
                                                       !s.aus.back().empty() &&
                                                       (s.aus.back().back()[0] & 0x1F) <= 5 &&
                                                       (s.aus.back().back()[0] & 0x1F) >= 1))
                s.aus.emplace_back();
            s.aus.back().emplace_back(n.data, n.size);
            s.bytes += n.size;
        }
    } else {
        // 30 fps at 20 Mbit/s: about 83 kB per frame
        std::mt19937 rng(1);
        // 90 frames are 3 seconds, as long as the ffmpeg clip. The fixed seed gives the same bytes
        // on each run.
        for (int f = 0; f < 90; ++f) {
            std::string nal(83000, '\0');
            for (char& c : nal) c = static_cast<char>(rng());
            // The header byte must be valid for the packer: 0x65 & 0x1F is 5 (IDR), at frames 0,
            // 30 and 60, and 0x41 & 0x1F is 1 (non-IDR slice).
            nal[0] = f % 30 == 0 ? 0x65 : 0x41;
            s.aus.push_back({nal});
            s.bytes += nal.size();
        }
    }
    return s;
}

const Stream& stream() {
    // Built on first use and then shared by both benchmarks. They call this before their timing
    // loops, so encoding is not measured.
    static Stream s = make_stream();
    return s;
}

// All packets of the stream, sequence-stamped.
std::vector<std::string> packets(const Stream& s) {
    std::vector<std::string> out;
    std::vector<udp_event> cache(256);
    uint16_t seq = 0;
    uint32_t ts = 0;
    for (const auto& au : s.aus) {
        for (size_t i = 0; i < au.size(); ++i) {
            send_rtp_data d;
            d.payload_type = 96;
            d.timestamp = ts;
            d.data = reinterpret_cast<const uint8_t*>(au[i].data());
            d.length = au[i].size();
            // Only the last NAL unit of an access unit ends the frame.
            d.frame_end = i + 1 == au.size();
            // The packer writes into this array, so it must have room first. An 83000-byte unit
            // asks for 83000 / 1400 + 2 = 61 records. The initial 256 suffice until a unit reaches
            // 357000 bytes.
            if (cache.size() < d.length / 1400 + 2) cache.resize(d.length / 1400 + 2);
            int n = RTPEncoder::pack_h264(d, cache.data(), 1460);
            for (int k = 0; k < n; ++k) {
                // Bytes 2 and 3 of the RTP header hold the sequence number. seq is 16 bits wide
                // and wraps from 65535 to 0, as RTP expects.
                wr16(cache[k].data + 2, seq++);
                out.emplace_back(cache[k].data, cache[k].length);
            }
        }
        // One frame at 30 fps on the 90 kHz RTP video clock is 90000 / 30 = 3000 ticks. All NAL
        // units of an access unit share one timestamp.
        ts += 3000;
    }
    return out;
}

void BM_Packetise(benchmark::State& state) {
    const Stream& s = stream();
    std::vector<udp_event> cache(256);
    int64_t pkts = 0;
    for (auto _ : state) {
        for (const auto& au : s.aus)
            for (size_t i = 0; i < au.size(); ++i) {
                send_rtp_data d;
                d.payload_type = 96;
                d.data = reinterpret_cast<const uint8_t*>(au[i].data());
                d.length = au[i].size();
                d.frame_end = i + 1 == au.size();
                if (cache.size() < d.length / 1400 + 2) cache.resize(d.length / 1400 + 2);
                int n = RTPEncoder::pack_h264(d, cache.data(), 1460);
                // Byte 12 is the first after the fixed RTP header. This and the clobber keep the
                // compiler from dropping packet writes that nothing reads.
                benchmark::DoNotOptimize(cache[0].data[12]);
                benchmark::ClobberMemory();
                pkts += n;
            }
    }
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(pkts), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
}
BENCHMARK(BM_Packetise)->Unit(benchmark::kMillisecond);

void BM_Depacketise(benchmark::State& state) {
    const Stream& s = stream();
    // Packets are made before the loop so that only the receiving side is timed.
    std::vector<std::string> pkts = packets(s);
    // records go back to a free list, as they would to the UDP server's
    std::vector<udp_event*> pool;
    for (size_t i = 0; i < 4096; ++i) pool.push_back(new udp_event());
    int64_t done = 0;
    for (auto _ : state) {
        // Sequence numbers start again at 0 on each pass, so each pass needs a fresh stream.
        RTPStream rs;
        rs.set_type(kMediaH264);
        // The stream hands used records back through this callback. pool is declared outside the
        // loop and so outlives each stream that refers to it.
        rs.set_recycle([&pool](udp_event* ev) { pool.push_back(ev); });
        std::vector<media_data*> units;
        for (const std::string& p : pkts) {
            udp_event* ev = pool.back();
            pool.pop_back();
            std::memcpy(ev->data, p.data(), p.size());
            ev->length = static_cast<uint16_t>(p.size());
            ev->thread = 0;
            rs.put_data(ev, 100000);
            rs.get_media_data(units);
            // Units go back to the stream's cache after each packet, so they can be reused instead
            // of piling up over the pass.
            for (media_data* m : units) rs.put_media_cache(m);
            units.clear();
        }
        done += static_cast<int64_t>(pkts.size());
        rs.free_data(0);  // deletes what is still queued
        while (pool.size() < 4096) pool.push_back(new udp_event());
    }
    for (udp_event* ev : pool) delete ev;
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
}
BENCHMARK(BM_Depacketise)->Unit(benchmark::kMillisecond);

}  // namespace
