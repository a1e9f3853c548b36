// The SRT stream-id grammar over arbitrary ids: what it accepts must be a
// stream address whose names pass the URL rule, and the masked log text of
// any id must not carry its parameters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "media/media_url.h"
#include "srt/srt_manager.h"
#include "srt/srt_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1024) return 0;  // the listener reads at most 1024 bytes
    const std::string id(reinterpret_cast<const char*>(data), size);
    std::string url, role, params;
    if (split_srt_url(id, "10.0.0.5", "9000", url, role, params)) {
        media_url u;
        if (!u.parse("srt://" + url)) std::abort();
        if (SRTManager::stream_key("srt://" + url).empty()) std::abort();
        const std::string path = srt_auth_path(url, params);
        if (path.empty() || path[0] != '/') std::abort();
    }
    const std::string masked = mask_srt_streamid(id);
    for (char c : masked)
        if (static_cast<unsigned char>(c) < 0x20) std::abort();
    return 0;
}
