#include <cstddef>
#include <cstdint>
#include <string>

#include "core/config.h"
#include "rooms/rtc_chat_room.h"
#include "rtc/dtls_socket.h"
#include "rtc/rtc_crypto.h"
#include "rtc/srtp_channel.h"
#include "rtp/sdp_parse.h"

// The description steps of a room show with texts of any shape, on
// transports no peer ever reaches: the publisher's offer, a watcher's answer
// to the server's offer, another watcher's own offer, then the publisher's
// offer repeated. The input is cut at NUL bytes into those three texts.
// Every description the server gives must read back as one; a refused whep
// leaves no text behind.
namespace {

bool reads_back(const std::string& text) {
    SdpParse sdp;
    return sdp.put_data(text) == 0 && !sdp.medias.empty();
}

RtcChatRoom* room() {
    static RtcChatRoom* r = [] {
        Config::mRtpMinPort = 43000;
        Config::mRtpMaxPort = 43100;
        if (rtc::Crypto::ClassInit() != 0 || dtls::DtlsSocketContext::Init() != 0 || srtp_rtc::SrtpChannel::inital() != 0)
            return static_cast<RtcChatRoom*>(nullptr);
        auto* made = new RtcChatRoom();
        // a show that is never negotiated keeps the port and its thread up
        if (!made->on_show(9, 2, "127.0.0.1")) return static_cast<RtcChatRoom*>(nullptr);
        return made;
    }();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RtcChatRoom* r = room();
    if (!r) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string part[3];
    size_t at = 0;
    for (int i = 0; i < 3 && at <= input.size(); ++i) {
        size_t end = i < 2 ? input.find('\0', at) : std::string::npos;
        if (end == std::string::npos) end = input.size();
        part[i] = input.substr(at, end - at);
        at = end + 1;
    }
    if (!r->on_show(1, 1, "127.0.0.1")) __builtin_trap();
    std::string sdp = part[0];
    if (r->set_show(1, 1, sdp) == 0 && !reads_back(sdp)) __builtin_trap();

    std::string offer;
    if (r->get_watch(1, 1, 2, offer, "127.0.0.1")) {
        if (!reads_back(offer)) __builtin_trap();
        r->set_watch(1, 1, 2, part[1]);
    }
    if (r->get_watch(1, 1, 3, offer, "127.0.0.1")) {
        std::string whep = part[2];
        if (r->set_whep(1, 1, 3, whep) ? !reads_back(whep) : !whep.empty()) __builtin_trap();
    }
    sdp = part[2];
    if (r->set_show(1, 1, sdp) == 0 && !reads_back(sdp)) __builtin_trap();
    if (!r->off_show(1, 1) || r->find_show(1, 1) || !r->find_show(9, 2)) __builtin_trap();
    return 0;
}
