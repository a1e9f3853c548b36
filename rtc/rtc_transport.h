#pragma once
// One WebRTC peer of the server: ICE-lite responder, DTLS server, SRTP
// endpoint. It owns no socket: it is attached to a shared RTPUdpServer in
// callback mode and, optionally, to one ICE-TCP connection. Decrypted RTP
// goes to the owner's dispatch; relayed RTP comes in through writeRtpPacket.
//
// Owner: a WHIP/WHEP endpoint or a room. It calls stop() before deleting
// the transport; stop returns once nothing calls into the transport any more
// (UDP port, ICE-TCP connection).
//
// An endpoint answering an offer: rtc_sdp::check_offer on the body (refused:
// "400" "Bad sdp"), then setUser, setBestIP(local address of the request),
// setRtpServer, setPayload with the chosen rtpmap lines, setRtpDispatch or
// setProducer, setRemoteFingerprint with check_offer's text, optionally
// setTcpRtpKey with the offer's ice-ufrag, then answer_sdp(offer, ...): ""
// means nothing in the offer is usable ("400" "Bad sdp"). Set-up runs before
// the answer leaves, so the packet paths read it without a lock: the
// answer (or offer) publishes it to them, and media before it is dropped.
//
// Locks, in order: the producer's cache lock -> a player's send lock;
// ICE-TCP key map -> ICE-TCP link -> send lock. The send lock is held around
// protect and send, so the relay thread and a player's key-frame path share
// one SRTP session safely.
#include "core/platform.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/jmutex.h"
#include "rtc/ice_tcp.h"
#include "rtc/rtc_packet.h"
#include "rtc/rtc_sdp.h"
#include "rtp/rtp_udp_server.h"
#include "rtp/sdp_parse.h"

class DtlsTransport;
class IceServer;
namespace srtp_rtc {
class SrtpChannel;
}
namespace Ferrolite {
class RTPStreamRecv;
struct udp_event;
}  // namespace Ferrolite

class RtcTransport {
public:
    using rtp_dispatch = std::function<void(char* data, int length)>;
    // milliseconds; the wall clock unless a test sets another
    using clock_fn = uint64_t (*)();

    static constexpr uint16_t kReportInterval = 1000;

    RtcTransport();
    virtual ~RtcTransport();
    RtcTransport(const RtcTransport&) = delete;
    RtcTransport& operator=(const RtcTransport&) = delete;

    // ---- set-up, by the owner, before traffic
    void setOffer(bool offer) { m_offer = offer; }
    bool isOffer() const { return m_offer; }
    void setUser(const std::string& user) { m_user = user; }
    const std::string& getUser() const { return m_user; }
    // "v4:port", "[v6]:port", addr2str's "v6:port", or a bare IPv4 address;
    // v4-mapped addresses become their IPv4 form
    void setBestIP(const std::string& text);
    void setBestIP(const sockaddr_storage& addr);
    const std::string& getBestIP() const { return m_bestIP; }
    // the chosen rtpmap lines of the offer (empty: keep the default)
    void setPayload(const sdp_value& audio, const sdp_value& video);
    unsigned audioPayload() const { return m_audioPt; }
    unsigned videoPayload() const { return m_videoPt; }
    void setRtpDispatch(rtp_dispatch fn);
    void setProducer(RtcTransport* producer) { m_producer = producer; }
    // Binds to the shared port and creates the ICE, DTLS and SRTP objects;
    // nothing when a port is bound already.
    void setRtpServer(RTPUdpServer* server);
    RTPUdpServer* rtpServer() const { return m_udp; }
    void setRemoteFingerprint(const std::string& fingerprint);
    // replaces the responder's own credentials (those the peer signs with)
    void setIceUser(const std::string& ufrag, const std::string& pwd);
    // An offerer learns its peer from the answer: until open_peer, binding
    // requests go unanswered, so no handshake starts before the peer's
    // fingerprint is set.
    void hold_peer() { m_held.store(true); }
    void open_peer() { m_held.store(false, std::memory_order_release); }
    std::string get_iceufrag() const;
    std::string get_icepwd() const;
    std::string get_ice() const;
    // Registers local ufrag ":" remote ufrag with the ICE-TCP key map until
    // the first ICE completion or stop; false when the key is taken.
    bool setTcpRtpKey(RtcTcpKeys* keys, const std::string& remote_ufrag);
    const std::string& getTcpRtpKey() const { return m_tcpKey; }
    void setClock(clock_fn clock) { m_clock = clock; }

