#include "http/hls_maker.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>

#include "core/config.h"
#include "core/files.h"
#include "core/log.h"
#include "core/os.h"
#include "core/text.h"

namespace {

bool single_component(const std::string& s) {
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
           s.find('\\') == std::string::npos;
}

std::string host_dir(const media_url& url) {
    std::string h = url.host();
    for (char& c : h)
        if (c == ':') c = '-';
    return h;
}

int64_t elapsed_ms(const timeval& since) {
    timeval now{};
    gettimeofday(&now, nullptr);
    return (static_cast<int64_t>(now.tv_sec) - since.tv_sec) * 1000 + (now.tv_usec - since.tv_usec) / 1000;
}

int sequence_of(const std::string& name) {
    if (name.size() < 3) return -1;
    return atoi(name.substr(0, name.size() - 3).c_str());
}

}  // namespace

// ---- HlsMaker ----

HlsMaker::HlsMaker(const swapio_meta& meta) {
    m_record = meta.record;
    m_target = Config::mHlsDuration == 0 ? 1000 : Config::mHlsDuration * 1000;
    m_listLength = Config::mHlsSegment == 0 ? 1 : Config::mHlsSegment;
    m_appName = meta.address.app;
    m_streamName = meta.address.stream;
    m_pathIndex = meta.path_index;
    if (m_record) gettimeofday(&m_lastCopy, nullptr);
}

HlsMaker::~HlsMaker() {
    for (const std::string& p : m_copied) Ferrolite::delete_file(p);
}

bool HlsMaker::is_rec() const { return m_record && Config::mRecMode == 0; }

std::string HlsMaker::seconds_text(int64_t ms) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%g", static_cast<double>(ms) / 1000.0);
    return buf;
}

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
    const std::string name = onOpenTs(m_counter);
    ++m_counter;
    if (m_counter > 1) {
        hlsSegment seg{duration, m_currentName};
        m_live.push_back(seg);
        delOldTs();
        makeLiveTsPlayList(false);
        if (is_rec()) {
            m_recList.push_back(seg);
            const int64_t period = static_cast<int64_t>(static_cast<int32_t>(Config::mRecDuration * 60000));
            const int64_t since = elapsed_ms(m_lastCopy);
            // a clock set back gives a negative span: copy too
            if (since > period || since < 0) {
                gettimeofday(&m_lastCopy, nullptr);
                onWriteTsRecord(false);
            }
        }
    }
    m_segStart = timestamp == 0 ? 1 : timestamp;
    m_currentName = name;
}

int64_t HlsMaker::open_duration() const {
    if (m_endTime > m_segStart) return m_endTime - m_segStart;
    // the end is unknown: as long as the segment before, else the target
    return m_recList.empty() ? m_target : m_recList.back().duration;
}

void HlsMaker::delOldTs() {
    const int n = m_counter;
    const int P = m_listLength;
    const int C = Config::mHlsLiveCache;
    if (P + 1 < n && !m_live.empty()) m_live.pop_front();
    if (is_rec()) return;
    if (n >= P + C) onDelTs(n - P - C);
}

std::string HlsMaker::makeLiveTsPlayList(bool end) {
    if (static_cast<int>(m_live.size()) < m_listLength) return std::string();
    const size_t take = end ? m_live.size() : static_cast<size_t>(m_listLength);
    int64_t longest = 0;
    for (size_t i = 0; i < take; ++i) longest = std::max(longest, m_live[i].duration);
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:NO\n";
    text += "#EXT-X-TARGETDURATION:" + std::to_string((longest + 999) / 1000) + "\n";
    text += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(sequence_of(m_live[0].name)) + "\n";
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
    const int seq = m_recList.empty() ? -1 : sequence_of(m_recList.front().name);
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:YES\n";
    text += "#EXT-X-TARGETDURATION:" + std::to_string((longest + 999) / 1000) + "\n";
    text += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(seq) + "\n";
    for (const hlsSegment& s : m_recList) {
        text += "#EXTINF:" + seconds_text(s.duration) + ",\n";
        text += folder.empty() ? m_streamName + "/" + s.name : m_streamName + "/" + folder + "/" + s.name;
        text += "\n";
    }
    text += "#EXT-X-ENDLIST\n";
    onWriteHlsRec(text, folder);
}

// ---- HlsMakerImp ----

HlsMakerImp::HlsMakerImp(const swapio_meta& meta) : HlsMaker(meta) {
    const std::string host = host_dir(meta.address);
    m_usable = single_component(host) && single_component(meta.address.stream);
    m_liveDir = ta2w(Config::mHttpLivePath + host + "/" + meta.address.stream);
    if (m_usable) Ferrolite::create_directory(m_liveDir);
}

