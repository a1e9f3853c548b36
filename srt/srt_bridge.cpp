/*
 * Turns MPEG-TS messages of arbitrary length into FLV audio and video for a sink. input cuts the
 * bytes into packets and carries a cut one over, parse_packets feeds them to the parser, and drain
 * sends the finished frames to to_video or to_aac. The first key picture with usable parameter
 * sets fixes the time base and sends the video header; until then nothing but codec announcements
 * reaches the sink. Audio and video share one unwrapped 90 kHz clock, from which the millisecond
 * times are taken. The parser and carry state belong to a single stream and are not locked.
 */
#include "srt/srt_bridge.h"

#include <algorithm>
#include <cstring>

#include "core/config.h"
#include "media/annexb.h"
#include "media/avc.h"
#include "media/hevc.h"
#include "rtmp/flv_codec.h"

namespace {

constexpr int64_t kWrap = int64_t{1} << 33;
constexpr int64_t kMask = kWrap - 1;

// the signed distance of two 33-bit times, the shorter way round
int64_t diff33(int64_t to, int64_t from) {
    // From 2^33 - 10 to 10 the masked distance is 20, a step forward over the wrap. The other way
    // it is 2^33 - 20, at least half the range, and becomes -20.
    int64_t d = (to - from) & kMask;
    if (d >= kWrap / 2) d -= kWrap;
    return d;
}

// whether a length-prefixed frame holds a key picture
bool has_key_unit(const std::string& avcc, bool h264) {
    size_t off = 0;
    // Each unit has a 4-byte big-endian length, and its first byte after that must be present too.
    while (off + 4 < avcc.size()) {
        const uint32_t n = (static_cast<uint32_t>(static_cast<uint8_t>(avcc[off])) << 24) |
                           (static_cast<uint32_t>(static_cast<uint8_t>(avcc[off + 1])) << 16) |
                           (static_cast<uint32_t>(static_cast<uint8_t>(avcc[off + 2])) << 8) |
                           static_cast<uint8_t>(avcc[off + 3]);
        const uint8_t b = static_cast<uint8_t>(avcc[off + 4]);
        // H.264 type 5 is an IDR picture (0x65 & 0x1F = 5). In H.265 types 16 to 21 are the random
        // access pictures (0x26 >> 1 = 19).
        if (h264 ? (b & 0x1F) == 5 : ((b >> 1) & 0x3F) >= 16 && ((b >> 1) & 0x3F) <= 21) return true;
        // Compared by subtraction, so a huge length cannot overflow the sum.
        if (n > avcc.size() - off - 4) break;
        off += 4 + n;
    }
    return false;
}

}  // namespace

SRTBridge::SRTBridge(SRTBridgeSink& sink, const std::string& name) : m_sink(sink) { m_parser.name = name; }

SRTBridge::~SRTBridge() { ts_parser_free(m_parser); }

int64_t SRTBridge::unwrap(int64_t raw) {
    raw &= kMask;
    if (!m_haveRef) {
        m_haveRef = true;
        m_ref = raw;
        return raw;
    }
    // Moves the reference by the signed step, so time runs on past 2^33: from 2^33 - 100 a raw 200
    // adds 300 and gives 2^33 + 200. Steps must stay below half the range, about 13 hours.
    m_ref += diff33(raw, m_ref & kMask);
    return m_ref;
}

