/*
 * Moves a stream's disk work off the thread that delivers its frames. put_data copies a frame into
 * one of two queues; process(), called through the HTTPTask hook, swaps the queues and hands the
 * batch to the fMP4 recording, HLS and DASH. Codec headers and track announcements skip the queue
 * and reach the writers directly under m_writerLock, while m_queueLock guards the queue swap and
 * the filling side; the two locks are not held together, so a slow write does not hold up
 * put_data. SwapIoOutput adapts all this to the application's output list, and its factory decides
 * whether a stream gets one.
 */
#include "http/rtmp_swap_io.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "core/config.h"
#include "core/log.h"
#include "core/os.h"
#include "http/http_dash.h"
#include "http/http_hls.h"
#include "http/http_task.h"
#include "http/http_manager.h"
#include "hub/rtmp_application.h"
#include "media/avc.h"
#include "media/codec.h"
#include "media/hevc.h"
#include "rtmp/flv_codec.h"
#include "rtmp/rtmp_session.h"

namespace {

// H.265 comes either as the hvc1 FourCC or under a configured codec id; a negative setting turns
// the second form off.
bool is_h265(int codec) {
    return static_cast<uint32_t>(codec) == kFourCCHvc1 || (Config::mCodecIdH265 >= 0 && codec == Config::mCodecIdH265);
}

// Wall clock time. From 10.9 s to 12.1 s the seconds give 2000 and the microseconds -800, together
// 1200 ms.
int64_t ms_since(const timeval& t) {
    timeval now{};
    gettimeofday(&now, nullptr);
    return (static_cast<int64_t>(now.tv_sec) - t.tv_sec) * 1000 + (now.tv_usec - t.tv_usec) / 1000;
}

bool is_key(SharedBuffer* f) { return f->msg_type == kMsgVideo && f->is_video_keyframe(); }

// How much media a new file holds back its init segment for an announced
// track whose header has not come: encoders that learn their audio
// configuration from the first coded frame start it a second or two late.
constexpr int64_t kTrackWaitMs = 5000;
// a file that could not be created is tried again at most this often
constexpr int64_t kOpenRetryMs = 1000;
// A disk that is nearly full takes one fragment and refuses the next: its
// refusals are one episode until writes have gone through this long.
constexpr int64_t kWriteEpisodeMs = 10000;
// This many audio frames weigh as much as one video frame when put_data measures the queue.
constexpr uint32_t kAudioPerSlot = 8;

}  // namespace

RTMPSwapIo::RTMPSwapIo() {
    m_writerLock.init();
    m_queueLock.init();
    init(std::string(), Config::mIoShrink);
    // the limit goes in unclamped: 0 queues only into an empty queue
    policy().limit = static_cast<uint32_t>(Config::mIoShrink < 0 ? 0 : Config::mIoShrink);
}

RTMPSwapIo::~RTMPSwapIo() {
    // This must come first: the code below uses the queues and writers as their sole user.
    httpManager.task().del_swapio(this);
    // no worker runs process() any more; what is still queued belongs in the
    // recording, oldest first (the live outputs were reset by the close)
    if (m_recording) {
        CAutoLock g(m_writerLock);
        // The side not being filled holds the older frames, so it is written first.
        for (const int k : {m_fill ^ 1, m_fill}) {
            for (SharedBuffer* f : m_queues[k]) {
                if (f->msg_type == kMsgAudio) {
                    process_audio(f);
                } else if (f->msg_type == kMsgVideo) {
                    process_video(f);
                }
            }
        }
    }
    for (auto& q : m_queues) {
        for (SharedBuffer* f : q) delete f;
        q.clear();
    }
    // Closed only after the queued frames above are written, so they are still part of the file.
    if (m_recording) m_writer.close();
    delete m_hls;
    m_hls = nullptr;
    delete m_dash;
    m_dash = nullptr;
    m_pool.free_cache();
}

// Spreads streams over the record directories by a sum of characters, so one name keeps its
// directory while the number of paths stays the same. "ab" with 4 paths gives 97 + 98 = 195, and
// 195 % 4 = 3. The signed cast gives the same sum where plain char is unsigned. No paths gives -1.
int RTMPSwapIo::path_index_of(const std::string& stream, size_t paths) {
    if (paths == 0) return -1;
    int sum = 0;
    for (char c : stream) sum += static_cast<signed char>(c);
    return std::abs(std::abs(sum) % static_cast<int>(paths));
}

