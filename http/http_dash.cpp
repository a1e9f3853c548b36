/*
 * Turns one stream's AAC and H.264 frames into segment files and a live playlist on disk, and in
 * recording mode also archives them. Sequence headers must come first, as they create the audio
 * and video sets that later frames are fed to. The process methods decide when a segment ends, and
 * the mpd writer hands finished data back through dash_callback to dash_input, which writes the
 * files and refreshes live.mpd. Segment files wait in two queues, drained by recycle_dash_file in
 * live mode or by backup_file when recording.
 */
#include "http/http_dash.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "core/config.h"
#include "core/files.h"
#include "core/os.h"
#include "core/text.h"
#include "http/live_playlists.h"
#include "hub/rtmp_application.h"
#include "media/avc.h"
#include "media/dash_mpd.h"
#include "media/flv.h"
#include "media/shared_buffer.h"
#include "rtmp/flv_codec.h"

namespace {

constexpr size_t kMpdBufferSize = 262144;
constexpr size_t kBackupRead = 4196;

// The mpd writer returns param unchanged: it is the HTTPDash passed at creation. The answer is 0
// whatever dash_input returned.
int dash_callback(void* param, int set, const void* data, size_t bytes, int64_t pts, int64_t dts, int64_t duration,
                  const char* name) {
    static_cast<HTTPDash*>(param)->dash_input(set, data, bytes, pts, dts, duration, name);
    return 0;
}

// A name the live directory may be built from: one path component.
bool single_component(const std::string& s) {
    // A separator or a dot name would lead out of the directory being built, and an embedded NUL
    // would cut the path short in C file calls.
    return !s.empty() && s != "." && s != ".." && s.find_first_of("/\\") == std::string::npos &&
           s.find('\0') == std::string::npos;
}

// The formatted text must fit 63 characters plus the terminator; the two formats used here give 10
// and 8.
std::string local_time(const char* fmt) {
    time_t now = time(nullptr);
    struct tm tm;
    Ferrolite::os_local_time(now, tm);
    char buf[64];
    strftime(buf, sizeof buf, fmt, &tm);
    return buf;
}

}  // namespace

// Sets up paths, registers the playlist and creates the mpd writer. An unusable host or stream
// name does not fail construction: the object stays alive but writes no files.
HTTPDash::HTTPDash(swapio_meta& meta) : record_flag(meta.record), application(meta.app) {
    app_name = meta.address.app;
    stream_name = meta.address.stream;
    std::string host = meta.address.host();
    for (char& c : host)
        if (c == ':') c = '-';
    usable = single_component(host) && single_component(stream_name);
    live_dir = ta2w(Config::mHttpLivePath + host + "/" + stream_name);
    // The setting is in seconds and segment_length in milliseconds: 3 gives 3000, and zero or a
    // negative value falls back to 1000.
    segment_length = Config::mDashDuration > 0 ? Config::mDashDuration * 1000 : 1000;

    // If this allocation fails the pointer is null; segments are still written, but no playlist
    // is.
    mpd_buffer.reset(new (std::nothrow) char[kMpdBufferSize]);
    if (usable) {
        Ferrolite::create_directory(live_dir);
        LivePlaylists::add(live_dir + "/live.mpd");
    }
    mpd = dash_mpd_create(is_rec() ? kDashStatic : kDashDynamic, dash_callback, this);
    // Starts the backup interval now. Left at zero, the first flush would see decades elapsed and
    // back up at once.
    if (record_flag) gettimeofday(&last_backup, nullptr);
    // listings ask from other threads: fill the cache before anyone can
    url_cache = get_url();
}

// The order matters: the last backup still needs mpd and the queued segment files, so it runs
// before the writer is destroyed and the directory removed. Files kept after being archived are
// deleted afterwards.
HTTPDash::~HTTPDash() {
    if (usable) LivePlaylists::remove(live_dir + "/live.mpd");
    if (is_rec()) {
        onWriteDashBackup(true);
        for (const std::string& p : audio_copied) Ferrolite::delete_file(p);
        for (const std::string& p : video_copied) Ferrolite::delete_file(p);
        audio_copied.clear();
        video_copied.clear();
    }
    dash_mpd_destroy(mpd);
    mpd = nullptr;
    if (usable) Ferrolite::delete_directory(live_dir, ".m4a,.m4v,.mpd", true);
}

