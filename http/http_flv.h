#pragma once
// FLV tags of hub frames for the HTTP-FLV and WebSocket-FLV players: bytes
// appended to a string, no stream state, no file header, no I/O.
#include <string>

#include "media/shared_buffer.h"
#include "rtmp/media_meta.h"

class HTTPFlv : public MediaMeta {
public:
    HTTPFlv();
    ~HTTPFlv() override = default;

    // The frame's tag: 0 (nothing appended for an empty frame), -1 for a
    // message type other than audio or video.
    int put_data(SharedBuffer* frame, std::string& out);
    // One tag of the given body; types other than 8 and 9 become script
    // data stamped 0. Always 0.
    int put_rtmp(unsigned char type, const std::string& payload, unsigned long timestamp, std::string& out);

private:
    void append(unsigned char type, const char* payload, size_t length, uint32_t timestamp, std::string& out);

    // scratch, rewritten by every call: one builder serves one thread at a time
    unsigned char tag_header[11]{};
};
