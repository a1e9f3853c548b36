#pragma once
#include <string>

#include "http/http_file.h"

// What the file, upload and recording handlers need of their connection. The
// HTTP session implements it; the handlers keep no state of their own.
class HttpFileSink {
public:
    virtual ~HttpFileSink() = default;

    virtual HttpFile& file_reader() = 0;
    // version and Origin of the request being answered
    virtual std::string response_version() = 0;
    virtual std::string response_origin() = 0;
    // the reply must say "Connection: Close" (the request asked to close)
    virtual bool response_close() = 0;
    // the peer is this machine: the authorisation hook is not asked
    virtual bool local_peer() = 0;
    // the authorisation hook for protocol "http"; true when allowed
    virtual bool authorise(const std::string& role, const std::string& url) = 0;
    // authorise was false because the hook was asked: nothing is answered
    // now, the request comes again with the answer
    virtual bool authorise_pending() { return false; }

    // queues bytes as they are (a response head, or head and body)
    virtual void send_text(const std::string& text) = 0;
    virtual void send_ok(const std::string& body, const std::string& content_type) = 0;
    virtual void send_failed(const std::string& code, const std::string& reason) = 0;

    virtual void set_session_kind(int kind) = 0;
    virtual void set_playlist_flags(bool hls, bool dash) = 0;
    virtual void set_close_after_send(bool close) = 0;
    virtual void set_target_path(const std::string& path) = 0;
    virtual std::string target_path() = 0;
    virtual void set_listing_name(const std::string& name) = 0;
    virtual std::string listing_name() = 0;

    // MIME type of an extension without its dot; empty when unknown
    virtual std::string mime_type(const std::string& ext) = 0;
    // sets the waiting flag and queues the connection for a deferred answer
    // (send_rec_query or the playlist answer) on an "http:task" worker
    virtual void queue_waiting() = 0;
};

// Session kinds the handlers set.
namespace HttpSessionKind {
constexpr int kHls = 2;
constexpr int kDownload = 5;
}  // namespace HttpSessionKind
