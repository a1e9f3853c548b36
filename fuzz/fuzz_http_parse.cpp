#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "http/http_parse.h"

namespace {

struct Outcome {
    int last{0};
    std::vector<std::string> heads;
};

bool ended(int r) { return r == 0 || r == 2023 || r == kHttpBodyRefused; }

Outcome run(const char* p, size_t n, size_t cut, uint64_t max_body, bool gate) {
    HttpParse parse;
    parse.set_max(1024, max_body);
    // a gate as a session's: bodies only for some heads
    if (gate) parse.set_body_gate([](HttpPackage& head) { return head.get_method() == "POST"; });
    Outcome o;
    const size_t pieces[2][2] = {{0, cut}, {cut, n}};
    for (const auto& piece : pieces) {
        if (piece[1] <= piece[0]) continue;
        o.last = parse.put_data(p + piece[0], piece[1] - piece[0]);
        while (HttpPackage* m = parse.get_packet()) {
            o.heads.push_back(m->get_header() + "|" + m->get_body() + "|" + std::to_string(m->get_chunks().size()) +
                              (m->body_refused() ? "|refused" : ""));
            delete m;
        }
        if (o.last != 0 && o.last != 2023) break;
    }
    return o;
}

}  // namespace

// The messages must not depend on where the input is cut.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t cut = data[0] % (size - 1);
    const uint64_t max_body = data[1] & 1 ? 16 : (1 << 20);
    const bool gate = (data[1] & 2) != 0;
    const char* p = reinterpret_cast<const char*>(data + 2);
    const size_t n = size - 2;
    const Outcome whole = run(p, n, n, max_body, gate);
    const Outcome split = run(p, n, cut, max_body, gate);
    // (a refusal may come earlier or later: "no HTTP yet" depends on the cut;
    // a refused body ends the input wherever it is cut)
    const bool whole_ok = ended(whole.last);
    const bool split_ok = ended(split.last);
    if (whole_ok && split_ok && (whole.last != split.last || whole.heads != split.heads)) __builtin_trap();
    return 0;
}
