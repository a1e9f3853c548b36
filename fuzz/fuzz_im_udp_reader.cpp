#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "im/im_parse.h"
#include "im/im_wire.h"

// Datagrams from a few senders: each byte record is [sender, length, bytes].
// A message never carries another sender's address, pending chains stay
// within their bounds, and every pool block comes back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace im;
    static bool once = (imMemory.init(), true);
    (void)once;
    IMUdpReader reader;
    int64_t now = 0;
    size_t pos = 0;
    while (pos + 2 <= size) {
        const uint8_t who = data[pos] % 4;
        size_t len = static_cast<size_t>(data[pos + 1]) * 8;
        pos += 2;
        len = std::min(len, size - pos);
        sockaddr_storage from{};
        auto& a = reinterpret_cast<sockaddr_in&>(from);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(1000 + who));
        a.sin_addr.s_addr = htonl(0x7f000001);
        reader.push(data + pos, len, from, now);
        pos += len;
        now += 700;
        while (im_css_package* m = reader.get()) {
            for (const im_css_package* p = m; p; p = p->next)
                if (std::memcmp(&p->addr, &from, sizeof(from)) != 0) __builtin_trap();
            if (im_css_message_size(m) > kImMaxMessage) __builtin_trap();
            im_css_free_package(m);
        }
        if (reader.senders() > IMUdpReader::kMaxSenders || reader.pending_bytes() > IMUdpReader::kMaxPendingBytes)
            __builtin_trap();
        if (now % 7000 == 0) reader.expire(now);
    }
    reader.clear();
    if (imMemory.outstanding() != 0) __builtin_trap();
    return 0;
}
