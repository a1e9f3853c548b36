/*
 * Cuts a stream into numbered .ts or .m4s files and keeps the HLS playlists that name them.
 * DashMaker decides when to cut, holds the lists of finished segments and composes the playlist
 * text; DashMakerImp does the file work in one folder per host and stream. A segment enters the
 * lists only when its successor is opened, so the file being written is in no playlist. Without
 * vod, old segments and finally the folder are deleted; with vod, .m4s files are merged about once
 * a minute, while fragments arrive, into one chunk with an index. Nothing here locks, so calls on
 * one object must not overlap.
 */
#include "http/dash_maker.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <new>
#include <vector>

#include "core/config.h"
#include "core/files.h"
#include "core/log.h"
#include "core/os.h"
#include "http/http_utils.h"

namespace {

// %g keeps six significant digits and drops trailing zeros: 2000 ms gives "2", 2033 ms gives
// "2.033".
std::string seconds_text(int64_t ms) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(ms) / 1000.0);
    return buf;
}

// the number in a segment name: its text without the last three characters
long sequence_of(const std::string& name) {
    // "17.ts" is cut to "17" and "17.m4s" to "17.", where strtol stops at the dot, so both give
    // 17. A name too short to hold an extension gives -1.
    if (name.size() < 3) return -1;
    return std::strtol(name.substr(0, name.size() - 3).c_str(), nullptr, 10);
}

// The longest duration is rounded up to whole seconds, since HLS allows no segment to exceed the
// target: 2000 ms gives 2, 2033 ms gives 3. An empty range gives 0.
template <class It>
long target_of(It first, It last) {
    int64_t longest = 0;
    for (It it = first; it != last; ++it)
        if (it->duration > longest) longest = it->duration;
    return static_cast<long>(std::ceil(static_cast<double>(longest) / 1000.0));
}

// Every file stays below the live path only when each of these is one name.
bool single_component(const std::string& s) {
    return !s.empty() && s != "." && s != ".." && s.find_first_of("/\\") == std::string::npos;
}

}  // namespace

// ---- DashMaker ---------------------------------------------------------------

DashMaker::DashMaker(bool vod, const std::string& stream)
    : vod_(vod),
      target_duration_(Config::mHlsDuration == 0 ? 1.0f : static_cast<float>(Config::mHlsDuration)),
      playlist_length_(Config::mHlsSegment == 0 ? 1 : Config::mHlsSegment),
      stream_(stream) {
    // The clock starts with the object, so the first backup is due only after more than a minute.
    if (vod_) gettimeofday(&backup_clock_, nullptr);
}

// The cut comes before the write, so the key frame that triggers it becomes the start of the new
// file and not the tail of the old one.
void DashMaker::ts_data(const void* data, unsigned int len, long timestamp, bool key) {
    addNewTs(timestamp, key);
    onWriteTs(static_cast<const char*>(data), static_cast<int>(len));
}

// There is no duration threshold here: each call opens a file of its own, so the caller must pass
// one whole fragment at a time.
void DashMaker::m4s_data(const void* data, unsigned int len, long duration, bool key) {
    addNewMp4(duration, key);
    onWriteMp4(static_cast<const char*>(data), static_cast<int>(len));
}

int64_t DashMaker::backup_elapsed_ms() const {
    timeval now{};
    gettimeofday(&now, nullptr);
    // The microsecond part may be negative and then corrects the seconds: from 10.9 s to 12.1 s is
    // 2000 - 800 = 1200 ms.
    return (static_cast<int64_t>(now.tv_sec) - backup_clock_.tv_sec) * 1000 +
           (static_cast<int64_t>(now.tv_usec) - backup_clock_.tv_usec) / 1000;
}

