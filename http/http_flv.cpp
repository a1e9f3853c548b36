/*
 * Wraps audio, video and script payloads in FLV tags, an 11-byte header, the body and a 4-byte
 * trailing size, with both public calls passing through append, which adds to the caller's string
 * and keeps what is already there.
 */
#include "http/http_flv.h"

HTTPFlv::HTTPFlv() {
    video_sent = false;
    audio_sent = false;
    audio_codec = CODEC_NONE;
    video_codec = CODEC_NONE;
}

void HTTPFlv::append(unsigned char type, const char* payload, size_t length, uint32_t timestamp, std::string& out) {
    // the size field has 24 bits; the trailing size carries the whole length
    const uint32_t size24 = static_cast<uint32_t>(length) & 0xFFFFFF;
    tag_header[0] = type;
    tag_header[1] = static_cast<unsigned char>(size24 >> 16);
    tag_header[2] = static_cast<unsigned char>(size24 >> 8);
    tag_header[3] = static_cast<unsigned char>(size24);
    tag_header[4] = static_cast<unsigned char>(timestamp >> 16);
    // The low 24 bits come first and the top byte follows them: 0x01020304 is written as 02 03 04
    // 01.
    tag_header[5] = static_cast<unsigned char>(timestamp >> 8);
    tag_header[6] = static_cast<unsigned char>(timestamp);
    tag_header[7] = static_cast<unsigned char>(timestamp >> 24);
    tag_header[8] = tag_header[9] = tag_header[10] = 0;
    // Counts the header but not these four bytes themselves: a body of 100 bytes gives 111.
    const uint32_t previous = static_cast<uint32_t>(length + 11);
    const unsigned char tail[4] = {static_cast<unsigned char>(previous >> 24), static_cast<unsigned char>(previous >> 16),
                                   static_cast<unsigned char>(previous >> 8), static_cast<unsigned char>(previous)};
    out.reserve(out.size() + length + 15);
    out.append(reinterpret_cast<const char*>(tag_header), sizeof(tag_header));
    if (length) out.append(payload, length);
    out.append(reinterpret_cast<const char*>(tail), sizeof(tail));
}

int HTTPFlv::put_data(SharedBuffer* frame, std::string& out) {
    // Tested before the type, so an empty frame of any type returns 0.
    if (!frame || frame->length == 0 || !frame->data) return 0;
    if (frame->msg_type != 8 && frame->msg_type != 9) return -1;
    append(frame->msg_type, frame->data, frame->length, frame->timestamp, out);
    return 0;
}

int HTTPFlv::put_rtmp(unsigned char type, const std::string& payload, unsigned long timestamp, std::string& out) {
    const bool media = type == 8 || type == 9;
    append(media ? type : 18, payload.data(), payload.size(), media ? static_cast<uint32_t>(timestamp) : 0, out);
    return 0;
}