    // ---- descriptions
    // The answer: one m-section per offer section, in order, those not taken
    // rejected in place; "" when nothing is taken or no port is bound.
    // Creates the receive statistics of the taken sections' SSRCs.
    std::string answer_sdp(const SdpParse& offer, const sdp_value& audio, const sdp_value& video, bool sending);
    std::string answer_sdp(const std::list<sdp_media_idx>& list, bool sending);
    std::string offer_sdp(const std::list<sdp_media_idx>& list);
    // The answer to a repeated offer of a connected peer: the text alone,
    // nothing of the set-up the packet paths read is changed.
    std::string describe_answer(const SdpParse& offer, const sdp_value& audio, const sdp_value& video,
                                bool sending) const;

    // ---- packet paths (the UDP port's and the ICE-TCP connection's threads)
    // 0 when the ICE server accepted a binding request; -1 without an ICE
    // server or for data that is no STUN message
    int parse_stun(uint8_t* data, size_t length, bool tcp, const sockaddr_storage& from);
    void parse_dtls(uint8_t* data, size_t length);
    void parse_rtp(uint8_t* data, size_t length);
    void parse_rtcp(uint8_t* data, size_t length);
    // The shared port's receiver (probe: a datagram of an unbound sender).
    int onUdpDatagram(Ferrolite::udp_event& ev, bool probe);
    // Whether a STUN binding request's MESSAGE-INTEGRITY holds with this
    // transport's credentials (the ICE-TCP binding asks before it binds);
    // the bytes are restored after the check.
    bool authenticates(uint8_t* request, size_t length);
    // a datagram came from a bound address or the bound ICE-TCP connection
    void touch() { m_lastActive.store(m_clock()); }

    // ---- the ICE-TCP link, under the link's lock (the key map's bind and
    // the connection's close)
    bool bind_tcp(const std::shared_ptr<IceTcpLink>& link);
    void unbind_tcp(const IceTcpLink* link);
    bool tcp_bound();

    // ---- output
    // The caller's buffer is not changed; dropped unless ready, the peer is
    // known and length is at most 2047.
    void writeRtpPacket(bool audio, const char* data, int length);
    // A producer's cached key frame, sent as video with sequence numbers
    // that follow the last one this peer got: SRTP refuses to protect an
    // index older than its window, and the cache is older than what a
    // player already received. Later live video continues after them.
    void writeRtpBurst(const std::deque<std::string>& packets);
    // writeRtpPacket for many players at once: each protects its copy under
    // its own send lock; the copies for UDP peers leave in sendmmsg batches
    // per shared port instead of one system call each. On a thread draining
    // the players' shared port (udp_drain_scope) the copies are held until
    // the drain ends and each player's leave as segmented trains. Not
    // reentrant per thread (the batch buffers are the thread's own).
    static void writeRtpFanout(RtcTransport* const* players, size_t count, bool audio, const char* data, int length);
    // One held video frame (rtc_packet::frame_hold) for many players, player
    // by player: each protects all of its copies at once and they leave as
    // its trains, in sendmmsg batches of a few players.
    static void writeRtpFrame(RtcTransport* const* players, size_t count, const rtc_packet::frame_hold& frame);
    // On a producer: re-sends its key-frame cache to the player, marks a
    // key-frame request for its source.
    void writePsfbPli(RtcTransport* player);
    // On a producer: its cached key frame to a player whose SRTP just became
    // ready; with nothing cached, a paced key-frame request instead.
    void writeKeyFrame(RtcTransport* player);
    void writeRtcpFeedbackPsKeyframe();
    void writeRtcpReceiverReport();
    // On a player: a sender report of each stream it was sent, its RTP time
    // carried on from the producer's latest packet of that kind.
    void writeSenderReports(uint64_t now_ms);
    void writeRtcpPacket();
    // protects in place: data has room for the SRTCP trailer
    void writeRtcpPacket(uint8_t* data, size_t length);
    void writePacket(const uint8_t* data, size_t length);
    void writePacket(const uint8_t* data, size_t length, const sockaddr_storage& to);

    // The session ends: an RTCP BYE of our SSRCs and the DTLS close alert,
    // once, while the port still runs (stop does it too). Call it without
    // the send lock.
    void goodbye();