// m_app is null until build() sets it, hence the fallback name.
std::string RTMPSwapIo::tag() const { return m_app ? m_app->get_info() : std::string("rtmp-app"); }

// Decides when a recording may change files: with video a period ends at a key frame, without it
// at any audio frame. An application of another type counts as having no video.
bool RTMPSwapIo::app_has_video() const {
    auto* app = dynamic_cast<RTMPApplication*>(m_app);
    return app && app->has_video();
}

int RTMPSwapIo::build(swapio_meta& meta) {
    // Set before add_swapio, since the task asks for the index through the s_swapIndex hook.
    m_pathIndex = path_index_of(meta.address.stream, Config::mRecordPath.size());
    meta.path_index = m_pathIndex;
    m_address = meta.address;
    m_app = meta.app;
    httpManager.task().add_swapio(this);
    init(tag() + " io swap", -1);
    CAutoLock g(m_writerLock);
    if (Config::mHasHls && !m_hls && (Config::mHttpEnable || Config::mHttpSSL)) {
        m_hls = new (std::nothrow) HTTPHls(meta);
        // The callback captures this object, which holds as the destructor deletes m_hls before
        // the object is gone.
        if (m_hls) m_hls->set_has_video([this] { return app_has_video(); });
        if (m_hls)
            log_info("%s add http-hls(%p)", tag().c_str(), static_cast<void*>(m_hls));
        else
            log_info("%s add http-hls failed(no memory)", tag().c_str());
    }
    if (Config::mHasDash && !m_dash && (Config::mHttpEnable || Config::mHttpSSL)) {
        m_dash = new (std::nothrow) HTTPDash(meta);
        if (m_dash)
            log_info("%s add http-dash(%p)", tag().c_str(), static_cast<void*>(m_dash));
        else
            log_info("%s add http-dash failed(no memory)", tag().c_str());
    }
    if (meta.record && Config::mRecMode == 1) {
        m_writer.close();
        // 17 and 8 mark audio and video as not known yet; the header methods test for them to tell
        // a first codec from a changed one.
        m_rec.acodec = 17;
        m_rec.vcodec = 8;
        // An audio codec the application already knows is announced before the file opens, so the
        // first file waits for its header too.
        if (m_app) {
            const uint32_t a = m_app->get_acodec();
            m_audioAnnounced = a == 7 || a == 8 || a == 10;
        }
        if (open_record_file() == 0) {
            gettimeofday(&m_recStart, nullptr);
            // Recording is turned on only here. Once it is on, a later file that fails to open
            // leaves it on and is tried again.
            m_recording = true;
        } else {
            log_info("%s open fmp4 file failed", tag().c_str());
        }
    }
    return 0;
}

// Names the file by local time, so one opened at 14:05:09 is 14-05-09.mp4. An empty store
// directory is a failure.
int RTMPSwapIo::open_record_file() {
    const std::string dir = get_rec_store(m_pathIndex, m_address);
    if (dir.empty()) return -1;
    char name[16] = {0};
    const time_t now = time(nullptr);
    struct tm local {};
    Ferrolite::os_local_time(now, local);
    strftime(name, sizeof(name), "%H-%M-%S", &local);
    if (m_writer.open(dir + "/" + name + ".mp4") != 0) return -1;
    // Each new file has to be told again which tracks to wait for, so this follows every
    // successful open.
    m_writer.expect_tracks(m_audioAnnounced, m_videoAnnounced, kTrackWaitMs);
    return 0;
}

// An output that is not there counts as ready, so with neither HLS nor DASH the answer is true.
bool RTMPSwapIo::is_audio() {
    CAutoLock g(m_writerLock);
    return (!m_hls || m_hls->has_audio_header()) && (!m_dash || m_dash->has_audio_header());
}

bool RTMPSwapIo::is_video() {
    CAutoLock g(m_writerLock);
    return (!m_hls || m_hls->has_video_header()) && (!m_dash || m_dash->has_video_header());
}