void DashMaker::addNewTs(long timestamp, bool key) {
    const int64_t diff = static_cast<int64_t>(timestamp) - last_cut_;
    // With a target of 2 s and the last cut at 4000, a key frame at 5900 goes into the current
    // file and one at 6000 starts the next. Frames that are not key never cut, so a segment can
    // run well past the target.
    if (!(timestamp > last_cut_ && static_cast<float>(diff) >= 1000.0f * target_duration_ && key)) return;
    last_cut_ = timestamp == 0 ? 1 : timestamp;
    // Opening the next file closes the previous one, so its bytes are written out before a
    // playlist names it.
    const std::string name = onOpenTs(counter_);
    ++counter_;
    if (counter_ > 1) {
        // current_ still names the file just closed, and diff is the time it covers; the new name
        // is stored only at the end.
        hlsSegment1 seg{1, diff, current_};
        live_list_.push_back(seg);
        delOldTs();
        makeLiveTsPlayList(false);
        if (vod_) {
            vod_list_.push_back(seg);
            makeVodTsPlayList("");
            if (backup_elapsed_ms() > 60000) gettimeofday(&backup_clock_, nullptr);
        }
    }
    current_ = name;
}

void DashMaker::addNewMp4(long duration, bool key) {
    const std::string name = onOpenMp4(counter_);
    ++counter_;
    if (counter_ > 1) {
        hlsSegment1 seg{static_cast<uint8_t>(key ? 1 : 0), duration, current_};
        live_list_.push_back(seg);
        delOldMp4();
        if (vod_) {
            vod_list_.push_back(seg);
            makeVodMp4PlayList("");
            // The backup runs while the newly opened file is not yet in vod_list_, so it merges
            // and removes only files that are closed.
            if (backup_elapsed_ms() > 60000) {
                gettimeofday(&backup_clock_, nullptr);
                onWriteMp4Backup();
            }
        }
    }
    current_ = name;
}

// Gives the number of the file to delete, or -1 for none. With a playlist length of 3 and counter_
// at 10, file 9 is open, 6 to 8 are the newest closed ones and 3 is deleted; 4 and 5 stay for
// players still holding an older playlist. With vod nothing is deleted here, as the backup needs
// the files.
int DashMaker::stale_number() const {
    // the live cache is fixed at 4 here
    if (vod_ || counter_ <= playlist_length_ + 3) return -1;
    return counter_ - playlist_length_ - 4;
}

// Relies on counter_ and live_list_ having just grown. With a length of 3 the popping starts when
// counter_ reaches 5, and from then on one entry leaves for each that arrives. It has to precede
// makeLiveTsPlayList, which takes entries from the front and would otherwise publish the outgoing
// segment.
void DashMaker::delOldTs() {
    if (playlist_length_ + 1 < counter_ && !live_list_.empty()) live_list_.pop_front();
    const int n = stale_number();
    if (n >= 0) onDelTs(n);
}

void DashMaker::delOldMp4() {
    if (playlist_length_ + 1 < counter_ && !live_list_.empty()) live_list_.pop_front();
    const int n = stale_number();
    if (n >= 0) onDelMp4(n);
}

void DashMaker::makeLiveTsPlayList(bool end) {
    // No live playlist is written until it can be filled. The constructor turns a configured
    // length of 0 into 1, so an empty list stops here and first can be dereferenced below.
    if (live_list_.size() < static_cast<size_t>(playlist_length_)) return;
    const size_t count = end ? live_list_.size() : static_cast<size_t>(playlist_length_);
    const auto first = live_list_.begin();
    const auto last = first + static_cast<std::ptrdiff_t>(count);
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:NO\n";
    text += "#EXT-X-TARGETDURATION:" + std::to_string(target_of(first, last)) + "\n";
    text += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(sequence_of(first->name)) + "\n";
    for (auto it = first; it != last; ++it)
        text += "#EXTINF:" + seconds_text(it->duration) + ",\n" + stream_ + "/" + it->name + "\n";
    if (end) text += "#EXT-X-ENDLIST\n";
    onWriteHlsLive(text);
}

