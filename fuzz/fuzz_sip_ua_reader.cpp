#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "sip/sip_ua.h"

// The user agent's reader: the first byte picks datagram or TCP stream; a
// stream is cut where the next bytes say and framed by Content-Length, every
// message goes through the parser, the transaction machines and the events.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static sipua::Context* ctx = [] {
        sipua::Context* c = sipua::ua_malloc();
        sipua::ua_init(c);
        sipua::ua_listen_addr(c, sipua::ua_transport_udp, nullptr, 0, AF_INET, 0);
        return c;
    }();
    if (size < 2) return 0;
    const char* p = reinterpret_cast<const char*>(data) + 2;
    size_t n = size - 2;
    if (data[0] & 1) {
        sipua::ua_inject(ctx, p, n, "127.0.0.1", 9);  // discard port: answers go nowhere
    } else {
        std::string stream;
        size_t step = data[1] ? data[1] : 1;
        for (size_t off = 0; off < n; off += step) {
            stream.append(p + off, std::min(step, n - off));
            for (;;) {
                long len = sipua::ua_frame_length(stream.data(), stream.size());
                if (len < 0) {
                    stream.clear();
                    break;
                }
                if (len == 0) break;
                sipua::ua_inject(ctx, stream.data(), static_cast<size_t>(len), "127.0.0.1", 9);
                stream.erase(0, static_cast<size_t>(len));
            }
        }
    }
    // drain what the messages produced, answering new requests
    while (sipua::Event* e = sipua::ua_event_wait(ctx, 0, 0)) {
        if (e->type == sipua::ua_message_new) sipua::ua_message_send_answer(ctx, e->tid, 200, nullptr);
        sipua::ua_event_free(e);
    }
    return 0;
}
