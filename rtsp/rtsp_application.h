#pragma once
// One RTSP stream path: its publisher (an announcing connection or the hub's
// output session), its players and their subscriptions per track, the SDP,
// the RTP/RTCP port pair and, for an announced stream, the "swap:in" thread
// that relays the publisher's RTP to the players and converts it for the hub.
// The registry (RTSPManager) owns it.
#include "core/data_bell.h"
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/jmutex.h"
#include "core/platform.h"
#include "hub/rtmp_output.h"
#include "hub/swap_task.h"
#include "media/flv.h"
#include "media/codec.h"
#include "media/media_attr.h"
#include "rtp/rtp_packetizer.h"
#include "rtp/rtp_rtmp.h"
#include "rtp/rtp_udp_server.h"
#include "rtp/sdp_parse.h"
#include "rtsp/rtsp_rtp_out.h"

class RTSPSession;
class RTMPSession;
class SharedBuffer;

// One player's subscription to one track.
struct rtsp_rtp {
    // packets go out only while set (PLAY)
    bool active{false};
    // Video: nothing goes out until a packet that starts a key frame, so a
    // new or congested subscription rejoins cleanly. Audio: held back with
    // the owner's video (when it has some) until that video has started.
    bool wait_key{true};
    // interleaved on the owner's connection (send.channel is the RTP
    // channel); otherwise UDP to send.addr
    bool tcp{false};
    Ferrolite::send_rtp_data send;
    std::string url;  // the SETUP request's URL
    RTSPSession* owner{nullptr};
};

struct rtsp_track {
    std::string control;  // "streamid=0"; empty: takes no subscription
    codec_id codec{CODEC_NONE};
    uint32_t ssrc{0};
    int payload{-1};  // a received packet belongs to the track of its payload type
    std::deque<rtsp_rtp> subs;
};

// The even (RTP) or odd (RTCP) port of a stream. Queue mode; datagrams that
// nobody will read, or that do not come from the publisher's host, go back
// to the free list as they arrive instead of waiting in the queue.
class rtsp_udp_port : public RTPUdpServer {
public:
    rtsp_udp_port() : RTPUdpServer(false) {}

    // Only while the port is stopped: from now on keep datagrams of this
    // host (any port); null keeps none.
    void set_source(const sockaddr_storage* host);
    int handleInput(Ferrolite::udp_event& ev) override;

private:
    std::atomic<bool> m_keep{false};
    sockaddr_storage m_source{};
};

// True when an RTP packet of this codec starts a key frame: it carries an
// IDR/IRAP unit (alone, aggregated, or as a first fragment) or the
// parameter sets sent before one. Pure; any bytes are safe.
bool rtsp_rtp_keystart(codec_id codec, const uint8_t* packet, size_t length);

class RTSPApplication {
public:
    // bounded scans for a free port pair before start_udp gives up
    static constexpr int kPortTries = 300;

    RTSPApplication();
    virtual ~RTSPApplication();
    RTSPApplication(const RTSPApplication&) = delete;
    RTSPApplication& operator=(const RTSPApplication&) = delete;

    void inital(const std::string& url);
    void unInital() {}
    void set_url(const std::string& url) { (void)url; }
    std::string get_url() const { return m_url; }

    // Registration; the registry calls these under its lock, and they make
    // no call into the hub.
    void add_publish(RTSPSession* session);
    // Removes the publisher (its ingest thread must be stopped already:
    // stop_ingest). The hub publisher, when there was one, is handed to the
    // caller with its hub URL, to be unregistered once no RTSP lock is held;
    // a caller that passes no place for it must hold no RTSP lock itself.
    bool del_publish(RTSPSession* session, RTMPSession** hub = nullptr, std::string* hub_url = nullptr);
    bool has_publish();
    bool is_publisher(RTSPSession* session);
    void add_player(RTSPSession* session);
    bool del_player(RTSPSession* session);
    bool has_player(bool locked);
    void get_player_count(uint32_t& n);
    bool can_recycle();

    // An announcing publisher's bridge into the hub and its ingest thread,
    // after add_publish, with no RTSP lock held (they enter the hub).
    void start_ingest(RTSPSession* session, const std::string& url);
    // Stops the ingest thread of this publisher; no RTSP lock held.
    void stop_ingest(RTSPSession* session);
    // an announcing publisher's ingest thread runs
    bool has_ingest();
    // Stops the ingest thread, whoever publishes, and hands the hub
    // publisher (when there is one) to the caller, who unregisters it; the
    // RTSP publisher stays. No RTSP lock held.
    void end_ingest(RTMPSession** hub, std::string* hub_url);

    void add_track(const std::string& url);
    bool has_track(const std::string& url) const;
    void get_track(std::string& text);