// Covers all of vod_list_ and closes with the end tag each time, so every rewrite is a complete
// recording up to that moment. A folder is put between stream and name: stream "cam", folder "d/c"
// and "5.m4s" give "cam/d/c/5.m4s". Only fragmented MP4 needs the map line, because its fragments
// cannot be decoded without the init segment.
std::string DashMaker::vod_text(bool fmp4, const std::string& folder) const {
    std::string text = "#EXTM3U\n";
    text += fmp4 ? "#EXT-X-VERSION:7\n" : "#EXT-X-VERSION:3\n";
    text += "#EXT-X-ALLOW-CACHE:YES\n";
    text += "#EXT-X-TARGETDURATION:" + std::to_string(target_of(vod_list_.begin(), vod_list_.end())) + "\n";
    const long sequence = vod_list_.empty() ? -1 : sequence_of(vod_list_.front().name);
    text += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(sequence) + "\n";
    if (fmp4) text += "#EXT-X-MAP:URI=\"" + stream_ + "/init.mp4\"\n";
    const std::string prefix = stream_ + "/" + (folder.empty() ? std::string() : folder + "/");
    for (const hlsSegment1& e : vod_list_)
        text += "#EXTINF:" + seconds_text(e.duration) + ",\n" + HttpUtils::encode_url(prefix + e.name) + "\n";
    text += "#EXT-X-ENDLIST\n";
    return text;
}

void DashMaker::makeVodTsPlayList(const std::string& folder) { onWriteHlsVod(vod_text(false, folder), folder); }

void DashMaker::makeVodMp4PlayList(const std::string& folder) { onWriteHlsVod(vod_text(true, folder), folder); }

// ---- DashMakerImp ------------------------------------------------------------

DashMakerImp::DashMakerImp(media_url& url, bool vod, unsigned int bufsize)
    : DashMaker(vod, url.stream), bufsize_(bufsize) {
    // A failed allocation leaves buffer_ null, and makeFile then falls back to stdio's own
    // buffering.
    if (bufsize_ > 0) buffer_.reset(new (std::nothrow) char[bufsize_]);
    std::string host = url.address;
    for (char& c : host)
        if (c == ':') c = '-';
    // When either name could lead out of the live path, confined_ stays false and no file or
    // folder is created, written or deleted; the segment counting still goes on.
    confined_ = single_component(host) && single_component(url.stream);
    dir_ = Config::mHttpLivePath + host + "/" + url.stream;
    live_path_ = dir_ + "/live.m3u8";
    if (vod_) vod_path_ = dir_ + "/vod.m3u8";
    if (confined_) Ferrolite::create_directory(dir_);
    if (vod_ && url.app != Config::mAppRec)
        log_info("hls(%p) change app from %s to vod", static_cast<void*>(this), url.app.c_str());
}

DashMakerImp::~DashMakerImp() {
    // The files must close before the members go: fclose flushes out of buffer_, and the deleter
    // writes buffer_busy_. It also completes the files before the backup or the removal of the
    // folder.
    ts_file_.reset();
    mp4_file_.reset();
    if (!confined_) return;
    if (vod_)
        onWriteMp4Backup();
    else
        Ferrolite::delete_path(dir_);
}

std::shared_ptr<FILE> DashMakerImp::makeFile(const std::string& path, bool buffered) {
    FILE* f = Ferrolite::os_fopen(path, "wb");
    if (!f) return {};
    // Two files never share the one buffer; the second gets stdio's own.
    if (buffered && buffer_ && !buffer_busy_ && std::setvbuf(f, buffer_.get(), _IOFBF, bufsize_) == 0) {
        buffer_busy_ = true;
        // The buffer is released only after fclose, which may still flush from it. The deleter
        // captures this, so such a handle must not outlive the object.
        return std::shared_ptr<FILE>(f, [this](FILE* p) {
            std::fclose(p);
            buffer_busy_ = false;
        });
    }
    return std::shared_ptr<FILE>(f, [](FILE* p) { std::fclose(p); });
}

std::string DashMakerImp::open_numbered(std::shared_ptr<FILE>& handle, int number, const char* ext) {
    // The old file is closed first, which also frees the shared buffer for the new one. The name
    // is returned even if no file could be opened; the handle is then null and the write methods
    // drop the data.
    handle.reset();
    const std::string name = std::to_string(number) + ext;
    if (!confined_) return name;
    const std::string path = dir_ + "/" + name;
    handle = makeFile(path, true);
    if (!handle) log_info("create file(%s) failed", path.c_str());
    return name;
}

