#pragma once
// The live HLS segmenter: numbered .ts segment files, the live playlist
// "live.m3u8", trimming of old segments and, for recorded streams, the
// recording: each finished segment joins the open record chunk at once, and
// the chunk is closed at the end of each record period. HlsMaker keeps the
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

    // closes the record chunk (the period is over, or the stream ends:
    // `final`, when the open segment joins it first)
    virtual void onWriteTsRecord(bool final) = 0;
    virtual void onWriteHlsLive(const std::string& text) = 0;
    virtual void onWriteTsData(const char* data, int len) = 0;
    virtual void onWriteHlsRec(const std::string& text, const std::string& name) = 0;
    virtual std::string onOpenTs(int number) = 0;
    virtual void onDelTs(int number) = 0;
    // a finished segment that reached the disk whole joins the recording
    virtual void onAppendTsRecord(const hlsSegment& seg) { m_recList.push_back(seg); }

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

    // The file side sets this when the open segment lost bytes or never
    // opened; such a segment is listed nowhere. Cleared before onOpenTs.
    bool m_segLost{false};
    // segments listed so far: the media sequence stays true across a lost one
    int64_t m_listed{0};
    int64_t m_lastDuration{0};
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
    // the segments of the open record chunk, as its files on disk list them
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
    void onAppendTsRecord(const hlsSegment& seg) override;

    std::string getPath() const { return m_liveDir; }
    std::string getAppName() const { return m_appName; }
    void restoreRec() {}
    // host and stream are single path components: files may be touched
    bool usable() const { return m_usable; }

    // "%Y-%m-%d" and "%H-%M-%S" of one clock reading
    static void clock_names(std::string& date, std::string& time);

protected:
    // Every byte this segmenter writes goes through here: all of len at
    // offset, or false with errno set. A test puts a full disk behind it.
    virtual bool writeAt(int fd, const char* data, size_t len, int64_t offset, const std::string& path);

private:
    std::string fullPath(int number) const;
    std::string streamPart() const;
    std::string recRoot() const;
    void closeTs();
    // written beside path as tmp, then renamed over it: a reader (or a
    // restart after a kill) sees the old text or the new, never a cut one
    bool replaceFile(bool rec, const std::string& path, const std::string& tmp, const std::string& text);
    bool openChunk();
    bool appendToChunk(const hlsSegment& seg);
    void writeChunkIndex();
    void closeChunk();
    // one log line per episode of failed disk writes, with the reason; the
    // live files and the recording (often another disk) have an episode each
    void diskFailed(bool rec, const char* what, const std::string& path, int err);
    void diskWorks(bool rec, const std::string& path);

    std::string m_liveDir;
    bool m_usable{false};
    bool m_liveFailing{false};
    bool m_recFailing{false};
    unsigned m_liveFailures{0}, m_recFailures{0}, m_liveFailuresAtOpen{0};
    int m_fd{-1};
    bool m_fileLost{false};
    int64_t m_fileBytes{0};
    std::string m_filePath;
    // the open record chunk
    int m_chunkFd{-1};
    int64_t m_chunkBytes{0};
    std::string m_chunkData, m_chunkInfo, m_chunkFolder, m_chunkIndex;
    // finished segments the recording could not take yet (no space, no
    // directory): tried again at the next cut
    std::deque<hlsSegment> m_pending;
};
