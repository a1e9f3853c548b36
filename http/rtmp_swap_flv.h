#pragma once
// The HTTP-FLV and WebSocket-FLV output of one stream: one FLV tag per frame,
// framed once per session kind, the same block queued on every session.
#include <cstdint>
#include <deque>
#include <string>

#include "hub/rtmp_output.h"
#include "hub/swap_task.h"

class HTTPFlv;
class HTTPSession;
class RTMPApplication;
namespace Ferrolite { class tcp_send_data; }

// No lock of its own: every call comes under the application's lock.
class RTMPSwapFlv : public SwapOutTask, public RTMPFlvFanout {
public:
    explicit RTMPSwapFlv(RTMPApplication* app);
    ~RTMPSwapFlv() override;

    int open(RTMPApplication* app);
    void add_flv(HTTPSession* session) override;
    void delete_flv(HTTPSession* session) override;
    int put_meta(const std::string& meta);
    int put_data(SharedBuffer* frame);
    void process_audio(SharedBuffer* frame);
    void process_video(SharedBuffer* frame);
    void close();
    int reset() { return 0; }
    int process();

    size_t size() const override { return sessions.size(); }
    const std::deque<HTTPSession*>& list() const { return sessions; }
    int http_count() const { return m_httpCount; }
    int websocket_count() const { return m_wsCount; }

private:
    // a pooled block framed for one kind; null when none could be had
    Ferrolite::tcp_send_data* frame_block(const std::string& tag, bool chunked);
    void queue(HTTPSession* s, Ferrolite::tcp_send_data* chunk, Ferrolite::tcp_send_data* ws, bool audio, bool key);
    // a tag built and framed for this session alone (headers, metadata)
    bool send_one(HTTPSession* s, unsigned char type, const std::string& body, uint32_t ts);
    // a joiner between key frames starts at the stream's cached one
    void start_from_gop(HTTPSession* s);

    bool m_waitKey{true};
    int m_wsCount{0};
    int m_httpCount{0};
    HTTPFlv* m_flv{nullptr};
    std::string m_videoTag;
    std::string m_audioTag;
    std::string m_oneTag;
    std::deque<HTTPSession*> sessions;
    RTMPApplication* m_app{nullptr};
};

// Registered with RTMPApplication::add_output_factory; builds the fan-out
// of a new publisher while HTTP-FLV is enabled.
RTMPOutput* flv_output_factory(RTMPApplication& app, RTMPSession& publisher, media_url& address);
