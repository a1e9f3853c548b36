/*
 * Cuts an MPEG-TS stream into numbered segment files, keeps a sliding live playlist and, when
 * recording, joins finished segments into backup chunks. HlsMaker decides when to cut and what to
 * list, and calls HlsMakerImp's overrides for the disk work. At a cut the old file is closed
 * first, then listed, then appended to the chunk, whose index and playlist are rewritten after the
 * data. A segment whose file failed is neither listed nor recorded, while numbering goes on. Live
 * and recording errors are tracked apart, and each run of failures is logged once.
 */
#include "http/hls_maker.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <system_error>

#include "core/config.h"
#include "core/files.h"
#include "core/log.h"
#include "core/os.h"
#include "core/platform.h"
#include "core/text.h"
#include "http/live_playlists.h"

namespace {

// Host and stream become directory names below the live path, and that directory is emptied on
// teardown. A name that is empty, a dot entry or holds a separator would lead to another
// directory.
bool single_component(const std::string& s) {
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
           s.find('\\') == std::string::npos;
}

// A colon is not allowed in file names on Windows, so host:8080 becomes host-8080.
std::string host_dir(const media_url& url) {
    std::string h = url.host();
    for (char& c : h)
        if (c == ':') c = '-';
    return h;
}

// Follows the wall clock, so the result is negative once the clock is set back. The microsecond
// part may be negative on its own: from 10.9 s to 12.1 s is 2000 - 800 = 1200 ms.
int64_t elapsed_ms(const timeval& since) {
    timeval now{};
    gettimeofday(&now, nullptr);
    return (static_cast<int64_t>(now.tv_sec) - since.tv_sec) * 1000 + (now.tv_usec - since.tv_usec) / 1000;
}

// Drops the three characters of ".ts", so 17.ts gives 17. A name too short to have them gives -1.
int sequence_of(const std::string& name) {
    if (name.size() < 3) return -1;
    return atoi(name.substr(0, name.size() - 3).c_str());
}

}  // namespace

// ---- HlsMaker ----

HlsMaker::HlsMaker(const swapio_meta& meta) {
    m_record = meta.record;
    // Seconds in the configuration, milliseconds here. Zero is raised to one second, and below to
    // one segment, so that a cut needs some elapsed time and the playlist at least one entry.
    m_target = Config::mHlsDuration == 0 ? 1000 : Config::mHlsDuration * 1000;
    m_listLength = Config::mHlsSegment == 0 ? 1 : Config::mHlsSegment;
    m_appName = meta.address.app;
    m_streamName = meta.address.stream;
    m_pathIndex = meta.path_index;
    // The first backup period counts from construction, not from the first segment.
    if (m_record) gettimeofday(&m_lastCopy, nullptr);
}

// Removes live files that were copied into a chunk but still held in the cache. It runs after the
// derived destructor, whose last append can still add to this list.
HlsMaker::~HlsMaker() {
    for (const std::string& p : m_copied) Ferrolite::delete_file(p);
}

bool HlsMaker::is_rec() const { return m_record && Config::mRecMode == 0; }

std::string HlsMaker::seconds_text(int64_t ms) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%g", static_cast<double>(ms) / 1000.0);
    return buf;
}

// A start of 0 means that no segment is open, so the first call opens one. With a start of 10000
// and a target of 5000, 14999 does not cut and 15000 does. A timestamp before the start does not
// cut, even when forced, as the duration would be negative. The result tells whether a new segment
// began.
bool HlsMaker::addNewTs(long timestamp, bool, bool force) {
    const int64_t start = m_segStart;
    const int64_t d = static_cast<int64_t>(timestamp) - start;
    if (start == 0 || (timestamp >= start && d >= m_target) || (force && timestamp >= start)) {
        makeNewTs(timestamp, static_cast<long>(d));
        return true;
    }
    return false;
}

