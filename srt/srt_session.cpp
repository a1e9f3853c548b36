#include "srt/srt_session.h"

#include <new>
#include <sstream>

#include "core/config.h"
#include "core/log.h"
#include "hub/rtmp_application.h"
#include "media/media_url.h"
#include "rtmp/rtmp_session.h"
#include "srt/srt_application.h"
#include "srt/srt_manager.h"

SRTSession::SRTSession(media_url& url, RTMPApplication* owner) : m_owner(owner) {
    m_sock = -1;
    m_player = false;
    // without app and stream the address names no stream: rtmp_ready refuses
    if (!url.app.empty() && !url.stream.empty()) m_url = url.srt_url();
}

SRTSession::~SRTSession() {
    if (!srtManager.del_publish(this)) {
        // the registry let go of the application (stopped) or never gave
        // it to this converter: whatever is attached is ours to release
        if (SRTApplication* app = get_application()) {
            set_application(nullptr);
            app->unInital();
            delete app;
        }
    }
}

bool SRTSession::rtmp_ready() {
    if (m_url.empty()) return false;
    return srtManager.add_publish(this);
}

int SRTSession::get_player_count() {
    SRTApplication* app = get_application();
    return app ? app->get_player_count() : 0;
}

std::string SRTSession::get_info(bool) {
    std::ostringstream s;
    s << "rtmp-srt(obj: " << static_cast<const void*>(this) << ", url: " << get_url(true) << ")";
    return s.str();
}

bool SRTSession::has_listener() {
    SRTApplication* app = get_application();
    return app && app->has_player(true);
}

void SRTSession::on_chunk(const uint8_t* chunk, int bytes, uint8_t type, bool key) {
    if (SRTApplication* app = get_application())
        app->process_srt(reinterpret_cast<const char*>(chunk), bytes, type, key);
}

RTMPFwdTarget* SRTSession::factory(RTMPApplication& app, RTMPSession& publisher, media_url& address) {
    if (!Config::mHasSrt || !Config::mSrtEnable) return nullptr;
    // an SRT-fed stream already has its SRT publisher
    if (publisher.is_srt()) return nullptr;
    auto* s = new (std::nothrow) SRTSession(address, &app);
    if (!s) {
        log_error("%s build srt source failed(no memory)", app.get_info().c_str());
        return nullptr;
    }
    if (!s->rtmp_ready()) {
        log_error("%s build srt source failed", app.get_info().c_str());
        delete s;
        return nullptr;
    }
    return s;
}
