// MPEG-TS demuxer over arbitrary bytes, fed in SRT-sized messages and
// drained the way the ingest worker does.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtp/ts_demux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ts_parser parser;
    parser.name = "fuzz";
    std::vector<char> buf(data, data + size);
    for (size_t off = 0; off < size; off += 1316) {
        const size_t n = size - off < 1316 ? size - off : 1316;
        ts_parse_data(buf.data() + off, static_cast<int>(n), parser);
        for (ts_media_data* f : parser.ready) parser.free_list.push_front(f);
        parser.ready.clear();
    }
    ts_parser_free(parser);
    return 0;
}
