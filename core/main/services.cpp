#include "core/main/services.h"

#include <string>

#include "api/http_api.h"
#include "api/gb28181_hook.h"
#include "api/http_center.h"
#include "core/os.h"
#include "http/http_manager.h"
#include "http/http_session.h"
#include "http/rtmp_swap_flv.h"
#include "http/rtmp_swap_io.h"
#include "hub/rtmp_application.h"
#include "hub/rtmp_hub_link.h"
#include "im/im_manager.h"
#include "net/sock_config.h"
#include "rooms/rtc_manager.h"
#include "rtc/http_webrtc.h"
#include "rtmp/rtmp_manager.h"
#include "rtmp/rtmp_session.h"
#include "rtsp/rtsp_fwd_target.h"
#include "rtsp/rtsp_manager.h"
#include "sip/sip_manager.h"
#include "srt/srt_manager.h"
#include "srt/srt_session.h"

namespace {

// the one housekeeping timer's pass, in its fixed service order
void housekeeping() {
    imManager.time_loop();
    sipManager.time_loop();
    srtManager.time_loop();
    rtmpManager.time_loop();
    rtspManager.time_loop();
    httpManager.time_loop();
    // What connections that came and went freed sits in free pages between
    // long-lived blocks; handed back each pass, it no longer adds up to a
    // resident size that creeps for as long as the server runs.
    Ferrolite::os_release_free_memory();
}

// every ingest thread that feeds a hub stream, before the streams go
void end_ingests() {
    rtspManager.end_ingests();
    srtManager.end_ingests();
    sipManager.end_ingests();
}

int center_start() { return httpCenter.start(); }
int center_stop() { return httpCenter.stop(); }
int center_verify() { return HTTPCenter::verify(); }
int center_add(const std::string& type, const std::string& url, bool main) {
    return httpCenter.add_stream(type, url, main);
}
int center_del(const std::string& type, const std::string& url, bool main) {
    return httpCenter.del_stream(type, url, main);
}
int center_get(const std::string& type, const std::string& url) { return httpCenter.get_stream(type, url); }

std::string rtc_start() { return rtcManager.start(); }
std::string rtc_stop() { return rtcManager.stop(); }

int auth_ask(const std::string& protocol, const std::string& role, const std::string& url, const std::string& key,
             std::function<void(bool)> answer) {
    switch (httpManager.auth_async(protocol, role, url, key, std::move(answer))) {
        case HTTPManager::auth_ask::allowed: return 1;
        case HTTPManager::auth_ask::refused: return 0;
        default: return -1;
    }
}

}  // namespace

void link_services() {
    // Config's sock section and ipblack.xml feed the socket layer
    Ferrolite::install_sock_config();
    // the registry's applications come from the hub
    RTMPHubLink::install();
    // a new stream's HTTP outputs: HLS/DASH/recording, then HTTP-FLV
    RTMPSwapIo::install();
    RTMPApplication::add_output_factory(&flv_output_factory);
    // hub streams offered over RTSP
    RTMPSwapFwd::set_rtsp_factory(&RTSPFwdTarget::factory);
    // the SRT output of streams fed by other protocols
    RTMPSwapFwd::set_srt_factory(&SRTSession::factory);
    RTMPSession::auth_ask_hook = &auth_ask;
    RTMPManager::housekeeping_hook = &housekeeping;
    RTMPManager::ingest_end_hook = &end_ingests;
    // WHIP/WHEP, the ICE-TCP listener and the WebRTC state under the HTTP service
    install_webrtc_hooks();
    HTTPManager::rtc_hooks.rtc_start = &rtc_start;
    HTTPManager::rtc_hooks.rtc_stop = &rtc_stop;
    HTTPSession::api_process = &HTTPApi::process;
    // the centre client: driven by the HTTP service, fed by the registry
    HTTPManager::center_hooks = {&center_start, &center_stop};
    RTMPManager::center_link = {&center_verify, &center_add, &center_del, &center_get};
    // the management API's view of the gateway's platforms
    api_body::set_gb28181_hook({[](std::vector<api_body::gb_platform>& out) {
                                    std::deque<sip_gb28181> list;
                                    sipManager.get_gb28181(list);
                                    for (const sip_gb28181& p : list)
                                        out.push_back({p.name, p.id, p.devid, p.realm, p.passwd});
                                },
                                [](const std::vector<api_body::gb_platform>& in) {
                                    std::deque<sip_gb28181> list;
                                    for (const api_body::gb_platform& p : in)
                                        list.push_back({p.name, p.id, p.devid, p.realm, p.passwd});
                                    sipManager.set_gb28181(list);
                                }});
}
