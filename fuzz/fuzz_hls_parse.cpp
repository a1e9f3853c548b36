/*
 * Runs one HLSParse over the whole text and then over its single lines, so the line calls start
 * from whatever state the full parse left.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "http/hls_parse.h"

// Whole playlists, and every line of the input as a tag and as attribute lists.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    HLSParse p;
    const int rc = p.parse(text);
    if (rc != 0 && rc != 110) __builtin_trap();
    size_t from = 0;
    // With <=, the empty piece after a final newline is tried too: "a\n" yields "a" and then "",
    // and empty input still gives one pass.
    while (from <= text.size()) {
        size_t nl = text.find('\n', from);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(from, nl - from);
        p.parse_tag(line);
        std::vector<std::string> attrs = HLSParse::split_attributes(line);
        hls_stream_inf inf;
        hls_media media;
        p.parse_stream_inf(attrs, inf);
        p.parse_media(attrs, media);
        from = nl + 1;
    }
    return 0;
}
