/*
 * Turns RTMP audio and video frames into MPEG-TS packets and hands them out in messages of seven.
 * Sequence headers come first: put_aachdr and put_spspps store the ADTS template and the parameter
 * sets and add the tracks. The frame methods then rewrite a frame to ADTS or start-code form and
 * give it to mpeg_ts_write, which calls back into packet_slot and ts_data to fill m_chunk. A full
 * chunk leaves through on_chunk; packets of an unfinished one wait for later frames or for
 * pad_chunk.
 */
#include "srt/ts_converter.h"

#include <cstring>
#include <new>

#include "core/config.h"
#include "media/avc.h"
#include "media/flv.h"
#include "media/hevc.h"
#include "media/media_attr.h"

namespace {

constexpr char kStart[] = {0, 0, 0, 1};
// Two FLV tag bytes plus up to 2048 bytes of raw AAC. The stack buffer in rtmp_to_ts_audio is
// sized by this, so its length check must use the same limit.
constexpr size_t kMaxAacBody = 2050;
constexpr uint32_t kAudioTablesMs = 1000;

// the muxer writes each packet straight into the message being filled
void* ts_alloc(void* param, size_t) {
    auto* c = static_cast<RtmpTsConverter*>(param);
    return c->packet_slot();
}

// Nothing to release: the packet lies inside m_chunk, which the destructor frees.
void ts_free(void*, void*) {}

int ts_write(void* param, const void* packet, size_t bytes) {
    return static_cast<RtmpTsConverter*>(param)->ts_data(packet, static_cast<int>(bytes));
}

const mpeg_ts_func_t kTsFuncs = {&ts_alloc, &ts_free, &ts_write};

bool is_h265(uint32_t codec) {
    return codec == static_cast<uint32_t>(kFourCCHevc) || codec == static_cast<uint32_t>(Config::mCodecIdH265);
}

}  // namespace

RtmpTsConverter::RtmpTsConverter() {
    m_ts = mpeg_ts_create(&kTsFuncs, this);
    // If this or the muxer could not be had, the object still exists, but can_mux is false and the
    // frame methods mux nothing.
    m_chunk = new (std::nothrow) uint8_t[kChunkSize];
}

RtmpTsConverter::~RtmpTsConverter() {
    if (m_ts) mpeg_ts_destroy(m_ts);
    delete[] m_chunk;
}

void* RtmpTsConverter::packet_slot() {
    // a full chunk was sent by the write before; the slot is always free
    return m_chunk ? m_chunk + m_fill : nullptr;
}

int RtmpTsConverter::add_track(int audio, int video) {
    if (audio != CODEC_NONE && audio != audio_codec) {
        audio_codec = static_cast<codec_id>(audio);
        add_track(audio);
    }
    if (video != CODEC_NONE && video != video_codec) {
        video_codec = static_cast<codec_id>(video);
        add_track(video);
    }
    return 0;
}

int RtmpTsConverter::add_track(int codec) {
    if (!m_ts) return 0;
    switch (codec) {
        case CODEC_H264:
        case CODEC_H265: {
            const int type = codec == CODEC_H264 ? kTsTypeH264 : kTsTypeH265;
            // Both video codecs share one track, so a second add is refused with a log line;
            // put_spspps changes the type of the existing stream instead.
            if (m_videoTrack != -1) {
                log_info("%s add %s track failed", describe().c_str(), codec == CODEC_H264 ? "h264" : "h265");
                break;
            }
            m_videoTrack = mpeg_ts_add_stream(m_ts, type, nullptr, 0);
            break;
        }
        case CODEC_AAC:
            if (m_audioTrack != -1) {
                log_info("%s add aac track failed", describe().c_str());
                break;
            }
            m_audioTrack = mpeg_ts_add_stream(m_ts, kTsTypeAac, nullptr, 0);
            break;
        default:
            log_info("%s ignore add track", describe().c_str());
            break;
    }
    return 0;
}

