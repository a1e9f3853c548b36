/*
 * Turns the RTP packets of one audio and one video medium into FLV-style payloads with millisecond
 * times and hands them to two callbacks. A packet is matched by payload type and queued in that
 * medium's RTPStream, which its first packet creates. The same call then drains whatever units the
 * stream releases, times and sends them, and returns them to the stream's cache. The media setters
 * and init_rtmp belong before the first packet, because a stream keeps the type it was created
 * with and a configuration sent without a callback is not repeated. Decoder configuration goes out
 * ahead of the media that needs it.
 */
#include "rtp/rtp_rtmp.h"

#include "rtp/ps_demux.h"

#include <new>

#include "core/config.h"
#include "core/log.h"
#include "media/annexb.h"
#include "media/avc.h"
#include "media/codec.h"
#include "media/hevc.h"
#include "rtmp/flv_codec.h"

namespace Ferrolite {

namespace {

constexpr uint8_t kFlvPcmA = 7;
constexpr uint8_t kFlvPcmU = 8;

// Writes a 4-byte length and then the unit, the framing FLV video uses in place of start codes. A
// 5-byte unit adds 9 bytes to out.
void append_unit(std::string& out, const std::string& nal) {
    char len[4];
    wr32(len, static_cast<uint32_t>(nal.size()));
    out.append(len, 4);
    out += nal;
}

// Returns null when the object cannot be allocated, which the caller treats as a refused packet.
// The recycler is passed on because a queued datagram belongs to the stream, which has to be able
// to release it.
RTPStream* new_stream(media_type t, const std::function<void(udp_event*)>& recycle) {
    RTPStream* s = new (std::nothrow) RTPStream();
    if (!s) return nullptr;
    s->set_type(t);
    s->set_recycle(recycle);
    return s;
}

}  // namespace

RTP_RTMP::RTP_RTMP() { reset(); }

RTP_RTMP::~RTP_RTMP() { reset(); }

// Both media types end at 0, so packets are handed back until a setter runs again. The callbacks
// set by init_rtmp stay. The constructor runs this too, so both stream pointers must already be
// null when it reaches the deletes.
void RTP_RTMP::reset() {
    if (const uint32_t n = m_refusedLog.take_more())
        log_info("rtp-rtmp(%p) %u more packets refused after the first", static_cast<void*>(this), n);
    m_aPt = m_vPt = 0;
    m_aType = m_vType = 0;
    m_fps = 25;
    m_seqSent = false;
    m_psAacSent = false;
    m_audio.bits = 0;
    m_audio.channels = 0;
    m_audio.sample_rate = 0;
    m_audio.au_header_bits = 0;
    m_aTicks = m_vTicks = 0;
    m_lastATs = m_lastVTs = 0;
    // One below the smallest decode time, so that a first frame at 0 passes the strictly
    // increasing test in video_times.
    m_lastDts = -1;
    m_lastAudio = 0;
    delete m_aStream;
    delete m_vStream;
    m_aStream = m_vStream = nullptr;
}

// Ends the ownership of a datagram that no stream took. One marked kRtpNoPool is deleted even when
// a recycler is set, since it has no pool to go back to.
void RTP_RTMP::give_back(udp_event* ev) {
    if (!ev) return;
    if (m_recycle && ev->thread != kRtpNoPool)
        m_recycle(ev);
    else
        delete ev;
}

void RTP_RTMP::init_rtmp(const audio_sender& a, const video_sender& v) {
    m_aSend = a;
    m_vSend = v;
}

// Payload type 0 is the static RTP number for mu-law; any other number given here is treated as
// A-law.
void RTP_RTMP::set_pcm(int pt) {
    m_aPt = pt;
    m_aType = pt == 0 ? kMediaPCMU : kMediaPCMA;
    get_pcm_attr(m_audio);
}

void RTP_RTMP::set_aac(int pt, const audio_attr& a) {
    m_aPt = pt;
    m_aType = kMediaAAC;
    m_audio.sample_rate = a.sample_rate;
    m_audio.au_header_bits = a.au_header_bits;
    m_audio.channels = a.channels;
    m_audio.config = a.config;
}

// Takes over both parameter sets and reads the frame rate from the SPS. If no rate of at least 1
// is found, m_fps keeps its earlier value, which is 25 after a reset.
void RTP_RTMP::take_h264(const video_attr& v) {
    m_video.sps = v.sps;
    m_video.pps = v.pps;
    // Byte 0 of an SPS is the NAL header, so byte 1 is the profile.
    if (m_video.sps.size() > 1) m_profile = static_cast<uint8_t>(m_video.sps[1]);
    int w = 0, h = 0, fps = 0;
    rtmp_parse_avc_header(m_video.sps, true, w, h, fps);
    if (fps < 1)
        log_info("%p parser h264 fps failed.", static_cast<void*>(this));
    else
        m_fps = fps;
}

void RTP_RTMP::take_h265(const video_attr& v) {
    m_video.vps = v.vps;
    m_video.sps = v.sps;
    m_video.pps = v.pps;
    HEVCDecoderConfigurationRecord rec;
    hvcc_init(&rec);
    hvcc_parse_vps(m_video.vps, &rec);
    hvcc_parse_sps(m_video.sps, &rec);
    hvcc_parse_pps(m_video.pps, &rec);
    if (rec.fps < 1)
        log_info("%p parser h265 fps failed.", static_cast<void*>(this));
    else
        m_fps = rec.fps;
    // The parser needs the sets before it can judge slices. They go in dependency order: the SPS
    // refers to the VPS and the PPS to the SPS.
    for (const std::string* n : {&m_video.vps, &m_video.sps, &m_video.pps})
        m_hevc.parse_nal(reinterpret_cast<const uint8_t*>(n->data()), n->size());
}

// An incomplete pair is ignored here; h264_units then picks the sets up from the stream itself.
void RTP_RTMP::set_h264(int pt, const video_attr& v) {
    m_vPt = pt;
    m_vType = kMediaH264;
    if (!v.sps.empty() && !v.pps.empty()) take_h264(v);
}

void RTP_RTMP::set_ps_h264(int pt, const video_attr& v) {
    m_vPt = pt;
    m_vType = kMediaPsH264;
    if (!v.sps.empty() && !v.pps.empty()) take_h264(v);
}

// All three sets are needed at once; otherwise to_rtmp_h265 learns them from the incoming units.
void RTP_RTMP::set_h265(int pt, const video_attr& v) {
    m_vPt = pt;
    m_vType = kMediaH265;
    if (!v.vps.empty() && !v.sps.empty() && !v.pps.empty()) take_h265(v);
}

void RTP_RTMP::set_ps_h265(int pt, const video_attr& v) {
    m_vPt = pt;
    m_vType = kMediaPsH265;
    if (!v.vps.empty() && !v.sps.empty() && !v.pps.empty()) take_h265(v);
}

// Extends the 32-bit RTP time to 64 bits by adding signed differences, so a wrap does not jump.
// From 0xFFFFFF00 to 0x00000100 the step is +512, and a packet 160 ticks older gives -160. Steps
// must stay below 2^31 ticks.
int64_t RTP_RTMP::audio_ticks(uint32_t ts) {
    m_aTicks += static_cast<int32_t>(ts - m_lastATs);
    m_lastATs = ts;
    return m_aTicks;
}

// Same unwrapping on the video clock. Program-stream audio goes through it as well, which puts
// both media on one time line.
int64_t RTP_RTMP::video_ticks(uint32_t ts) {
    m_vTicks += static_cast<int32_t>(ts - m_lastVTs);
    m_lastVTs = ts;
    return m_vTicks;
}

// Presentation follows the RTP time; decoding trails it by the fixed delay,
// never goes back and never passes presentation.
void RTP_RTMP::video_times(uint32_t ts, rtmp_video_hdr& h) {
    // The video clock runs at 90 ticks per millisecond, so 3600 ticks become 40 ms plus the delay.
    // The result is negative when a timestamp lies further before the first one than the delay
    // covers.
    int64_t pts = video_ticks(ts) / 90 + kReorderDelay;
    if (pts < 0) pts = 0;
    int64_t dts = pts - kReorderDelay;
    // Reordered pictures make the raw value fall back. With 120 sent last and 80 computed now,
    // this frame gets 121, and pts is raised to 121 too if it would be lower.
    if (dts <= m_lastDts) dts = m_lastDts + 1;
    if (pts < dts) pts = dts;
    m_lastDts = dts;
    h.pts = pts;
    h.dts = dts;
}

// Adds the same delay as video so the two stay aligned. Equal times are allowed here, unlike for
// video decoding, and an earlier time is lifted to the last one sent.
int64_t RTP_RTMP::audio_time(int64_t ms) {
    int64_t t = ms + kReorderDelay;
    if (t < m_lastAudio) t = m_lastAudio;
    m_lastAudio = t;
    return t;
}

// Takes ownership of ev on all paths: it is either queued in a stream or given back. Returns 1
// when the packet was queued and 0 when it was refused or null.
int RTP_RTMP::rtp_rtmp(udp_event* ev) {
    if (!ev) return 0;
    if (ev->length < kRtpHeaderSize) {
        give_back(ev);
        return 0;
    }
    // The top bit of this byte is the RTP marker, so it is masked off. Both header fields are read
    // now because put_data takes the datagram over.
    const int pt = static_cast<uint8_t>(ev->data[1]) & 0x7F;
    const uint32_t ts = rd32(ev->data + 4);
    const unsigned bound = static_cast<unsigned>(Config::mRtpMaxCount);
    // The type has to be tested as well as the number: an unset m_aPt is 0, which is also the
    // payload type of mu-law.
    if (m_aType != 0 && pt == m_aPt) {
        if (!m_aStream) {
            m_aStream = new_stream(m_aType, m_recycle);
            if (!m_aStream) {
                give_back(ev);
                m_refusedLog.print("rtp-rtmp no more memory for audio stream");
                return 0;
            }
            // Starting from the first packet's own timestamp makes the tick count begin at 0
            // instead of at the sender's random offset.
            m_firstATs = m_lastATs = ts;
            m_aTicks = 0;
            if (m_aType == kMediaAAC) {
                // only a stream without a rate is refused: AAC's FLV rate field is fixed
                if (m_audio.sample_rate == 0) {
                    give_back(ev);
                    m_refusedLog.print("rtp-rtmp bad sample rate ( %d )", static_cast<int>(m_audio.sample_rate));
                    return 0;
                }
                m_aStream->set_wait(3);
                m_aStream->set_aulen(m_audio.au_header_bits);
                // The first two configuration bytes go out as packet type 0, the AAC sequence
                // header, before any raw frame of this stream.
                std::string cfg = m_audio.config.substr(0, 2);
                rtmp_audio_hdr h{kFlvSoundAac, kFlvRateAac, 1, 1, 0, 0, 0};
                if (m_aSend) m_aSend(cfg.data(), cfg.size(), h);
            }
        }
        m_aStream->put_data(ev, bound);
        if (m_aType == kMediaAAC)
            to_rtmp_aac();
        else
            to_rtmp_pcm();
        return 1;
    }
    if (m_vType != 0 && pt == m_vPt) {
        if (!m_vStream) {
            m_vStream = new_stream(m_vType, m_recycle);
            if (!m_vStream) {
                give_back(ev);
                m_refusedLog.print("rtp-rtmp no more memory for video stream");
                return 0;
            }
            m_vStream->set_wait(2);
            m_firstVTs = m_lastVTs = ts;
            m_vTicks = 0;
        }
        // Draining follows each insertion, and sends nothing while the stream has no frame to
        // release.
        m_vStream->put_data(ev, bound);
        if (m_vType == kMediaH264 || m_vType == kMediaPsH264)
            to_rtmp_h264(m_vType == kMediaPsH264);
        else
            to_rtmp_h265(m_vType == kMediaPsH265);
        return 1;
    }
    give_back(ev);
    return 0;
}

// Each AAC unit stands for 1024 samples, and its place in this batch is added to the time its
// timestamp gives.
int RTP_RTMP::to_rtmp_aac() {
    if (!m_aStream || m_audio.sample_rate == 0) return 0;
    m_aUnits.clear();
    m_aStream->get_media_data(m_aUnits);
    const int64_t rate = m_audio.sample_rate;
    int64_t i = 0;
    for (media_data* u : m_aUnits) {
        const int64_t diff = audio_ticks(u->timestamp);
        int64_t t;
        // Rounds the offset to the nearest millisecond. At 44100 Hz the fourth unit (i = 3) lies
        // at 69.66 ms and gets 70, where plain division would give 69. The other branch truncates:
        // at 16000 Hz, i = 2 adds 128 ms.
        if ((rate == 44100 || rate == 48000) && i < 24)
            t = (i * 1024 * 1000 * 2 + rate) / (2 * rate) + diff * 1000 / rate;  // rounded frame offset
        else
            t = (diff + 1024 * i) * 1000 / rate;
        rtmp_audio_hdr h{kFlvSoundAac, kFlvRateAac, 1, 1, 1, 0, 0};
        h.pts = h.dts = audio_time(t);
        // The unit goes back to the cache straight afterwards, so the callback must be done with
        // these bytes when it returns.
        if (m_aSend) m_aSend(u->data.data(), u->data.size(), h);
        m_aStream->put_media_cache(u);
        ++i;
    }
    m_aUnits.clear();
    return 0;
}

int RTP_RTMP::to_rtmp_pcm() {
    if (!m_aStream) return 0;
    m_aUnits.clear();
    m_aStream->get_media_data(m_aUnits);
    // The fallback also avoids a division by zero. At 8000 Hz, 160 ticks are 20 ms.
    const int64_t rate = m_audio.sample_rate ? m_audio.sample_rate : 8000;
    for (media_data* u : m_aUnits) {
        rtmp_audio_hdr h{m_aType == kMediaPCMU ? kFlvPcmU : kFlvPcmA, 0, 1, 0, 0, 0, 0};
        h.pts = h.dts = audio_time(audio_ticks(u->timestamp) * 1000 / rate);
        if (m_aSend) m_aSend(u->data.data(), u->data.size(), h);
        m_aStream->put_media_cache(u);
    }
    m_aUnits.clear();
    return 0;
}

// Program-stream audio is carried when it is ADTS AAC whose frames fill the
// PES payload exactly; anything else (G.711) is left out as before.
void RTP_RTMP::to_rtmp_ps_aac(media_data* u) {
    // The first pass checks the whole payload before anything is sent, so a bad frame at the end
    // discards the unit instead of leaving it half sent.
    const auto* p = reinterpret_cast<const uint8_t*>(u->data.data());
    const size_t size = u->data.size();
    adts_hdr h{};
    size_t at = 0;
    while (at < size) {
        adts_hdr f{};
        if (!read_adts_header(p + at, size - at, f) || f.syncword != 0xFFF || f.layer != 0 ||
            aac_sample_rate(static_cast<unsigned>(f.sampling_frequency_index)) == 0)
            return;
        const size_t flen = static_cast<size_t>(f.aac_frame_length);
        // An ADTS header takes 7 bytes, or 9 with its checksum. Demanding more than that also
        // guarantees that the loop moves forward.
        if (flen <= (f.protection_absent ? 7u : 9u) || flen > size - at) return;
        // The first frame's header supplies the rate and channels for the whole unit.
        if (at == 0) h = f;
        at += flen;
    }
    if (at == 0) return;
    const int64_t rate = aac_sample_rate(static_cast<unsigned>(h.sampling_frequency_index));
    const bool stereo = h.channel_configuration >= 2 && h.channel_configuration <= 4;
    const int64_t base = video_ticks(u->timestamp) / 90;
    rtmp_audio_hdr a{kFlvSoundAac, kFlvRateAac, static_cast<uint8_t>(stereo), static_cast<uint8_t>(stereo), 0, 0, 0};
    // The configuration is built from the ADTS header and sent once until the next reset, ahead of
    // the first raw frame.
    if (!m_psAacSent) {
        char asc[2];
        make_aac_config(h, asc);
        a.pts = a.dts = audio_time(base);
        if (m_aSend) m_aSend(asc, 2, a);
        m_psAacSent = true;
    }
    a.packet_type = 1;
    at = 0;
    // The second pass strips the ADTS headers, as FLV carries raw AAC. At 48000 Hz the third frame
    // (k = 2) is placed 42 ms after the base.
    for (int64_t k = 0; at < size; ++k) {
        adts_hdr f{};
        read_adts_header(p + at, size - at, f);
        const size_t head = f.protection_absent ? 7 : 9;
        const size_t flen = static_cast<size_t>(f.aac_frame_length);
        a.pts = a.dts = audio_time(base + k * 1024 * 1000 / rate);
        if (m_aSend) m_aSend(u->data.data() + at + head, flen - head, a);
        at += flen;
    }
}

int RTP_RTMP::to_rtmp_h264(bool ps) {
    if (!m_vStream) return 0;
    m_h264Units.clear();
    if (!ps) {
        m_vStream->get_media_data(m_h264Units);
        // Without a program stream, the whole release is treated as one picture.
        h264_units(0, m_h264Units.size());
        m_h264Units.clear();
        return 0;
    }
    m_psAudio.clear();
    m_vStream->get_media_data(m_h264Units, m_psAudio);
    // a program stream's release may hold more than one picture
    for (size_t at = 0; at < m_h264Units.size();) {
        const size_t end = ps_access_unit_end(m_h264Units, at);
        // Each picture gets its own call, and with it its own times and key-frame flag.
        h264_units(at, end);
        at = end;
    }
    m_h264Units.clear();
    // Audio follows the video so that a sequence header sent in this same call already lets it
    // through. Units held back by the test below are dropped, not kept for later.
    for (media_data* u : m_psAudio) {
        // audio waits for the video's sequence header
        if (m_seqSent) to_rtmp_ps_aac(u);
        m_vStream->put_media_cache(u);
    }
    m_psAudio.clear();
    return 0;
}

// Joins the units in [begin, end) into one frame and returns each of them to the cache, used or
// not.
int RTP_RTMP::h264_units(size_t begin, size_t end) {
    m_frame.clear();
    rtmp_video_hdr h{2, kFlvCodecAvc, 1, 0, 0};
    bool appended = false;
    for (size_t i = begin; i < end; ++i) {
        media_data* u = m_h264Units[i];
        const uint8_t t = u->type;
        bool learnt = false;
        // A set is learnt only while none is held; later copies in the stream do not replace it.
        if (t == 7 && m_video.sps.empty()) {
            m_video.sps = u->data;
            learnt = true;
        } else if (t == 8 && m_video.pps.empty()) {
            m_video.pps = u->data;
            learnt = true;
        }
        if (learnt && !m_video.sps.empty() && !m_video.pps.empty()) {
            // take_h264 assigns to m_video, so it is given a copy, not a reference to the member
            // it overwrites.
            video_attr v = m_video;
            take_h264(v);
        }
        // Nothing can be decoded before both sets are known. Afterwards SPS and PPS are left out
        // because the sequence header carries them, and SEI (type 6) is left out too.
        if (m_video.sps.empty() || m_video.pps.empty() || t == 6 || t == 7 || t == 8 || u->data.empty()) {
            m_vStream->put_media_cache(u);
            continue;
        }
        // n points into the unit's own buffer, so it must not be used after the unit returns to
        // the cache.
        h264_nalu_data n{t, static_cast<uint32_t>(u->data.size()), reinterpret_cast<const uint8_t*>(u->data.data()),
                         0};
        get_frame_type(n);
        // Done once per frame: a second call for another slice of the same picture would push the
        // decode time on by 1 ms.
        if (!appended) video_times(u->timestamp, h);
        appended = true;
        append_unit(m_frame, u->data);
        // Type 5 is an IDR slice. One such unit marks the whole frame as a key frame (1 instead of
        // 2).
        if (t == 5 || n.frame_type == 15) h.frame_type = 1;
        m_vStream->put_media_cache(u);
    }
    if (!appended) return 0;
    if (!m_seqSent) {
        // If the header cannot be built, this frame is dropped and m_seqSent stays false, so the
        // next frame tries again.
        if (send_rtmp_sps_pps(h, m_video, m_vSend) != 0) return 0;
        m_seqSent = true;
    }
    if (m_vSend) m_vSend(m_frame.data(), m_frame.size(), h);
    return 0;
}

int RTP_RTMP::to_rtmp_h265(bool) {
    if (!m_vStream) return 0;
    m_h265Units.clear();
    m_vStream->get_media_data(m_h265Units);
    m_frame.clear();
    rtmp_video_hdr h{2, static_cast<uint8_t>(Config::mCodecIdH265), 1, 0, 0};
    bool appended = false;
    for (media_data* u : m_h265Units) {
        const uint8_t t = u->type;
        bool learnt = false;
        if (t == 32 && m_video.vps.empty()) {
            m_video.vps = u->data;
            learnt = true;
        } else if (t == 33 && m_video.sps.empty()) {
            m_video.sps = u->data;
            learnt = true;
        } else if (t == 34 && m_video.pps.empty()) {
            m_video.pps = u->data;
            learnt = true;
        }
        // Evaluated after learning, so the unit that completes the three sets is itself kept in
        // the frame.
        const bool known = !m_video.vps.empty() && !m_video.sps.empty() && !m_video.pps.empty();
        if (learnt && known) {
            video_attr v = m_video;
            take_h265(v);
        } else if (known) {
            // Skipped when a set was just completed, because take_h265 has then already fed all
            // three to the parser.
            m_hevc.parse_nal(reinterpret_cast<const uint8_t*>(u->data.data()), u->data.size());
        }
        if (!known || u->data.empty()) {
            m_vStream->put_media_cache(u);
            continue;
        }
        if (!appended) video_times(u->timestamp, h);
        appended = true;
        append_unit(m_frame, u->data);
        // Types 16 to 21 are random access pictures and 32 to 34 are parameter sets, which here
        // stay in the frame, unlike in H.264.
        if ((t >= 16 && t <= 21) || (t >= 32 && t <= 34) || m_hevc.get_frame_type() == 2) h.frame_type = 1;
        m_vStream->put_media_cache(u);
    }
    m_h265Units.clear();
    if (!appended) return 0;
    if (!m_seqSent) {
        if (send_rtmp_sps_pps_vps(h, m_video, m_vSend) != 0) return 0;
        m_seqSent = true;
    }
    if (m_vSend) m_vSend(m_frame.data(), m_frame.size(), h);
    return 0;
}

// Sends the configuration with the times of the frame it precedes. Returns -1 if the record cannot
// be written; a missing callback still counts as success.
int RTP_RTMP::send_rtmp_sps_pps(rtmp_video_hdr& h, const video_attr& a, video_sender& send) {
    std::string body;
    if (!rtmp_write_avc_header(a.sps, a.pps, body)) return -1;
    rtmp_video_hdr s{1, kFlvCodecAvc, 0, h.pts, h.dts};
    if (send) send(body.data(), body.size(), s);
    return 0;
}

int RTP_RTMP::send_rtmp_sps_pps_vps(rtmp_video_hdr& h, const video_attr& a, video_sender& send) {
    HEVCDecoderConfigurationRecord rec;
    hvcc_init(&rec);
    hvcc_parse_vps(a.vps, &rec);
    hvcc_parse_sps(a.sps, &rec);
    hvcc_parse_pps(a.pps, &rec);
    // The sets are parsed into the record first and then stored in it under their NAL types, 32,
    // 33 and 34.
    hvcc_nalu_data(&rec, 0, 32, a.vps);
    hvcc_nalu_data(&rec, 1, 33, a.sps);
    hvcc_nalu_data(&rec, 2, 34, a.pps);
    std::string body;
    if (hvcc_encoder(&rec, body) < 0) return -1;
    rtmp_video_hdr s{1, static_cast<uint8_t>(Config::mCodecIdH265), 0, h.pts, h.dts};
    if (send) send(body.data(), body.size(), s);
    return 0;
}

}  // namespace Ferrolite
