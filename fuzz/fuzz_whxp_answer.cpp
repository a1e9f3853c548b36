#include <cstddef>
#include <cstdint>
#include <string>

#include "core/config.h"
#include "http/http_manager.h"
#include "rooms/rtc_manager.h"
#include "rtc/http_webrtc.h"
#include "rtc/rtc_sdp.h"
#include "rtc/rtc_transport.h"

// An offer of any shape goes through what a WHIP and then a WHEP request do
// with it: the checks, the publisher's answer and a player's answer to the
// same stream. Any answer given must read back as a description.
namespace {

RtcTransport* transport(const char* user) {
    auto* t = new RtcTransport();
    t->setOffer(true);
    t->setUser(user);
    t->setBestIP("127.0.0.1");
    return t;
}

bool answer_reads(const std::string& answer) {
    if (answer.empty()) return true;
    SdpParse sdp;
    return sdp.put_data(answer) == 0 && !sdp.medias.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        Config::mRtpMinPort = 42000;
        Config::mRtpMaxPort = 42100;
        return rtcManager.start().empty();
    }();
    if (!ready) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string fingerprint;
    if (rtc_sdp::check_offer(text, fingerprint) != 0) return 0;
    const std::string url = "webrtc://127.0.0.1/live/fuzz";
    auto* pub = new WebRtcWhipEndpoint();
    pub->transport = transport("whip");
    pub->fingerprint = fingerprint;
    std::string answer;
    if (!pub->init("live", "fuzz", text) || httpManager.add_publish(url, pub, answer) != rtc_place::ok) {
        delete pub;
        return 0;
    }
    if (!answer_reads(answer)) __builtin_trap();
    auto* player = new WebRtcWhepEndpoint();
    player->transport = transport("whep");
    player->fingerprint = fingerprint;
    if (player->init("", text) && httpManager.add_player(url, player, answer) == rtc_place::ok) {
        if (!answer_reads(answer)) __builtin_trap();
    } else {
        delete player;
    }
    httpManager.webrtc_stop_all();
    return 0;
}