void HlsMaker::makeNewTs(long timestamp, long duration) {
    // Saved and cleared first, because onOpenTs sets m_segLost for the new segment while the code
    // below still needs the state of the one that ended.
    const bool lost = m_segLost;
    m_segLost = false;
    const std::string name = onOpenTs(m_counter);
    ++m_counter;
    // The first call only opens segment 0. From the second on, m_currentName still names the
    // segment that just ended and whose file onOpenTs has closed, so it can be listed and copied.
    if (m_counter > 1) {
        hlsSegment seg{duration, m_currentName};
        m_lastDuration = duration;
        if (!lost) {
            m_live.push_back(seg);
            ++m_listed;
        }
        // Must come before the playlist is made: it trims the list to its configured length. It
        // also runs for a lost segment, so that old files keep being deleted.
        delOldTs();
        if (!lost) makeLiveTsPlayList(false);
        if (is_rec()) {
            if (!lost) onAppendTsRecord(seg);
            // The setting is in minutes: 30 gives 1800000 ms. The check comes after the append, so
            // a chunk ends on a segment boundary and the segment that passes the limit still
            // belongs to it.
            const int64_t period = static_cast<int64_t>(static_cast<int32_t>(Config::mRecDuration * 60000));
            const int64_t since = elapsed_ms(m_lastCopy);
            // a clock set back gives a negative span: the period is over too
            if (since > period || since < 0) {
                gettimeofday(&m_lastCopy, nullptr);
                onWriteTsRecord(false);
            }
        }
    }
    // A real timestamp of 0 is stored as 1, because addNewTs reads 0 as no open segment.
    m_segStart = timestamp == 0 ? 1 : timestamp;
    m_currentName = name;
}

// Needed for the last segment, which no later cut measures.
int64_t HlsMaker::open_duration() const {
    if (m_endTime > m_segStart) return m_endTime - m_segStart;
    // the end is unknown: as long as the segment before, else the target
    return m_lastDuration > 0 ? m_lastDuration : m_target;
}

void HlsMaker::delOldTs() {
    const int n = m_counter;
    const int P = m_listLength;
    const int C = Config::mHlsLiveCache;
    while (static_cast<int>(m_live.size()) > P) m_live.pop_front();
    // While recording, the files must stay until appendToChunk has copied them; that path deletes
    // them through its own cache.
    if (is_rec()) return;
    // The number grows by one per cut, so one deletion per call keeps up. With P = 3 and C = 3,
    // the cut that makes n = 6 deletes 0.ts while the list holds 2 to 4 and 5 is open.
    if (n >= P + C) onDelTs(n - P - C);
}

std::string HlsMaker::makeLiveTsPlayList(bool end) {
    // Nothing is published until the list is full, so a stream's first playlist appears with its
    // m_listLength-th good segment.
    if (static_cast<int>(m_live.size()) < m_listLength) return std::string();
    const size_t take = end ? m_live.size() : static_cast<size_t>(m_listLength);
    int64_t longest = 0;
    for (size_t i = 0; i < take; ++i) longest = std::max(longest, m_live[i].duration);
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:NO\n";
    // Rounded up to whole seconds, since no segment may be longer than the target: 5005 ms gives
    // 6.
    text += "#EXT-X-TARGETDURATION:" + std::to_string((longest + 999) / 1000) + "\n";
    // The position of the first listed entry among all segments ever listed: 10 listed with 3
    // still held gives 7. Lost segments are not counted, so it can differ from the number in the
    // file name.
    text += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(m_listed - static_cast<int64_t>(m_live.size())) + "\n";
    for (size_t i = 0; i < take; ++i) {
        text += "#EXTINF:" + seconds_text(m_live[i].duration) + ",\n";
        text += m_streamName + "/" + m_live[i].name + "\n";
    }
    if (end) text += "#EXT-X-ENDLIST\n";
    onWriteHlsLive(text);
    return text;
}

