// MPEG-TS demuxer throughput on a 1080p H.264 + AAC transport stream made
// at start-up, fed in 1316-byte messages as SRT delivers them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rtp/ts_demux.h"

namespace {

// Returns an empty string when the directory or the encode fails. There is no synthetic substitute
// here, so the benchmark is then skipped.
std::string make_ts() {
    char dir[] = "/tmp/lumen_bench_XXXXXX";
    if (!mkdtemp(dir)) return {};
    const std::string file = std::string(dir) + "/b.ts";
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=4 "
                            "-f lavfi -i sine=sample_rate=48000:duration=4 -pix_fmt yuv420p -c:v libx264 "
                            "-preset ultrafast -b:v 8M -c:a aac -f mpegts '" + file + "' >/dev/null 2>&1";
    std::string data;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream f(file, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        data = ss.str();
    }
    // With an error_code, remove_all reports failure without throwing. The stream has already been
    // read into memory.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return data;
}

const std::string& stream() {
    // The encode runs once, on the first call, outside the timed loop.
    static const std::string ts = make_ts();
    return ts;
}

void BM_TsDemux1080p(benchmark::State& state) {
    const std::string& ts = stream();
    if (ts.empty()) {
        state.SkipWithError("ffmpeg could not make the stream");
        return;
    }
    // The parser is given a plain char pointer, which the const string cannot supply, hence the
    // copy.
    std::vector<char> buf(ts.begin(), ts.end());
    size_t frames = 0;
    for (auto _ : state) {
        // a new publisher each pass: the stream's counters do not run on
        // from its end into its start
        ts_parser parser;
        parser.name = "bench";
        // 1316 is seven 188-byte transport packets. The last message may be shorter.
        for (size_t off = 0; off < buf.size(); off += 1316) {
            const size_t n = std::min<size_t>(1316, buf.size() - off);
            ts_parse_data(buf.data() + off, static_cast<int>(n), parser);
            frames += parser.ready.size();
            // Finished frames go back to the parser's free list, and ready is then emptied so that
            // no frame is counted or returned twice.
            for (ts_media_data* f : parser.ready) parser.free_list.push_front(f);
            parser.ready.clear();
        }
        ts_parser_free(parser);
    }
    // frames adds up over all passes, so dividing by the iterations gives the frames of one pass.
    state.counters["frames"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
    state.counters["MB"] = static_cast<double>(buf.size()) / 1e6;
    benchmark::DoNotOptimize(frames);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}

BENCHMARK(BM_TsDemux1080p)->Unit(benchmark::kMillisecond);

}  // namespace
