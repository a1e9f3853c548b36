#pragma once
// The outbound RTMP client that publishes a stream to another server. It is
// established on the forwarding thread (non-blocking connect, every wait
// bounded by a total deadline); afterwards its input runs on the poll thread
// shared by all outgoing connections and the stream's dispatch feeds it.
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "core/ring_buffer.h"
#include "media/amf0.h"
#include "net/client_sock.h"
#include "rtmp/media_meta.h"
#include "rtmp/rtmp_base.h"

class RTMPApplication;

// One pending forward target.
struct rtmp_reconnect {
    uint8_t tries{5};
    bool rtmps{false};
    bool full_url{false};
    std::string url;
    std::string rewrite;
    // started by a forward order, not by the policy: a policy change keeps it
    bool ordered{false};
};

class RTMPPusher : public Ferrolite::CClientSock, public RTMPBase, public MediaMeta {
public:
    RTMPPusher(RTMPApplication* app, bool tls);
    ~RTMPPusher() override;

    // 0 once connected and the handshake is done, else 102 (disconnected).
    // `timeout` bounds the connect and the whole handshake.
    int connect(const std::string& address, int timeout);
    void set_stream(const std::string& name);
    void set_conninfo(const AMFObject& info);
    void set_metadata(const AMFObject& meta) { metadata = meta; }
    bool set_rewrite(const std::string& url, bool full);
    void set_webrtc(bool on) { webrtc = on; }
    void set_ordered(bool on) { ordered = on; }
    // 0 once the target answered "NetStream.Publish.Start"; 112 on time-out,
    // 110 when the target refused or the connection ended.
    int rtmp_build(bool pull);
    int rtmp_push();
    int rtmp_connect();

    int put_data(SharedBuffer* frame) override;
    bool is_close();
    bool is_ready() const { return ready.load(); }
    std::string get_info(bool detail) override;
    std::string get_host() const { return host; }
    std::string get_stream() const { return stream; }
    rtmp_reconnect get_vhost() const;
    bool is_match(const rtmp_reconnect& target) const;
    // closes the connection; the owner takes it out of its lists itself
    int disconnect();

    int handleClose() override;
    int recv_data(const char* data, int len) override;
    bool handle_rtmp() override;

    // a total bound on establishing one forward, in ms (0: none)
    int64_t deadline_ms{0};
    // the owner's stop: set, the waits of establishing end at once
    const std::atomic<bool>* cancel{nullptr};

protected:
    // What the twin client sets differently: the frame pool stray media
    // returns to and the texts of three refusals.
    void use_frame_pool(SharedBufferCache* pool);
    const char* ack_error{" not enough data(ack size)"};
    const char* cmd_error{" bad amf3(amf) cmd."};
    const char* meta_error{" bad amf meta"};
    bool log_short_chunk_size{true};

private:
    void invoke(RtmpDecoder& reader);
    int handshake();
    int wait_ready();
    void queue_raw(const std::string& bytes);
    void send_command(const std::string& body);
    void send_chunksize(unsigned size);
    void send_winacksize(unsigned size);
    void send_responsepong(const std::string& value);

    // what the target can repeat at will: the first logged, the rest counted
    LogFirst m_remoteLog;
    std::atomic<bool> closed{false};
    bool full_url{false};
    std::atomic<bool> ready{false};
    // the target ended the publish exchange (refusal or bad status)
    std::atomic<bool> refused{false};
    bool webrtc{false};
    bool ordered{false};
    bool tls{false};
    std::string host;
    std::string rewrite;
    std::string rewrite_tcurl;
    std::string stream;
    AMFObject conninfo;
    AMFObject metadata;
    std::atomic<int64_t> last_active{0};
    bool in_handshake{true};
    ring_buffer ring;
    // where media a target should never send lands before it is dropped
    SharedBufferCache media_pool;
    SharedBufferCache* frame_pool{&media_pool};
    RTMPApplication* application;
};
