/*
 * Builds one ANNOUNCE request from the fuzzer's bytes, lets RTSPDecoder frame it and runs the
 * parsers on each package that comes out. The transport and session texts serve twice: read back
 * through the decoder, and handed directly to the pair, URL and authentication parsers. A trap
 * marks a broken promise about a result, while the SDP calls only have to return. If the decoder
 * yields no package, none of the parsers run.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/result.h"
#include "rtp/sdp_parse.h"
#include "rtsp/rtsp_decoder.h"
#include "rtsp/rtsp_fields.h"

// The input becomes the Transport and Session values and the body of an
// ANNOUNCE (split at the first two NUL bytes); the server's field parsers
// and the SDP reader run on what the decoder hands out.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    // The bytes A, NUL, B, NUL, C give a = 1 and b = 3, so session is the one byte at 2 and body
    // starts at 4. Without a NUL the whole input is the transport; with just one, session runs to
    // the end and body is empty.
    const size_t a = in.find('\0');
    const size_t b = a == std::string::npos ? std::string::npos : in.find('\0', a + 1);
    const std::string transport = in.substr(0, a);
    const std::string session = a == std::string::npos ? "" : in.substr(a + 1, b == std::string::npos ? b : b - a - 1);
    const std::string body = b == std::string::npos ? "" : in.substr(b + 1);

    // The texts go in unescaped, so line breaks in them can add headers or end the header block
    // early.
    const std::string msg = "ANNOUNCE rtsp://127.0.0.1/live/" + session.substr(0, 16) +
                            " RTSP/1.0\r\nCSeq: 2\r\nTransport: " + transport + "\r\nSession: " + session +
                            "\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body;
    RTSPDecoder d;
    d.set_max(1 << 20);
    d.putData(msg.data(), msg.size());
    while (RTSPPackage* p = d.getPacket()) {
        rtsp_transport t;
        const int rc = rtsp_parse_transport(p->get_field("Transport"), t);
        if (rc != 0 && rc != kRtspBadRequest && rc != kRtspUnsupportedTransport) __builtin_trap();
        if (rc == 0) {
            if (t.pieces.empty()) __builtin_trap();
            for (int port : t.client_port)
                if (t.has_client_port() && (port < 1 || port > 65535)) __builtin_trap();
            for (int ch : t.interleaved)
                if (t.has_interleaved() && (ch < 0 || ch > 255)) __builtin_trap();
        }
        const std::string id = rtsp_session_id(p->get_field("Session"));
        if (id.find(';') != std::string::npos) __builtin_trap();
        int x = 0, y = 0;
        // The outputs count only after a true return.
        if (rtsp_parse_pair(session, 1, 65535, x, y) && (x < 1 || y > 65535)) __builtin_trap();

        rtsp_url u;
        if (rtsp_split_url(transport, u)) {
            if (u.host.empty() || u.port == 0) __builtin_trap();
            if (rtsp_strip_userinfo(transport).find('@') < transport.find("://")) __builtin_trap();
        }
        rtsp_auth auth;
        auth.user = "u";
        auth.password = "p";
        if (auth.challenge(session) == 2 && (auth.realm.empty() || auth.nonce.empty())) __builtin_trap();
        auth.auth_value(p->get_method(), p->get_url(false));
        rtsp_auth_params(transport);

        SdpParse sdp;
        sdp.put_data(p->get_body());
        video_attr v;
        audio_attr au;
        sdp.get_2ps(v);
        sdp.get_3ps(v);
        sdp.get_aac(au);
        for (size_t i = 0; i < sdp.medias.size(); ++i) {
            sdp_media_s m;
            sdp.get_media(static_cast<int>(i), m);
            sdp_value c;
            m.get_attr("control", c);
            m.get_attr("rtpmap", c);
            c.get_mediatype();
        }
        // getPacket hands over ownership, so each package is freed here before the next is asked
        // for.
        delete p;
    }
    return 0;
}