bool HTTPDash::is_rec() const { return record_flag && Config::mRecMode == 2; }

// Registers the audio set from the first valid AAC header. Later headers are accepted but leave
// the existing set as it is, until reset clears its id.
int HTTPDash::put_aachdr(const std::string& hdr) {
    if (!mpd) {
        m_acodec = CODEC_NONE;
        log_error("%s - bad dash mpd(audio)", get_info(false).c_str());
        return -1;
    }
    // Two FLV tag bytes come before the AAC configuration, so more than 3 bytes leaves at least 2
    // of configuration.
    if (hdr.size() <= 3) {
        m_acodec = CODEC_NONE;
        dash_log.print("%s - bad aac header", get_info(false).c_str());
        return -1;
    }
    if (audio_set == -1) {
        audio_attr attr;
        rtmp_sound_attr(hdr[0], attr);
        if (!rtmp_parse_aac_header(hdr, attr)) {
            m_acodec = CODEC_NONE;
            dash_log.print("%s - parse aac header failed", get_info(false).c_str());
            return -1;
        }
        m_acodec = CODEC_AAC;
        const std::string prefix = stream_name + "/";
        audio_set = dash_mpd_add_audio_adaptation_set(mpd, prefix.c_str(), 0x40, attr.channels, attr.bits,
                                                      int(attr.sample_rate), hdr.data() + 2, hdr.size() - 2);
    }
    m_hasAudio = true;
    return 0;
}

int HTTPDash::put_spspps(unsigned int codec, const std::string& hdr) {
    if (!mpd) {
        m_vcodec = CODEC_NONE;
        log_error("%s - bad dash mpd(video)", get_info(false).c_str());
        return -1;
    }
    // H.265 does not create a set here: its header is accepted if a video set already exists,
    // otherwise refused with m_vcodec unchanged.
    if (codec == kFourCCHvc1 || int(codec) == Config::mCodecIdH265) {
        if (video_set != -1) {
            m_hasVideo = true;
            return 0;
        }
        return -1;
    }
    if (codec != unsigned(kFlvCodecAvc)) {
        m_vcodec = CODEC_NONE;
        dash_log.print("%s - bad sps_pps(codec)", get_info(false).c_str());
        return -1;
    }
    if (hdr.size() <= 12) {
        m_vcodec = CODEC_NONE;
        dash_log.print("%s - bad sps_pps(bad format)", get_info(false).c_str());
        return -1;
    }
    if (video_set == -1) {
        int width = 0, height = 0, fps = 0;
        if (!rtmp_parse_avc_header(hdr, false, width, height, fps)) {
            m_vcodec = CODEC_NONE;
            dash_log.print("%s - parse sps_pps failed", get_info(false).c_str());
            return -2;
        }
        m_vcodec = CODEC_H264;
        const std::string prefix = stream_name + "/";
        // The first 5 bytes are the FLV video tag header (frame and codec, packet type,
        // composition time); the decoder configuration record follows.
        video_set = dash_mpd_add_video_adaptation_set(mpd, prefix.c_str(), 0x21, width, height, hdr.data() + 5,
                                                      hdr.size() - 5);
    }
    m_hasVideo = true;
    return 0;
}

// An application that is null or not an RTMPApplication counts as having video, so audio then
// waits for a key frame.
bool HTTPDash::has_video_track() const {
    auto* app = dynamic_cast<RTMPApplication*>(application);
    return !app || app->has_video();
}

// Passes no sample, just the cut flag. Callers cut before feeding the frame at t, so that frame
// begins the next segment.
void HTTPDash::cut(int set, int64_t pts, int64_t t) { dash_mpd_input(mpd, set, nullptr, 0, pts, t, kDashSegmentCut); }