int RtmpTsConverter::put_aachdr(const std::string& header) {
    if (header.size() < 4) {
        audio_codec = CODEC_NONE;
        m_log.print("rtmp-srt(%p) - bad aac header", static_cast<void*>(this));
        return -1;
    }
    // The first two bytes are the FLV tag header; the next two start the AudioSpecificConfig.
    // Clearing audio_codec on failure makes rtmp_to_ts_audio answer -1.
    if (!make_adts_header(std::string_view(header).substr(2, 2), m_adts)) {
        audio_codec = CODEC_NONE;
        m_log.print("rtmp-srt(%p) - bad aac header", static_cast<void*>(this));
        return -1;
    }
    m_adtsReady = true;
    audio_codec = CODEC_AAC;
    if (m_audioTrack == -1) add_track(CODEC_AAC);
    audio_sent = true;
    return 0;
}

int RtmpTsConverter::put_spspps(uint32_t codec, const std::string& header) {
    video_attr attr;
    int rc = 0;
    codec_id next = CODEC_NONE;
    int length = 0;
    if (codec == static_cast<uint32_t>(kFlvCodecAvc)) {
        rc = get_rtmp_sps_pps(header, length, attr);
        if (rc == 0 && (attr.sps.empty() || attr.pps.empty())) rc = -7;
        if (rc != 0) {
            m_sets.clear();
            video_codec = CODEC_NONE;
            m_log.print("rtmp-srt(%p) - get_sps_pps failed(%d)", static_cast<void*>(this), rc);
            return -1;
        }
        next = CODEC_H264;
    } else if (is_h265(codec)) {
        HEVCDecoderConfigurationRecord record;
        rc = get_rtmp_sps_pps_vps(header, record, attr);
        if (rc == 0 && (attr.vps.empty() || attr.sps.empty() || attr.pps.empty())) rc = -7;
        if (rc != 0) {
            m_sets.clear();
            video_codec = CODEC_NONE;
            m_log.print("rtmp-srt(%p) - get_vps_sps_pps failed(%d)", static_cast<void*>(this), rc);
            return -1;
        }
        // The record stores the size minus one: a value of 3 means 4-byte NAL lengths.
        length = (record.lengthSizeMinusOne & 3) + 1;
        next = CODEC_H265;
    } else {
        m_sets.clear();
        video_codec = CODEC_NONE;
        m_log.print("rtmp-srt(%p) - bad sps_pps(%u).", static_cast<void*>(this), codec);
        return -1;
    }
    // Kept in start-code form, with the VPS first for H.265, ready for getAvccData to use with a
    // key frame.
    m_sets.clear();
    if (next == CODEC_H265) {
        m_sets.append(kStart, 4);
        m_sets += attr.vps;
    }
    m_sets.append(kStart, 4);
    m_sets += attr.sps;
    m_sets.append(kStart, 4);
    m_sets += attr.pps;
    m_nalLength = length;
    video_codec = next;
    const int type = next == CODEC_H264 ? kTsTypeH264 : kTsTypeH265;
    if (m_videoTrack == -1) {
        add_track(next);
    } else if (m_ts) {
        // a publisher that switches codec: the PMT must name the new one
        mpeg_ts_change_stream(m_ts, m_videoTrack, type);
    }
    video_sent = true;
    return 0;
}

bool RtmpTsConverter::audio_may_go() const {
    // a stream with video opens on a key frame: audio before it would give a
    // joining player a program without its video
    return m_videoTrack == -1 || m_videoStarted;
}

int RtmpTsConverter::rtmp_to_ts_audio(SharedBuffer* frame) {
    if (audio_codec != CODEC_AAC) return -1;
    if (!has_listener()) return -2;
    if (!frame || frame->length < 3 || frame->length > kMaxAacBody) return 0;
    if (!can_mux() || m_audioTrack == -1 || !m_adtsReady || !audio_may_go()) return 0;
    uint8_t adts[7 + kMaxAacBody];
    adts_hdr h = m_adts;
    // The ADTS length counts its own 7 bytes but not the 2 tag bytes, hence +5: a 202-byte body
    // holds 200 raw bytes and gives 207.
    h.aac_frame_length = static_cast<int32_t>(frame->length + 5);
    write_adts_header(h, adts);
    const size_t raw = frame->length - 2;
    memcpy(adts + 7, frame->data + 2, raw);
    if (m_videoTrack == -1 && (m_tablesDue || frame->timestamp - m_tablesAt >= kAudioTablesMs)) {
        // without key frames the tables would come once: renew them so that
        // a player joining later finds a program
        pad_chunk();
        mpeg_ts_reset(m_ts);
        // Set after pad_chunk, which would otherwise send the old partial message with the key
        // mark and clear it.
        m_chunkKey = true;
        m_tablesDue = false;
        m_tablesAt = frame->timestamp;
    }
    // Milliseconds to the 90 kHz clock of MPEG-TS: 1000 ms becomes 90000.
    const int64_t t = static_cast<int64_t>(frame->timestamp) * 90;
    mpeg_ts_write(m_ts, m_audioTrack, 0, t, t, adts, raw + 7);
    return 0;
}