void HlsMaker::makeRecTsPlayList(const std::string& folder) {
    int64_t longest = 0;
    for (const hlsSegment& s : m_recList) longest = std::max(longest, s.duration);
    // Here the sequence is the number in the first segment's name, so a later chunk continues
    // where the stream was; an empty list gives -1.
    const int seq = m_recList.empty() ? -1 : sequence_of(m_recList.front().name);
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:YES\n";
    text += "#EXT-X-TARGETDURATION:" + std::to_string((longest + 999) / 1000) + "\n";
    text += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(seq) + "\n";
    for (const hlsSegment& s : m_recList) {
        text += "#EXTINF:" + seconds_text(s.duration) + ",\n";
        // With a folder the entry names a segment inside a chunk. Its bytes lie in the joined
        // chunk file, at the place that the chunk's index gives for this name.
        text += folder.empty() ? m_streamName + "/" + s.name : m_streamName + "/" + folder + "/" + s.name;
        text += "\n";
    }
    text += "#EXT-X-ENDLIST\n";
    onWriteHlsRec(text, folder);
}

// ---- HlsMakerImp ----

HlsMakerImp::HlsMakerImp(const swapio_meta& meta) : HlsMaker(meta) {
    const std::string host = host_dir(meta.address);
    // Checked once and kept: when it is false, no directory is made and the write and delete
    // methods below return early or skip their disk work.
    m_usable = single_component(host) && single_component(meta.address.stream);
    m_liveDir = ta2w(Config::mHttpLivePath + host + "/" + meta.address.stream);
    if (m_usable) {
        Ferrolite::create_directory(m_liveDir);
        LivePlaylists::add(m_liveDir + "/live.m3u8");
    }
}

HlsMakerImp::~HlsMakerImp() {
    if (m_usable) LivePlaylists::remove(m_liveDir + "/live.m3u8");
    // Has to happen here and first. The base destructor could no longer reach the overrides, and
    // the last segment is read back from the live directory that is deleted below.
    if (m_usable && is_rec()) onWriteTsRecord(true);
    closeTs();
    if (m_usable) Ferrolite::delete_directory(m_liveDir, ".ts,.m3u8", true);
}

void HlsMakerImp::clock_names(std::string& date, std::string& time_text) {
    const time_t now = ::time(nullptr);
    struct tm local {};
    Ferrolite::os_local_time(now, local);
    char d[16] = {0}, t[16] = {0};
    strftime(d, sizeof(d), "%Y-%m-%d", &local);
    strftime(t, sizeof(t), "%H-%M-%S", &local);
    date = d;
    time_text = t;
}

std::string HlsMakerImp::fullPath(int number) const { return m_liveDir + "/" + std::to_string(number) + ".ts"; }

// Cuts the configured live path off m_liveDir and leaves host/stream, which the record paths
// reuse. It relies on that setting being the same as at construction.
std::string HlsMakerImp::streamPart() const { return m_liveDir.substr(ta2w(Config::mHttpLivePath).size()); }

// A negative index selects the default record path. An index past the configured list gives an
// empty string, which openChunk treats as a failure.
std::string HlsMakerImp::recRoot() const {
    if (m_pathIndex < 0) return Ferrolite::get_rec_path();
    if (static_cast<size_t>(m_pathIndex) >= Config::mRecordPath.size()) return std::string();
    return Config::mRecordPath[static_cast<size_t>(m_pathIndex)];
}

// Repeats until all bytes are out, as one write may take only part of them. On failure errno holds
// the reason, and some bytes may already be in the file, so callers truncate or delete it.
bool HlsMakerImp::writeAt(int fd, const char* data, size_t len, int64_t offset, const std::string&) {
    while (len > 0) {
        const long long put = Ferrolite::os_write_at(fd, data, len, offset);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (put == 0) {
            // A write that takes nothing sets no error itself; reporting a full disk ends the loop
            // and gives callers an errno to log.
            errno = ENOSPC;
            return false;
        }
        data += put;
        len -= static_cast<size_t>(put);
        offset += put;
    }
    return true;
}

// Counts each failure but logs only the first until diskWorks ends the episode, so a full disk
// does not flood the log.
void HlsMakerImp::diskFailed(bool rec, const char* what, const std::string& path, int err) {
    ++(rec ? m_recFailures : m_liveFailures);
    bool& failing = rec ? m_recFailing : m_liveFailing;
    if (failing) return;
    failing = true;
    log_info("hls(%p) %s(%s) failed(%s)", static_cast<void*>(this), what, path.c_str(),
             std::error_code(err, std::generic_category()).message().c_str());
}