int RTMPSwapIo::add_track(codec_id audio, codec_id video) {
    CAutoLock g(m_writerLock);
    if (m_hls) m_hls->add_track(audio, video);
    if (m_dash) m_dash->add_track(audio, video);
    // The announcements are only ever set, so a track once announced is expected in every later
    // file of this stream as well.
    if (audio == CODEC_AAC || audio == CODEC_G711A || audio == CODEC_G711U) m_audioAnnounced = true;
    if (video == CODEC_H264 || video == CODEC_H265) m_videoAnnounced = true;
    if (m_recording) m_writer.expect_tracks(m_audioAnnounced, m_videoAnnounced, kTrackWaitMs);
    return 0;
}

// Only the live outputs are reset; the recording stays open for the frames still queued, until the
// destructor closes it.
int RTMPSwapIo::reset() {
    CAutoLock g(m_writerLock);
    if (m_hls) m_hls->reset();
    if (m_dash) m_dash->reset();
    return 0;
}

int RTMPSwapIo::add_audio_track() {
    if (m_rec.acodec != 10 && m_rec.acodec != 7 && m_rec.acodec != 8) return 0;
    if (m_writer.has_audio_track()) return 0;
    // Tracks cannot join a file whose init segment is written. The flag makes process_video open a
    // new file at the next key frame, and period_record adds both tracks there.
    if (m_writer.init_written()) {
        m_newFile = true;
        return 0;
    }
    if (m_rec.acodec == 10) {
        if (m_writer.add_track_aac(m_rec.attr, m_rec.aconfig) < 0) {
            // Back to unknown, so the next header is taken as a first one and tries again.
            m_rec.acodec = 17;
            log_info("%s add fmp4 track(aac) failed", tag().c_str());
            return -1;
        }
    } else if (m_rec.acodec == 7 || m_rec.acodec == 8) {
        if (m_writer.add_track_g711(m_rec.acodec == 8) < 0) {
            m_rec.acodec = 17;
            log_info("%s add fmp4 track(g711) failed", tag().c_str());
            return -1;
        }
    }
    return 0;
}

int RTMPSwapIo::add_video_track() {
    if (m_rec.vcodec != 7 && !is_h265(m_rec.vcodec)) return 0;
    if (m_writer.has_video_track()) return 0;
    // When video turns up late in a file begun with audio alone, the next key frame starts a file
    // with both tracks.
    if (m_writer.init_written()) {
        m_newFile = true;
        return 0;
    }
    if (m_rec.vcodec == 7) {
        if (m_writer.add_track_h264(m_rec.width, m_rec.height, m_rec.vconfig) < 0) {
            m_rec.vcodec = 8;
            log_info("%s add fmp4 track(h264) failed", tag().c_str());
            return -1;
        }
    } else if (is_h265(m_rec.vcodec)) {
        if (m_writer.add_track_h265(m_rec.width, m_rec.height, m_rec.vconfig) < 0) {
            m_rec.vcodec = 8;
            log_info("%s add fmp4 track(h265) failed", tag().c_str());
            return -1;
        }
    }
    return 0;
}

int RTMPSwapIo::put_pcmhdr(unsigned format, bool) {
    CAutoLock g(m_writerLock);
    // a different format is a codec change the writer must see
    if (m_hls && (format == 7 || format == 8) &&
        (!m_hls->has_audio_header() || m_hls->audio_codec != static_cast<codec_id>(rtmp_acodecid(format))))
        m_hls->put_pcmhdr(format);
    if (!m_recording || (format != 7 && format != 8)) return 0;
    // A first format joins the current file. A changed one needs a new file, which a stream
    // without video can begin at once because no key frame has to be awaited.
    if (m_rec.acodec == 17) {
        m_rec.acodec = format;
        add_audio_track();
    } else if (m_rec.acodec != format && !app_has_video()) {
        m_rec.acodec = format;
        if (period_record() != 0) log_info("%s change fmp4 track(g711) failed", tag().c_str());
    }
    return 0;
}

