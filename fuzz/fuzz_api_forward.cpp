// The forward command's body over arbitrary text: whatever comes in, an
// accepted body yields entries that are safe to queue (no control characters
// in url, a target that reads back as host[:port]) and a refused one none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/api_forward.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    const std::string body(reinterpret_cast<const char*>(data), size);
    api_body::forward_plan plan;
    const api_body::outcome r = api_body::forward_read(body, "node-a", plan);
    if (!r.ok()) {
        if (!plan.entries.empty()) std::abort();
        if (r.code != 400 && r.code != 500) std::abort();
        return 0;
    }
    if (plan.id == "node-a" || api_body::has_control(plan.id)) std::abort();
    for (const api_body::forward_entry& e : plan.entries) {
        if (!e.present) continue;
        if (api_body::has_control(e.url)) std::abort();
        if (e.refusal.empty() && !api_body::forward_target_valid(e.forward)) std::abort();
        if (e.refusal.empty() && api_body::has_control(e.rewrite)) std::abort();
    }
    return 0;
}
