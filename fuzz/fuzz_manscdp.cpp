// MANSCDP bodies as a MESSAGE carries them: the charset decoding and the
// Keepalive/Catalog/Alarm reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sip/sip_gb.h"
#include "sip/sip_ids.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    gb_manscdp doc;
    if (gb_parse_manscdp(gb_body_utf8(body), doc)) {
        for (const auto& item : doc.items) {
            gb_id_valid(item.parent);
            gb_id_valid(item.channel.id);
        }
    }
    gb_host_valid(body);
    gb_parse_nc(body);
    return 0;
}