    void free_stream();
    // Leaves the key map, the shared port and the ICE-TCP connection; when
    // it returns no packet path runs in the transport. Call it without the
    // locks the relay takes (a publisher endpoint's): the port's lock is
    // taken before them.
    void stop();

    // ---- completion handlers (the ICE server and DTLS transport call them)
    // local: the address the request arrived at (nullptr: unknown)
    void onIceCompleted(bool tcp, const sockaddr_storage& peer, const udp_local* local = nullptr);
    void onDtlsCompleted(const std::string& profile, const std::string& local_key, const std::string& remote_key);

    // ---- state, read by owners and tests
    uint32_t identifier() const { return m_id; }
    int mode() const { return m_mode.load(); }
    bool iceDone() const { return m_iceDone.load(); }
    bool srtpReady() const { return m_srtpReady.load(); }
    // the DTLS handshake failed or its keys were refused: the peer never
    // becomes ready
    bool handshakeFailed() const { return m_handshakeFailed.load(); }
    sockaddr_storage peerAddress();
    // the selected pair's local address (family 0: unknown)
    udp_local localAddress();
    // clock milliseconds of the last datagram delivered from a bound
    // address or the bound ICE-TCP connection (creation until then)
    uint64_t lastActive() const { return m_lastActive.load(); }
    bool keyFramePending();
    size_t cachePackets();
    size_t streamCount() const { return m_streams.size(); }
    // video packets resent on the peer's NACKs; lost ones asked of the peer
    uint64_t resentPackets() const { return m_resent.load(); }
    uint64_t nackedPackets() const { return m_nacked.load(); }
    Ferrolite::RTPStreamRecv* stream(uint32_t ssrc);

private:
    // The fan-out's look-ahead: stage 0 warms this transport's send state,
    // stages 1-3 its SRTP sender one pointer hop each (once SRTP is ready).
    void prefetch_send(int stage) const;
    // The fan-outs' walk: fn(i, player, its held send lock) for each ready
    // player still bound, its state warmed a few players ahead.
    template <class Fn>
    static void for_each_ready(RtcTransport* const* players, size_t count, Fn&& fn);
    void register_udp();
    // under m_sendLock
    void send_locked(const uint8_t* data, size_t length, const sockaddr_storage& to, bool tcp,
                     const udp_local* from = nullptr);
    void send_stun(const uint8_t* data, size_t length, const sockaddr* to, bool tcp);
    // rewrite, protect and send one packet; burst: take the next video
    // sequence number instead of following the input's
    void send_rtp_locked(bool audio, const uint8_t* data, int length, bool burst);
    // the protected copy in out, its length, or -1
    int protect_rtp_locked(bool audio, const uint8_t* data, int length, bool burst, uint8_t* out);
    // a player's generic NACK: the named video packets again, from the
    // producer's history, under the numbers the peer saw
    void resend(const uint8_t* rtcp, size_t length);
    // on a source: the packet of seq from its history into out, its length or 0
    int history_copy(uint16_t seq, uint8_t* out);
    // on a source, under m_recvLock: keeps a decrypted video packet for the
    // players' resends and asks the peer again for the gaps before it
    void on_source_video(const uint8_t* data, size_t length, uint64_t now);
    // under m_sendLock: a sender report round is due at now_ms (counted as sent)
    bool report_due_locked(uint64_t now_ms);
    void handshake_failed();
    void add_stream(const sdp_media_idx& record, bool audio, uint32_t ssrc);
    std::string answer(const std::deque<rtc_section>& list, bool sending);
    // m_ext from the taken sections; on a player, the producer's ids mapped
    // to them
    void take_extensions(const std::deque<rtc_section>& list, bool sending);
    rtc_sdp_local local_values() const;
    void leave_key_map();