// The caller must have checked the length: byte 0 is the FLV sound byte, byte 1 the AAC packet
// type, and the configuration starts at byte 2.
int RTMPSwapIo::init_aachdr(unsigned format, const std::string& header) {
    rtmp_sound_attr(header[0], m_rec.attr);
    // FLV's rate field says 44.1 kHz for every AAC rate: the track's rate and
    // timescale come from the AudioSpecificConfig
    audio_attr asc;
    // If the configuration cannot be parsed or names no rate, the values from the sound byte stay.
    if (rtmp_parse_aac_header(header, asc) && asc.sample_rate != 0) {
        m_rec.attr.sample_rate = asc.sample_rate;
        if (asc.channels != 0) m_rec.attr.channels = asc.channels;
    }
    m_rec.acodec = format;
    m_rec.aconfig = header.substr(2);
    m_rec.attr.config = m_rec.aconfig;
    m_rec.attr.au_header_bits = 0;
    return 0;
}

int RTMPSwapIo::put_aachdr(unsigned format, bool changed, const std::string& header) {
    if (header.size() <= 3) return 0;
    CAutoLock g(m_writerLock);
    // Encoders may repeat their header; the live outputs take it only when it changed or when they
    // have none.
    if (m_hls && (changed || !m_hls->has_audio_header())) m_hls->put_aachdr(header);
    if (m_dash && (changed || !m_dash->has_audio_header())) m_dash->put_aachdr(header);
    if (!m_recording) return 0;
    // The comparison for a change starts at byte 2, past the tag bytes, so a repeated header opens
    // no new file.
    if (m_rec.acodec == 17) {
        init_aachdr(format, header);
        add_audio_track();
    } else if (header.compare(2, std::string::npos, m_rec.aconfig) != 0 && !app_has_video()) {
        init_aachdr(format, header);
        if (period_record() != 0) log_info("%s change fmp4 track(aac) failed", tag().c_str());
    }
    return 0;
}

int RTMPSwapIo::init_spspps(unsigned codec, const std::string& header) {
    m_rec.vcodec = static_cast<int>(codec);
    // Five bytes precede the configuration: the frame byte, the packet type and a 3-byte
    // composition time, or the frame byte and a FourCC. The caller ensures the header is longer
    // than that.
    m_rec.vconfig = header.substr(5);
    if (codec == 7) {
        int w = 0, h = 0, fps = 0;
        if (!rtmp_parse_avc_header(header, false, w, h, fps)) {
            // A header that cannot be read leaves video unknown, so the next one is treated as the
            // first.
            m_rec.vcodec = 8;
            log_info("%s add fmp4 track(h264) failed", tag().c_str());
            return -1;
        }
        m_rec.width = w;
        m_rec.height = h;
    } else if (is_h265(static_cast<int>(codec))) {
        HEVCDecoderConfigurationRecord rec{};
        hvcc_init(&rec);
        video_attr attr;
        // A track needs a real picture size, so a record that parses but has no width or height
        // fails too.
        if (get_rtmp_sps_pps_vps(header, rec, attr) != 0 || rec.width <= 0 || rec.height <= 0) {
            m_rec.vcodec = 8;
            log_info("%s add fmp4 track(h265) failed", tag().c_str());
            return -1;
        }
        m_rec.width = rec.width;
        m_rec.height = rec.height;
    }
    return 0;
}

int RTMPSwapIo::put_spspps(unsigned codec, bool changed, const std::string& header) {
    CAutoLock g(m_writerLock);
    if (m_hls && (changed || !m_hls->has_video_header())) m_hls->put_spspps(codec, header);
    if (m_dash && (changed || !m_dash->has_video_header())) m_dash->put_spspps(codec, header);
    if (!m_recording || header.size() <= 5) return 0;
    if (m_rec.vcodec == 8) {
        if (init_spspps(codec, header) == 0) add_video_track();
        return 0;
    }
    // The same codec with the same configuration is a repeat and must not cut the recording.
    if (static_cast<unsigned>(m_rec.vcodec) == codec && header.compare(5, std::string::npos, m_rec.vconfig) == 0) return 0;
    // A changed configuration does not wait for a key frame: the old file cannot hold the new
    // frames. The new file then takes video from its first key frame.
    if (init_spspps(codec, header) == 0 && period_record() != 0)
        log_info("%s change fmp4 video track failed", tag().c_str());
    return 0;
}