void HlsMakerImp::diskWorks(bool rec, const std::string& path) {
    bool& failing = rec ? m_recFailing : m_liveFailing;
    if (!failing) return;
    failing = false;
    log_info("hls(%p) write file(%s) resumed", static_cast<void*>(this), path.c_str());
}

// Does nothing when no file is open. The live episode ends only if this segment received data and
// no live failure, playlist writes included, was counted since it was opened.
void HlsMakerImp::closeTs() {
    if (m_fd < 0) return;
    close(m_fd);
    m_fd = -1;
    // a cut segment is listed nowhere: it only takes space
    if (m_fileLost)
        Ferrolite::delete_file(m_filePath);
    else if (m_fileBytes > 0 && m_liveFailures == m_liveFailuresAtOpen)
        diskWorks(false, m_filePath);
}

std::string HlsMakerImp::onOpenTs(int number) {
    closeTs();
    m_filePath = fullPath(number);
    m_fileBytes = 0;
    m_liveFailuresAtOpen = m_liveFailures;
    // Assumed lost until the file exists, so an unusable name and a failed create take the same
    // path. The name is returned either way, and numbering goes on.
    m_fileLost = true;
    if (m_usable) {
        // a stale file of that number (a killed run) is not ours to extend
        Ferrolite::delete_file(m_filePath);
        m_fd = Ferrolite::os_create_new(m_filePath, 0644);
        if (m_fd >= 0) m_fileLost = false;
        else diskFailed(false, "create ts file", m_filePath, errno);
    }
    m_segLost = m_fileLost;
    return std::to_string(number) + ".ts";
}

void HlsMakerImp::onWriteTsData(const char* data, int len) {
    if (m_fd < 0 || m_fileLost || len <= 0) return;
    // Writes at an explicit offset. The byte count advances only after a complete write, so it is
    // also the end of the good data.
    if (writeAt(m_fd, data, static_cast<size_t>(len), m_fileBytes, m_filePath)) {
        m_fileBytes += len;
        return;
    }
    diskFailed(false, "write ts file", m_filePath, errno);
    // The rest of this segment is dropped, since a gap would spoil it. The next onOpenTs starts
    // afresh, so each cut is a new attempt at the disk.
    m_fileLost = true;
    m_segLost = true;
    // the space goes back at once; the file is removed when the segment ends
    Ferrolite::os_truncate(m_fd, 0);
}

void HlsMakerImp::onDelTs(int number) {
    if (!m_usable || is_rec()) return;
    Ferrolite::delete_file(fullPath(number));
}

// Writes a temporary beside the target and then swaps it in, so a reader finds the old text or the
// new one but no half-written file. On failure the target is left as it was and the temporary is
// removed.
bool HlsMakerImp::replaceFile(bool rec, const std::string& path, const std::string& tmp, const std::string& text) {
    Ferrolite::delete_file(tmp);
    const int fd = Ferrolite::os_create_new(tmp, 0644);
    if (fd < 0) {
        diskFailed(rec, "create file", tmp, errno);
        return false;
    }
    const bool written = writeAt(fd, text.data(), text.size(), 0, tmp);
    // Kept at once, because close and delete_file may change errno before it is logged.
    const int err = errno;
    close(fd);
    if (!written) {
        Ferrolite::delete_file(tmp);
        diskFailed(rec, "write file", tmp, err);
        return false;
    }
    if (!Ferrolite::os_replace_file(tmp, path)) {
        const int e = errno;
        Ferrolite::delete_file(tmp);
        diskFailed(rec, "replace file", path, e);
        return false;
    }
    return true;
}

void HlsMakerImp::onWriteHlsLive(const std::string& text) {
    if (!m_usable) return;
    // the temporary keeps the extension the teardown removes
    replaceFile(false, m_liveDir + "/live.m3u8", m_liveDir + "/live.tmp.m3u8", text);
}

