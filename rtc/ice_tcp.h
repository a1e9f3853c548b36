#pragma once
// ICE-TCP: WebRTC peers that cannot use UDP reach a transport over one TCP
// connection carrying RFC 4571 framed STUN, DTLS, RTP and RTCP. The listener
// gives each connection an RTPHandler; the handler binds to the transport
// whose ICE user name its first authenticated STUN request presents.
//
// Lock order: ICE-TCP key map -> link (the handler's lock) -> transport's
// send lock. A link is shared by its handler and its transport, so a closing
// connection and a stopping transport never reach each other after release.
#include "core/platform.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/jmutex.h"
#include "net/epoll_server.h"
#include "net/tcp_handler.h"
#include "rtc/rtc_packet.h"

class RtcTransport;
class RTPHandler;

// The meeting point of one connection and the transport bound to it.
class IceTcpLink {
public:
    IceTcpLink() { lock.init(); }

    // held across every call from the connection into the transport, and by
    // either side while it detaches the other
    JMutex lock;
    RtcTransport* transport{nullptr};  // under lock
    // Written under lock; the transport reads it under its send lock while
    // the link is its own, which the connection's close takes away first.
    std::atomic<RTPHandler*> handler{nullptr};
};

// Keys (local ufrag ":" remote ufrag) of transports waiting for an ICE-TCP
// connection, as its STUN USERNAME presents them.
class RtcTcpKeys {
public:
    virtual ~RtcTcpKeys() = default;
    // false when the key is taken
    virtual bool add_tcp_rtp(const std::string& key, RtcTransport* transport) = 0;
    // removes the key only while it names this transport
    virtual void del_tcp_rtp(const std::string& key, RtcTransport* transport) = 0;
    // Binds the connection to the transport registered under the request's
    // USERNAME when the request authenticates with that transport's password
    // and the transport takes a connection (none yet, ICE not done); true
    // when bound. The request's bytes are checked where they lie.
    virtual bool bind_tcp_rtp(const std::string& username, uint8_t* request, size_t length,
                              const std::shared_ptr<IceTcpLink>& link) = 0;
};

// The map itself, one lock over it; binding runs under that lock, so a
// transport leaving the map (stop) cannot be bound after it left.
class IceTcpKeyMap : public RtcTcpKeys {
public:
    IceTcpKeyMap() { m_lock.init(); }

    bool add_tcp_rtp(const std::string& key, RtcTransport* transport) override;
    void del_tcp_rtp(const std::string& key, RtcTransport* transport) override;
    bool bind_tcp_rtp(const std::string& username, uint8_t* request, size_t length,
                      const std::shared_ptr<IceTcpLink>& link) override;
    size_t size();

private:
    JMutex m_lock;
    std::unordered_map<std::string, RtcTransport*> m_keys;
};

class RTPHandler : public Ferrolite::CTcpHandler {
public:
    // A connection that no transport took within this time is closed.
    static constexpr int64_t kUnboundLimitMs = 10000;

    RTPHandler(int fd, void* server, RtcTcpKeys* keys);
    ~RTPHandler() override;

    int parse_data() override;
    virtual std::string get_info() { return std::string(); }

    // Queues one framed packet; 0, 1005 without a send block, 110 for a
    // packet of 65536 bytes or more, 111 while the queue holds more than
    // the socket send cache (the packet is dropped).
    int send_data(const uint8_t* data, size_t length);
    // Engine close: detaches the transport, frees the frame buffer.
    int close();

    bool bound() const { return m_bound.load(); }
    int64_t created_ms() const { return m_createdMs; }
    const std::shared_ptr<IceTcpLink>& link() const { return m_link; }
    size_t frame_capacity() const { return m_framer.capacity(); }

    // The packet path, apart from the socket: one whole frame.
    void on_packet(uint8_t* data, size_t length);

private:
    RtcTcpKeys* m_keys;
    std::shared_ptr<IceTcpLink> m_link;
    rtc_packet::tcp_framer m_framer;
    std::atomic<bool> m_bound{false};
    int64_t m_createdMs;
    std::string m_name;  // the peer's address, for log lines
};

// The ICE-TCP listener ("rtp tcp server"), plain TCP.
class RTPTcpServer : public Ferrolite::CAppTcpServer {
public:
    explicit RTPTcpServer(RtcTcpKeys* keys);
    ~RTPTcpServer() override;

    using Ferrolite::CAppTcpServer::start;
    virtual std::string start(const std::string& ip, unsigned short port, unsigned threads);
    std::string stop() override;
    int handleNew(Ferrolite::tcp_new& rec) override;
    int handleClose(Ferrolite::tcp_event& ev) override;
    int handleInput(Ferrolite::tcp_event& ev) override;
    int handleOutput(Ferrolite::tcp_event& ev) override;

    // Closes the connections still unbound kUnboundLimitMs after accept;
    // the owner's periodic timer calls it.
    void close_unbound(int64_t now_ms);
    size_t connection_count();

private:
    RtcTcpKeys* m_keys;
    // a leaf lock: a handler leaves the set before the engine deletes it
    JMutex m_liveLock;
    std::unordered_set<RTPHandler*> m_live;
};