// Closes the current file and starts the next with the tracks already known in m_rec. The caller
// holds m_writerLock.
int RTMPSwapIo::period_record() {
    m_writer.close();
    m_newFile = false;
    // The period restarts even if the open fails; from then on open_due, not period_over, drives
    // the next tries.
    gettimeofday(&m_recStart, nullptr);
    // Cleared so that an older error is not reported as the reason when no directory was found.
    errno = 0;
    if (open_record_file() != 0) {
        // the tracks stay known: a later key frame tries a new file again
        const int err = errno != 0 ? errno : ENOENT;  // no record directory
        gettimeofday(&m_openTry, nullptr);
        // Only the first failure is logged, and the first success after it once more, though tries
        // may come every second.
        if (!m_openFailed) log_info("%s open fmp4 file failed(%s)", tag().c_str(), strerror(err));
        m_openFailed = true;
        return -1;
    }
    if (m_openFailed) log_info("%s open fmp4 file resumed", tag().c_str());
    m_openFailed = false;
    add_video_track();
    add_audio_track();
    return 0;
}

// True only while no file is open, so a running recording is never cut by it.
bool RTMPSwapIo::open_due() const { return !m_writer.file && ms_since(m_openTry) >= kOpenRetryMs; }

// A disk that refuses writes is logged once, with its reason, per episode;
// the writer drops what it could not write and goes on when it can.
void RTMPSwapIo::note_write(int rc, const char* medium) {
    // A positive value is an errno and 0 means the writes went through.
    const int err = m_writer.write_error();
    if (err > 0) {
        if (m_writeErrno == 0) log_info("%s write fmp4 file failed(%s)", tag().c_str(), strerror(err));
        m_writeErrno = err;
        gettimeofday(&m_writeFailure, nullptr);
        return;
    }
    // Failures at 0 s and 8 s are one episode with one log line. A good write at 12 s is silent,
    // as only 4 s have passed since the last failure; one at 18 s logs the resumption.
    if (err == 0 && m_writeErrno != 0 && ms_since(m_writeFailure) >= kWriteEpisodeMs) {
        log_info("%s write fmp4 file resumed", tag().c_str());
        m_writeErrno = 0;
    }
    if (rc < 0 && err <= 0) log_info("%s write fmp4 %s frame failed", tag().c_str(), medium);
}

size_t RTMPSwapIo::queued_frames() {
    CAutoLock g(m_queueLock);
    return m_queues[0].size() + m_queues[1].size();
}

std::deque<uint32_t> RTMPSwapIo::queued_times() {
    CAutoLock g(m_queueLock);
    std::deque<uint32_t> out;
    for (SharedBuffer* f : m_queues[m_fill ^ 1]) out.push_back(f->timestamp);
    for (SharedBuffer* f : m_queues[m_fill]) out.push_back(f->timestamp);
    return out;
}

int RTMPSwapIo::put_data(SharedBuffer* frame) {
    if (!frame) return -1;
    // The frame stays the caller's; a copy is queued. It is made before the lock is taken, so the
    // lock covers only the queue work.
    SharedBuffer* copy = m_pool.get_cache(frame->length);
    if (!copy) return -1;
    if (!copy->copy(frame)) {
        m_pool.put_cache(copy);
        return -1;
    }
    SharedBuffer* removed = nullptr;
    {
        CAutoLock g(m_queueLock);
        std::deque<SharedBuffer*>& q = m_queues[m_fill];
        // a TS encoder hands its audio over in PES bursts (tens of frames
        // at high rates), so audio weighs a fraction of a frame slot
        const uint32_t video = static_cast<uint32_t>(q.size()) - m_fillAudio;
        // Audio is rounded up to whole slots: 3 video and 9 audio frames make 3 + (9 + 7) / 8 = 5
        // slots, not 12.
        const uint32_t slots = video + (m_fillAudio + kAudioPerSlot - 1) / kAudioPerSlot;
        if (!policy().maxcount(frame, slots)) {
            if (copy->msg_type == kMsgAudio) ++m_fillAudio;
            q.push_back(copy);
            return 0;
        }
        // With no room left, anything but a video key frame is dropped.
        if (!is_key(frame)) {
            g.unlock();
            m_pool.put_cache(copy);
            return -1;
        }
        // a key frame is worth more than an older non-key frame
        if (!q.empty() && !is_key(q.front())) {
            // With K for key and P for other video, [audio, K, P] loses its audio when a new K
            // comes, and [K, P, P] loses its last P. If neither end can go, the key frame is added
            // all the same and the queue grows past its limit.
            removed = q.front();
            q.pop_front();
            if (removed->msg_type == kMsgAudio) --m_fillAudio;
        } else if (!q.empty() && q.back()->msg_type == kMsgVideo && !q.back()->is_video_keyframe()) {
            removed = q.back();
            q.pop_back();
        }
        q.push_back(copy);
    }
    // Handed back after the queue lock is released, like the copy of a dropped frame.
    if (removed) m_pool.put_cache(removed);
    return 0;
}