void SRTBridge::input(char* data, size_t len) {
    size_t off = 0;
    if (m_carryLen > 0) {
        // With 100 bytes carried over, the next 88 complete the 188-byte packet.
        const size_t take = std::min(len, kTsPacketSize - m_carryLen);
        std::memcpy(m_carry + m_carryLen, data, take);
        m_carryLen += take;
        if (m_carryLen < static_cast<size_t>(kTsPacketSize)) return;
        off = take;
        m_carryLen = 0;
        // a join that does not end where the next packet begins was a loss:
        // the walk below looks for the sync byte again
        if (off >= len || data[off] == 0x47) {
            parse_packets(m_carry, kTsPacketSize);
        }
    }
    while (off < len) {
        if (data[off] != 0x47) {
            const void* sync = std::memchr(data + off, 0x47, len - off);
            // No sync byte in the rest of the message, so there is nothing to resume from and it
            // is dropped.
            if (!sync) return;
            off = static_cast<size_t>(static_cast<const char*>(sync) - data);
        }
        // Collects neighbouring whole packets: 1316 clean bytes make one run of 7. The run ends at
        // a short rest or a lost sync, which the next round handles.
        size_t run = off;
        while (len - run >= static_cast<size_t>(kTsPacketSize) && data[run] == 0x47) run += kTsPacketSize;
        if (run > off) {
            parse_packets(data + off, run - off);
            off = run;
            continue;
        }
        // a packet cut by the message end: joined with the next message
        m_carryLen = len - off;
        // Starts with a sync byte and is shorter than a packet, so at most 187 bytes are kept.
        std::memcpy(m_carry, data + off, m_carryLen);
        return;
    }
}

void SRTBridge::parse_packets(char* data, size_t len) {
    // one packet a call: a malformed one loses itself, not the rest
    for (size_t off = 0; off + kTsPacketSize <= len; off += kTsPacketSize) {
        ts_parse_data(data + off, kTsPacketSize, m_parser);
        // the program map names the audio long before the first ADTS frame
        // gives its configuration: outputs that wait for it learn it here
        if (!m_acodec && pmt_has_aac()) {
            m_sink.set_acodec(CODEC_AAC);
            m_acodec = true;
        }
        if (!m_parser.ready.empty()) drain();
    }
}

bool SRTBridge::pmt_has_aac() const {
    for (const ts_pmt_stream& st : m_parser.pmt.streams)
        if (st.stream_type == kTsStreamAac) return true;
    return false;
}

void SRTBridge::drain() {
    while (!m_parser.ready.empty()) {
        ts_media_data* f = m_parser.ready.front();
        m_parser.ready.pop_front();
        if (f->stream_type == kTsStreamH264)
            to_video(*f, true);
        else if (f->stream_type == kTsStreamH265)
            to_video(*f, false);
        else if (f->stream_type == kTsStreamAac)
            to_aac(*f);
        // The frame goes back for reuse whatever its type, so it must not be used after this.
        m_parser.free_list.push_front(f);
    }
}

void SRTBridge::to_aac(ts_media_data& frame) {
    // Unwrapped even if the frame is then dropped, so that the shared reference keeps up with the
    // stream.
    const int64_t dts = unwrap(frame.DTS);
    // audio waits for video, and for the base
    if (!m_videoHdr || dts < m_base) return;
    if (!m_acodec) {
        m_sink.set_acodec(CODEC_AAC);
        m_acodec = true;
    }
    // each frame's time from the samples before it in this PES: whole
    // milliseconds per frame drift and collide at high rates
    const int64_t from = dts - m_base;
    const int64_t d = from / 90;
    const auto* p = reinterpret_cast<const uint8_t*>(frame.data.data());
    size_t left = frame.data.size();
    if (left <= 7) return;
    for (int64_t k = 0; left > 7; ++k) {
        adts_hdr h{};
        if (!read_adts_header(p, left, h)) break;
        if (h.syncword != 0xFFF || h.aac_frame_length <= 7 || h.sampling_frequency_index > 12) break;
        const uint32_t rate = aac_sample_rate(static_cast<unsigned>(h.sampling_frequency_index));
        if (rate == 0) break;
        // Without protection_absent a 2-byte CRC follows the 7-byte header.
        const size_t hdr_len = h.protection_absent ? 7 : 9;
        const size_t flen = static_cast<size_t>(h.aac_frame_length);
        // Stops at a frame cut off by the end of the PES, before its bytes are read.
        if (hdr_len > flen || flen > left) break;
        rtmp_audio_hdr a{};
        a.format = kFlvSoundAac;
        a.rate = kFlvRateAac;
        const bool stereo = h.channel_configuration >= 2 && h.channel_configuration <= 4;
        a.size = stereo ? 1 : 0;
        a.channel = stereo ? 1 : 0;
        if (!m_audioHdr) {
            m_audioHdr = true;
            // The decoder configuration goes out once, ahead of the first raw frame, since the
            // ADTS headers are stripped below.
            char asc[2];
            make_aac_config(h, asc);
            a.packet_type = 0;
            a.pts = a.dts = static_cast<uint32_t>(d);
            m_sink.send_audio(asc, 2, a);
        }
        a.packet_type = 1;
        // At 48 kHz a frame is 1920 ticks, or 21.33 ms. Frames 1, 2 and 3 land at 21, 42 and 64
        // ms, where adding 21 each time would give 63.
        a.pts = a.dts = static_cast<uint32_t>((from + k * 1024 * 90000 / rate) / 90);
        m_sink.send_audio(reinterpret_cast<const char*>(p + hdr_len), flen - hdr_len, a);
        p += flen;
        left -= flen;
    }
}

