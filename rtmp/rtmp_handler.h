#pragma once
// The connection level of an accepted RTMP socket: the handshake, then the
// chunk stream, and the send queue with its drop rule.
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "media/amf0.h"
#include "media/shared_buffer.h"
#include "net/tcp_handler.h"
#include "rtmp/rtmp_base.h"
#include "rtmp/rtmp_handshake.h"

// What a connection needs of the stream it is bound to. The stream hub's
// application implements it; rtmp/ cannot include the hub.
class RTMPAppLink {
public:
    virtual ~RTMPAppLink() = default;
    // Takes ownership of the frame; `from` is the session that read it, and
    // only the stream's current publisher is heard.
    virtual void producer_media(SharedBuffer* frame, const void* from) = 0;
    // Metadata of an RTMP publisher (to players and outputs) and of a
    // socket-less one (to outputs only).
    virtual void dispatch_meta_1(const AMFObject& meta) = 0;
    virtual void dispatch_meta_0(const AMFObject& meta) = 0;
    // The pool published frames are decoded into.
    virtual SharedBufferCache* get_shared_buffer() = 0;
};

class RTMPHandler : public Ferrolite::CTcpHandler, public RTMPBase {
public:
    RTMPHandler(int fd, void* server);
    ~RTMPHandler() override = default;

    // 0 keeps the connection, 110 ends it (the reason is logged first).
    int parse_data() override;
    virtual int close();
    // Ends the connection once what is queued for it is written.
    int handleOutput() override;
    // A refusal the peer is told of: set before its answer is queued, the
    // connection reads nothing more and ends once the answer is written.
    void end_after_send() { m_endAfterSend.store(true); }
    bool ends_after_send() const { return m_endAfterSend.load(); }
    // Queues a frame (or a one-off message) under the send lock; 1005 when
    // no send block could be had. Never takes the frame.
    int put_data(SharedBuffer* frame) override;

    void init_application(RTMPAppLink* app);

    int handle_c0();
    int handle_c1();
    int handle_c2();

    int handshake_state() const { return m_hs.state(); }

    uint32_t dropped_audio{0};
    uint32_t dropped_video{0};
    timeval last_drop_report{};
    // set by the connection's thread, read in log lines by the stream's worker
    std::atomic<int> role{0};
    RTMPAppLink* application{nullptr};

protected:
    // The handshake replies go out through the send queue, like everything
    // else, so a slow peer never blocks the work thread.
    int send_raw(const char* data, int len);

    RTMPServerHandshake m_hs;
    std::atomic<bool> m_endAfterSend{false};
};
