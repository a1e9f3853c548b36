#pragma once
// A second outbound RTMP client with the pusher's behaviour that keeps no
// stream application; only the frame pool is taken from one.
#include "hub/rtmp_pusher.h"

class RTMPPlayer : public Ferrolite::CClientSock, public RTMPBase, public MediaMeta {
public:
    RTMPPlayer(RTMPApplication* app, bool tls);
    ~RTMPPlayer() override;

    // 0 once connected and the handshake is done, else 102 (disconnected).
    // `timeout` bounds the connect and the whole handshake.
    int connect(const std::string& address, int timeout);
    void set_stream(const std::string& name);
    void set_conninfo(const AMFObject& info);
    void set_metadata(const AMFObject& meta) { metadata = meta; }
    bool set_rewrite(const std::string& url, bool full);
    void set_webrtc(bool on) { webrtc = on; }
    // 0 once the target answered "NetStream.Publish.Start"; 112 on time-out,
    // 110 when the target refused or the connection ended.
    int rtmp_build(bool pull);
    int rtmp_push();
    // publishes like the pusher; there is nothing to pull
    int rtmp_pull() { return 0; }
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

private:
    void invoke(RtmpDecoder& reader);
    int handshake();
    int wait_ready();
    void queue_raw(const std::string& bytes);
    void send_command(const std::string& body);
    void send_chunksize(unsigned size);
    void send_winacksize(unsigned size);
    void send_responsepong(const std::string& value);

    std::atomic<bool> closed{false};
    bool full_url{false};
    std::atomic<bool> ready{false};
    // the target ended the publish exchange (refusal or bad status)
    std::atomic<bool> refused{false};
    bool webrtc{false};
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
    // where media a target should never send lands before it is dropped,
    // unless the stream's own frame pool was given
    SharedBufferCache media_pool;
    SharedBufferCache* frame_pool{&media_pool};
};
