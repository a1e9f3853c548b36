/*
 * Muxes one stream's frames into MPEG-TS and passes the packets on to a segmenter. A codec header
 * has to come first: it records the codec and its parameters, and opens the muxer's audio or video
 * stream or switches its type. A frame is then rebuilt in the form TS carries, may start a new
 * segment, and goes to the muxer, whose callbacks fill one staging block in place. That block is
 * handed over when full and again after the frame, so it is empty between frames. Only the cached
 * URL has a lock; headers and frames must come from one thread.
 */
#include "http/http_hls.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "core/config.h"
#include "media/annexb.h"
#include "media/avc.h"
#include "media/hevc.h"
#include "media/media_url.h"
#include "media/shared_buffer.h"
#include "rtmp/flv_codec.h"

namespace {

constexpr int kMaxAudio = 2048;

int ts_type_of(codec_id c) {
    switch (c) {
        case CODEC_H264: return kTsTypeH264;
        case CODEC_H265: return kTsTypeH265;
        case CODEC_G711A: return kTsTypeG711A;
        case CODEC_G711U: return kTsTypeG711U;
        case CODEC_AAC: return kTsTypeAac;
        default: return 0;
    }
}

bool is_video_codec(codec_id c) { return c == CODEC_H264 || c == CODEC_H265; }
bool is_audio_codec(codec_id c) { return c == CODEC_G711A || c == CODEC_G711U || c == CODEC_AAC; }

// A negative mCodecIdH265 turns the numeric id off. The sign is tested before the cast, which
// would make -1 a large unsigned value.
bool is_h265_flv(unsigned c) {
    return c == kFourCCHvc1 || (Config::mCodecIdH265 >= 0 && c == static_cast<unsigned>(Config::mCodecIdH265));
}

void append_sets(std::string& out, const std::string& unit) {
    if (unit.empty()) return;
    // The length is passed because the literal starts with NUL bytes; without it append would add
    // nothing.
    out.append("\x00\x00\x00\x01", 4);
    out += unit;
}

}  // namespace

// The muxer gets this as its callback parameter, so the object must keep its address. If the
// staging allocation fails, ts_alloc answers null and flush_data hands nothing on.
HTTPHls::HTTPHls(swapio_meta& meta) {
    m_maker = std::make_shared<HlsMakerImp>(meta);
    static const mpeg_ts_func_t kFunc = {&HTTPHls::ts_alloc, &HTTPHls::ts_free, &HTTPHls::ts_write};
    m_ts = mpeg_ts_create(&kFunc, this);
    m_staging = new (std::nothrow) char[kStaging];
}

// The segmenter is told the end time first, while it is still held. The muxer goes before the
// staging block, because its callbacks point into that block.
HTTPHls::~HTTPHls() {
    if (m_maker) m_maker->set_end(m_lastTime);
    if (m_ts) mpeg_ts_destroy(m_ts);
    m_ts = nullptr;
    m_frame.clear();
    m_maker.reset();
    delete[] m_staging;
    m_staging = nullptr;
    m_fill = 0;
}

// Returns the next free slot of the staging block, so ts_write has nothing to copy. The slot moves
// on only in ts_write: a packet must be written before the next one is requested.
void* HTTPHls::ts_alloc(void* param, size_t) {
    auto* self = static_cast<HTTPHls*>(param);
    if (!self->m_staging) return nullptr;
    return self->m_staging + self->m_fill;
}

void HTTPHls::ts_free(void*, void*) {}

// m_fill grows by whole packets and kStaging is 22 of them, so the 22nd write meets the limit
// exactly and the next slot is at 0 again.
int HTTPHls::ts_write(void* param, const void*, size_t) {
    auto* self = static_cast<HTTPHls*>(param);
    self->m_fill += kTsPacket;
    if (self->m_fill >= kStaging) {
        if (self->m_maker) self->m_maker->onWriteTsData(self->m_staging, kStaging);
        self->m_fill = 0;
    }
    return 0;
}

void HTTPHls::flush_data() {
    if (m_fill > 0 && m_maker && m_staging) m_maker->onWriteTsData(m_staging, m_fill);
    m_fill = 0;
}

bool HTTPHls::app_has_video() const { return m_hasVideo && m_hasVideo(); }

// Runs before the frame's own packets are written, so that frame opens the new segment. The flush
// after the previous frame left the block empty, so no old packet slips into the new segment.
void HTTPHls::cut(long timestamp, bool audio_only, bool force) {
    if (m_maker && m_maker->addNewTs(timestamp, audio_only, force) && m_ts) mpeg_ts_reset(m_ts);
}