void HlsMakerImp::onWriteHlsRec(const std::string& text, const std::string& name) {
    const std::string base = Ferrolite::get_rec_path() + streamPart() + "/" + name;
    // the temporary's name matches none of the patterns the listings show
    replaceFile(true, base + ".m3u8", base + ".lpart", text);
}

bool HlsMakerImp::openChunk() {
    std::string date, chunk;
    clock_names(date, chunk);
    const std::string part = streamPart();
    const std::string root = recRoot();
    // Joined without a separator, so the record root has to end with one.
    const std::string day = root + part + "/" + date;
    if (root.empty() || !Ferrolite::create_directory(day)) {
        if (!m_recFailing) log_info("hls(%p) create backup directory(%s) failed!", static_cast<void*>(this), day.c_str());
        // Set directly instead of through diskFailed, so the message appears once per episode and
        // the failure counter stays unchanged.
        m_recFailing = true;
        return false;
    }
    // the playlist lives under the working directory's rec/ also when a
    // parallel record directory holds the data
    const std::string listDay = Ferrolite::get_rec_path() + part + "/" + date;
    if (!Ferrolite::create_directory(listDay)) {
        if (!m_recFailing)
            log_info("hls(%p) create backup directory(%s) failed!", static_cast<void*>(this), listDay.c_str());
        m_recFailing = true;
        return false;
    }
    // a second chunk in the same second must not replace the first
    const std::string base = chunk;
    // All three files of a chunk share one name, so it must be free for each of them. The suffix
    // is added to the unchanged base, giving base-1 and then base-2 rather than base-1-2.
    for (int i = 1; Ferrolite::exists_file(day + "/" + chunk + ".ts") || Ferrolite::exists_file(day + "/" + chunk + ".info") ||
                    Ferrolite::exists_file(listDay + "/" + chunk + ".m3u8");
         ++i)
        chunk = base + "-" + std::to_string(i);
    const std::string dataPath = day + "/" + chunk + ".ts";
    m_chunkFd = Ferrolite::os_create_new(dataPath, 0644);
    if (m_chunkFd < 0) {
        diskFailed(true, "create backup file", dataPath, errno);
        return false;
    }
    // The chunk's state is set only after its file exists. On the failures above m_chunkFd stays
    // negative, and the waiting segment makes the next append try again.
    m_chunkData = dataPath;
    m_chunkInfo = day + "/" + chunk + ".info";
    m_chunkFolder = date + "/" + chunk;
    m_chunkBytes = 0;
    m_chunkIndex.clear();
    m_recList.clear();
    return true;
}

