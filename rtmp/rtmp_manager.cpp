#include "rtmp/rtmp_manager.h"

#include <sys/resource.h>
#include <sys/time.h>
#include <ctime>

#include "core/config.h"
#include "core/log.h"
#include "core/result.h"
#include "core/thread_pool_manager.h"
#include "http/http_manager.h"
#include "im/im_manager.h"
#include "net/address.h"
#include "net/base_sock.h"
#include "net/ssl_socket.h"
#include "rtmp/rtmp_session.h"
#include "rtsp/rtsp_manager.h"
#include "sip/sip_manager.h"
#include "srt/srt_manager.h"

RTMPManager rtmpManager;

RTMPManager::RTMPManager() {
    m_registryLock.init();
    m_policyLock.init();
    if (!Ferrolite::s_mutexBlack.is_init()) Ferrolite::s_mutexBlack.init();
}

int rtmp_timer_proc(Ferrolite::_tagTaskTimer&) {
    imManager.time_loop();
    sipManager.time_loop();
    srtManager.time_loop();
    rtmpManager.time_loop();
    rtspManager.time_loop();
    httpManager.time_loop();
    return Ferrolite::kContinue;
}

int RTMPManager::inital() {
    // a refusal (no privilege) is fine: the server just runs at normal priority
    setpriority(PRIO_PROCESS, 0, -20);
    Ferrolite::CBaseSock::inital();
    Ferrolite::CSSLSocket::inital();
    m_inited = true;
    return 0;
}

int RTMPManager::unInital() {
    if (!m_inited) return 0;
    m_inited = false;
    Ferrolite::CSSLSocket::unInital();
    Ferrolite::CBaseSock::unInital();
    return 0;
}

static long timer_id() { return reinterpret_cast<long>(&rtmpManager); }

std::string RTMPManager::start() {
    RTMPSession::auth_hook = [](const std::string& t, const std::string& r, const std::string& u) { return httpManager.auth_url(t, r, u); };
    Ferrolite::_tagTaskTimer timer{};
    timer.id = timer_id();
    timer.user = this;
    timer.interval = 6000;
    timer.callback = rtmp_timer_proc;
    gettimeofday(&timer.last, nullptr);
    Ferrolite::ThreadPoolManager.add_timer(timer);

    log_info("the rtmp server ip: %s, port is: %d",
             Config::mRtmpIP.empty() ? (Config::mHasIPv6 ? "::" : "0.0.0.0") : Config::mRtmpIP.c_str(),
             Config::mRtmpPort);
    const std::string ip = Config::mRtmpIP;
    char when[32] = {0};
    time_t now = time(nullptr);
    struct tm tmv;
    if (localtime_r(&now, &tmv)) strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &tmv);
    {
        CAutoLock g(m_registryLock);
        m_startTime = when;
    }

    std::string err = m_listener.start(ip, Config::mRtmpPort, 16);
    if (!err.empty()) {
        Ferrolite::ThreadPoolManager.del_timer(timer_id());
        return err;
    }
    Config::mRtmpIP = m_listener.get_ip("");
    return {};
}

std::string RTMPManager::stop() {
    Ferrolite::ThreadPoolManager.del_timer(timer_id());
    m_listener.stop();
    {
        CAutoLock g(m_registryLock);
        m_startTime.clear();
    }
    log_info("the rtmp server stop");
    return {};
}

std::string RTMPManager::get_starttime() {
    CAutoLock g(m_registryLock);
    return m_startTime;
}

// Until the stream hub is in, no stream has an application: nothing can be
// published or played, and nothing is found to remove.
bool RTMPManager::max_publisher() { return false; }

bool RTMPManager::has_publisher(const std::string&) { return false; }

bool RTMPManager::kike_publisher(const std::string&) { return true; }

bool RTMPManager::add_publisher(const std::string&, RTMPSession*, bool) { return false; }

bool RTMPManager::delete_publisher(const std::string& url, RTMPSession* session) {
    log_info("rtmp-manager delete publisher(obj: %p, url: %s) failed!", static_cast<void*>(session), url.c_str());
    return false;
}

bool RTMPManager::add_player(const std::string&, RTMPSession*) { return false; }

bool RTMPManager::delete_player(const std::string& url, RTMPSession* session) {
    log_info("rtmp-manager delete player(obj: %p, url: %s) failed", static_cast<void*>(session), url.c_str());
    return false;
}