bool RTMPSwapIo::period_over() const {
    // The setting is in minutes: 30 gives 1800000 ms, and the file is over once more than that has
    // passed.
    const int64_t period = static_cast<int32_t>(Config::mRecDuration * 60000);
    return ms_since(m_recStart) > period;
}

int RTMPSwapIo::process_audio(SharedBuffer* f) {
    // Only a stream without video changes files here, since any audio frame can begin one. With
    // video the change is left to a key frame in process_video.
    if (!app_has_video() && (period_over() || open_due()) && period_record() != 0) return -1;
    if (m_rec.acodec == 17 || !m_writer.has_audio_track()) return -1;
    if (f->is_audio_sequence_header() || f->length <= 1) return 0;
    // AAC frames carry the sound byte and a packet type before their data, G.711 only the sound
    // byte.
    const size_t skip = m_rec.acodec == 10 ? 2 : 1;
    if (f->length <= skip) return 0;
    // Audio is not reordered, so the same time serves for both time arguments.
    note_write(m_writer.write_audio_frame(f->data + skip, static_cast<int>(f->length - skip), f->timestamp,
                                          f->timestamp, 0),
               "audio");
    return 0;
}

int RTMPSwapIo::process_video(SharedBuffer* f) {
    const bool key = f->is_video_keyframe();
    // A file must begin at a key frame to be playable, so the end of a period, a waiting track and
    // a retry after a failed open are all acted on here.
    if (key && (period_over() || m_newFile || open_due()) && period_record() != 0) return -1;
    if (m_rec.vcodec == 8 || !m_writer.has_video_track()) return -1;
    if (f->is_video_sequence_header()) return 0;
    const int offset = f->get_video_offset();
    if (offset < 0) return -1;
    // Nothing behind the headers means there is no picture to write, which is not an error.
    if (static_cast<size_t>(offset) >= f->length) return 0;
    // Going through uint32_t keeps times from 2^31 ms on, about 25 days, positive in the 64-bit
    // value.
    const int64_t pts = static_cast<uint32_t>(f->get_pts_time());
    const int size = static_cast<int>(f->length - static_cast<size_t>(offset));
    const int rc = m_writer.write_video_frame(f->data + offset, size, pts, f->timestamp, key ? 1 : 0);
    // the writer refuses frames until the first key frame of a file
    if (rc == 0 || !m_writer.wait_key) note_write(rc, "video");
    return 0;
}

int RTMPSwapIo::process() {
    timeval t0{};
    gettimeofday(&t0, nullptr);
    std::deque<SharedBuffer*>* batch;
    {
        CAutoLock g(m_queueLock);
        if (m_queues[m_fill].empty()) return 0;
        batch = &m_queues[m_fill];
        // put_data now fills the other side, which the previous run left empty, hence the audio
        // count of 0. Two runs for one object must not overlap, or both sides could be in use at
        // once.
        m_fill ^= 1;
        m_fillAudio = 0;
    }
    const size_t n = batch->size();
    {
        CAutoLock g(m_writerLock);
        for (SharedBuffer* f : *batch) {
            if (f->msg_type == kMsgAudio) {
                if (m_recording) process_audio(f);
                if (m_hls) m_hls->ts_process_audio(f);
                if (m_dash) m_dash->dash_process_audio(f);
            } else if (f->msg_type == kMsgVideo) {
                if (m_recording) process_video(f);
                if (m_hls) m_hls->ts_process_video(f);
                if (m_dash) m_dash->dash_process_video(f);
            }
            // The frame goes back only after all three outputs have read it, since the pool may
            // hand its memory to the next put_data.
            m_pool.put_cache(f);
        }
    }
    batch->clear();
    const int64_t spent = ms_since(t0);
    // The time includes waiting for m_writerLock. With a limit of 100, a batch of 150 frames that
    // took 400 ms is logged; 90 frames are not, however slow. A limit of 0 turns the message off.
    if (Config::mIoShrink != 0 && n > static_cast<size_t>(Config::mIoShrink) && spent > 320)
        log_info("disk io too slow ( task: %d, time: %d)!!!", static_cast<int>(n), static_cast<int>(spent));
    return static_cast<int>(n);
}

