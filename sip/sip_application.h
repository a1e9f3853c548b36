#pragma once
// The media of one invited channel: MPEG-PS over RTP on a pool port pair,
// converted on the channel's own "swap:in" thread and fed to a socketless
// hub publisher. The manager's lock is taken before any lock reached from
// here (inital, set_sdp and timeout run under it).
#include "core/data_bell.h"
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "hub/swap_task.h"
#include "rtp/rtp_rtmp.h"
#include "rtp/rtp_udp_server.h"
#include "rtp/sdp_parse.h"
#include "sip/sip_records.h"

class RTMPSession;

// A channel port hears one source at a time (pool ports are easy to guess):
// the first RTP datagram from an allowed address takes it, and another
// source takes over only once that one has been quiet for kRelatchMs, so a
// stray datagram cannot hold the port against the device's media.
class SipRtpPort : public RTPUdpServer {
public:
    static constexpr int64_t kRelatchMs = 500;

    SipRtpPort() : RTPUdpServer(false) { m_srcLock.init(); }
    int handleInput(Ferrolite::udp_event& ev) override;
    void clear_source();
    // only datagrams from these addresses (any port) are heard; none: any
    void allow_address(const std::string& ip);
    uint64_t refused() const { return m_refused.load(std::memory_order_relaxed); }

private:
    JMutex m_srcLock;
    bool m_hasSource{false};
    sockaddr_storage m_source{};
    int64_t m_heardMs{0};
    // 16 bytes each: IPv6, or IPv4 mapped
    std::vector<std::array<unsigned char, 16>> m_allowed;
    std::atomic<uint64_t> m_refused{0};
};

class SIPApplication : public SipMedia {
public:
    // port takes in all, over every round of a start
    static constexpr int kPortTries = 300;

    SIPApplication();
    ~SIPApplication() override;
    SIPApplication(const SIPApplication&) = delete;
    SIPApplication& operator=(const SIPApplication&) = delete;

    int inital(const std::string& url) override;
    void unInital(const std::string& url) override;
    void end_ingest(const std::string& url) override;
    uint16_t get_rtp_port() override { return m_port.load(); }
    void set_sdp(const std::string& sdp, const std::string& domain) override { set_sdp_text(sdp, domain); }
    void allow_source(const std::string& ip) override { m_rtp.allow_address(ip); }
    bool set_sdp_text(const std::string& sdp, const std::string& hint);
    bool timeout() override;
    int refused_video() const override { return m_refusedVideo.load(std::memory_order_relaxed); }

    bool start_udp();
    bool stop_udp();
    void set_udp(bool on) {
        m_dispatching.store(on);
        m_bell.ring();
    }
    bool sip_udp_dispatch();
    int sip_to_rtmp(Ferrolite::udp_event* ev);
    const SdpParse& get_sdp() const { return m_sdp; }
    RTMPSession* publisher() const { return m_publisher; }
    SipRtpPort& rtp_server() { return m_rtp; }

private:
    void start_thread();
    void stop_thread();
    void leave_hub(const std::string& url);
    void fan_in(std::function<int()>& check);

    bool m_inited{false};
    std::atomic<bool> m_dispatching{false};
    std::atomic<uint16_t> m_port{0};
    // the program stream map was read (swap:in only)
    bool m_mapSeen{false};
    std::atomic<int> m_refusedVideo{0};
    std::string m_url;
    SdpParse m_sdp;
    Ferrolite::RTP_RTMP m_converter;
    // rung by the RTP port for each datagram it queues: the ingest thread
    // sleeps until media comes instead of polling
    DataBell m_bell;
    SwapInTask m_swap;
    bool m_threadRunning{false};
    SipRtpPort m_rtp;
    SipRtpPort m_rtcp;
    RTMPSession* m_publisher{nullptr};
};
