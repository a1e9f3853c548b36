#include <cstddef>
#include <cstdint>
#include <string>

#include "rtp/rtp_udp_server.h"
#include "rtsp/rtsp_player.h"

namespace {

// one pair for every input, never started: the decoders only take settings
RTPUdpServer& rtp_port() {
    static RTPUdpServer s(false);
    return s;
}
RTPUdpServer& rtcp_port() {
    static RTPUdpServer s(false);
    return s;
}

const char* kStatus[] = {"200 OK", "401 Unauthorized", "404 Not Found", "461 Unsupported Transport", "302 Found",
                         "200"};

}  // namespace

// The input is a run of replies split at "\x01": a first byte below 0x80
// makes the rest headers and body of a reply with the CSeq the client
// expects (status from the table), otherwise the rest goes in raw. Every
// reply the exchange can meet - challenges, SDP, Session values, controls -
// is handled without a crash, a leak or a read out of bounds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    RTSPPlayer player(false);
    player.set_ports(&rtp_port(), &rtcp_port());
    size_t p = 0;
    while (p < in.size()) {
        size_t e = in.find('\x01', p);
        if (e == std::string::npos) e = in.size();
        const std::string piece = in.substr(p, e - p);
        p = e + 1;
        if (piece.empty()) continue;
        const uint8_t kind = static_cast<uint8_t>(piece[0]);
        std::string text;
        if (kind < 0x80) {
            std::string rest = piece.substr(1);
            const size_t blank = rest.find("\r\n\r\n");
            std::string head = blank == std::string::npos ? rest : rest.substr(0, blank);
            std::string body = blank == std::string::npos ? "" : rest.substr(blank + 4);
            text = "RTSP/1.0 " + std::string(kStatus[kind % 6]) + "\r\nCSeq: " + std::to_string(player.cseq()) +
                   "\r\n" + (head.empty() ? "" : head + "\r\n") +
                   (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n" + body;
        } else {
            text = piece.substr(1);
        }
        if (player.recv_data(text.data(), static_cast<int>(text.size())) != 0) break;
    }
    player.handle_rtp();
    player.set_ports(nullptr, nullptr);
    return 0;
}