HlsMakerImp::~HlsMakerImp() {
    if (m_usable && is_rec()) onWriteTsRecord(true);
    m_file.reset();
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

std::shared_ptr<FILE> HlsMakerImp::makeFile(const std::string& path, bool) {
    FILE* f = Ferrolite::os_fopen(path, "wb");
    if (!f) return nullptr;
    return std::shared_ptr<FILE>(f, [](FILE* p) { fclose(p); });
}

std::string HlsMakerImp::streamPart() const { return m_liveDir.substr(ta2w(Config::mHttpLivePath).size()); }

std::string HlsMakerImp::recRoot() const {
    if (m_pathIndex < 0) return Ferrolite::get_rec_path();
    if (static_cast<size_t>(m_pathIndex) >= Config::mRecordPath.size()) return std::string();
    return Config::mRecordPath[static_cast<size_t>(m_pathIndex)];
}

std::string HlsMakerImp::onOpenTs(int number) {
    m_file.reset();
    const std::string path = fullPath(number);
    if (m_usable) {
        m_file = makeFile(path, true);
        if (!m_file) log_info("create ts file(%s) failed", path.c_str());
    }
    return std::to_string(number) + ".ts";
}

void HlsMakerImp::onWriteTsData(const char* data, int len) {
    if (m_file && len > 0) fwrite(data, 1, static_cast<size_t>(len), m_file.get());
}

void HlsMakerImp::onDelTs(int number) {
    if (!m_usable || is_rec()) return;
    Ferrolite::delete_file(fullPath(number));
}

void HlsMakerImp::onWriteHlsLive(const std::string& text) {
    if (!m_usable) return;
    const std::string path = m_liveDir + "/live.m3u8";
    // a player must never read half a playlist; the name keeps the
    // extension the teardown removes
    const std::string tmp = m_liveDir + "/live.tmp.m3u8";
    {
        std::shared_ptr<FILE> f = makeFile(tmp, true);
        if (!f) {
            log_info("create hls file(%s) failed.", path.c_str());
            return;
        }
        if (fwrite(text.data(), 1, text.size(), f.get()) != text.size()) {
            f.reset();
            Ferrolite::delete_file(tmp);
            log_info("create hls file(%s) failed.", path.c_str());
            return;
        }
    }
    if (!Ferrolite::os_replace_file(tmp, path)) {
        Ferrolite::delete_file(tmp);
        log_info("create hls file(%s) failed.", path.c_str());
    }
}

void HlsMakerImp::onWriteHlsRec(const std::string& text, const std::string& name) {
    const std::string path = Ferrolite::get_rec_path() + streamPart() + "/" + name + ".m3u8";
    std::shared_ptr<FILE> f = makeFile(path, true);
    if (!f) {
        log_info("create rec hls file(%s) failed", path.c_str());
        return;
    }
    fwrite(text.data(), 1, text.size(), f.get());
}

void HlsMakerImp::onWriteTsRecord(bool final) {
    if (!m_usable) return;
    std::string date, chunk;
    clock_names(date, chunk);
    const std::string part = streamPart();
    const std::string root = recRoot();
    const std::string day = root + part + "/" + date;
    if (root.empty() || !Ferrolite::create_directory(day)) {
        log_info("hls(%p) create backup directory(%s) failed!", static_cast<void*>(this), day.c_str());
        return;
    }
    // the playlist lives under the working directory's rec/ also when a
    // parallel record directory holds the data
    const std::string listDay = Ferrolite::get_rec_path() + part + "/" + date;
    if (!Ferrolite::create_directory(listDay)) {
        log_info("hls(%p) create backup directory(%s) failed!", static_cast<void*>(this), listDay.c_str());
        return;
    }
    // a second copy in the same second must not replace the first chunk
    const std::string base = chunk;
    for (int i = 1; Ferrolite::exists_file(day + "/" + chunk + ".ts") || Ferrolite::exists_file(listDay + "/" + chunk + ".m3u8");
         ++i)
        chunk = base + "-" + std::to_string(i);
    const std::string dataPath = day + "/" + chunk + ".ts";
    std::shared_ptr<FILE> data = makeFile(dataPath, true);
    if (!data) {
        // the segments go into the next chunk
        log_info("hls(%p) create backup file(%s) failed!", static_cast<void*>(this), dataPath.c_str());
        return;
    }
    std::shared_ptr<FILE> index = makeFile(day + "/" + chunk + ".info", true);

    // the open segment belongs to the recording too, also when it is the only one
    if (final && !m_currentName.empty() && (m_recList.empty() || m_recList.back().name != m_currentName))
        m_recList.push_back({open_duration(), m_currentName});
    // what is still buffered of the open segment belongs in the chunk
    if (m_file) fflush(m_file.get());

    std::string indexText;
    int64_t offset = 0;
    char buf[4196];
    for (const hlsSegment& seg : m_recList) {
        const std::string src = m_liveDir + "/" + seg.name;
        FILE* in = Ferrolite::os_fopen(src, "rb");
        if (!in) continue;
        if (fseek(in, 0, SEEK_END) != 0) {
            fclose(in);
            continue;
        }
        const long size = ftell(in);
        if (size < 0) {
            fclose(in);
            continue;
        }
        fseek(in, 0, SEEK_SET);
        int64_t written = 0;
        int64_t left = size;
        while (left > 0) {
            const size_t want = left < static_cast<int64_t>(sizeof(buf)) ? static_cast<size_t>(left) : sizeof(buf);
            const size_t got = fread(buf, 1, want, in);
            if (got == 0) break;
            const size_t put = fwrite(buf, 1, got, data.get());
            written += static_cast<int64_t>(put);
            if (put != got) {
                if (ferror(data.get()))
                    log_info("hls( %p ) write file( %s ) failed( %d )", static_cast<void*>(this), dataPath.c_str(), errno);
                else
                    log_info("hls( %p ) write file( %s ) failed!", static_cast<void*>(this), dataPath.c_str());
                break;
            }
            left -= static_cast<int64_t>(got);
            if (got < want) break;
        }
        fclose(in);
        m_copied.push_back(src);
        if (static_cast<int>(m_copied.size()) > Config::mHlsRecCache) {
            Ferrolite::delete_file(m_copied.front());
            m_copied.pop_front();
        }
        // the index must address the bytes that are really in the chunk
        indexText += seg.name + "|" + std::to_string(written) + "|" + std::to_string(offset) + "\r\n";
        offset += written;
    }
    if (index && !indexText.empty()) fwrite(indexText.data(), 1, indexText.size(), index.get());
    index.reset();
    data.reset();
    makeRecTsPlayList(date + "/" + chunk);
    Ferrolite::delete_file(m_liveDir + "/rec.m3u8");
    m_recList.clear();
}
