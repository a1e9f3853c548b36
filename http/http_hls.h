#pragma once
// Live HLS output of one stream: hub frames to MPEG-TS (ADTS AAC, Annex B
// video with access unit delimiters, raw G.711), handed in 22-packet blocks
// to the segmenter. Fed by the stream's "http:task" worker only.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/log.h"
#include "http/hls_maker.h"
#include "http/swapio_meta.h"
#include "media/codec.h"
#include "media/mpeg_ts.h"
#include "rtmp/media_meta.h"

class SharedBuffer;

class HTTPHls : public MediaMeta {
public:
    explicit HTTPHls(swapio_meta& meta);
    ~HTTPHls() override;
    HTTPHls(const HTTPHls&) = delete;
    HTTPHls& operator=(const HTTPHls&) = delete;

    int put_pcmhdr(unsigned flv_sound_header);
    int put_aachdr(const std::string& sequence_header);
    int put_spspps(unsigned flv_codec, const std::string& sequence_header);
    int add_track(codec_id codec);
    int add_track(codec_id audio, codec_id video);
    int reset();
    int ts_process_audio(SharedBuffer* frame);
    int ts_process_video(SharedBuffer* frame);
    void flush_data();
    std::string get_url();
    std::string get_info(bool with_rec);

    bool has_audio_header() const { return audio_sent; }
    bool has_video_header() const { return video_sent; }
    std::shared_ptr<HlsMakerImp> maker() const { return m_maker; }
    // Whether the stream has video, asked per frame; the owner installs it
    // (unset: the stream is unknown).
    void set_has_video(std::function<bool()> probe) { m_hasVideo = std::move(probe); }

    static constexpr int kStaging = 22 * kTsPacket;

private:
    static void* ts_alloc(void* param, size_t bytes);
    static void ts_free(void* param, void* packet);
    static int ts_write(void* param, const void* packet, size_t bytes);
    bool app_has_video() const;
    // a new segment after a cut starts with PAT and PMT
    void cut(long timestamp, bool audio_only, bool force);

    int m_audioStream{-1};
    int m_videoStream{-1};
    int m_nalLength{4};
    adts_hdr m_adts{};
    LogHuge m_log;
    std::string m_url;
    std::mutex m_urlLock;
    std::string m_sets;
    std::string m_frame;
    std::string m_adtsWork;
    std::shared_ptr<HlsMakerImp> m_maker;
    std::function<bool()> m_hasVideo;
    mpeg_ts_t* m_ts{nullptr};
    int m_fill{0};
    char* m_staging{nullptr};
    // stream type the video stream carries, and a codec change to honour
    // at the next key frame
    int m_videoType{0};
    bool m_codecChanged{false};
    int m_audioType{0};
    // timestamp of the last frame written: where the open segment ends
    long m_lastTime{0};
};
