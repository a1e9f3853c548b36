#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/ring_buffer.h"
#include "im/im_parse.h"
#include "im/im_result.h"
#include "im/im_wire.h"

// The input is cut at split points the first bytes choose; whatever the
// splits, the messages are those of the whole input, none exceeds the
// message bound, and after free() every pool block is back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace im;
    if (size < 2) return 0;
    static bool once = (imMemory.init(), true);
    (void)once;
    const size_t step = (data[0] % 97) + 1;
    data += 1;
    size -= 1;

    auto run = [&](size_t piece, std::vector<std::string>& out) {
        ring_buffer ring;
        ring.inital(64);
        IMCSSParse parser;
        int rc = 0;
        for (size_t pos = 0; pos < size && rc == 0; pos += piece) {
            const size_t n = std::min(piece, size - pos);
            if (!ring.append(data + pos, static_cast<int>(n))) break;
            rc = parser.push(ring);
            if (rc != 0 && rc != kImFraming) __builtin_trap();
            while (im_css_package* m = parser.get()) {
                if (im_css_message_size(m) > kImMaxMessage) __builtin_trap();
                std::string body;
                body += static_cast<char>(m->cmd);
                im_css_get_body(m, body);
                out.push_back(std::move(body));
                im_css_free_package(m);
            }
        }
        parser.free();
        return rc;
    };
    std::vector<std::string> split, whole;
    const int a = run(step, split);
    const int b = run(size, whole);
    if (a != b || split != whole) __builtin_trap();
    if (imMemory.outstanding() != 0) __builtin_trap();
    return 0;
}
