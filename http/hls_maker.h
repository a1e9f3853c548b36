#pragma once
// The live HLS segmenter: numbered .ts segment files, the live playlist
// "live.m3u8", trimming of old segments and, for recorded streams, the
// periodic copy of finished segments into the recording. HlsMaker keeps the
// bookkeeping and composes the texts; HlsMakerImp does the file work. Used
// by one thread at a time (the stream's "http:task" worker).
#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>

#include "http/swapio_meta.h"

struct hlsSegment {
    int64_t duration{0};  // ms
    std::string name;
};

class HlsMaker {
public:
    explicit HlsMaker(const swapio_meta& meta);
    virtual ~HlsMaker();
    HlsMaker(const HlsMaker&) = delete;
    HlsMaker& operator=(const HlsMaker&) = delete;

    virtual void onWriteTsRecord(bool final) = 0;
    virtual void onWriteHlsLive(const std::string& text) = 0;
    virtual void onWriteTsData(const char* data, int len) = 0;
    virtual void onWriteHlsRec(const std::string& text, const std::string& name) = 0;
    virtual std::string onOpenTs(int number) = 0;
    virtual void onDelTs(int number) = 0;

    // The only cut point; true when a new segment was opened. `force` cuts
    // whatever the duration (a codec change must not continue a segment).
    bool addNewTs(long timestamp, bool keyframe, bool force = false);
    bool is_rec() const;
    // the stream's last timestamp: the open segment's length in the final copy
    void set_end(long timestamp) { m_endTime = timestamp; }
    void makeRecTsPlayList(const std::string& folder);
    std::string makeLiveTsPlayList(bool end);

    // "#EXTINF" number form: at most six significant digits, no trailing zeros
    static std::string seconds_text(int64_t ms);

protected:
    void makeNewTs(long timestamp, long duration);
    // the open segment's duration for the final copy
    int64_t open_duration() const;
    void delOldTs();

    bool m_record{false};
    int32_t m_target{5000};
    int32_t m_listLength{3};
    int32_t m_counter{0};
    int64_t m_segStart{0};
    int64_t m_endTime{0};
    std::string m_appName;
    std::string m_streamName;
    int32_t m_pathIndex{-1};
    std::string m_currentName;
    timeval m_lastCopy{};
    std::deque<std::string> m_copied;
    std::deque<hlsSegment> m_live;
    std::deque<hlsSegment> m_recList;
};

class HlsMakerImp : public HlsMaker {
public:
    explicit HlsMakerImp(const swapio_meta& meta);
    ~HlsMakerImp() override;

    void onWriteTsRecord(bool final) override;
    void onWriteHlsLive(const std::string& text) override;
    void onWriteTsData(const char* data, int len) override;
    void onWriteHlsRec(const std::string& text, const std::string& name) override;
    std::string onOpenTs(int number) override;
    void onDelTs(int number) override;

    std::string getPath() const { return m_liveDir; }
    std::string getAppName() const { return m_appName; }
    void restoreRec() {}
    // host and stream are single path components: files may be touched
    bool usable() const { return m_usable; }

    // "%Y-%m-%d" and "%H-%M-%S" of one clock reading
    static void clock_names(std::string& date, std::string& time);

private:
    std::string fullPath(int number) const;
    std::shared_ptr<FILE> makeFile(const std::string& path, bool);
    std::string streamPart() const;
    std::string recRoot() const;

    std::string m_liveDir;
    bool m_usable{false};
    std::shared_ptr<FILE> m_file;
};
