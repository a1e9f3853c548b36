#pragma once
// The server side of one RTSP(S) connection (publisher through ANNOUNCE,
// SETUP, RECORD; player through DESCRIBE, SETUP, PLAY) and, built without a
// socket from a hub stream's address, that stream's RTSP output.
#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <string>

#include "core/log.h"
#include "http/hook_wait.h"
#include "media/media_attr.h"
#include "media/media_url.h"
#include "rtmp/media_meta.h"
#include "rtsp/rtsp_handler.h"

class RTSPApplication;
class SharedBuffer;

class RTSPSession : public RTSPHandler, public MediaMeta {
public:
    // what the connection registered, at most one thing
    enum { kRegNone = 0, kRegPublisher = 1, kRegPlayer = 2 };

    RTSPSession(int fd, void* server);
    // the hub stream's output session
    explicit RTSPSession(media_url& url);
    ~RTSPSession() override;

    int handle_message() override;
    bool request_waiting() override { return m_hook.waiting(); }
    bool hold_input() override { return m_hook.waiting(); }
    int handleOutput() override;
    bool auth_ready() const { return m_hook.ready(); }
    // the waiting request with the hook's answer, then those behind it;
    // results as parse_data. Work thread only.
    int resume_auth();
    std::string get_info() override;
    int close();
    void max_idle();
    std::string get_url() const { return m_url; }
    void set_application(RTSPApplication* app) { m_app = app; }
    RTSPApplication* application() const { return m_app; }
    bool is_rtmp() const { return m_sock == 0 && m_server == nullptr; }
    bool is_publisher() const { return m_publisher.load(); }
    bool registered() const { return m_reg != kRegNone; }
    uint32_t get_player_count();
    void start_udp(bool udp);

    int handle_options(RTSPPackage* req);
    int handle_announce(RTSPPackage* req);
    int handle_description(RTSPPackage* req);
    int handle_setup(RTSPPackage* req);
    int handle_record(RTSPPackage* req);
    int handle_play(RTSPPackage* req);
    int handle_getparameter(RTSPPackage* req);
    int handle_setparameter(RTSPPackage* req);
    int handle_pause(RTSPPackage* req);
    int handle_teardown(RTSPPackage* req);

    // the output role
    bool rtmp_ready();
    int put_pcmhdr(int codec);
    int put_aachdr(const std::string& header);
    int put_spspps(uint32_t codec, const std::string& header);
    int rtmp_to_rtp_audio(SharedBuffer* frame);
    int rtmp_to_rtp_video(SharedBuffer* frame);
    int nalu_length() const { return m_naluLength; }
    const video_attr& video_sets() const { return m_video; }

private:
    int open_udp_ports(bool udp);
    int reply(RTSPResponse& res, const std::string& body = std::string());
    int refuse(RTSPPackage* req, const char* status, const char* reason);
    // ANNOUNCE and DESCRIBE: the stream URL, authorisation, public address;
    // 0 go on, else the reply already sent
    int stream_url(RTSPPackage* req, const char* role, std::string& url);
    void unregister();
    int dispatch(RTSPPackage* req);
    // The hook without waiting: 1 allowed, 0 refused, -1 asked (the request
    // is kept and handled again with the answer).
    int ask_hook(const char* role, const std::string& path);
    hook_wait m_hook;
    RTSPPackage* m_authRequest{nullptr};
    bool m_authAsking{false};
    // A SETUP that names no channels gets the pair above the highest one
    // handed out, else the lowest free even pair; -1 when none is left.
    int free_channel() const;

    bool m_udp{false};
    bool m_portsOpened{false};
    int m_subState{0};
    // read by the idle sweep of the timer thread
    std::atomic<int> m_reg{kRegNone};
    static constexpr int kChannels = 256;
    // the interleaved channels this connection's SETUPs took
    std::bitset<kChannels> m_channels;
    int m_nextChannel{0};
    std::string m_sdpAddress;
    std::string m_peerText;
    std::string m_url;
    LogHuge m_huge;
    LogFirst m_methodLog;  // requests of methods not served, at will of the peer
    RTSPApplication* m_app{nullptr};
    int m_naluLength{0};
    video_attr m_video;
};

// "rtsp://host/rest" -> scheme "rtsp://", host, rest; false without a "/"
bool parse_rtsp_url(const std::string& url, std::string& scheme, std::string& host, std::string& rest);