int HTTPDash::dash_process_audio(SharedBuffer* frame) {
    // The codec is set by an accepted header and cleared by reset, so frames that arrive before a
    // header are refused.
    if (m_acodec != CODEC_AAC) return -1;
    if (!mpd) return -2;
    // the sequence header is the init segment's, never a sample: one that
    // comes after video started would otherwise reach the segments as audio
    if (!frame || !frame->data || frame->length <= 2 || frame->is_audio_sequence_header()) return 0;
    const int64_t t = frame->timestamp;
    if (!has_video_track()) {
        // Without video, audio drives the cuts. With a length of 3000 and a start of 1000, the
        // frame at 4000 cuts. The absolute difference also cuts when timestamps jump back that
        // far, instead of leaving the segment open until they catch up.
        if (!segment_open || std::llabs(t - segment_start) >= segment_length) {
            if (segment_open) cut(audio_set, t, t);
            segment_open = true;
            segment_start = t;
        }
    } else if (!segment_open) {
        return 0;  // audio waits for the first video key frame
    }
    // Skips the two FLV tag bytes. AAC frames are not reordered, so presentation and decoding time
    // are the same.
    dash_mpd_input(mpd, audio_set, frame->data + 2, frame->length - 2, t, t, 0);
    return 0;
}

int HTTPDash::dash_process_video(SharedBuffer* frame) {
    if (m_vcodec != CODEC_H264 && m_vcodec != CODEC_H265) return -1;
    if (!mpd) return -2;
    if (!frame) return -4;
    const int offset = frame->get_video_offset();
    if (offset < 0) return -3;
    if (size_t(offset) >= frame->length) return -4;
    const int codec = frame->get_codec_vid();
    if (codec == 0) return -5;
    // Frame type 5 in FLV is an info or command frame and carries no picture.
    if (frame->get_frame_type() == 5) {
        if (codec != kFlvCodecAvc) dash_log.print("%s unknown vcodec1(%d)", get_info(false).c_str(), codec);
        return -6;
    }
    if (codec != kFlvCodecAvc && codec != int(kFourCCHvc1) && codec != Config::mCodecIdH265) {
        dash_log.print("%s unknown vcodec1(%d)", get_info(false).c_str(), codec);
        return -6;
    }
    if (frame->is_video_sequence_header()) return 0;
    const int64_t t = frame->timestamp;
    // Going through uint32_t keeps times above 2^31 positive when widened to 64 bits.
    const int64_t pts = int64_t(uint32_t(frame->get_pts_time()));
    // Segments start on key frames, so one may run longer than segment_length. With length 3000
    // and key frames at 0, 2000 and 4000, the cut comes at 4000. Other frames past the limit still
    // go into the open segment, and frames before the first key frame are dropped.
    if (!segment_open || std::llabs(t - segment_start) >= segment_length) {
        if (frame->is_video_keyframe()) {
            if (segment_open) cut(video_set, pts, t);
            segment_open = true;
            segment_start = t;
        } else if (!segment_open) {
            return 0;
        }
    }
    dash_mpd_input(mpd, video_set, frame->data + offset, frame->length - size_t(offset), pts, t, 0);
    return 0;
}

int HTTPDash::dash_input(int set, const void* data, size_t size, int64_t, int64_t dts, int64_t, const char* name) {
    if (data && size > 0) {
        // The length check keeps the pointer arithmetic below inside name.
        if (!usable || !name || strlen(name) < stream_name.size()) return -1;
        // Set names were given the prefix stream_name plus a slash; dropping just the stream name
        // keeps the slash. For stream cam, cam/7.m4v becomes live_dir/7.m4v.
        const std::string file = ta2w(live_dir + std::string(name + stream_name.size()));
        // a whole segment in one write, replacing any stale file of that name
        if (Ferrolite::write_file_bin(file, static_cast<const char*>(data), size) != 0) return -1;
        std::deque<DashFile>* files = set == audio_set ? &audio_files : set == video_set ? &video_files : nullptr;
        // The test for set >= 0 is needed because an unregistered audio_set or video_set is also
        // -1 and would match. Recorded segments are not recycled here, since the backup still has
        // to read them.
        if (set >= 0 && files) {
            files->push_back({dts, file});
            if (!is_rec()) recycle_dash_file(dts, *files);
        }
        return 0;
    }
    if (!mpd_buffer || !usable) return 0;
    // The live playlist is generated as dynamic even while recording; the static flag is put back
    // below, so that onWriteDashBackup generates a static one.
    dash_mpd_set_flags(mpd, kDashDynamic);
    const int n = dash_mpd_playlist(mpd, mpd_buffer.get(), kMpdBufferSize);
    if (n < 0) return 0;
    // readers never see a half-written MPD; the temporary keeps the ".mpd"
    // extension so teardown removes a stray one
    const std::string tmp = live_dir + "/live.tmp.mpd";
    const std::string target = live_dir + "/live.mpd";
    if (Ferrolite::write_file_bin(tmp, mpd_buffer.get(), unsigned(n)) != 0) return 0;
    // If the replacement fails, the temporary is dropped and the update is skipped.
    if (!Ferrolite::os_replace_file(tmp, target)) {
        Ferrolite::delete_file(tmp);
        return 0;
    }
    if (is_rec()) {
        dash_mpd_set_flags(mpd, kDashStatic);
        timeval now;
        gettimeofday(&now, nullptr);
        // The microsecond part may be negative: from 10.9 s to 12.1 s gives 2000 - 800 = 1200 ms.
        // mRecDuration is in minutes.
        const int64_t elapsed = (int64_t(now.tv_sec) - last_backup.tv_sec) * 1000 +
                                (int64_t(now.tv_usec) - last_backup.tv_usec) / 1000;
        if (elapsed >= int64_t(Config::mRecDuration) * 60000) {
            last_backup = now;
            onWriteDashBackup(false);
        }
    }
    return 0;
}

