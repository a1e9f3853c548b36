#include <cstddef>
#include <cstdint>
#include <string>

#include "media/amf0.h"

// Decodes a message as a sequence of values, then checks that what we write
// back decodes again to the same number of values.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RtmpDecoder d;
    d.data.assign(reinterpret_cast<const char*>(data), size);
    d.name = "fuzz";
    RtmpEncoder e;
    int values = 0;
    while (d.position < d.data.size()) {
        size_t before = d.position;
        AMFValue v = amf_read::load(&d);
        if (v.type == AMF_ERROR) break;
        if (d.position <= before || d.position > d.data.size()) __builtin_trap();
        amf_write::write(&e, v);
        ++values;
    }
    RtmpDecoder again;
    again.data = e.data;
    for (int i = 0; i < values; ++i)
        if (amf_read::load(&again).type == AMF_ERROR) __builtin_trap();
    if (again.position != again.data.size()) __builtin_trap();
    return 0;
}
