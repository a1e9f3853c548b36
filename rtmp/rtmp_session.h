#pragma once
// The server side of one RTMP or RTMPS connection: message dispatch, the
// command table and the replies. Also, with no socket, the publisher object
// through which other ingests feed a stream.
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "core/log.h"
#include "core/ring_buffer.h"
#include "media/amf0.h"
#include "media/flv.h"
#include "media/media_url.h"
#include "net/conn_ticket.h"
#include "rtmp/media_meta.h"
#include "rtmp/rtmp_handler.h"

// Where a stream comes from: 0 rtmp, 1 rtsp, 2 srt, 3 forward, 4 sip, 5 mpegts.
struct rtmp_src_type {
    uint8_t kind{0};
    std::string url;
};

// An extra stream name announced on a publishing connection; its media are
// not carried.
struct RTMPSubSession {
    uint32_t stream_id{0};
    std::string name;  // lower case
    RTMPAppLink* application{nullptr};
};

class RTMPSession : public RTMPHandler, public MediaMeta {
public:
    enum { kRoleNone = 0, kRolePlayer = 2, kRolePublisher = 3 };

    // fd 0 with no server: a socket-less publisher.
    RTMPSession(int fd, void* server);
    ~RTMPSession() override;

    int close() override;
    std::string get_info(bool detail) override;
    bool handle_rtmp() override;

    bool handle_amfcmd(RtmpDecoder& reader);
    void send_reply(double txid, unsigned stream_id, const AMFValue& object, const AMFValue& info);

    bool handle_connect(double txid, RtmpDecoder& reader);
    bool handle_createstream(double txid, RtmpDecoder& reader);
    bool handle_releasestream(double txid, RtmpDecoder& reader);
    bool handle_getstreamlength(double txid, RtmpDecoder& reader);
    bool handle_fcpublish(double txid, RtmpDecoder& reader);
    bool handle_fcunpublish(double txid, RtmpDecoder& reader);
    bool handle_publish(double txid, RtmpDecoder& reader);
    bool handle_deletestream(double txid, RtmpDecoder& reader);
    bool handle_play(double txid, RtmpDecoder& reader);
    bool handle_play2(double txid, RtmpDecoder& reader);
    bool handle_pause(double txid, RtmpDecoder& reader);
    bool handle_setdataframe(RtmpDecoder& reader);
    bool handle_onmetadata(RtmpDecoder& reader);

    void send_winacksize();
    void send_bandwidth();
    void send_chunksize();
    void send_onbwdone();
    void send_streambegin(bool begin);
    void send_responsepong(unsigned value);

    void start_playback();
    void send_aachdr(const std::string& body, unsigned timestamp);
    void send_spspps(const std::string& body, unsigned timestamp);
    bool has_gop() const { return gop_feeding; }
    void set_gop(bool on) { gop_feeding = on; }
    void set_application(RTMPAppLink* app) { init_application(app); }

    std::string get_url(const std::string& name);
    std::string get_url() { return get_url(stream_name); }
    std::string get_tcurl() const { return tcurl; }
    std::string get_vhost() const;
    std::string get_app() const;
    std::string get_stream() const { return stream_name; }
    std::string get_duration() const;
    bool is_forward() const { return source.kind == 3; }
    bool is_rtsp() const { return source.kind == 1; }
    bool is_srt() const { return source.kind == 2; }
    // sources whose players are closed when they leave
    bool is_closeplayer() const { return source.kind == 4 || source.kind == 5; }
    std::string get_rate() const { return in_rate.display(); }

    // The socket-less publisher: other ingests mark the source, then feed
    // FLV tag bodies; false when the frame is refused.
    void set_appsrc(const rtmp_src_type& src, media_url& url);
    bool send_flv_audio(const char* data, unsigned long size, rtmp_audio_hdr& header);
    bool send_flv_video(const char* data, unsigned long size, rtmp_video_hdr& header);
    void set_vcodec(codec_id codec);
    void set_acodec(codec_id codec);
    void get_metadata(RtmpEncoder& out) const;