// ---- the application's view ----

SwapIoOutput::~SwapIoOutput() { delete m_io; }

void SwapIoOutput::put_data(SharedBuffer* frame) {
    if (!m_io || !frame) return;
    if (frame->msg_type == kMsgAudio) {
        // G.711 has no sequence header: its format comes with the frames
        const int format = frame->get_codec_aid();
        // The format is remembered so that put_pcmhdr, which takes the writer lock, runs only on a
        // change. It goes ahead of the frame, so the track is known before that frame is
        // processed.
        if ((format == 7 || format == 8) && format != m_pcmFormat) {
            m_pcmFormat = format;
            m_io->put_pcmhdr(static_cast<unsigned>(format), false);
        }
    }
    m_io->put_data(frame);
}

void SwapIoOutput::put_audio_header(uint32_t acodec, bool changed, const std::string& header) {
    // 10 is AAC, the one audio codec whose header is passed on here.
    if (m_io && acodec == 10) m_io->put_aachdr(acodec, changed, header);
}

void SwapIoOutput::put_video_header(uint32_t vcodec, bool changed, const std::string& header) {
    if (m_io) m_io->put_spspps(vcodec, changed, header);
}

void SwapIoOutput::put_meta(const std::string&, int audio_codec, int video_codec) {
    // Only the codec ids count here: they announce tracks whose headers may come later.
    if (m_io) m_io->add_track(static_cast<codec_id>(audio_codec), static_cast<codec_id>(video_codec));
}

void SwapIoOutput::list(std::deque<rtmp_node>& nodes) {
    if (!m_io) return;
    if (m_io->hls()) nodes.push_back({kNodeHls, m_io->hls()->get_url(), m_io->hls()->get_info(true)});
    if (m_io->dash()) nodes.push_back({kNodeDash, m_io->dash()->get_url(), m_io->dash()->get_info(true)});
}

void SwapIoOutput::close() {
    // The recording is not ended here; deleting this output deletes m_io, which writes out the
    // queue first.
    if (m_io) m_io->reset();
}

RTMPOutput* SwapIoOutput::factory(RTMPApplication& app, RTMPSession& publisher, media_url& address) {
    if (!Config::mHasHls && !Config::mHasDash && Config::mRecMode != 1) return nullptr;
    auto* io = new (std::nothrow) RTMPSwapIo();
    if (!io) return nullptr;
    auto* out = new (std::nothrow) SwapIoOutput(io);
    if (!out) {
        // No output took ownership, so the object is freed here; otherwise SwapIoOutput deletes
        // it.
        delete io;
        return nullptr;
    }
    swapio_meta meta;
    // Either the publisher or the address can ask for a recording; build() still needs record mode
    // 1 to make one.
    meta.record = publisher.record || address.is_rec();
    meta.address = address;
    meta.app = &app;
    io->build(meta);
    return out;
}

// Joins this class to the HTTP task and the application. It has to run before the first publisher
// arrives, since the factory is only known to the application from here on.
void RTMPSwapIo::install() {
    HTTPTask::s_swapProcess = [](RTMPSwapIo* io) { return io->process(); };
    HTTPTask::s_swapIndex = [](RTMPSwapIo* io) { return io->path_index(); };
    RTMPApplication::add_output_factory(&SwapIoOutput::factory);
    RTMPApplication::hls_dash_count = [](const std::string& url, int& hls, int& dash) {
        httpManager.get_player_count(url, hls, dash);
    };
}