std::string DashMakerImp::onOpenTs(int number) { return open_numbered(ts_file_, number, ".ts"); }

std::string DashMakerImp::onOpenMp4(int number) { return open_numbered(mp4_file_, number, ".m4s"); }

void DashMakerImp::onDelTs(int number) {
    if (confined_) Ferrolite::delete_path(dir_ + "/" + std::to_string(number) + ".ts");
}

void DashMakerImp::onDelMp4(int number) {
    if (confined_) Ferrolite::delete_path(dir_ + "/" + std::to_string(number) + ".m4s");
}

void DashMakerImp::onWriteTs(const char* data, int len) {
    if (ts_file_ && len > 0) std::fwrite(data, 1, static_cast<size_t>(len), ts_file_.get());
}

void DashMakerImp::onWriteMp4(const char* data, int len) {
    if (mp4_file_ && len > 0) std::fwrite(data, 1, static_cast<size_t>(len), mp4_file_.get());
}

// Readers never see a half-written playlist: the text goes to a sibling that
// keeps the .m3u8 extension and replaces the playlist in one rename.
void DashMakerImp::write_playlist(const std::string& path, const std::string& text, const char* fail_fmt) {
    if (!confined_) return;
    // "live.m3u8" loses its last five characters and becomes "live.tmp.m3u8".
    const std::string stem = path.size() > 5 ? path.substr(0, path.size() - 5) : path;
    const std::string tmp = stem + ".tmp.m3u8";
    std::shared_ptr<FILE> f = makeFile(tmp, false);
    if (!f) {
        log_info(fail_fmt, path.c_str());
        return;
    }
    // Write and flush are both checked, because a full disk may show only at the flush. The file
    // is closed before the rename, and on failure the sibling is deleted while the previous
    // playlist stays in place.
    const bool written = std::fwrite(text.data(), 1, text.size(), f.get()) == text.size();
    const bool flushed = std::fflush(f.get()) == 0;
    f.reset();
    if (!written || !flushed || !Ferrolite::os_replace_file(tmp, path)) {
        Ferrolite::delete_file(tmp);
        log_info(fail_fmt, path.c_str());
    }
}

void DashMakerImp::onWriteHlsLive(const std::string& text) {
    write_playlist(live_path_, text, "create hls(%s) file failed");
}

void DashMakerImp::onWriteHlsVod(const std::string& text, const std::string& folder) {
    // An empty folder means the rolling vod.m3u8; otherwise the text goes beside a backup's chunk,
    // in a day folder that must already exist.
    const std::string path = folder.empty() ? vod_path_ : dir_ + "/" + folder + ".m3u8";
    write_playlist(path, text, "create vod hls file(%s) failed");
}

