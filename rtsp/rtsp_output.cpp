// The RTSP output of a hub stream: the output session's sequence headers
// become the stream's description and tracks, its frames RTP for the
// stream's players.
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "media/avc.h"
#include "media/hevc.h"
#include "net/address.h"
#include "rtsp/rtsp_application.h"
#include "rtsp/rtsp_hub_sdp.h"
#include "rtsp/rtsp_manager.h"
#include "rtsp/rtsp_rtp_out.h"
#include "rtsp/rtsp_session.h"
#include "core/thread_slot.h"

namespace {

// The application's RTP port as the packetiser's UDP sink.
class port_sink : public rtsp_udp_sink {
public:
    // The sink borrows the port by reference and is built on the stack for one frame, so it must
    // not outlive the application that owns the port.
    explicit port_sink(Ferrolite::CUdpServer& port) : m_port(port) {}
    int send_to(char* data, int len, const sockaddr_storage& to) override { return m_port.send_to(data, len, to, 0); }

private:
    Ferrolite::CUdpServer& m_port;
};

// Scratch of one frame's fan-out; per worker thread, so steady state
// allocates nothing.
std::vector<rtsp_out_sub>& subs_scratch() { return Ferrolite::thread_slot<std::vector<rtsp_out_sub>, struct subs_tag>(); }
std::vector<rtsp_rtp*>& records_scratch() { return Ferrolite::thread_slot<std::vector<rtsp_rtp*>, struct records_tag>(); }

// A host as it may stand in a description: letters, digits and the
// punctuation of names and addresses only.
bool plain_host(const std::string& host) {
    // An empty host fails here, which makes the session constructor fall back to the listener's
    // address.
    if (host.empty() || host.size() > 255) return false;
    for (const char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Strips the brackets of an IPv6 literal. The size test comes first because front() and back()
// need a non-empty string. "[]" becomes an empty host, which plain_host then refuses.
std::string bare_host(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

// ---- the application's side

void RTSPApplication::set_sdp_hdr(const std::string& address, bool ipv6) {
    CAutoLock g(m_lock);
    rtsp_hub_sdp::header(m_sdp, address, ipv6);
}

void RTSPApplication::set_sdp_pcm(const std::string& url) {
    CAutoLock g(m_lock);
    // A-law is the default: a missing publisher or any codec other than mu-law ends up there.
    const codec_id codec = m_publisher && m_publisher->audio_codec == CODEC_G711U ? CODEC_G711U : CODEC_G711A;
    const uint16_t pt = rtsp_hub_sdp::pcm(m_sdp, codec);
    get_pcm_attr(m_audio);
    m_atrack.control = "streamid=1";
    m_atrack.codec = codec;
    m_atrack.payload = pt;
    // The SSRC is taken once and kept, so a repeated header does not change the source identity of
    // a running track.
    if (m_atrack.ssrc == 0) m_atrack.ssrc = m_rtp.getParse().get_assrc();
    // Repeated headers come through here again, and the check keeps the track from being listed
    // twice.
    if (!has_track(url)) m_tracks.push_back(url);
    m_out.set_audio(codec, 8000, pt, m_atrack.ssrc);
}

void RTSPApplication::set_sdp_aac(const std::string& url, const std::string& header) {
    CAutoLock g(m_lock);
    const uint16_t pt = Config::mRtmpAAC;
    audio_attr attr;
    // The header is parsed into a local, so one that cannot be used leaves m_audio, the track and
    // the packetiser's settings as they were.
    if (!rtsp_hub_sdp::aac(m_sdp, pt, header, attr)) return;
    m_audio = attr;
    m_atrack.control = "streamid=1";
    m_atrack.codec = CODEC_AAC;
    m_atrack.payload = pt;
    if (m_atrack.ssrc == 0) m_atrack.ssrc = m_rtp.getParse().get_assrc();
    if (!has_track(url)) m_tracks.push_back(url);
    // The RTP clock follows the sample rate found in the header, unlike the fixed 8000 of the PCM
    // path.
    m_out.set_audio(CODEC_AAC, m_audio.sample_rate, pt, m_atrack.ssrc);
}

void RTSPApplication::set_sdp_h264(const std::string& url, video_attr& attr) {
    CAutoLock g(m_lock);
    const uint16_t pt = Config::mRtmpH264;
    rtsp_hub_sdp::h264(m_sdp, pt, attr);
    m_vtrack.control = "streamid=0";
    m_vtrack.codec = CODEC_H264;
    m_vtrack.payload = pt;
    if (m_vtrack.ssrc == 0) m_vtrack.ssrc = m_rtp.getParse().get_vssrc();
    if (!has_track(url)) m_tracks.push_back(url);
    // The packetiser needs the size of the length prefix before each NAL unit. It is read back
    // from the publisher, so put_spspps must store m_naluLength before it calls this; without a
    // publisher 4 bytes are assumed.
    m_out.set_video(CODEC_H264, m_publisher ? m_publisher->nalu_length() : 4, attr, pt, m_vtrack.ssrc);
}

void RTSPApplication::set_sdp_h265(const std::string& url, video_attr& attr) {
    CAutoLock g(m_lock);
    const uint16_t pt = Config::mRtmpH265;
    rtsp_hub_sdp::h265(m_sdp, pt, attr);
    m_vtrack.control = "streamid=0";
    m_vtrack.codec = CODEC_H265;
    m_vtrack.payload = pt;
    if (m_vtrack.ssrc == 0) m_vtrack.ssrc = m_rtp.getParse().get_vssrc();
    if (!has_track(url)) m_tracks.push_back(url);
    m_out.set_video(CODEC_H265, m_publisher ? m_publisher->nalu_length() : 4, attr, pt, m_vtrack.ssrc);
}

// Builds a list of the active players and hands the frame to the packetiser once for all of them.
// The lock is held throughout because the list points into m_atrack.subs. Having no one to send to
// counts as success.
int RTSPApplication::rtmp_to_rtp_audio(SharedBuffer* frame) {
    CAutoLock g(m_lock);
    if (m_players.empty() || m_atrack.subs.empty()) return 1;
    std::vector<rtsp_out_sub>& subs = subs_scratch();
    subs.clear();
    for (rtsp_rtp& s : m_atrack.subs) {
        if (!s.active || !s.owner) continue;
        // a player that set up no video of a stream that has some is not held back
        if (s.wait_key && (m_vtrack.control.empty() || !owner_has_video(s.owner))) s.wait_key = false;
        rtsp_out_sub o;
        o.state = &s.send;
        o.conn = s.owner;
        o.tcp = s.tcp;
        o.channel = s.send.channel;
        // A player with video gets its audio held back until rtmp_to_rtp_h264 has seen its video
        // start and released it.
        o.video_started = !s.wait_key;
        subs.push_back(o);
    }
    if (subs.empty()) return 1;
    port_sink sink(m_rtp);
    m_out.set_udp(&sink);
    m_out.put_audio(frame, subs.data(), subs.size());
    // The sink is a local while m_out lives on, so the pointer has to be cleared before returning.
    m_out.set_udp(nullptr);
    return 1;
}

// The packetiser knows the stream's video codec; both forms share one path.
int RTSPApplication::rtmp_to_rtp_video(SharedBuffer* frame) { return rtmp_to_rtp_h264(frame); }

// Serves H.264 and H.265 alike, since set_video has already told the packetiser the codec. Returns
// 0 until a video header has been accepted, and 1 when there is no player to serve.
int RTSPApplication::rtmp_to_rtp_h264(SharedBuffer* frame) {
    CAutoLock g(m_lock);
    if (m_out.video_codec() == CODEC_NONE) return 0;
    if (m_players.empty() || m_vtrack.subs.empty()) return 1;
    std::vector<rtsp_out_sub>& subs = subs_scratch();
    std::vector<rtsp_rtp*>& records = records_scratch();
    // The scratch vectors keep the last frame's entries, whose pointers are only good under that
    // call's lock, so both are emptied before use.
    subs.clear();
    records.clear();
    for (rtsp_rtp& s : m_vtrack.subs) {
        if (!s.active || !s.owner) continue;
        rtsp_out_sub o;
        o.state = &s.send;
        // Passed by address so that the packetiser can clear the flag in the track's own record;
        // the loop after put_video reads the result there.
        o.wait_key = &s.wait_key;
        o.conn = s.owner;
        o.tcp = s.tcp;
        o.channel = s.send.channel;
        subs.push_back(o);
        // only those still waiting: their audio starts with their video
        records.push_back(s.wait_key ? &s : nullptr);
    }
    if (subs.empty()) return 1;
    port_sink sink(m_rtp);
    m_out.set_udp(&sink);
    m_out.put_video(frame, subs.data(), subs.size());
    m_out.set_udp(nullptr);
    // Releases the audio of players whose video began with this frame. With A waiting and B
    // already playing, records holds A and null; if put_video clears A's flag, only A's owner is
    // released, and on the next frame A is null too.
    for (rtsp_rtp* r : records)
        if (r && !r->wait_key) release_owner_audio(r->owner);
    return 1;
}

int RTSPApplication::rtmp_to_rtp_h265(SharedBuffer* frame) { return rtmp_to_rtp_h264(frame); }

// ---- the output session

RTSPSession::RTSPSession(media_url& url) : RTSPHandler(0, nullptr) {
    m_publisher = true;
    if (!Config::mNatRtsp.empty()) {
        m_sdpAddress = Config::mNatRtp;
        if (m_sdpAddress.empty()) log_info("rtp nat address must be configured!!!");
    } else {
        m_sdpAddress = bare_host(url.host());
        // a tcUrl host that is not a plain host form gives way to the listener's address
        if (!plain_host(m_sdpAddress)) m_sdpAddress = Config::mRtspIP.empty() ? "0.0.0.0" : Config::mRtspIP;
    }
    m_url = url.rtsp_url();
}

bool RTSPSession::rtmp_ready() {
    // Checked before registering, so a session that cannot be described never occupies the path.
    if (m_url.empty() || m_sdpAddress.empty()) {
        if (Config::mNatRtp.empty()) log_info("rtp nat address must be configured!!!");
        return false;
    }
    if (!rtspManager.add_publish(m_url, this)) return false;
    // Marked only after add_publish succeeded, so a refused session does not count as a publisher.
    m_reg.store(kRegPublisher);
    if (m_app) m_app->set_sdp_hdr(m_sdpAddress, Ferrolite::isipv6addr(m_sdpAddress.c_str()));
    return true;
}

int RTSPSession::put_pcmhdr(int codec) {
    // Stored before set_sdp_pcm is called, because that method reads the codec back from the
    // application's publisher.
    audio_codec = codec == CODEC_G711U ? CODEC_G711U : CODEC_G711A;
    if (!audio_sent.load()) {
        if (m_app) {
            m_app->set_sdp_pcm(m_url + "/streamid=1");
            // The first header of either track opens the UDP ports; the flag keeps the other
            // track's header from opening them again.
            if (!m_portsOpened) open_udp_ports(false);
        }
    } else {
        log_info("rtmp-rtsp(obj:%p, url:%s) - pcm inital changed.", static_cast<void*>(this), m_url.c_str());
    }
    audio_sent.store(true);
    return 0;
}

int RTSPSession::put_aachdr(const std::string& header) {
    // A header this short is refused and the codec cleared, so rtmp_to_rtp_audio drops frames
    // until a good header arrives.
    if (header.size() < 4) {
        audio_codec = CODEC_NONE;
        m_huge.print("rtmp-rtsp(obj:%p, url:%s) - bad aac header", static_cast<void*>(this), m_url.c_str());
        return -1;
    }
    audio_codec = CODEC_AAC;
    // Read before audio_sent is set below; it separates the initial header, which may open the
    // ports, from a later change.
    const bool first = !audio_sent.load();
    if (!first)
        log_info("rtmp-rtsp(obj:%p, url:%s) - aac inital changed.", static_cast<void*>(this), m_url.c_str());
    // a changed header rewrites the description and the players' clock
    if (m_app) {
        m_app->set_sdp_aac(m_url + "/streamid=1", header);
        if (first && !m_portsOpened) open_udp_ports(false);
    }
    audio_sent.store(true);
    return 0;
}

int RTSPSession::put_spspps(uint32_t codec, const std::string& header) {
    // HEVC is recognised by its FourCC or by a configured codec id. A negative setting turns the
    // second way off; without the sign test, -1 would be cast to a large unsigned value and could
    // match a codec.
    const bool hevc = codec == static_cast<uint32_t>(kFourCCHevc) ||
                      (Config::mCodecIdH265 >= 0 && codec == static_cast<uint32_t>(Config::mCodecIdH265));
    if (!hevc && codec != static_cast<uint32_t>(kFlvCodecAvc)) {
        video_codec = CODEC_NONE;
        m_huge.print("rtmp-rtsp(obj:%p, url:%s) - bad sps_pps(codec).", static_cast<void*>(this), m_url.c_str());
        return -1;
    }
    video_attr sets;
    {
        // Keeps codec, NAL length size and parameter sets consistent with each other. The block
        // ends before the application is called, so this lock is not held while the application's
        // lock is taken.
        CAutoLock g(m_bridgeLock);
        if (hevc) {
            HEVCDecoderConfigurationRecord record{};
            const int r = get_rtmp_sps_pps_vps(header, record, sets);
            if (r != 0) {
                video_codec = CODEC_NONE;
                m_huge.print("rtmp-rtsp(obj:%p, url:%s) - parse vps_sps_pps failed(%d)", static_cast<void*>(this),
                             m_url.c_str(), r);
                return -1;
            }
            video_codec = CODEC_H265;
            // The record stores the size less one: a field of 3 means 4-byte length prefixes.
            m_naluLength = record.lengthSizeMinusOne + 1;
        } else {
            int length_size = 4;
            const int r = get_rtmp_sps_pps(header, length_size, sets);
            if (r != 0) {
                video_codec = CODEC_NONE;
                m_huge.print("rtmp-rtsp(obj:%p, url:%s) - parse sps_pps failed(%d)", static_cast<void*>(this),
                             m_url.c_str(), r);
                return -1;
            }
            video_codec = CODEC_H264;
            m_naluLength = length_size;
        }
        // Reached only after a successful parse, so a bad header leaves the previous parameter
        // sets in place even though the codec is cleared.
        m_video = sets;
    }
    const bool first = !video_sent.load();
    if (!first)
        log_info(hevc ? "rtmp-rtsp(obj:%p, url:%s) - sps & pps & pps inital change."
                      : "rtmp-rtsp(obj:%p, url:%s) - sps & pps inital change.",
                 static_cast<void*>(this), m_url.c_str());
    // a changed header rewrites the description, and the players get the
    // new parameter sets ahead of their next unit
    if (m_app) {
        if (hevc)
            m_app->set_sdp_h265(m_url + "/streamid=0", sets);
        else
            m_app->set_sdp_h264(m_url + "/streamid=0", sets);
        if (first && !m_portsOpened) open_udp_ports(false);
    }
    video_sent.store(true);
    return 0;
}

// Frames are dropped with 0 while no audio header has been accepted or the session has no
// application.
int RTSPSession::rtmp_to_rtp_audio(SharedBuffer* frame) {
    if (audio_codec == CODEC_NONE || !m_app) return 0;
    return m_app->rtmp_to_rtp_audio(frame);
}

int RTSPSession::rtmp_to_rtp_video(SharedBuffer* frame) {
    if (video_codec == CODEC_NONE || !m_app) return 0;
    return m_app->rtmp_to_rtp_video(frame);
}