    std::atomic<int> m_mode{0};
    unsigned m_audioPt{111};
    unsigned m_videoPt{96};
    bool m_offer{false};
    std::atomic<bool> m_iceDone{false};
    std::atomic<bool> m_srtpReady{false};
    std::atomic<bool> m_failLogged{false};
    std::atomic<bool> m_handshakeFailed{false};
    std::atomic<bool> m_held{false};
    std::atomic<bool> m_heardRtcp{false};  // a player's first SRTCP came
    std::atomic<bool> m_saidGoodbye{false};
    // set-up done: the description was written (release), packet paths read
    // set-up only after seeing it (acquire)
    std::atomic<bool> m_described{false};
    std::string m_user;
    std::string m_audioCodec{"opus/48000/2"};
    std::string m_videoCodec{"VP8/90000"};
    // encoding names an offer's chosen lines must carry to be taken
    std::string m_wantAudio{"opus"};
    std::string m_wantVideo{"VP8"};
    std::string m_tcpKey;
    RtcTcpKeys* m_tcpKeys{nullptr};
    std::atomic<bool> m_keyRegistered{false};
    std::string m_bestIP;
    uint32_t m_id{0};
    clock_fn m_clock;
    std::atomic<uint64_t> m_lastActive{0};

    // send lock: the peer address, the ICE-TCP link, the send buffer and the
    // SRTP session's protect side
    JMutex m_sendLock;
    sockaddr_storage m_peer{};
    // where the selected pair's request arrived: every datagram to the peer
    // leaves from it
    udp_local m_local{};
    bool m_peerKnown{false};
    bool m_stopped{false};
    std::shared_ptr<IceTcpLink> m_tcp;
    uint8_t m_rtpOut[rtc_packet::kMaxRtp + rtc_packet::kSrtpTrailer]{};
    // outgoing video sequence numbers: input + offset; a burst moves them on
    bool m_vSeqStarted{false};
    bool m_vSeqResync{false};
    uint16_t m_vSeqOffset{0};
    uint16_t m_vSeqLast{0};
    // the video this peer was sent, for its NACKs
    rtc_packet::resend_map m_resend;
    std::atomic<uint64_t> m_resent{0};
    // what the sender reports count, per kind (audio, video)
    uint32_t m_sentPackets[2]{};
    uint32_t m_sentOctets[2]{};
    uint64_t m_lastSr{0};

    RTPUdpServer* m_udp{nullptr};
    bool m_udpRegistered{false};
    rtp_dispatch m_dispatch;
    // the ICE server's state: the UDP port's and an ICE-TCP connection's
    // threads may both carry requests. Taken under the port's or the link's
    // lock, before the send lock; never held while the key map is entered.
    JMutex m_iceLock;
    // a leaf: the credentials the ICE-TCP binding checks
    mutable JMutex m_credLock;
    std::string m_iceUfrag;
    std::string m_icePwd;
    std::shared_ptr<IceServer> m_ice;
    std::shared_ptr<DtlsTransport> m_dtls;
    std::shared_ptr<srtp_rtc::SrtpChannel> m_srtp;

    // the receive side's state below: a peer bound over both UDP and
    // ICE-TCP delivers on the port's and the connection's threads. Taken
    // under the port's or the link's lock, before the cache lock and the
    // publisher endpoint's (the relay).
    JMutex m_recvLock;
    uint32_t m_sourceVideoSsrc{0};  // network order
    // the latest video packet's, network order: a source whose key frames
    // are never flagged (a codec the statistics do not parse, a lost first
    // frame) is still asked by its SSRC rather than by 0
    uint32_t m_lastVideoSsrc{0};
    uint64_t m_lastReport{0};
    rtc_packet::nack_list m_nacks;
    // per kind (audio, video): the latest packet's RTP timestamp in the high
    // half, the low 32 bits of its arrival's clock milliseconds in the low
    // half; the players' sender reports read it
    std::atomic<uint64_t> m_srcClock[2]{};
    uint32_t m_rate[2]{48000, 90000};
    std::atomic<uint64_t> m_nacked{0};

    // a leaf: a source's video history, read by its players' NACK paths
    JMutex m_historyLock;
    std::unique_ptr<rtc_packet::send_history> m_history;

    JMutex m_cacheLock;  // the cache and the key-frame pacer
    rtc_packet::key_frame_cache m_cache;
    rtc_packet::key_frame_pacer m_pacer;
    std::atomic<bool> m_keyPending{false};

    RtcTransport* m_producer{nullptr};
    // header extensions of the taken sections (audio, video), as answered;
    // on a player, the producer's ids mapped to these by URI
    std::deque<std::pair<uint8_t, std::string>> m_ext[2];
    rtc_packet::ext_map m_extMap[2];
    bool m_extMapped{false};
    std::unordered_map<uint32_t, Ferrolite::RTPStreamRecv*> m_streams;
};