// Deletes the oldest files beyond mDashLiveCache, but only those at least two segment durations
// older than now. With a cache of 5, a duration of 3 and 8 files starting at 0 to 21000, now 21000
// allows 3 removals: 0, 3000 and 6000. The loop stops at the first file that is too young, so the
// queue can stay above the limit.
void HTTPDash::recycle_dash_file(int64_t now, std::deque<DashFile>& files) {
    const size_t keep = Config::mDashLiveCache > 0 ? size_t(Config::mDashLiveCache) : 0;
    if (files.size() <= keep) return;
    size_t remove = files.size() - keep;
    const int64_t age = 2 * int64_t(Config::mDashDuration) * 1000;
    while (remove > 0 && !files.empty() && now - files.front().time >= age) {
        Ferrolite::delete_file(files.front().path);
        files.pop_front();
        --remove;
    }
}

HTTPDash::SharedFile HTTPDash::makeFile(const std::string& path) {
    FILE* f = Ferrolite::os_fopen(path, "wb");
    if (!f) return nullptr;
    return SharedFile(f, FileCloser());
}

// Appends each queued file to out and adds a name|size|offset line to index. Files of 1000 and 500
// bytes get offsets 0 and 1000. The caller passes the same offset for audio and video, so
// positions run on across both queues.
void HTTPDash::backup_file(FILE* out, std::deque<DashFile>& files, std::deque<std::string>& copied, int64_t& offset,
                           std::string& index) {
    char buf[kBackupRead];
    while (!files.empty()) {
        DashFile entry = files.front();
        files.pop_front();
        FILE* in = Ferrolite::os_fopen(entry.path, "rb");
        int64_t size = -1;
        if (in && fseek(in, 0, SEEK_END) == 0) {
            size = ftell(in);
            if (size >= 0 && fseek(in, 0, SEEK_SET) != 0) size = -1;
        }
        // A file that cannot be opened or measured leaves the queue without an index line, and
        // offset does not move.
        if (!in || size < 0) {
            if (in) fclose(in);
            continue;
        }
        int64_t left = size;
        while (left > 0) {
            const size_t n = fread(buf, 1, sizeof buf, in);
            if (n == 0) break;
            // Cleared so that the logged code cannot be left over from an earlier call.
            errno = 0;
            const size_t w = fwrite(buf, 1, n, out);
            if (w != n) {
                if (ferror(out))
                    log_error("backup file( %s ) write failed( %d )", entry.path.c_str(), errno);
                else
                    log_error("backup file( %s ) write failed", entry.path.c_str());
                break;
            }
            left -= int64_t(n);
            if (n < sizeof buf) break;
        }
        fclose(in);
        copied.push_back(entry.path);
        // Archived files stay in the live directory until more than mDashRecCache have gathered,
        // then the oldest goes. At zero or below, each is deleted right after copying.
        if (copied.size() > size_t(std::max(Config::mDashRecCache, 0))) {
            Ferrolite::delete_file(copied.front());
            copied.pop_front();
        }
        index += Ferrolite::get_file_name(entry.path) + "|" + std::to_string(size) + "|" + std::to_string(offset) +
                 "\r\n";
        offset += size;
    }
}