    void add_rtp(const rtsp_rtp& record);
    void del_rtp(const rtsp_rtp& record);
    void del_rtp(RTSPSession* session);
    void set_rtp(RTSPSession* session);

    // The announced SDP (ANNOUNCE).
    bool set_sdp(const std::string& sdp, const std::string& local_address);
    // The SDP and tracks of a hub stream (its output session).
    void set_sdp_hdr(const std::string& address, bool ipv6);
    void set_sdp_pcm(const std::string& url);
    void set_sdp_aac(const std::string& url, const std::string& header);
    void set_sdp_h264(const std::string& url, video_attr& attr);
    void set_sdp_h265(const std::string& url, video_attr& attr);
    std::string get_sdp();

    // ";server_port=P-P+1"
    std::string get_transport(bool publisher) const;
    bool udp_open() const { return m_rtpPort.load() != 0; }
    uint16_t rtp_port() const { return m_rtpPort.load(); }
    // The pair from the pool; every port not kept goes back.
    bool start_udp();
    int stop_udp();
    void set_udp(bool udp) { m_udpIngest.store(udp); }

    bool rtsp_udp_dispatch();
    bool rtsp_tcp_dispatch();

    // hub frames to the players
    int rtmp_to_rtp_audio(SharedBuffer* frame);
    int rtmp_to_rtp_video(SharedBuffer* frame);
    int rtmp_to_rtp_h264(SharedBuffer* frame);
    int rtmp_to_rtp_h265(SharedBuffer* frame);

    void heartbeat();
    void time_loop() { heartbeat(); }
    std::deque<rtmp_node> get_all_session();

    // One packet to one subscription, under the lock: UDP from the RTP port,
    // TCP interleaved on the subscription's channel. `video` and `key` (the
    // packet starts a key frame) drive the key-frame wait; a TCP owner whose
    // socket filled and whose queued output exceeds the send cache loses the
    // packet. 0 sent, 111 not.
    int send_sub(rtsp_rtp& sub, const Ferrolite::udp_event& packet, bool video, bool key);

private:
    struct hub_config {
        int apt{-1};
        codec_id acodec{CODEC_NONE};
        audio_attr audio;
        int vpt{-1};
        codec_id vcodec{CODEC_NONE};
        video_attr video;
    };

    void ingest_loop(std::function<int()>& keep);
    void stop_ingest_thread();
    void relay(Ferrolite::udp_event& packet, int payload);
    void to_hub(Ferrolite::udp_event* packet);
    bool param_packet(const Ferrolite::udp_event& key, Ferrolite::udp_event& out);
    void apply_config();
    void release_owner_audio(RTSPSession* owner);
    bool owner_has_video(RTSPSession* owner) const;
    bool open_port(rtsp_udp_port& port, uint16_t number, std::string& error);
    Ferrolite::udp_event* alloc_record();
    // The hub publisher of an announced stream; a retry logs only success.
    void enter_hub(bool retry);

    bool m_inited{false};
    bool m_hubBridge{false};
    std::atomic<bool> m_udpIngest{false};
    std::atomic<uint16_t> m_rtpPort{0};
    SdpParse m_sdp;
    audio_attr m_audio;
    std::string m_url;
    // Lock order: after the RTSP registry's lock, before a connection's send
    // lock and the port pool; no hub call is made while it is held.
    JMutex m_lock;
    RTSPSession* m_publisher{nullptr};
    std::deque<RTSPSession*> m_players;
    std::deque<std::string> m_tracks;
    rtsp_track m_atrack;
    rtsp_track m_vtrack;
    rtsp_udp_port m_rtp;
    rtsp_udp_port m_rtcp;
    // hub frames to the players (the output session's stream)
    RTSPRtpOut m_out;
    // the ingest thread's alone, once it runs
    Ferrolite::RTP_RTMP m_toHub;
    // rung by the RTP port and the publisher's interleaved frames: the ingest
    // thread sleeps until data comes instead of polling
    DataBell m_bell;
    SwapInTask m_ingest;
    bool m_ingesting{false};
    // written under the lock (by the ingest thread too, when it takes a
    // name over), read by the ingest thread without it
    RTMPSession* m_hub{nullptr};
    std::string m_hubUrl;
    // the publisher's URL, for the hub registration the ingest thread asks
    // again while another publisher holds the name in the hub
    std::string m_ingestUrl;
    std::atomic<bool> m_waitsHub{false};
    // written by set_sdp under the lock; the ingest thread applies it
    hub_config m_config;
    std::atomic<uint32_t> m_configGen{0};
    uint32_t m_configApplied{0};
    std::vector<rtmp_buffer> m_nalus;
};