// Returns 0 even on failure; success shows in m_audioStream or m_videoStream. There is one stream
// per kind, so a second add is logged and ignored, while a failed add leaves -1 and the next
// header tries again.
int HTTPHls::add_track(codec_id codec) {
    if (!m_ts) return 0;
    const char* name = nullptr;
    switch (codec) {
        case CODEC_H264: name = "h264"; break;
        case CODEC_H265: name = "h265"; break;
        case CODEC_G711A: name = "pcma"; break;
        case CODEC_G711U: name = "pcmu"; break;
        case CODEC_AAC: name = "aac"; break;
        default:
            log_info("%s ignore add track", get_info(false).c_str());
            return 0;
    }
    int& stream = is_video_codec(codec) ? m_videoStream : m_audioStream;
    if (stream != -1) {
        log_info("%s add %s track failed", get_info(false).c_str(), name);
        return 0;
    }
    stream = mpeg_ts_add_stream(m_ts, ts_type_of(codec), nullptr, 0);
    (is_video_codec(codec) ? m_videoType : m_audioType) = stream == -1 ? 0 : ts_type_of(codec);
    return 0;
}

int HTTPHls::add_track(codec_id audio, codec_id video) {
    if (audio != CODEC_NONE && audio != audio_codec) {
        audio_codec = audio;
        add_track(audio);
    }
    if (video != CODEC_NONE && video != video_codec) {
        video_codec = video;
        add_track(video);
    }
    return 0;
}

// Forgets codecs and parameter sets but keeps the muxer's streams and their types, so the next
// header can reuse a stream or see that its type changed.
int HTTPHls::reset() {
    audio_codec = CODEC_NONE;
    video_codec = CODEC_NONE;
    audio_sent = false;
    video_sent = false;
    m_sets.clear();
    return 1;
}

int HTTPHls::put_pcmhdr(unsigned flv_sound_header) {
    audio_codec = static_cast<codec_id>(rtmp_acodecid(flv_sound_header));
    if (audio_codec == CODEC_NONE) {
        m_log.print("%s - bad pcm header", get_info(false).c_str());
        return -1;
    }
    if (m_audioStream == -1) {
        add_track(audio_codec);
    } else if (m_audioType != ts_type_of(audio_codec) && m_ts) {
        // the old stream type would mislabel the new audio
        mpeg_ts_change_stream(m_ts, m_audioStream, ts_type_of(audio_codec));
        m_audioType = ts_type_of(audio_codec);
        m_codecChanged = true;
    }
    audio_sent = true;
    return 0;
}

// The first two bytes are the FLV audio tag; the AAC configuration after them needs at least two
// more, hence the minimum of 4.
int HTTPHls::put_aachdr(const std::string& hdr) {
    if (hdr.size() < 4) {
        audio_codec = CODEC_NONE;
        m_log.print("%s bad aac header", get_info(false).c_str());
        return -1;
    }
    make_adts_header(std::string_view(hdr).substr(2), m_adts);
    audio_codec = CODEC_AAC;
    if (m_audioStream == -1) {
        add_track(audio_codec);
    } else if (m_audioType != kTsTypeAac && m_ts) {
        mpeg_ts_change_stream(m_ts, m_audioStream, kTsTypeAac);
        m_audioType = kTsTypeAac;
        m_codecChanged = true;
    }
    audio_sent = true;
    return 0;
}

// Parses into local variables and stores the sets and codec once all checks pass. On a fault both
// are cleared, so ts_process_video returns -1 until a good header arrives.
int HTTPHls::put_spspps(unsigned flv_codec, const std::string& hdr) {
    const char* fault = nullptr;
    std::string sets;
    codec_id codec = CODEC_NONE;
    if (is_h265_flv(flv_codec)) {
        HEVCDecoderConfigurationRecord rec{};
        hvcc_init(&rec);
        video_attr attr;
        if (get_rtmp_sps_pps_vps(hdr, rec, attr) != 0) {
            fault = "%s - bad sps_pps_vps(bad format)";
        } else {
            m_nalLength = rec.lengthSizeMinusOne + 1;
            if (rec.width <= 0 || rec.height <= 0) {
                fault = "%s - bad sps_pps_vps(width & height)";
            } else {
                append_sets(sets, attr.vps);
                append_sets(sets, attr.sps);
                append_sets(sets, attr.pps);
                codec = CODEC_H265;
            }
        }
    } else if (flv_codec == 7) {
        video_attr attr;
        int length_size = 4;
        if (get_rtmp_sps_pps(hdr, length_size, attr) != 0) {
            fault = "%s - bad sps_pps(bad format)";
        } else {
            m_nalLength = length_size;
            append_sets(sets, attr.sps);
            append_sets(sets, attr.pps);
            codec = CODEC_H264;
        }
    } else {
        fault = "%s - bad sps_pps(codec)";
    }
    if (fault) {
        m_sets.clear();
        video_codec = CODEC_NONE;
        // fault is used as the print format, so each message assigned above must hold exactly one
        // %s.
        m_log.print(fault, get_info(false).c_str());
        return -1;
    }
    m_sets = sets;
    video_codec = codec;
    if (m_videoStream == -1) {
        add_track(codec);
    } else if (m_videoType != ts_type_of(codec) && m_ts) {
        // a codec change: new PMT, and the next key frame opens a segment
        mpeg_ts_change_stream(m_ts, m_videoStream, ts_type_of(codec));
        m_videoType = ts_type_of(codec);
        m_codecChanged = true;
    }
    video_sent = true;
    return 0;
}

