#pragma once
// An outgoing RTSP client that pulls one stream from another server: OPTIONS,
// DESCRIBE (answering a Basic or Digest challenge once), SETUP of the first
// one or two media sections, PLAY; the RTP arrives on a local UDP port pair.
// Nothing in the server creates one; its creator drives and deletes it.
#include <atomic>
#include <cstdint>
#include <string>

#include "core/ring_buffer.h"
#include "net/client_sock.h"
#include "rtp/sdp_parse.h"
#include "rtsp/rtsp_decoder.h"
#include "rtsp/rtsp_fields.h"

class RTPUdpServer;

class RTSPPlayer : public Ferrolite::CClientSock {
public:
    using handler = int (RTSPPlayer::*)(RTSPPackage*);

    // where the exchange stands
    enum class state : int {
        idle,
        options,   // OPTIONS sent
        describe,  // DESCRIBE sent (again after a challenge)
        setup,     // a SETUP sent
        play,      // PLAY sent
        playing,   // PLAY answered 2xx
        stopped,   // refused or failed; nothing more is sent
    };

    explicit RTSPPlayer(bool tls);
    ~RTSPPlayer() override;

    // -1 the UDP pair cannot be opened, 102 no connection or poll thread,
    // otherwise the result of sending OPTIONS
    int connect(const std::string& url);
    int disconnect();
    // a port pair the creator keeps (connect then opens none); before connect
    void set_ports(RTPUdpServer* rtp, RTPUdpServer* rtcp) {
        m_rtp = rtp;
        m_rtcp = rtcp;
        m_ownsPorts = false;
    }

    int send_options();
    int send_describe();
    // -1 without sending when the section cannot be set up
    int send_setup(int index);
    int send_play();
    // PAUSE and TEARDOWN are the creator's, once the exchange is playing
    int send_pause();
    int send_teardown();
    int send_request(const std::string& method, const std::string& target, RTSPRequest& request);
    // -1 once closed or without a send block, else the flush result
    int put_data(const std::string& text);

    int handle_options(RTSPPackage* p);
    int handle_description(RTSPPackage* p);
    int handle_setup(RTSPPackage* p);
    int handle_play(RTSPPackage* p);
    int handle_played(RTSPPackage* p);
    int handle_announce(RTSPPackage*) { return 0; }
    int handle_pause(RTSPPackage*) { return 0; }
    int handle_getparameter(RTSPPackage*) { return 0; }
    int handle_setparameter(RTSPPackage*) { return 0; }
    int handle_record(RTSPPackage*) { return 0; }
    int handle_teardown(RTSPPackage*) { return 0; }
    int handle_message();

    // bytes received (after TLS): 0, or 110 when they cannot be parsed
    int recv_data(const char* data, int len) override;
    int handleClose() override;

    // Empties both receive queues, counting the RTP datagrams by payload
    // type; -1 (the media is released, not used).
    int handle_rtp();
    uint64_t rtp_count(int payload_type) const;
    uint64_t rtcp_count() const { return m_rtcpCount; }

    std::string get_info() const;
    std::string get_url() const { return m_url; }
    bool is_close() const { return m_closed.load(); }
    state get_state() const { return m_state.load(); }
    // the status that stopped the exchange, 0 while none did
    int stop_status() const { return m_stopStatus.load(); }
    // the local RTP port (RTCP is the next), 0 before connect
    unsigned short rtp_port() const;
    // the request URL of a section's SETUP: its control, absolute or after the base
    std::string control_url(const sdp_media_s& media) const;
    const SdpParse& description() const { return m_description; }
    std::string session_id() const { return m_session; }
    // the CSeq of the last request sent
    uint32_t cseq() const { return m_cseq.load(); }

private:
    int open_ports();
    int start_ports();
    void close_ports();
    void stop(int status, const char* what);
    int send_setup_next(RTSPPackage* p, handler next);

    std::atomic<bool> m_closed{false};
    bool m_ownsPorts{false};
    bool m_portsRunning{false};
    std::atomic<uint32_t> m_cseq{0};
    SdpParse m_description;
    RTSPDecoder m_decoder;
    RTPUdpServer* m_rtp{nullptr};
    RTPUdpServer* m_rtcp{nullptr};
    ring_buffer m_ring;
    rtsp_auth m_auth;
    std::string m_url;       // as given, user information included
    std::string m_plainUrl;  // what goes on request lines
    std::string m_base;      // what relative controls are appended to
    std::string m_session;
    handler m_next{&RTSPPlayer::handle_options};
    std::atomic<state> m_state{state::idle};
    std::atomic<int> m_stopStatus{0};
    uint64_t m_rtpCount[128]{};
    uint64_t m_rtcpCount{0};
};
