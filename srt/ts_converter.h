#pragma once
// RTMP frames of one hub stream (AAC, H.264, H.265) muxed into MPEG-TS and
// cut into 1316-byte messages of seven packets for SRT players. Pure code:
// headers and frames in, messages out through on_chunk; one thread at a
// time (the stream's fan-out keeps headers and batches apart).
#include <cstdint>
#include <string>

#include "core/log.h"
#include "media/codec.h"
#include "media/mpeg_ts.h"
#include "media/shared_buffer.h"
#include "rtmp/media_meta.h"

class RtmpTsConverter : public MediaMeta {
public:
    static constexpr int kChunkPackets = 7;
    static constexpr int kChunkSize = kChunkPackets * kTsPacket;  // 1316

    RtmpTsConverter();
    ~RtmpTsConverter() override;
    RtmpTsConverter(const RtmpTsConverter&) = delete;
    RtmpTsConverter& operator=(const RtmpTsConverter&) = delete;

    // false when the muxer or the output chunk could not be had: then no TS
    bool can_mux() const { return m_ts != nullptr && m_chunk != nullptr; }

    // codec_id numbers, -1 for one not named
    int add_track(int audio, int video);
    int add_track(int codec);
    // FLV AAC sequence-header body; 0, or -1 (audio codec cleared)
    int put_aachdr(const std::string& header);
    // FLV video sequence-header body; `codec` the FLV id or FourCC. 0 or -1.
    int put_spspps(uint32_t codec, const std::string& header);
    // One FLV audio / video tag body. 0 muxed or skipped on purpose; -1 codec
    // not carried, -2 nobody listens, -3..-7 a video frame that does not fit.
    int rtmp_to_ts_audio(SharedBuffer* frame);
    int rtmp_to_ts_video(SharedBuffer* frame);
    // Forgets the codec state before the stream's publisher goes.
    void reset_codecs();

    // The muxer's callbacks: room for the next packet is the output chunk
    // at its fill; the write finds the packet already in place.
    void* packet_slot();
    int ts_data(const void* packet, int bytes);

    int audio_track() const { return m_audioTrack; }
    int video_track() const { return m_videoTrack; }
    int nal_length_size() const { return m_nalLength; }
    const std::string& parameter_sets() const { return m_sets; }
    int fill() const { return m_fill; }

protected:
    // whether anybody takes the messages; nothing is muxed otherwise
    virtual bool has_listener() { return true; }
    // One complete message, always type 9 so that a player waiting for a
    // key frame skips every message until one with `key`: a message that
    // opens with the PAT and PMT written before a video key frame (or, in a
    // stream without video, before the audio frame that renews the tables).
    virtual void on_chunk(const uint8_t* chunk, int bytes, uint8_t type, bool key) = 0;
    virtual std::string describe() { return "rtmp-srt"; }

    LogHuge m_log;

private:
    // completes a partial chunk with null packets so the next key frame's
    // tables open a message
    void pad_chunk();
    void emit_chunk();
    bool audio_may_go() const;

    mpeg_ts_t* m_ts{nullptr};
    uint8_t* m_chunk{nullptr};
    int m_fill{0};
    bool m_chunkKey{false};
    uint8_t m_nullCc{0};
    int m_audioTrack{-1};
    int m_videoTrack{-1};
    int m_nalLength{0};
    bool m_videoStarted{false};
    bool m_tablesDue{true};
    uint32_t m_tablesAt{0};
    adts_hdr m_adts{};
    // a codec named by metadata alone gives no ADTS template
    bool m_adtsReady{false};
    std::string m_sets;
    std::string m_frame;
};
