/*
 * Turns stored sequence headers into readable codec attributes and keeps the membership lists of
 * one stream. The attribute getters copy a header under app_mutex and parse the copy after
 * releasing it, so slow parsing never holds up frame dispatch. Players and FLV sessions join and
 * leave under that same lock.
 */
#include "hub/rtmp_app_base.h"

#include <algorithm>
#include <cstdio>

#include "core/config.h"
#include "media/avc.h"
#include "media/codec.h"
#include "media/hevc.h"
#include "hub/rtmp_output.h"
#include "rtmp/flv_codec.h"
#include "rtmp/rtmp_session.h"

std::string rtmp_audio_attr::info(bool brief) const {
    if (brief)
        return codec + " sample:" + std::to_string(sample) + " channel:" + std::to_string(channel) +
               " bit:" + std::to_string(bit);
    return "audio codec: " + codec + ", sample: " + std::to_string(sample) + ", channel: " + std::to_string(channel) +
           ", bit: " + std::to_string(bit);
}

std::string rtmp_video_attr::info(bool brief) const {
    if (brief)
        return codec + " size:" + std::to_string(width) + "x" + std::to_string(height) + " fps:" + std::to_string(fps);
    return "video codec: " + codec + ", size: " + std::to_string(width) + "x" + std::to_string(height) +
           ", fps: " + std::to_string(fps);
}

rtmp_audio_attr make_audio_attr(uint32_t acodec, const std::string& header) {
    rtmp_audio_attr a;
    a.codec = rtmp_acodec(acodec);
    // Byte 0 is read as the sound byte before the AAC header is parsed, so a header of three bytes
    // or fewer is not parsed. Codecs 7 and 8 then get fixed values, and others keep zeros beside
    // the codec name.
    if (header.size() > 3) {
        audio_attr at;
        rtmp_sound_attr(header[0], at);
        rtmp_parse_aac_header(header, at);
        a.bit = at.bits;
        a.channel = at.channels;
        a.sample = at.sample_rate;
    } else if (acodec == 7 || acodec == 8) {
        a.bit = 1;
        a.channel = 1;
        a.sample = 8000;
    }
    return a;
}

rtmp_video_attr make_video_attr(uint32_t vcodec, const std::string& header) {
    rtmp_video_attr v;
    v.codec = rtmp_vcodec(vcodec);
    // With 13 bytes or fewer the result has the codec name and a size and rate of 0, which callers
    // can take as not known yet.
    if (header.size() <= 13) return v;
    // The sign test comes before the cast: a negative mCodecIdH265 would otherwise become a large
    // unsigned value and could match by accident.
    if (vcodec == kFourCCHvc1 || (Config::mCodecIdH265 >= 0 && vcodec == static_cast<uint32_t>(Config::mCodecIdH265))) {
        HEVCDecoderConfigurationRecord rec{};
        video_attr va;
        if (get_rtmp_sps_pps_vps(header, rec, va) == 0) {
            v.width = rec.width;
            v.height = rec.height;
            v.fps = rec.fps;
        }
    } else if (vcodec == 7) {
        int w = 0, h = 0, fps = 0;
        if (rtmp_parse_avc_header(header, false, w, h, fps)) {
            v.width = w;
            v.height = h;
            v.fps = fps;
        }
    }
    return v;
}

RTMPAppBase::RTMPAppBase() { gettimeofday(&created, nullptr); }

RTMPAppBase::~RTMPAppBase() = default;

std::string RTMPAppBase::get_info() const {
    char obj[32];
    snprintf(obj, sizeof(obj), "%p", static_cast<const void*>(this));
    return std::string("rtmp-app(obj:") + obj + ", url: " + url + ")";
}

void RTMPAppBase::add_player(RTMPSession* session) {
    if (!session) return;
    CAutoLock g(app_mutex);
    // A session is listed once; adding it again returns before the metadata is sent a second time.
    if (std::find(players.begin(), players.end(), session) != players.end()) return;
    session->set_application(this);
    players.push_back(session);
    // A player that joins after the metadata went by gets the stored body here.
    if (publisher && !meta_body.empty()) session->put_meta(meta_body);
}

void RTMPAppBase::delete_player(RTMPSession* session) {
    CAutoLock g(app_mutex);
    auto it = std::find(players.begin(), players.end(), session);
    if (it != players.end()) players.erase(it);
}

void RTMPAppBase::add_flv(HTTPSession* session) {
    CAutoLock g(app_mutex);
    // Without a fan-out the session is not registered anywhere by this call.
    if (swap_flv) swap_flv->add_flv(session);
}

void RTMPAppBase::delete_flv(HTTPSession* session) {
    CAutoLock g(app_mutex);
    if (swap_flv) swap_flv->delete_flv(session);
}

size_t RTMPAppBase::player_count() {
    CAutoLock g(app_mutex);
    return players.size();
}

rtmp_audio_attr RTMPAppBase::get_audio_attr() {
    std::string h;
    {
        CAutoLock g(app_mutex);
        h = audio_header;
    }
    return make_audio_attr(acodec.load(), h);
}

rtmp_video_attr RTMPAppBase::get_video_attr() {
    std::string h;
    {
        CAutoLock g(app_mutex);
        h = video_header;
    }
    return make_video_attr(vcodec.load(), h);
}