int HTTPHls::ts_process_audio(SharedBuffer* f) {
    if (!is_audio_codec(audio_codec)) return -1;
    if (f->timestamp == 0) return 0;
    const char* payload;
    size_t n;
    if (audio_codec == CODEC_AAC) {
        // The minimum is tested first, since length - 2 is unsigned and would wrap for a shorter
        // frame.
        if (f->length < 3 || f->length - 2 > kMaxAudio) return 0;
        // sequence headers travel as frames too; they are no audio
        if (f->is_audio_sequence_header()) return 0;
        n = f->length - 2;
        m_adtsWork.resize(n + 7);
        // A copy takes the per-frame length, which counts the 7 header bytes too: a 300-byte frame
        // has 298 bytes of AAC and gets length 305.
        adts_hdr h = m_adts;
        h.aac_frame_length = static_cast<int32_t>(n + 7);
        write_adts_header(h, reinterpret_cast<uint8_t*>(&m_adtsWork[0]));
        memcpy(&m_adtsWork[7], f->data + 2, n);
        payload = m_adtsWork.data();
        n += 7;
    } else {
        if (f->length < 2 || f->length - 1 > kMaxAudio) return 0;
        payload = f->data + 1;
        n = f->length - 1;
    }
    if (!m_ts || m_audioStream == -1) return 0;
    // Audio cuts segments only when the probe is set and reports no video. Otherwise a pending
    // codec change waits for the next video key frame.
    if (m_hasVideo && !m_hasVideo()) {
        cut(static_cast<long>(f->timestamp), true, m_codecChanged);
        m_codecChanged = false;
    }
    // Milliseconds become 90 kHz ticks: 40 ms is 3600.
    const int64_t t = static_cast<int64_t>(f->timestamp) * 90;
    mpeg_ts_write(m_ts, m_audioStream, 0, t, t, payload, n);
    flush_data();
    m_lastTime = static_cast<long>(f->timestamp);
    return 0;
}

int HTTPHls::ts_process_video(SharedBuffer* f) {
    if (!is_video_codec(video_codec)) return -1;
    const int offset = f->get_video_offset();
    if (offset < 0) return -2;
    if (static_cast<size_t>(offset) >= f->length) return -3;
    const unsigned codec = static_cast<unsigned>(f->get_codec_vid());
    if (codec == 0) return -4;
    if (f->get_frame_type() == 5 || (codec != 7 && !is_h265_flv(codec))) return -5;
    if (f->is_video_sequence_header()) {
        // Byte 9 is the fifth byte of the AVC configuration, after 5 bytes of tag. Its low two
        // bits hold the NAL length size minus one: 0xFF gives 4.
        if (codec == 7 && f->length > 9) m_nalLength = (static_cast<uint8_t>(f->data[9]) & 0x03) + 1;
        return 0;
    }
    m_frame.clear();
    const bool key = f->is_video_keyframe();
    int flags = 0;
    if (key) {
        insert_aud(video_codec, m_frame);
        flags = MPEG_FLAG_IDR_FRAME | MPEG_FLAG_H264_H265_WITH_AUD;
    }
    // Measured after the delimiter, so a key frame with no NAL data counts as empty and returns
    // before it can cut a segment.
    const size_t before = m_frame.size();
    f->getAvccData(m_nalLength, m_sets, m_frame);
    if (m_frame.size() == before || !m_ts || m_videoStream == -1) return 0;
    if (key) {
        cut(static_cast<long>(f->timestamp), !app_has_video(), m_codecChanged);
        m_codecChanged = false;
    }
    const int64_t dts = static_cast<int64_t>(f->timestamp) * 90;
    const int64_t pts = static_cast<int64_t>(static_cast<uint32_t>(f->get_pts_time())) * 90;
    mpeg_ts_write(m_ts, m_videoStream, flags, pts, dts, m_frame.data(), m_frame.size());
    flush_data();
    m_lastTime = static_cast<long>(f->timestamp);
    return 0;
}

// Built once and then cached. The live path prefix is dropped by length alone: with a 9-character
// prefix, "/srv/live/cam" leaves "/cam". get_info calls this, so it must not run with m_urlLock
// held.
std::string HTTPHls::get_url() {
    std::lock_guard<std::mutex> g(m_urlLock);
    if (!m_url.empty()) return m_url;
    if (!m_maker) return m_url;
    std::string path = m_maker->getPath();
    const size_t n = Config::mHttpLivePath.size();
    path = path.size() > n ? path.substr(n) : std::string();
    m_url = media_url::http_url(Config::mHttpSSL, path, "/" + m_maker->getAppName()) + ".m3u8";
    return m_url;
}

std::string HTTPHls::get_info(bool with_rec) {
    char addr[32];
    snprintf(addr, sizeof(addr), "%p", static_cast<void*>(this));
    std::string s = std::string("http-hls(obj: ") + addr + ", url: " + get_url();
    if (with_rec) s += std::string(", rec: ") + (m_maker && m_maker->is_rec() ? "yes" : "no");
    return s + ")";
}