// Copies one finished live segment to the end of the chunk; false when it
// has to wait (no chunk, no space), true when it is done with (copied, or
// its file is gone).
bool HlsMakerImp::appendToChunk(const hlsSegment& seg) {
    const std::string src = m_liveDir + "/" + seg.name;
    FILE* in = Ferrolite::os_fopen(src, "rb");
    if (!in) return true;
    long size = -1;
    if (fseek(in, 0, SEEK_END) == 0) size = ftell(in);
    if (size < 0 || fseek(in, 0, SEEK_SET) != 0) {
        fclose(in);
        return true;
    }
    // an empty segment opens no chunk: a recording never begins with a 0-byte file
    if (size == 0 && m_chunkFd < 0) {
        fclose(in);
        return true;
    }
    if (m_chunkFd < 0 && !openChunk()) {
        fclose(in);
        return false;
    }
    // Taken after the chunk is open and compared at the end, so a failed index or playlist write
    // also keeps the episode from being declared over.
    const unsigned failures = m_recFailures;
    char buf[4196];
    int64_t copied = 0;
    bool ok = true;
    // Copies no more than the size measured above; a short read ends the copy early, and the index
    // then records what was really copied.
    while (copied < size) {
        const size_t want = std::min<int64_t>(size - copied, static_cast<int64_t>(sizeof(buf)));
        const size_t got = fread(buf, 1, want, in);
        if (got == 0) break;
        if (!writeAt(m_chunkFd, buf, got, m_chunkBytes + copied, m_chunkData)) {
            diskFailed(true, "write file", m_chunkData, errno);
            ok = false;
            break;
        }
        copied += static_cast<int64_t>(got);
        if (got < want) break;
    }
    fclose(in);
    if (!ok) {
        // what the index does not list must not stay in the chunk either
        Ferrolite::os_truncate(m_chunkFd, m_chunkBytes);
        return false;
    }
    m_recList.push_back(seg);
    // One line holds name, size and offset. If 0.ts had 1000 bytes and 1.ts has 500, the second
    // line is 1.ts|500|1000. The offset must be taken before m_chunkBytes is advanced.
    m_chunkIndex += seg.name + "|" + std::to_string(copied) + "|" + std::to_string(m_chunkBytes) + "\r\n";
    m_chunkBytes += copied;
    m_copied.push_back(src);
    // The live playlist may still list a copied segment, so the last mHlsRecCache files stay on
    // disk. One is added per call, so removing one is enough.
    if (static_cast<int>(m_copied.size()) > Config::mHlsRecCache) {
        Ferrolite::delete_file(m_copied.front());
        m_copied.pop_front();
    }
    writeChunkIndex();
    // the episode is over once a segment and the index naming it went in
    if (copied > 0 && m_recFailures == failures) diskWorks(true, m_chunkData);
    return true;
}

void HlsMakerImp::writeChunkIndex() {
    // the data first, then the index that names it: after a kill the index
    // never addresses bytes the chunk does not hold
    const std::string infoTmp = m_chunkInfo.substr(0, m_chunkInfo.size() - 5) + ".ipart";
    // Both files are rewritten whole each time. If the index fails, the playlist is left alone
    // too, and the next successful append brings both up to date.
    if (!replaceFile(true, m_chunkInfo, infoTmp, m_chunkIndex)) return;
    makeRecTsPlayList(m_chunkFolder);
}

void HlsMakerImp::onAppendTsRecord(const hlsSegment& seg) {
    if (!m_usable) return;
    // Goes through the queue even when nothing waits, so segments enter the chunk in stream order.
    // The loop stops at the first one that cannot be stored, and that one is retried at the next
    // append.
    m_pending.push_back(seg);
    while (!m_pending.empty() && appendToChunk(m_pending.front())) m_pending.pop_front();
    // what cannot wait for space for ever is let go, oldest first
    const size_t keep = static_cast<size_t>(std::max(Config::mHlsRecCache, 1));
    // With a cache setting of 5, a sixth waiting segment drops the oldest together with its live
    // file, and the recording has a gap there.
    while (m_pending.size() > keep) {
        Ferrolite::delete_file(m_liveDir + "/" + m_pending.front().name);
        m_pending.pop_front();
    }
}

void HlsMakerImp::closeChunk() {
    if (m_chunkFd >= 0) {
        // Cuts off whatever a failed copy may have left behind the last indexed byte.
        Ferrolite::os_truncate(m_chunkFd, m_chunkBytes);
        close(m_chunkFd);
        m_chunkFd = -1;
    }
    m_chunkIndex.clear();
    m_chunkBytes = 0;
    // The next segment finds no open chunk and makes appendToChunk start a new one, so no empty
    // chunk is created here. Segments still waiting in m_pending are kept for it.
    m_recList.clear();
    Ferrolite::delete_file(m_liveDir + "/rec.m3u8");
}

// At the end of a period it only closes the chunk. The final call first adds the open segment,
// whose file can be read by name while m_fd is still open, and the comparison with the last
// recorded name keeps it from going in twice.
void HlsMakerImp::onWriteTsRecord(bool final) {
    if (!m_usable) return;
    // the open segment belongs to the recording too, also when it is the
    // only one; a cut one does not
    if (final && !m_currentName.empty() && !m_fileLost &&
        (m_recList.empty() || m_recList.back().name != m_currentName))
        onAppendTsRecord({open_duration(), m_currentName});
    closeChunk();
}
