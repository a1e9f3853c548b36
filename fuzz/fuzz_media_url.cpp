/*
 * Passes one input string through the media_url parser and builders and the RTMP and host helpers.
 * No result is checked, so a run fails only when a call crashes or trips a sanitizer. The first
 * byte is both a set of switches and the first character of the text.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/config.h"
#include "media/media_url.h"

// Feeds arbitrary text to the stream-address grammar and every builder.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool ssl = size > 0 && (data[0] & 1);
    // Text starting with "r" (0x72) has bits 1 and 4 set, so ws is on and mNatSrt is filled. Both
    // branches assign the settings, so none carries over from the previous input.
    const bool ws = size > 0 && (data[0] & 2);
    // the low bits also switch the NAT settings, which take other branches
    Config::mNatRtmp = (size > 0 && (data[0] & 4)) ? "203.0.113.5:1935" : "";
    Config::mNatHttp = (size > 0 && (data[0] & 8)) ? "203.0.113.5" : "";
    Config::mNatSrt = (size > 0 && (data[0] & 16)) ? "203.0.113.5:9000" : "";

    media_url u(text);
    u.is_rec();
    u.host();
    u.port();
    u.rtsp_url();
    u.srt_url();
    u.rtmp_url();
    media_url p;
    p.parse(text);

    std::string h = text, path = "/rec/live/cam1/index.m3u8";
    media_url::rec_url(h, path);
    // Reset before the next call, which then starts from the raw text whatever the last one left
    // in h.
    h = text;
    path = text;
    media_url::rec_url(h, path);
    h = text;
    path = "/live/cam1.m3u8";
    media_url::file_url(h, path);
    h = text;
    path = text;
    media_url::rtmp_url(h, path, ".flv");
    h = text;
    media_url::host_url(h);
    h = text;
    media_url::http_url(ssl, h, "/live");
    h = text;
    media_url::flv_url(ssl, h, ws, ".flv");

    rtmp_valid_url(text, "live,rec");
    is_rtmps_url(text);
    rtmp_valid_tcurl(text);
    std::string a, b, c;
    rtmp_parse_path(text, a);
    rtmp_parse_url(text, a, b);
    rtmp_parse_tcurl(text, a, b, c);
    a = text;
    rtmp_parse_param(a, b);
    to_live_url(text);
    a = text;
    ansi_host_port(a, 1935);
    return 0;
}