int RtmpTsConverter::rtmp_to_ts_video(SharedBuffer* frame) {
    if (video_codec != CODEC_H264 && video_codec != CODEC_H265) return -1;
    if (!has_listener()) return -2;
    if (!frame) return -4;
    const int offset = frame->get_video_offset();
    if (offset < 0) return -3;
    if (frame->length <= static_cast<size_t>(offset)) return -4;
    const int codec = frame->get_codec_vid();
    if (codec == 0) return -5;
    if (frame->get_frame_type() == 5 ||
        (codec != kFlvCodecAvc && !is_h265(static_cast<uint32_t>(codec))))
        return -6;
    if (frame->is_video_sequence_header()) {
        // Byte 4 of the AVC configuration record holds the length size in its low two bits: 0xFF
        // gives 3 + 1 = 4.
        if (video_codec == CODEC_H264 && frame->length > static_cast<size_t>(offset) + 4)
            m_nalLength = (static_cast<uint8_t>(frame->data[offset + 4]) & 3) + 1;
        return 0;
    }
    const bool key = frame->is_video_keyframe();
    if (!can_mux() || m_videoTrack == -1) return 0;
    // no key frame yet: a joining player could not decode what comes first
    if (!key && !m_videoStarted) return 0;
    m_frame.clear();
    // Converted before the chunk is touched, so a frame that fails leaves the pending packets and
    // the key flag as they were.
    if (!frame->getAvccData(m_nalLength, key ? m_sets : std::string(), m_frame)) return -7;
    if (key) {
        pad_chunk();
        m_chunkKey = true;
        m_videoStarted = true;
    }
    const int64_t dts = static_cast<int64_t>(frame->timestamp) * 90;
    int64_t pts = static_cast<int64_t>(frame->get_pts_time()) * 90;
    if (pts < dts) pts = dts;  // a negative composition time, never valid TS
    mpeg_ts_write(m_ts, m_videoTrack, key ? MPEG_FLAG_IDR_FRAME : 0, pts, dts, m_frame.data(), m_frame.size());
    return 0;
}

// The muxer and its track ids stay, so the next video header changes the existing stream rather
// than adding a second one.
void RtmpTsConverter::reset_codecs() {
    video_sent = false;
    audio_sent = false;
    audio_codec = CODEC_NONE;
    video_codec = CODEC_NONE;
    m_sets.clear();
    m_adtsReady = false;
}

// The packet was built in place, so taking it means moving m_fill. Steps of one packet reach
// kChunkSize exactly; after another size the slot is simply reused.
int RtmpTsConverter::ts_data(const void*, int bytes) {
    if (!m_chunk || bytes != kTsPacket) return 0;
    m_fill += kTsPacket;
    if (m_fill == kChunkSize) emit_chunk();
    return 0;
}

void RtmpTsConverter::emit_chunk() {
    // Flag and fill are cleared before the call, and the next packet overwrites m_chunk from its
    // start, so on_chunk must copy the bytes or finish with them before it returns.
    const bool key = m_chunkKey;
    m_chunkKey = false;
    m_fill = 0;
    on_chunk(m_chunk, kChunkSize, kMsgVideo, key);
}

void RtmpTsConverter::pad_chunk() {
    if (!m_chunk || m_fill == 0) return;
    // With three packets in place m_fill is 564, and four null packets (PID 0x1FFF) bring it to
    // 1316. They bypass ts_data, so the chunk is sent once, after the loop.
    while (m_fill < kChunkSize) {
        uint8_t* p = m_chunk + m_fill;
        p[0] = 0x47;
        p[1] = 0x1F;
        p[2] = 0xFF;
        p[3] = static_cast<uint8_t>(0x10 | m_nullCc);
        m_nullCc = (m_nullCc + 1) & 0x0F;
        memset(p + 4, 0xFF, kTsPacket - 4);
        m_fill += kTsPacket;
    }
    emit_chunk();
}