void DashMakerImp::onWriteMp4Backup() {
    if (!confined_) return;
    // one clock reading for both names, so a backup at midnight stays in one day
    const time_t now = std::time(nullptr);
    tm local{};
    Ferrolite::os_local_time(now, local);
    char date[32], clock[32];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    std::strftime(clock, sizeof clock, "%H-%M-%S", &local);

    const std::string day = dir_ + "/" + date;
    if (!Ferrolite::create_directory(day)) {
        log_info("hls(%p) create backup directory(%s) failed!", static_cast<void*>(this), day.c_str());
        return;
    }
    const std::string chunk_path = day + "/" + clock + ".m4s";
    const std::string info_path = day + "/" + clock + ".info";
    std::shared_ptr<FILE> chunk = makeFile(chunk_path, false);
    std::shared_ptr<FILE> info = makeFile(info_path, false);

    // Sources are removed only once the chunk and its index are complete, so
    // an abandoned backup leaves every fragment where the next one finds it.
    std::vector<std::string> moved;
    std::string index;
    uint64_t offset = 0;
    // Both files are closed before they are deleted. The callers return at once, with vod_list_
    // untouched, so the next backup takes the same fragments again.
    auto abandon = [&] {
        chunk.reset();
        info.reset();
        Ferrolite::delete_file(chunk_path);
        Ferrolite::delete_file(info_path);
    };
    if (chunk) {
        char buf[4196];
        for (const hlsSegment1& e : vod_list_) {
            const std::string src = dir_ + "/" + e.name;
            FILE* in = Ferrolite::os_fopen(src, "rb");
            // A fragment that cannot be opened or measured is skipped: it gets no index line and
            // is not deleted.
            if (!in) continue;
            off_t size = -1;
            if (fseeko(in, 0, SEEK_END) == 0) size = ftello(in);
            if (size < 0 || fseeko(in, 0, SEEK_SET) != 0) {
                std::fclose(in);
                continue;
            }
            uint64_t copied = 0;
            while (copied < static_cast<uint64_t>(size)) {
                const size_t n = std::fread(buf, 1, sizeof buf, in);
                if (std::ferror(in)) {
                    // errno is saved first, since fclose may change it.
                    const int err = errno;
                    std::fclose(in);
                    log_info("mp4 backup read file( %s ) failed( %d )", src.c_str(), err);
                    abandon();
                    return;
                }
                if (n > 0 && std::fwrite(buf, 1, n, chunk.get()) != n) {
                    const int err = errno;
                    std::fclose(in);
                    log_info("mp4 backup write file( %s ) failed( %d )", chunk_path.c_str(), err);
                    abandon();
                    return;
                }
                copied += n;
                // A short read without an error is the end of the file.
                if (n < sizeof buf) break;
            }
            std::fclose(in);
            moved.push_back(src);
            // Each line holds name, size and offset in the chunk. Fragments of 1200 and 800 bytes
            // give "0.m4s|1200|0" and "1.m4s|800|1200".
            index += e.name + "|" + std::to_string(size) + "|" + std::to_string(offset) + "\r\n";
            offset += static_cast<uint64_t>(size);
        }
        // The last bytes may still sit in stdio's buffer after a successful fwrite, so the flush
        // decides whether the sources may go.
        if (std::fflush(chunk.get()) != 0) {
            log_info("mp4 backup write file( %s ) failed( %d )", chunk_path.c_str(), errno);
            abandon();
            return;
        }
    }
    if (info && !index.empty()) std::fwrite(index.data(), 1, index.size(), info.get());
    chunk.reset();
    info.reset();

    // This needs vod_list_ and so comes before the clear. Its entries read stream/day/clock/name,
    // but no such files are written here: the bytes lie in the chunk, where the .info lines locate
    // them.
    makeVodMp4PlayList(std::string(date) + "/" + clock);
    // The rolling playlist names fragments that are about to be deleted; the next finished
    // fragment writes a new one.
    Ferrolite::delete_file(vod_path_);

    // The fragments are safe in the chunk by now; a failed copy of the init
    // segment is reported but does not hold them back.
    if (FILE* in = Ferrolite::os_fopen(getInitSegment(), "rb")) {
        // Backups of the same day share this copy, each overwriting the one before.
        const std::string dst_path = day + "/init.mp4";
        if (std::shared_ptr<FILE> dst = makeFile(dst_path, false)) {
            char buf[8192];
            for (;;) {
                const size_t n = std::fread(buf, 1, sizeof buf, in);
                if (std::ferror(in)) {
                    log_info("mp4 backup read file( %s ) failed( %d )", getInitSegment().c_str(), errno);
                    break;
                }
                if (n > 0 && std::fwrite(buf, 1, n, dst.get()) != n) {
                    log_info("mp4 backup write file( %s ) failed( %d )", dst_path.c_str(), errno);
                    break;
                }
                if (n < sizeof buf) break;
            }
        }
        std::fclose(in);
    }

    // Deletion comes last, after the chunk is flushed and closed, and covers only the fragments
    // copied into it.
    for (const std::string& p : moved) Ferrolite::delete_file(p);
    vod_list_.clear();
}