    bool is_idle() const;
    // Closes a connection idle past the limit (from the housekeeping walk).
    void max_idle();
    // A player whose stream is being pulled from another node hears nothing
    // until it comes, so its idleness counts only once the pull had time:
    // the centre's find, the peer's order and the forward's build.
    void await_pull();
    static constexpr int64_t kPullWaitMs = 30000;
    void send_ping();

    // The external authorisation (protocol, role, path); null allows all.
    static bool (*auth_hook)(const std::string& protocol, const std::string& role, const std::string& path);
    // The same without waiting, used instead when set: 1 allows, 0 refuses,
    // -1 asked (answer then runs once, on another thread). key: the
    // peer's address. The command waits, with the input behind it, for the
    // answer and is handled again with it.
    static int (*auth_ask_hook)(const std::string& protocol, const std::string& role, const std::string& path,
                                const std::string& key, std::function<void(bool)> answer);
    int handleOutput() override;
    bool hold_input() override { return m_authTicket != nullptr; }
    bool auth_waiting() const { return m_authTicket != nullptr; }
    bool auth_ready() const { return m_authTicket && m_authTicket->ready(); }
    // the held command with the hook's answer, then the input behind it;
    // 0, or kRefused when the connection is to end. Work thread only.
    int resume_auth();

    bool player_registered{false};
    std::string auth_role;
    std::string auth_path;
    bool gop_feeding{false};
    bool record{false};
    int gop_position{0};
    uint32_t next_stream_id{1};
    std::string tcurl;
    std::string stream_name;
    std::string query;
    AMFObject metadata;
    AMFObject connect_props;
    rtmp_src_type source;
    std::deque<RTMPSubSession> sub_streams;
    timeval created_at{};
    rate_data in_rate;

protected:
    // a peer past connect is a client, logged as one; before, it may be a
    // health check or a scanner
    bool unused() const override { return role == kRoleNone && !m_connected.load(std::memory_order_relaxed); }

private:
    std::atomic<int64_t> m_pullSinceUs{0};
    bool admit_player(const std::string& full, const char* cmd, std::string& error);
    bool admit_publisher(const std::string& name, const std::string& full, bool check_taken, const char* taken_text,
                         std::string& error);
    bool refuse_taken(const std::string& reason, const std::string& full);
    bool handle_data();
    bool dispatch_media(SharedBuffer* frame);
    void send_command(unsigned stream, int chunk, const std::string& body);
    void send_status(unsigned stream, int chunk, const char* code, const char* description,
                     const std::string& details = std::string(), bool with_details = false,
                     const char* level = "status");
    bool authorise(const std::string& role, const std::string& path);
    // an AMF command; one that asked the hook is undone and held
    bool command(RtmpDecoder& reader);
    std::shared_ptr<Ferrolite::conn_ticket> m_authTicket;
    // what was asked (role and path) and, on the second handling, the answer
    std::string m_authAsked;
    int m_authAnswer{-1};
    bool m_authSuspend{false};
    bool resolve_name(bool fcpublish, const std::string& published, std::string& name, std::string& full);
    void set_send_policy();
    int64_t elapse_ms() const;
    int64_t idle_ms() const;
    void unregister();
    bool ignore_other_role(const char* cmd);
    bool amf_result(const RtmpDecoder& reader, bool ok);
    void report_counts();

    // set once this connection registered as a publisher; it registers once
    bool m_published{false};
    std::atomic<bool> m_connected{false};
    bool m_unregistered{false};
    std::string m_publishedUrl;
    std::string m_playedUrl;
    std::string m_playedFull;  // the name a play was admitted with, query included
    // what the peer can repeat at will: the first of each kind is logged,
    // the rest counted until the connection closes
    LogFirst m_amfLog;      // bodies that are no AMF0
    LogFirst m_ignoredLog;  // messages and commands that are not served
    LogFirst m_controlLog;  // chunk sizes, pauses and sub-streams
};

// The value of key when it is an AMF string, else the empty string.
std::string rtmp_get_string(const AMFObject& map, const std::string& key, const std::string& fallback);
