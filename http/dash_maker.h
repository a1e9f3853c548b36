#pragma once
// A segmenter of one stream into MPEG-TS segments or fragmented-MP4
// fragments with HLS playlists; in VOD mode it also keeps a closed playlist
// of everything written and moves fragments into dated backup chunks.
// One thread drives an object; it takes no lock.
#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>

#include "media/media_url.h"

struct hlsSegment1 {
    uint8_t key = 1;
    int64_t duration = 0;  // ms
    std::string name;
};

class DashMaker {
public:
    DashMaker(bool vod, const std::string& stream);
    virtual ~DashMaker() = default;
    DashMaker(const DashMaker&) = delete;
    DashMaker& operator=(const DashMaker&) = delete;

    void ts_data(const void* data, unsigned int len, long timestamp, bool key);
    // one call carries one whole fragment
    void m4s_data(const void* data, unsigned int len, long duration, bool key);
    void makeLiveMp4PlayList(bool) {}

protected:
    virtual std::string onOpenTs(int number) = 0;
    virtual std::string onOpenMp4(int number) = 0;
    virtual void onDelTs(int number) = 0;
    virtual void onDelMp4(int number) = 0;
    virtual void onWriteTs(const char* data, int len) = 0;
    virtual void onWriteMp4(const char* data, int len) = 0;
    virtual void onWriteHlsLive(const std::string& text) = 0;
    virtual void onWriteHlsVod(const std::string& text, const std::string& folder) = 0;
    virtual void onWriteMp4Backup() = 0;

    void addNewTs(long timestamp, bool key);
    void addNewMp4(long duration, bool key);
    void delOldTs();
    void delOldMp4();
    void makeLiveTsPlayList(bool end);
    void makeVodTsPlayList(const std::string& folder);
    void makeVodMp4PlayList(const std::string& folder);
    // wall-clock ms since the backup clock was last reset
    int64_t backup_elapsed_ms() const;

    bool vod_;
    float target_duration_;  // s
    int32_t playlist_length_;
    int32_t counter_ = 0;
    int64_t last_cut_ = 0;  // ms
    std::string stream_;
    std::string current_;
    timeval backup_clock_{};
    std::deque<hlsSegment1> live_list_;
    std::deque<hlsSegment1> vod_list_;

private:
    // an old segment number that left the playlist long enough ago, or -1
    int stale_number() const;
    std::string vod_text(bool fmp4, const std::string& folder) const;
};

class DashMakerImp : public DashMaker {
public:
    DashMakerImp(media_url& url, bool vod, unsigned int bufsize);
    ~DashMakerImp() override;

    std::string getInitSegment() const { return dir_ + "/init.mp4"; }
    std::string getUrl() const { return dir_; }
    std::string getStreamName() const { return stream_; }
    bool isVod() const { return vod_; }
    void restoreVod() {}

    void onWriteMp4Backup() override;

protected:
    std::string onOpenTs(int number) override;
    std::string onOpenMp4(int number) override;
    void onDelTs(int number) override;
    void onDelMp4(int number) override;
    void onWriteTs(const char* data, int len) override;
    void onWriteMp4(const char* data, int len) override;
    void onWriteHlsLive(const std::string& text) override;
    void onWriteHlsVod(const std::string& text, const std::string& folder) override;

    std::shared_ptr<FILE> makeFile(const std::string& path, bool buffered);

    unsigned int bufsize_;
    std::unique_ptr<char[]> buffer_;
    bool buffer_busy_ = false;  // a buffered file has it as its stream buffer
    std::string live_path_;
    std::string vod_path_;
    std::string dir_;
    bool confined_ = false;  // host and stream are single path components
    std::shared_ptr<FILE> ts_file_;
    std::shared_ptr<FILE> mp4_file_;

private:
    std::string open_numbered(std::shared_ptr<FILE>& handle, int number, const char* ext);
    void write_playlist(const std::string& path, const std::string& text, const char* fail_fmt);
};
