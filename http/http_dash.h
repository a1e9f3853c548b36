#pragma once
// Live DASH writer of one stream: fragmented-MP4 segments and the MPD under
// the live directory (static presentation when recording in DASH mode).
#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>

#include "core/log.h"
#include "http/swapio_meta.h"
#include "media/codec.h"

class SharedBuffer;
class RTMPAppBase;
struct dash_mpd_t;

// One written segment file: its start (ms) and full path.
struct DashFile {
    int64_t time{0};
    std::string path;
};

class HTTPDash {
public:
    explicit HTTPDash(swapio_meta& meta);
    ~HTTPDash();
    HTTPDash(const HTTPDash&) = delete;
    HTTPDash& operator=(const HTTPDash&) = delete;

    // 0 taken, -1 refused
    int put_aachdr(const std::string& hdr);
    // 0 taken, -1 or -2 refused
    int put_spspps(unsigned int codec, const std::string& hdr);
    int dash_process_audio(SharedBuffer* frame);
    int dash_process_video(SharedBuffer* frame);
    int reset();
    int add_track(codec_id audio, codec_id video);
    std::string get_url();
    std::string get_info(bool with_rec);

    // whether the writer already holds its audio / video sequence header
    bool has_audio_header() const { return m_hasAudio; }
    bool has_video_header() const { return m_hasVideo; }

    bool is_rec() const;
    // The writer's callback; set -1 and no data end a flush.
    int dash_input(int set, const void* data, size_t size, int64_t pts, int64_t dts, int64_t duration,
                   const char* name);
    void onWriteDashBackup(bool final_backup);
    void recycle_dash_file(int64_t now, std::deque<DashFile>& files);

    const std::string& live_path() const { return live_dir; }

private:
    struct FileCloser {
        void operator()(FILE* f) const {
            if (f) {
                fflush(f);
                fclose(f);
            }
        }
    };
    using SharedFile = std::shared_ptr<FILE>;
    static SharedFile makeFile(const std::string& path);
    void backup_file(FILE* out, std::deque<DashFile>& files, std::deque<std::string>& copied, int64_t& offset,
                     std::string& index);
    bool has_video_track() const;
    // close the open segments at t
    void cut(int set, int64_t pts, int64_t t);

    bool m_hasAudio{false};
    bool m_hasVideo{false};
    codec_id m_acodec{CODEC_NONE};
    codec_id m_vcodec{CODEC_NONE};

    bool record_flag{false};
    bool usable{false};  // host and stream name are single path components
    int32_t audio_set{-1};
    int32_t video_set{-1};
    dash_mpd_t* mpd{nullptr};
    LogHuge dash_log;
    RTMPAppBase* application{nullptr};
    std::string url_cache;
    std::deque<std::string> audio_copied, video_copied;
    std::deque<DashFile> audio_files, video_files;
    std::unique_ptr<char[]> mpd_buffer;
    // a segment is open: timestamp 0 is an ordinary time
    bool segment_open{false};
    int64_t segment_start{0};
    int32_t segment_length{3000};
    std::string live_dir;
    std::string app_name, stream_name;
    timeval last_backup{};
};