bool SRTBridge::write_header(bool h264, std::string& out) {
    out.clear();
    const bool ok = h264 ? rtmp_write_avc_header(m_parser.attr, out) : rtmp_write_hevc_header(m_parser.attr, out) > 0;
    return ok && !out.empty();
}

void SRTBridge::to_video(ts_media_data& frame, bool h264) {
    const int64_t dts = unwrap(frame.DTS);
    // Taken relative to DTS, so a wrap between the two does no harm and the reorder offset does
    // not move the shared reference.
    const int64_t pts = dts + diff33(frame.PTS, frame.DTS);
    if (!m_vcodec) {
        m_sink.set_vcodec(h264 ? CODEC_H264 : CODEC_H265);
        m_vcodec = true;
    }
    rtmp_video_hdr v{};
    // In FLV, frame type 1 is a key frame and 2 an inter frame; packet type 0 carries the decoder
    // configuration and 1 the pictures.
    v.frame_type = 2;
    v.codec_id = static_cast<uint8_t>(h264 ? kFlvCodecAvc : Config::mCodecIdH265);
    v.packet_type = 1;
    std::string header;
    if (!m_videoHdr) {
        const int r = h264 ? get_annexb_sps_pps(frame.data, m_parser.attr, m_avcc)
                           : get_annexb_sps_pps_vps(frame.data, m_parser.attr, m_avcc);
        // the stream starts at a key picture with its parameter sets
        if (r != 0 || m_avcc.empty() || !has_key_unit(m_avcc, h264)) return;
        if (!write_header(h264, header)) return;
        m_videoHdr = true;
        // Set only once the header could be built, so a failed attempt leaves the next key picture
        // free to start the stream.
        m_base = dts;
        v.frame_type = 1;
        v.packet_type = 0;
        v.pts = v.dts = 0;
        m_sink.send_video(header.data(), header.size(), v);
        v.packet_type = 1;
        // The first picture has DTS 0 and keeps its reorder offset: a PTS 7200 ticks ahead gives
        // 80 ms.
        v.pts = static_cast<uint32_t>(pts > dts ? (pts - dts) / 90 : 0);
        v.dts = 0;
        m_sink.send_video(m_avcc.data(), m_avcc.size(), v);
        return;
    }
    // An earlier time would turn negative and wrap to a huge value in the unsigned fields.
    if (dts < m_base) return;
    v.dts = static_cast<uint32_t>((dts - m_base) / 90);
    v.pts = static_cast<uint32_t>((std::max(pts, dts) - m_base) / 90);
    const int r = annexb_2_avcc(h264, frame.data, m_parser.attr, m_avcc);
    if (m_avcc.empty()) return;
    // On 0 the header is sent again, with this frame's times, ahead of the picture. Both 0 and 1
    // mark the picture as a key frame.
    if (r == 0) {
        if (write_header(h264, header)) {
            v.frame_type = 1;
            v.packet_type = 0;
            m_sink.send_video(header.data(), header.size(), v);
            v.packet_type = 1;
        }
    }
    v.frame_type = (r == 0 || r == 1) ? 1 : 2;
    m_sink.send_video(m_avcc.data(), m_avcc.size(), v);
}
