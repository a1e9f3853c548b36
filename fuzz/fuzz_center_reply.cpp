#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/http_center.h"

// A centre's reply body of any shape goes through the inner-message reading
// and, when it reads, the streamfind answer walk on its body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string outer(reinterpret_cast<const char*>(data), size);
    std::string status, body;
    if (HTTPCenter::read_reply(outer, status, body) != 0) return 0;
    std::vector<center_peer> peers;
    int skipped = 0;
    HTTPCenter::read_find_answer(body, peers, skipped);
    if (peers.size() > HTTPCenter::kMaxPeers) __builtin_trap();
    for (const center_peer& p : peers)
        if (p.http.compare(0, 7, "http://") != 0 && p.http.compare(0, 8, "https://") != 0) __builtin_trap();
    // the walk on the whole text as well, for answers without the envelope
    peers.clear();
    HTTPCenter::read_find_answer(outer, peers, skipped);
    return 0;
}
