#pragma once
// Live DASH writer of one stream: fragmented-MP4 segments and the MPD under
// the live directory (static presentation when recording in DASH mode).
#include <string>

#include "http/swapio_meta.h"
#include "media/codec.h"

class SharedBuffer;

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

private:
    bool m_hasAudio{false};
    bool m_hasVideo{false};
};
