#pragma once
// One end of an SRT stream as its application sees it: an accepted SRT
// connection (SRTConnection, publisher or player) or the hub's converter of
// an RTMP-fed stream (SRTSession: no socket, always a publisher, hands its
// 1316-byte TS messages to SRTApplication::process_srt).
#include <atomic>
#include <string>

class SRTApplication;

class SRTEndpoint {
public:
    SRTEndpoint() = default;
    virtual ~SRTEndpoint() = default;
    SRTEndpoint(const SRTEndpoint&) = delete;
    SRTEndpoint& operator=(const SRTEndpoint&) = delete;

    // -1 for the converter
    int get_sock() const { return m_sock; }
    void set_sock(int sock) { m_sock = sock; }
    void set_url(const std::string& url) { m_url = url; }
    bool is_player() const { return m_player; }
    void set_player(bool player) { m_player = player; }

    // Set by the application when the endpoint joins it; the converter reads
    // it from "swap:out" workers.
    SRTApplication* get_application() const { return m_application.load(std::memory_order_acquire); }
    void set_application(SRTApplication* app) { m_application.store(app, std::memory_order_release); }

    // host:port/app/stream, the NAT address (nat/srt) in place of host:port
    // when set; "srt://" in front with scheme. The signatures match
    // RTMPFwdTarget's so that one override in the converter serves both.
    virtual std::string get_url(bool scheme) { return srt_address(scheme); }
    virtual std::string get_info(bool brief) = 0;

    // A player: one message to its peer; a failed send loses the message.
    virtual void handle_output(const char* data, int len) {
        (void)data;
        (void)len;
    }
    virtual void max_idle() {}

    // Under the application's lock only: a player skips video messages of
    // an RTMP-fed stream until a key frame (process_srt).
    bool waits_key{true};

protected:
    std::string srt_address(bool scheme) const;

    int m_sock{-1};
    bool m_player{true};
    std::string m_url;

private:
    std::atomic<SRTApplication*> m_application{nullptr};
};