// Writes one archive set under a day directory: init segments, playlist, joined segments and their
// index, all sharing a time-based name. It is skipped while neither queue holds more than one
// file, and those files stay queued for a later call.
void HTTPDash::onWriteDashBackup(bool) {
    if (audio_files.size() <= 1 && video_files.size() <= 1) {
        log_info("%s skiped backup because queue too small", get_info(false).c_str());
        return;
    }
    if (!mpd) {
        log_error("%s - bad dash mpd", get_info(false).c_str());
        return;
    }
    if (!usable) return;
    // Strips the live root to leave host and stream. The min keeps substr from throwing when
    // live_dir is shorter than the root.
    const std::string rel = live_dir.substr(std::min(live_dir.size(), Config::mHttpLivePath.size()));
    const std::string day = Ferrolite::get_rec_path() + rel + "/" + local_time("%Y-%m-%d");
    const std::string chunk = day + "/" + local_time("%H-%M-%S");
    if (!Ferrolite::create_directory(day)) {
        log_error("%s create backup directory(%s) failed!", get_info(false).c_str(), day.c_str());
        return;
    }
    const std::string init_a = live_dir + "/init.m4a", init_v = live_dir + "/init.m4v";
    // A failed init copy is logged and the backup goes on, so a stream lacking one of the two
    // tracks is still archived.
    if (!Ferrolite::copy_file(init_a, chunk + ".m4a"))
        log_error("%s copy init audio file(%s) failed!", get_info(false).c_str(), init_a.c_str());
    if (!Ferrolite::copy_file(init_v, chunk + ".m4v"))
        log_error("%s copy init video file(%s) failed!", get_info(false).c_str(), init_v.c_str());
    if (!mpd_buffer) return;
    const int n = dash_mpd_playlist(mpd, mpd_buffer.get(), kMpdBufferSize);
    {
        FILE* f = Ferrolite::os_fopen(chunk + ".mpd", "wb");
        if (!f) {
            log_error("%s backup mpd file(%s) failed!", get_info(false).c_str(), (chunk + ".mpd").c_str());
            return;
        }
        if (n > 0) fwrite(mpd_buffer.get(), 1, size_t(n), f);
        fclose(f);
    }
    SharedFile box = makeFile(chunk + ".dash");
    SharedFile info = makeFile(chunk + ".info");
    std::string index;
    int64_t offset = 0;
    // If the .dash file could not be opened, the queues are left untouched and their segments wait
    // for the next backup.
    if (box) {
        backup_file(box.get(), audio_files, audio_copied, offset, index);
        backup_file(box.get(), video_files, video_copied, offset, index);
    }
    if (info && !index.empty()) fwrite(index.data(), 1, index.size(), info.get());
}

// Forgets codecs and set ids so that the next sequence headers register new sets. The mpd writer,
// the file queues and the open segment state are kept.
int HTTPDash::reset() {
    m_hasAudio = m_hasVideo = false;
    m_acodec = m_vcodec = CODEC_NONE;
    audio_set = video_set = -1;
    return 1;
}

int HTTPDash::add_track(codec_id, codec_id) { return 0; }

// The constructor fills the cache through this method, after live_dir and app_name are set; later
// calls return the stored text without writing to it.
std::string HTTPDash::get_url() {
    if (!url_cache.empty()) return url_cache;
    std::string rel = tw2a(live_dir);
    rel = rel.substr(std::min(rel.size(), Config::mHttpLivePath.size()));
    return media_url::http_url(Config::mHttpSSL, rel, "/" + app_name) + ".mpd";
}

std::string HTTPDash::get_info(bool with_rec) {
    char obj[32];
    snprintf(obj, sizeof obj, "%p", static_cast<void*>(this));
    std::string s = Config::mHttpSSL ? "https-dash(obj: " : "http-dash(obj: ";
    s += obj;
    s += ", url: " + get_url();
    if (with_rec) s += std::string(", rec: ") + (is_rec() ? "yes" : "no");
    return s + ")";
}
