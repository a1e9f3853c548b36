/*
 * Serves one RTMP connection, as publisher or player, from connect to close, and also acts as a
 * socket-less publisher that other code feeds with frames. Messages enter at handle_rtmp, which
 * sends control messages, media, commands and metadata to their handlers; commands go through
 * command(), which can shelve one until an authorisation answer arrives and replay it later. A
 * client connects first, which fixes tcurl and the application, and then publishes or plays, which
 * fixes the role and registers the session with rtmpManager under a URL. Published media go to
 * `application`, which is null while the session is registered nowhere. unregister() undoes the
 * registrations once, using the URLs remembered when they were made.
 */
#include "rtmp/rtmp_session.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "core/result.h"
#include "media/media_url.h"
#include "net/address.h"
#include "rtmp/rtmp_manager.h"

// Both hooks are null until something installs them, and with neither set authorise() grants
// without asking. auth_hook answers on the spot with a bool and is consulted only when
// auth_ask_hook is not set.
bool (*RTMPSession::auth_hook)(const std::string&, const std::string&, const std::string&) = nullptr;
// Returns 0 to refuse, a positive value to allow, and a negative value when the answer will come
// later through the callback.
int (*RTMPSession::auth_ask_hook)(const std::string&, const std::string&, const std::string&, const std::string&,
                                  std::function<void(bool)>) = nullptr;

namespace {

// Reads through unsigned char, because a plain char of 0x80 or more could be negative and would
// spread its sign bits over the result. The bytes 00 00 10 00 give 4096. The caller must have
// checked that four bytes are there.
uint32_t be32(const char* d) {
    const auto* p = reinterpret_cast<const unsigned char*>(d);
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The inverse of be32: 4096 becomes the bytes 00 00 10 00, whatever the byte order of the machine.
std::string be32_text(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
    return s;
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. An empty `from` matches at every position and the loop would not end, hence the
// early return.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// tolower is undefined for negative values other than EOF, so each char is widened through
// unsigned char first.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool iequals(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

AMFValue next(RtmpDecoder& r) { return amf_read::load(&r); }

// A name with control bytes would be a log line, a path or a key nobody can
// type: refused.
bool has_control(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// Makes a refused name fit for a log line: a line feed comes out as the four characters \x0A,
// while bytes from 0x80 up, as in UTF-8 names, pass unchanged.
std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Uses the wall clock, so the result is negative if the clock was set back. The microsecond part
// may be negative by itself: from 10.9 s to 12.1 s is 2 * 1000 + (-800000 / 1000) = 1200 ms.
int64_t ms_since(const timeval& then) {
    timeval now{};
    gettimeofday(&now, nullptr);
    return (static_cast<int64_t>(now.tv_sec) - then.tv_sec) * 1000 + (static_cast<int64_t>(now.tv_usec) - then.tv_usec) / 1000;
}

}  // namespace

// The third argument is not used: a missing key, a value of another type and a null string all
// give an empty string, so callers cannot tell them apart from a property that was sent empty.
std::string rtmp_get_string(const AMFObject& map, const std::string& key, const std::string&) {
    auto it = map.find(key);
    if (it == map.end() || it->second.type != AMF_STRING || !it->second.value.string) return std::string();
    return *it->second.value.string;
}

RTMPSession::RTMPSession(int fd, void* server) : RTMPHandler(fd, server) {
    // Descriptor 0 without a server marks a socket-less session. No publish command will ever set
    // its role, so it is a publisher from the start.
    if (fd == 0 && !server) role = kRolePublisher;
    gettimeofday(&created_at, nullptr);
}

// A session destroyed without close (an ingest's, a test's) must not stay in
// the registry.
RTMPSession::~RTMPSession() {
    // The ticket is shared with the callback given to the hook and may outlive the session, so the
    // link is cut before the object goes.
    if (m_authTicket) m_authTicket->detach();
    unregister();
}

void RTMPSession::unregister() {
    // every registration made leaves under the URL that made it, once,
    // whatever the role says now
    if (!m_unregistered) {
        // The remembered URLs are used rather than get_url(), whose result follows tcurl and
        // stream_name and may no longer match the key in the registry.
        if (player_registered) rtmpManager.delete_player(m_playedUrl, this);
        if (m_published) rtmpManager.delete_publisher(m_publishedUrl, this);
    }
    // Makes a second call harmless: close() unregisters, and the destructor calls this again when
    // the engine deletes the session.
    m_unregistered = true;
    // the stream may be gone: nothing of it is used from here on
    init_application(nullptr);
}

int64_t RTMPSession::elapse_ms() const {
    timeval now{};
    gettimeofday(&now, nullptr);
    return (now.tv_sec - created_at.tv_sec) * 1000 + (now.tv_usec - created_at.tv_usec) / 1000;
}

// The short form is the prefix of this class's log lines and must not call get_url(), which itself
// logs with get_info(false) when tcurl cannot be parsed; doing so could recurse.
std::string RTMPSession::get_info(bool detail) {
    const char* role_text = role == kRolePlayer ? "rtmp-player" : role == kRolePublisher ? "rtmp-publisher" : "rtmp-none";
    char obj[32];
    snprintf(obj, sizeof(obj), "%p", static_cast<void*>(this));
    std::string s = std::string(role_text) + "(obj: " + obj;
    if (!detail) return s + ", ip: " + Ferrolite::addr2str(m_peer) + ", sock: " + std::to_string(m_sock) + ")";
    if (role == kRolePlayer) return s + ", ip: " + Ferrolite::addr2str(m_peer) + ", time: " + get_duration() + ")";
    static const char* kKinds[] = {"rtmp", "rtsp", "srt", "forward", "sip", "mpegts"};
    // The index is checked against the size of the table above, so a new kind needs both a name
    // there and a higher bound here. Kind 3, "forward", is the one handle_connect sets.
    const char* kind = source.kind < 6 ? kKinds[source.kind] : "unknown";
    return s + ", url: " + get_url() + ", type: " + kind + ", max frame: " + std::to_string(largest_message) + ")";
}

// Writes the connection time as an ISO 8601 duration. 90061000 ms leaves 3661000 after the day,
// 61000 after the hour and 1000 after the minute, giving "P1DT1H1M1S". A clock that was set back
// counts as zero.
std::string RTMPSession::get_duration() const {
    int64_t ms = std::max<int64_t>(elapse_ms(), 0);
    std::string s = "P";
    if (ms >= 86400000) {
        s += std::to_string(ms / 86400000) + "D";
        ms %= 86400000;
    }
    s += "T";
    if (ms >= 3600000) {
        // Once hours are written the minutes follow even when zero: 3600000 ms is "PT1H0M0S".
        s += std::to_string(ms / 3600000) + "H";
        ms %= 3600000;
        s += std::to_string(ms / 60000) + "M";
        ms %= 60000;
    } else if (ms >= 60000) {
        s += std::to_string(ms / 60000) + "M";
        ms %= 60000;
    }
    // Seconds are rounded up, so 1500 ms reads as "PT2S" and a connection of a few milliseconds as
    // "PT1S"; exactly zero stays "PT0S".
    return s + std::to_string((ms + 999) / 1000) + "S";
}

// ---- dispatch ----

bool RTMPSession::handle_rtmp() {
    // Handles one complete message held in `current`. The branches written out here put the reason
    // in `error` before they return false; a message that is merely not served is logged and
    // returns true, so the connection goes on.
    if (is_closed()) {
        error = " app had been closed";
        return false;
    }
    SharedBuffer* p = current->payload;
    const uint8_t type = current->msg_type;
    p->msg_type = type;
    p->timestamp = static_cast<uint32_t>(current->timestamp);
    const size_t n = p->length;
    // The rate counter takes a signed 32-bit amount, so a larger length is clamped instead of
    // turning negative.
    in_rate.add(static_cast<int32_t>(n > 0x7FFFFFFF ? 0x7FFFFFFF : n));
    switch (type) {
        case 1: {
            if (n < 4) {
                error = " not enough size(inchunk size)";
                return false;
            }
            const uint32_t v = be32(p->data);
            in_chunk_size = static_cast<int>(v & 0x7FFFFFFF);
            // Valid sizes are 1 to 0xFFFFFF (16777215). The test is on the unmasked value, so
            // 0x80000001 is refused although its lower 31 bits are 1. A size of zero could never
            // move a payload forward.
            if (v == 0 || v > 0xFFFFFF) {
                error = " bad inchunk size " + std::to_string(v);
                return false;
            }
            m_controlLog.print("%s set inchunk size to %d", get_info(false).c_str(), static_cast<int>(v));
            return true;
        }
        case 3:
            if (n < 4) {
                error = "not enough size(ack)";
                return false;
            }
            peer_ack = be32(p->data);
            return true;
        case 4: {
            if (n < 6) {
                error = "not enough size(ucme)";
                return false;
            }
            // User control: a two-byte event type, then its data. Event 6 is a ping request, which
            // needs six bytes in all; other events of sufficient length are accepted and ignored.
            const auto* b = reinterpret_cast<const unsigned char*>(p->data);
            if (((b[0] << 8) | b[1]) == 6) {
                unsigned v;
                // The four bytes are copied out and later copied back in the same memory order, so
                // the peer gets its own value again without any byte swapping.
                memcpy(&v, p->data + 2, 4);
                send_responsepong(v);
            }
            return true;
        }
        case 5:
            if (n < 4) {
                error = "not enough size(winacksize)";
                return false;
            }
            // Only the length is checked; the announced window is not kept.
            return true;
        case 8:
        case 9:
            if (role != kRolePublisher) {
                error = type == 8 ? " not a publisher(audio)" : "not a publisher(video)";
                return false;
            }
            // Media are taken on message stream 1 alone, the id that start and status replies use
            // for the main stream.
            if (current->msg_stream_id != 1) {
                // a stream id that publishes nothing: its media go nowhere,
                // and the stream this connection does publish goes on
                m_ignoredLog.print(type == 8 ? "%s substream %d audio data dropped" : "%s substream %d video data dropped",
                                   get_info(false).c_str(), static_cast<int>(current->msg_stream_id));
                // This frame reaches neither the application nor the delete in dispatch_media, so
                // it has to be handed back here.
                give_back(p, type);
                return true;
            }
            return dispatch_media(p);
        case 17: {
            if (n == 0) {
                error = " bad amf3(amf) cmd.";
                return false;
            }
            RtmpDecoder r;
            // An AMF3 command message carries one leading byte before a body that is read like an
            // AMF0 command. The test for zero above keeps n - 1 from wrapping round.
            r.data.assign(p->data + 1, n - 1);
            r.name = "handle_amfcmd3";
            return amf_result(r, command(r));
        }
        case 20: {
            RtmpDecoder r;
            // The decoder works on its own copy of the body. An empty message leaves it empty, and
            // handle_amfcmd then refuses it for want of a method name.
            if (n) r.data.assign(p->data, n);
            r.name = "handle_amfcmd";
            return amf_result(r, command(r));
        }
        case 18:
            return handle_data();
        case 22:
            m_ignoredLog.print("%s aggregate(streaming FLV) package not supported", get_info(false).c_str());
            return true;
        default:
            error = "unknown type " + std::to_string(type);
            return false;
    }
}

// The frame is ours from here: the decoder does not pool media it handed over.
bool RTMPSession::dispatch_media(SharedBuffer* frame) {
    // After deleteStream the role is still publisher but `application` is null, so frames the
    // encoder goes on sending pass the role check and are freed here. When there is an
    // application, it takes over the frame.
    if (application)
        application->producer_media(frame, static_cast<const void*>(this));
    else
        delete frame;  // registered nowhere: nobody to feed
    return true;
}

bool RTMPSession::handle_data() {
    SharedBuffer* p = current->payload;
    if (p->length == 0) {
        error = "bad amf_meta";
        return false;
    }
    RtmpDecoder r;
    r.data.assign(p->data, p->length);
    r.name = "msg_amf_meta";
    std::string name;
    // Skips leading values until the first string, which names the message. The loop depends on
    // the reader returning AMF_ERROR when the data run out or cannot be read.
    for (;;) {
        AMFValue v = next(r);
        if (v.type == AMF_ERROR) {
            error = "bad amf_meta exception";
            return amf_result(r, false);
        }
        if (v.type == AMF_STRING) {
            name = *v.value.string;
            break;
        }
    }
    // Tested only after the name was read, so that the log line can say which message was dropped.
    // The connection goes on.
    if (current->msg_stream_id != 1) {
        m_ignoredLog.print("%s amf_meta error(type: %s, streamid no match %d:%d)", get_info(false).c_str(),
                           name.c_str(), 1, static_cast<int>(current->msg_stream_id));
        return true;
    }
    if (name == "@setDataFrame") return amf_result(r, handle_setdataframe(r));
    if (name == "onMetaData") return amf_result(r, handle_onmetadata(r));
    m_ignoredLog.print("%s amf_meta error(type: %s)", get_info(false).c_str(), name.c_str());
    return true;
}

// Wraps handle_amfcmd so that a handler can stop halfway to wait for authorisation. authorise()
// then returns false with m_authSuspend set, which here means "not yet" and not "refused". A
// handler that changes further state before it calls authorise() must have that state saved and
// restored here too, or the replay starts from a different position.
bool RTMPSession::command(RtmpDecoder& r) {
    // what a command changes before it asks the hook: it is handled again,
    // from the same state, once the answer is there
    const int was_role = role;
    const std::string was_name = stream_name;
    const std::string was_query = query;
    const bool ok = handle_amfcmd(r);
    if (!m_authSuspend) return ok;
    m_authSuspend = false;
    role = was_role;
    stream_name = was_name;
    query = was_query;
    // The handler took the false for a refusal and wrote an "auth failed" reason, which must not
    // stay behind while the answer is pending.
    error.clear();
    hold_current();
    return true;
}

// Replays the held command with the answer that arrived. The ticket is dropped before the replay
// because authorise() opens a new question only while no ticket is pending, and a command queued
// behind this one may need its own.
int RTMPSession::resume_auth() {
    if (!auth_ready()) return 0;
    m_authAnswer = m_authTicket->result();
    m_authTicket.reset();
    const int r = resume_held(m_input);
    // An answer the replay did not use must not serve a later command.
    m_authAnswer = -1;
    if (r != 0) {
        if (!error.empty() && !quiet_end(true)) log_info("%s %s", get_info(false).c_str(), error.c_str());
        return Ferrolite::kRefused;
    }
    // the socket is read again once no command waits
    if (!m_authTicket) resume_input();
    return 0;
}

// An answer that has come in is picked up on an output event, after the base class has done its
// writing. A nonzero result from the base is passed on first, without starting a replay.
int RTMPSession::handleOutput() {
    const int r = RTMPHandler::handleOutput();
    if (r != 0 || !auth_ready()) return r;
    return resume_auth();
}

// A command is a name, a transaction id and then its arguments. The reader is left just behind the
// id, so a handler that needs arguments first reads past the command object, which for connect is
// the argument itself. An unknown command is logged and not answered.
bool RTMPSession::handle_amfcmd(RtmpDecoder& r) {
    AMFValue name = next(r);
    if (name.type != AMF_STRING) {
        error = "amf_cmd bad method";
        return false;
    }
    AMFValue tx = next(r);
    if (tx.type != AMF_NUMBER && tx.type != AMF_INTEGER) {
        error = "amf_cmd bad txid";
        return false;
    }
    // Some clients encode the id as an integer; it is carried as a double because replies write it
    // back as an AMF number.
    const double txid = tx.type == AMF_NUMBER ? tx.value.number : tx.value.integer;
    // A reference into `name`, which therefore has to live until the dispatch below is over.
    const std::string& cmd = *name.value.string;
    if (cmd == "connect") return handle_connect(txid, r);
    if (cmd == "FCPublish") return handle_fcpublish(txid, r);
    if (cmd == "FCUnpublish") return handle_fcunpublish(txid, r);
    if (cmd == "createStream") return handle_createstream(txid, r);
    if (cmd == "deleteStream") return handle_deletestream(txid, r);
    if (cmd == "releaseStream") return handle_releasestream(txid, r);
    if (cmd == "publish") return handle_publish(txid, r);
    if (cmd == "play") return handle_play(txid, r);
    if (cmd == "play2") return handle_play2(txid, r);
    if (cmd == "pause") return handle_pause(txid, r);
    if (cmd == "getStreamLength") return handle_getstreamlength(txid, r);
    if (cmd == "_checkbw") return true;
    m_ignoredLog.print("%s amf_cmd unsupport %s", get_info(false).c_str(), cmd.c_str());
    return true;
}

// ---- senders ----

void RTMPSession::send_command(unsigned stream, int chunk, const std::string& body) {
    put_signal(20, stream, body, 0, chunk);
}

// The stream argument is ignored: the reply goes out on message stream 0. An id of zero or less is
// logged but still answered.
void RTMPSession::send_reply(double txid, unsigned, const AMFValue& object, const AMFValue& info) {
    if (txid <= 0) m_ignoredLog.print("%s transction id not zero.", get_info(false).c_str());
    RtmpEncoder e;
    amf_write::write(&e, "_result");
    amf_write::write(&e, txid);
    amf_write::write(&e, object);
    amf_write::write(&e, info);
    send_command(0, 2, e.data);
}

// Builds an onStatus message: transaction id 0, a null command object and then the info object.
// `details` is written only when the caller asks for it, since an empty string would otherwise
// still appear as a field.
void RTMPSession::send_status(unsigned stream, int chunk, const char* code, const char* description,
                              const std::string& details, bool with_details, const char* level) {
    RtmpEncoder e;
    amf_write::write(&e, "onStatus");
    amf_write::write(&e, 0.0);
    amf_write::write_null(&e);
    amf_write::object_begin(&e);
    amf_write::object_write(&e, "level", AMFValue(level));
    amf_write::object_write(&e, "code", AMFValue(code));
    amf_write::object_write(&e, "description", AMFValue(description));
    if (with_details) amf_write::object_write(&e, "details", AMFValue(details));
    amf_write::object_end(&e);
    send_command(stream, chunk, e.data);
}

// The length is passed explicitly because the body contains zero bytes, at which a plain C string
// would end. The four bytes are 0x00C00000, or 12582912.
void RTMPSession::send_winacksize() { put_signal(5, 0, std::string("\x00\xC0\x00\x00", 4), 0, 2); }

// The same window of 12582912 bytes, followed by the limit type; 2 means "dynamic" in RTMP.
void RTMPSession::send_bandwidth() { put_signal(6, 0, std::string("\x00\xC0\x00\x00\x02", 5), 0, 2); }

void RTMPSession::send_chunksize() {
    // 128 is the chunk size RTMP starts with and serves as the lower limit: a configured 60 is
    // sent as 128, while 4096 stays.
    const int size = Config::mOutChunkSize < 128 ? 128 : Config::mOutChunkSize;
    put_signal(1, 0, be32_text(static_cast<uint32_t>(size)), 0, 2);
    // Switched only after the announcement has been put out, so the peer hears of the new size
    // before it gets chunks cut to it.
    out_chunk_size = size;
}

void RTMPSession::send_onbwdone() {
    RtmpEncoder e;
    amf_write::write(&e, "onBWDone");
    amf_write::write(&e, 0.0);
    amf_write::write_null(&e);
    send_command(0, 3, e.data);
}

void RTMPSession::send_streambegin(bool begin) {
    // Two bytes of event type and four of stream id, here stream 1. Event 0 is "stream begin";
    // setting the second byte to 1 turns it into event 1, "stream EOF".
    std::string body("\x00\x00\x00\x00\x00\x01", 6);
    if (!begin) body[1] = 1;
    put_signal(4, 0, body, 0, 2);
}

void RTMPSession::send_responsepong(unsigned value) {
    std::string body("\x00\x07", 2);
    // The raw bytes go back just as handle_rtmp copied them; converting the byte order here would
    // break the echo.
    body.append(reinterpret_cast<const char*>(&value), 4);
    put_signal(4, 0, body, 0, 2);
}

// ---- role-free commands ----

bool RTMPSession::handle_createstream(double txid, RtmpDecoder&) {
    RtmpEncoder e;
    amf_write::write(&e, "_result");
    amf_write::write(&e, txid);
    amf_write::write_null(&e);
    // The ids are consecutive and are not taken back by deleteStream. Whatever id is handed out,
    // published media are accepted on message stream 1 only.
    amf_write::write(&e, static_cast<double>(next_stream_id));
    send_command(0, 3, e.data);
    ++next_stream_id;
    return true;
}

bool RTMPSession::handle_releasestream(double txid, RtmpDecoder&) {
    // Answered for the sake of encoders that wait for a reply; the registry is not touched, so
    // this does not end another session's stream.
    send_reply(txid, 0, AMFValue(AMF_NULL), AMFValue(AMF_UNDEFINED));
    return true;
}

bool RTMPSession::handle_getstreamlength(double txid, RtmpDecoder& r) {
    if (next(r).type == AMF_ERROR) {
        error = "getStreamLength bad dump";
        return false;
    }
    AMFValue name = next(r);
    if (name.type == AMF_ERROR) {
        error = "getstreamlength exception";
        return false;
    }
    if (name.type == AMF_STRING) return true;
    RtmpEncoder e;
    amf_write::write(&e, "_result");
    amf_write::write(&e, txid);
    amf_write::write_null(&e);
    amf_write::write(&e, 0.0);
    send_command(0, 3, e.data);
    return true;
}

// ---- connect and addresses ----

bool RTMPSession::handle_connect(double txid, RtmpDecoder& r) {
    AMFValue obj = next(r);
    if (obj.type != AMF_OBJECT || !obj.value.object) {
        error = "handle_connect bad connect";
        return false;
    }
    // Kept for the life of the connection, because resolve_name reads "app" from it again when a
    // publish arrives.
    connect_props = *obj.value.object;
    auto center = connect_props.find("center_id");
    // A peer that presents this server's own centre id would bring a stream back into the cluster
    // it came from. An empty mCenterID switches the check off.
    if (center != connect_props.end() && center->second.type == AMF_STRING && !Config::mCenterID.empty() &&
        *center->second.value.string == Config::mCenterID) {
        error = "forward maybe loopback";
        return false;
    }
    if (!rtmp_get_string(connect_props, "lumen_castd", "").empty()) source.kind = 3;
    const std::string app = rtmp_get_string(connect_props, "app", "");
    // Echoed in the reply; 3 is used when the client sends no objectEncoding or one that is not a
    // number.
    double encoding = 3;
    auto enc = connect_props.find("objectEncoding");
    if (enc != connect_props.end()) {
        if (enc->second.type == AMF_NUMBER) encoding = enc->second.value.number;
        if (enc->second.type == AMF_INTEGER) encoding = enc->second.value.integer;
    }
    bool rec;
    // Exact matches are decided first, then containment, with live before recording. With the
    // names "live" and "liverec", an app of "liverec" is a recording by the exact match, though it
    // also contains "live". The tests for an empty name below matter because find("") succeeds in
    // every string.
    if (app == Config::mAppLive || app == Config::mAppRec)
        rec = app == Config::mAppRec;
    else if (!Config::mAppLive.empty() && app.find(Config::mAppLive) != std::string::npos)
        rec = false;
    else if (!Config::mAppRec.empty() && app.find(Config::mAppRec) != std::string::npos)
        rec = true;
    else {
        error = "unsupported application: " + app;
        return false;
    }
    gettimeofday(&connect_time, nullptr);
    record = rec;
    auto tc = connect_props.find("tcUrl");
    if (tc != connect_props.end() && tc->second.type == AMF_STRING) {
        tcurl = *tc->second.value.string;
        replace_all(tcurl, ":1935/", "/");
        // A recording shares its URL with the live application; from here on only `record` tells
        // the two apart, which is why it is set before this line.
        if (record) replace_all(tcurl, Config::mAppRec, Config::mAppLive);
    }
    if (!rtmp_valid_tcurl(tcurl)) {
        const size_t slash = tcurl.rfind('/');
        if (rtmp_valid_url(tcurl, "") && slash != std::string::npos) {
            tcurl.resize(slash);
        } else {
            error = "bad format tcurl: " + tcurl;
            return false;
        }
    }
    // only a connected peer may send messages of the configured size
    set_max_message_size(static_cast<uint32_t>(Config::mRtmpMaxSize));

    send_winacksize();
    send_bandwidth();
    send_chunksize();
    RtmpEncoder e;
    amf_write::write(&e, "_result");
    amf_write::write(&e, txid);
    amf_write::object_begin(&e);
    amf_write::object_write(&e, "fmsVer", AMFValue("FMS/3,0,1,123"));
    amf_write::object_write(&e, "capabilities", AMFValue(31.0));
    amf_write::object_end(&e);
    amf_write::object_begin(&e);
    amf_write::object_write(&e, "level", AMFValue("status"));
    amf_write::object_write(&e, "code", AMFValue("NetConnection.Connect.Success"));
    amf_write::object_write(&e, "description", AMFValue("Connection succeeded."));
    amf_write::object_write(&e, "objectEncoding", AMFValue(encoding));
    amf_write::object_end(&e);
    send_command(0, 3, e.data);
    send_onbwdone();
    m_connected.store(true, std::memory_order_relaxed);
    return true;
}

std::string RTMPSession::get_url(const std::string& name) {
    if (!Config::mNatRtmp.empty() && tcurl.find(Config::mNatRtmp) == std::string::npos) {
        std::string scheme, host, rest;
        if (rtmp_parse_tcurl(tcurl, scheme, host, rest)) return scheme + Config::mNatRtmp + "/" + rest + "/" + name;
        log_info("%s parse tcurl( %s ) failed", get_info(false).c_str(), tcurl.c_str());
    }
    return tcurl + "/" + name;
}

std::string RTMPSession::get_vhost() const {
    std::string s = tcurl;
    replace_all(s, ":1935/", "/");
    if (s.rfind("rtmp://", 0) == 0)
        s.erase(0, 7);
    else if (s.rfind("rtmps://", 0) == 0)
        s.erase(0, 8);
    const size_t slash = s.find('/');
    return slash == std::string::npos ? s : s.substr(0, slash);
}

std::string RTMPSession::get_app() const {
    std::string s = tcurl;
    const size_t scheme = s.find("://");
    if (scheme != std::string::npos) s.erase(0, scheme + 3);
    const size_t host = s.find('/');
    if (host == std::string::npos) return std::string();
    s.erase(0, host + 1);
    const size_t more = s.find('/');
    return more == std::string::npos ? std::string() : s.substr(0, more);
}

// ---- publishing ----

bool RTMPSession::authorise(const std::string& role_name, const std::string& path) {
    // A grant holds for the same role and path, so the publish after an FCPublish, or an unpause,
    // does not ask again. The path includes the query, so a changed query is a new question.
    if (role_name == auth_role && path == auth_path) return true;
    // Peers on the local host, and every peer while no hook is installed, skip the question and
    // are recorded as granted.
    if ((auth_ask_hook || auth_hook) && !Ferrolite::is_localhost_ip(m_peer)) {
        std::string what = role_name + "\n" + path;
        int verdict;
        // The answer counts only for the question it was given to: role and path must match what
        // was asked, or the replayed command goes on to ask for itself.
        if (m_authAnswer >= 0 && what == m_authAsked) {
            verdict = m_authAnswer;
        } else if (auth_ask_hook && !m_authTicket) {
            std::shared_ptr<Ferrolite::conn_ticket> ticket;
            try {
                ticket = std::make_shared<Ferrolite::conn_ticket>(this);
            } catch (const std::bad_alloc&) {
                return false;
            }
            // The callback owns a share of the ticket and holds no pointer to the session itself,
            // so it can still be called after the session has let go of the ticket.
            verdict = auth_ask_hook("rtmp", role_name, path, Ferrolite::peer_key(m_peer),
                                    [ticket](bool allowed) { ticket->complete(allowed ? 1 : 0); });
            // The answer will follow. False is returned together with m_authSuspend, and command()
            // turns that pair into a held message.
            if (verdict < 0) {
                m_authTicket = std::move(ticket);
                m_authAsked = std::move(what);
                m_authSuspend = true;
                return false;
            }
        } else {
            // Reached with an ask hook only while a ticket is pending, which counts as a refusal.
            // Without an ask hook the outer condition guarantees that auth_hook is set, so the
            // short circuit also keeps a null pointer from being called.
            verdict = !auth_ask_hook && auth_hook("rtmp", role_name, path) ? 1 : 0;
        }
        // An answer is used up by one question, so a second authorise() in the same replay cannot
        // reuse it.
        m_authAnswer = -1;
        if (verdict == 0) return false;
    }
    // Recorded only on success: a refused request leaves the earlier grant as it was.
    auth_role = role_name;
    auth_path = path;
    return true;
}

void RTMPSession::set_send_policy() {
    // Built before the lock is taken, so that the senders wait only for the move of a finished
    // string.
    std::string name = get_info(false);
    {
        // put_data reads it under the send lock, on the stream's worker
        CAutoLock g(m_output.lock);
        shrink.name = std::move(name);
        shrink.limit = static_cast<uint32_t>(Config::mShrinkSize);
    }
    // This only warns; the configured limit is applied all the same.
    if (Config::mShrinkSize > 1024)
        log_info("shrink policy count(%u) too big!!!", static_cast<unsigned>(Config::mShrinkSize));
}

// Splits a published name into `name` without the query and `full` with it, and stores the query
// in the session. "cam?k=1" gives "cam" and "cam?k=1". Text behind the first slash of the app is
// put directly in front of the name, without a separator: app "live/a-" and "cam" give "a-cam".
bool RTMPSession::resolve_name(bool fcpublish, const std::string& published, std::string& name, std::string& full) {
    name = published;
    const size_t q = name.find('?');
    if (q != std::string::npos) {
        query = name.substr(q + 1);
        name.resize(q);
    }
    const std::string app = rtmp_get_string(connect_props, "app", "");
    const size_t slash = app.find('/');
    bool changed = false;
    if (name.empty()) {
        // A publish may leave out the name its FCPublish already gave. FCPublish has no earlier
        // name to fall back on, so it needs text behind the slash of the app.
        if (!fcpublish && !stream_name.empty()) {
            name = stream_name;
        } else {
            if (slash == std::string::npos || (fcpublish && slash + 1 >= app.size())) {
                error = "stream name cannot be empty.";
                return false;
            }
            // With an empty name and the app "live/cam?k=1" this is "cam?k=1", which the second
            // split below turns into the name "cam" and the query "k=1".
            name = app.substr(slash + 1);
        }
        changed = true;
    } else if (slash != std::string::npos) {
        name = app.substr(slash + 1) + name;
        changed = true;
    }
    if (changed) {
        const size_t q2 = name.find('?');
        if (q2 != std::string::npos) {
            // A query that came with the app replaces the one taken from the published name.
            query = name.substr(q2 + 1);
            name.resize(q2);
        }
        full = query.empty() ? name : name + "?" + query;
    } else {
        // Nothing was added, so the text is passed on exactly as the client sent it.
        full = published;
    }
    return true;
}

// The checks FCPublish and publish share: a name already published (replaced
// only when replacement is on), a bad stream name, the authorisation hook.
// The checks play and play2 share: the name, the one registration a player
// keeps (under the name that made it), the authorisation hook.
bool RTMPSession::admit_player(const std::string& full, const char* cmd, std::string& error) {
    // `full` still has its query here, so a slash or control byte in the query is refused as well.
    // The printable form is logged because the name may hold bytes that would break the line.
    if (full.empty() || full.find('/') != std::string::npos || has_control(full)) {
        error = std::string(cmd) + " bad stream name( " + printable(full) + " )";
        return false;
    }
    std::string name = full.substr(0, full.find('?'));
    // Compared before stream_name is overwritten: a registered player may play the same name
    // again, with another query if it likes, but cannot move to another stream.
    if (player_registered && name != stream_name) {
        error = std::string(cmd) + " bad stream name( " + full + " )";
        return false;
    }
    // Set before authorise() is asked; if that has to wait, command() restores the old name and
    // the replay sets it again.
    stream_name = name;
    // The hook sees the fixed prefix "/rec/" or "/live/", not the configured application name,
    // followed by the name with its query: "cam?k=1" is asked as "/live/cam?k=1".
    if (!authorise("player", (record ? "/rec/" : "/live/") + full)) {
        error = " rtmp player auth failed!";
        return false;
    }
    // Kept only after a grant, since unpausing authorises with this same text.
    m_playedFull = full;
    return true;
}

// The encoder is told why before the connection ends: a bare close reads
// as a network fault, and encoders retry those.
bool RTMPSession::refuse_taken(const std::string& reason, const std::string& full) {
    error = reason;
    end_after_send();
    send_status(1, 8, "NetStream.Publish.BadName", "The stream name is already in use.", full, true, "error");
    return false;
}

bool RTMPSession::admit_publisher(const std::string& name, const std::string& full, bool check_taken,
                                  const char* taken_text, std::string& error) {
    const std::string url = get_url(name);
    // The caller passes check_taken as false once this session publishes the stream itself;
    // otherwise a repeated FCPublish would find its own registration and be refused or remove
    // itself.
    if (check_taken && rtmpManager.has_publisher(url)) {
        if (!Config::mRtmpReplace) return refuse_taken(taken_text + url + ")", full);
        rtmpManager.kike_publisher(url);
        log_info("%s %s had been changed.", get_info(false).c_str(), full.c_str());
    }
    // "." and ".." are directory names in a path, and a slash would add a level to the URL that
    // get_url() builds.
    if (stream_name.empty() || stream_name == "." || stream_name == ".." || stream_name.find('/') != std::string::npos ||
        has_control(stream_name) || has_control(full)) {
        error = "bad stream name( " + printable(stream_name) + " )";
        return false;
    }
    if (!authorise("publisher", (record ? "/rec/" : "/live/") + full)) {
        error = " rtmp publisher auth failed!";
        return false;
    }
    return true;
}

bool RTMPSession::handle_fcpublish(double txid, RtmpDecoder& r) {
    if (role == kRolePlayer) return ignore_other_role("FCPublish");
    if (rtmpManager.max_publisher()) {
        error = "add publisher failed ( maxcount )";
        return false;
    }
    if (next(r).type == AMF_ERROR) {
        error = "handle_fcpublish bad dump";
        return false;
    }
    AMFValue arg = next(r);
    if (arg.type != AMF_STRING) {
        error = "handle_fcpublish bad stream name";
        return false;
    }
    // From here on the connection is a publisher, also for the log lines below. If authorisation
    // has to wait, command() takes the role back so that the replay starts as this call did.
    role = kRolePublisher;
    std::string name, full;
    if (!resolve_name(true, *arg.value.string, name, full)) return false;
    if (stream_name.empty()) stream_name = name;
    // The first name becomes the connection's main stream, and case does not matter: "Cam" after
    // "cam" is still the main one. Any other name is only noted as a substream and not registered.
    const bool main_stream = iequals(stream_name, name);
    if (!admit_publisher(name, full, !(main_stream && m_published), "already has a publisher(", error)) return false;
    if (main_stream) {
        log_info("%s %s connected.", get_info(false).c_str(), full.c_str());
    } else {
        RTMPSubSession sub;
        // Id 1 belongs to the main stream, so the first substream gets 0 + 2 = 2 and the next one
        // 3.
        sub.stream_id = static_cast<uint32_t>(sub_streams.size() + 2);
        sub.name = lower(name);
        sub_streams.push_back(sub);
        m_controlLog.print("%s add substream %s", get_info(false).c_str(), sub.name.c_str());
    }
    send_reply(txid, 0, AMFValue(AMF_NULL), AMFValue(AMF_UNDEFINED));
    RtmpEncoder e;
    amf_write::write(&e, "onFCPublish");
    amf_write::write(&e, txid);
    amf_write::write_null(&e);
    amf_write::object_begin(&e);
    amf_write::object_write(&e, "code", AMFValue("NetStream.Publish.Start"));
    amf_write::object_write(&e, "description", AMFValue(full));
    amf_write::object_end(&e);
    send_command(0, 5, e.data);
    // Registration happens at FCPublish already; the publish that follows finds m_published set
    // and is only answered.
    if (main_stream && !m_published) {
        const std::string u = get_url();
        // a second encoder that got past the check above loses here
        if (!rtmpManager.add_publisher(u, this, true)) return refuse_taken("already has a publisher(" + u + ")", full);
        // Set only after add_publisher succeeded. Otherwise unregister() would try to remove a
        // stream that another session holds.
        m_published = true;
        m_publishedUrl = u;
        log_info("%s build elapse %d ms.", get_info(false).c_str(), static_cast<int>(elapse_ms()));
    }
    set_send_policy();
    return true;
}

bool RTMPSession::handle_publish(double txid, RtmpDecoder& r) {
    if (role == kRolePlayer) return ignore_other_role("publish");
    // A connection that already has a role was counted at its FCPublish, so the limit is not
    // applied to it twice.
    if (role == kRoleNone && rtmpManager.max_publisher()) {
        error = "add publisher failed( maxcount )";
        return false;
    }
    if (next(r).type == AMF_ERROR) {
        error = "handle_publish bad dump";
        return false;
    }
    AMFValue arg = next(r);
    if (arg.type != AMF_STRING) {
        error = "handle_publish bad stream name";
        return false;
    }
    std::string name, full;
    if (!resolve_name(false, *arg.value.string, name, full)) return false;
    log_info("%s publish %s", get_info(false).c_str(), full.c_str());
    const uint32_t answer_id = 1;
    if (role != kRoleNone) {
        // one connection publishes one stream, on stream id 1: the publish
        // that follows the FCPublish of that stream is answered, any other
        // would be a Publish.Start for media that go nowhere
        const uint32_t sid = current && current->msg_stream_id ? current->msg_stream_id : 1;
        // A publish sent on message stream 0 counts as stream 1. After a deleteStream m_published
        // is false, so publishing again on the same connection is refused as well; the connection
        // itself stays open.
        if (!m_published || sid != 1 || !iequals(stream_name, name)) {
            m_ignoredLog.print("%s publish %s on stream id %u refused: the connection publishes %s",
                               get_info(false).c_str(), full.c_str(), static_cast<unsigned>(sid),
                               m_published ? stream_name.c_str() : "nothing any more");
            send_status(sid, 8, "NetStream.Publish.BadName", "The connection already publishes a stream.", full, true,
                        "error");
            return true;
        }
    } else {
        role = kRolePublisher;
        // A name left over from an earlier command wins here, and the comparison below then
        // decides between main stream and substream.
        if (stream_name.empty()) stream_name = name;
        if (!admit_publisher(name, full, true, "already have a publisher(", error)) return false;
        if (iequals(stream_name, name)) {
            log_info("%s %s connected.", get_info(false).c_str(), full.c_str());
            const std::string u = get_url();
            // The check in admit_publisher and this call are separate steps, so another encoder
            // may register in between; the result here is what decides.
            if (!rtmpManager.add_publisher(u, this, true)) return refuse_taken("already have a publisher(" + u + ")", full);
            m_published = true;
            m_publishedUrl = u;
            log_info("%s build elapse %d ms.", get_info(false).c_str(), static_cast<int>(elapse_ms()));
        } else {
            RTMPSubSession sub;
            sub.stream_id = static_cast<uint32_t>(sub_streams.size() + 2);
            sub.name = lower(name);
            sub_streams.push_back(sub);
            m_controlLog.print("%s add substream %s", get_info(false).c_str(), sub.name.c_str());
        }
    }
    send_status(answer_id, 8, "NetStream.Publish.Start", "Stream is now published.", full, true);
    send_reply(txid, 0, AMFValue(AMF_NULL), AMFValue(AMF_NULL));
    set_send_policy();
    return true;
}

// Removes a substream by name. For the main stream it only sends the status: the registration ends
// with deleteStream 1 or with the connection.
bool RTMPSession::handle_fcunpublish(double, RtmpDecoder& r) {
    if (next(r).type == AMF_ERROR) {
        error = "handle_fcunpublish bad dump";
        return false;
    }
    AMFValue arg = next(r);
    if (arg.type != AMF_STRING) {
        error = "handle_fcunpublish bad stream name";
        return false;
    }
    std::string name = *arg.value.string;
    const size_t q = name.find('?');
    if (q != std::string::npos) name.resize(q);
    // Stays 1 when no substream has the name, so the answer then refers to the main stream.
    uint32_t id = 1;
    for (auto it = sub_streams.begin(); it != sub_streams.end(); ++it)
        if (iequals(it->name, name)) {
            id = it->stream_id;
            sub_streams.erase(it);
            m_controlLog.print("%s delete substream0 %s", get_info(false).c_str(), name.c_str());
            break;
        }
    send_status(id, 5, "NetStream.Unpublish.Success", "Stop publishing.");
    return true;
}

bool RTMPSession::handle_deletestream(double, RtmpDecoder& r) {
    if (next(r).type == AMF_ERROR) {
        error = "handle_deletestream bad dump";
        return false;
    }
    AMFValue id = next(r);
    if (id.type != AMF_NUMBER && id.type != AMF_INTEGER) {
        error = "handle_deletestream bad streamid";
        return false;
    }
    // The id stays a double and is compared as such, so a fractional id such as 2.5 matches no
    // stream.
    const double v = id.type == AMF_NUMBER ? id.value.number : id.value.integer;
    if (v == 1 && m_published) {
        // the encoder is done with the stream it published: players see it
        // end now, not when the connection closes
        log_info("%s deleteStream %d: unpublish %s", get_info(false).c_str(), 1, m_publishedUrl.c_str());
        rtmpManager.delete_publisher(m_publishedUrl, this);
        // Cleared so that unregister() does not remove the publisher a second time. The role
        // stays, so the connection cannot turn into a player.
        m_published = false;
        init_application(nullptr);
        return true;
    }
    for (auto it = sub_streams.begin(); it != sub_streams.end(); ++it)
        if (it->stream_id == v) {
            m_controlLog.print("%s delete substream1 %d", get_info(false).c_str(), static_cast<int>(it->stream_id));
            sub_streams.erase(it);
            break;
        }
    return true;
}

// Accepts a plain object or an ECMA array, as encoders send both. `out` is replaced as a whole,
// not merged, and stays untouched on failure.
static bool take_meta(RtmpDecoder& r, AMFObject& out) {
    AMFValue v = amf_read::load(&r);
    if ((v.type != AMF_OBJECT && v.type != AMF_ECMA_ARRAY) || !v.value.object) return false;
    out = *v.value.object;
    return true;
}

// The message wraps another one: behind "@setDataFrame" come the name "onMetaData" and then the
// values. Other inner names are refused.
bool RTMPSession::handle_setdataframe(RtmpDecoder& r) {
    if (role != kRolePublisher) {
        error = "not a publisher(setdataframe)";
        return false;
    }
    AMFValue kind = next(r);
    if (kind.type != AMF_STRING) {
        error = "handle_setdataframe bad type";
        return false;
    }
    if (*kind.value.string != "onMetaData") {
        error = "can only set metadata";
        return false;
    }
    if (!take_meta(r, metadata)) {
        error = "handle_setdataframe bad meta";
        return false;
    }
    if (application) application->dispatch_meta_1(metadata);
    return true;
}

bool RTMPSession::handle_onmetadata(RtmpDecoder& r) {
    if (!take_meta(r, metadata)) {
        error = "handle_onmetadata bad meta";
        return false;
    }
    // only the stream this connection publishes gets it
    if (application && role == kRolePublisher) application->dispatch_meta_1(metadata);
    return true;
}

// ---- playing ----

void RTMPSession::start_playback() {
    // Shared by play, play2 and unpause. The status messages go out before the registration below,
    // so the player knows that playback starts before the registry can feed it.
    send_status(1, 5, "NetStream.Play.Reset", "Resetting and start live");
    send_status(1, 5, "NetStream.Play.Start", "Start live");
    RtmpEncoder e;
    amf_write::write(&e, "|RtmpSampleAccess");
    amf_write::write(&e, true);
    amf_write::write(&e, true);
    put_signal(18, 1, e.data, 0, 5);
    {
        CAutoLock g(m_output.lock);
        // Changed under the send lock because the stream's worker sends to this session from
        // another thread.
        paused = false;
    }
    role = kRolePlayer;
    // Forgets which headers went out and which codecs were in use, so that a player coming back
    // from a pause starts over like a new one.
    video_sent = audio_sent = false;
    audio_codec = video_codec = CODEC_NONE;
    // Done once per connection: an unpause or a repeated play of the same name keeps its
    // registration. The URL is remembered because unregister() needs the same key.
    if (!player_registered) {
        player_registered = true;
        m_playedUrl = get_url();
        rtmpManager.add_player(m_playedUrl, this);
        log_info("%s build elapse %d ms", get_info(false).c_str(), static_cast<int>(elapse_ms()));
    }
    set_send_policy();
}

void RTMPSession::send_aachdr(const std::string& body, unsigned timestamp) {
    // Marks the audio header as sent on this connection; start_playback clears the mark again.
    audio_sent = true;
    put_audio(body, timestamp);
}

void RTMPSession::send_spspps(const std::string& body, unsigned timestamp) {
    video_sent = true;
    put_video(body, timestamp);
}

bool RTMPSession::handle_play(double, RtmpDecoder& r) {
    if (role == kRolePublisher) return ignore_other_role("play");
    if (next(r).type == AMF_ERROR) {
        error = "handle_play bad dump";
        return false;
    }
    AMFValue arg = next(r);
    if (arg.type != AMF_STRING) {
        error = "play bad stream name";
        return false;
    }
    const std::string full = *arg.value.string;
    if (!admit_player(full, "play", error)) return false;
    // play announces the stream before its status messages and sends no _result, while play2 does
    // without the announcement and ends with a reply.
    send_streambegin(true);
    start_playback();
    log_info("%s play %s", get_info(false).c_str(), full.c_str());
    return true;
}

bool RTMPSession::handle_play2(double txid, RtmpDecoder& r) {
    if (role == kRolePublisher) return ignore_other_role("play2");
    if (next(r).type == AMF_ERROR) {
        error = "handle_play2 bad dump";
        return false;
    }
    AMFValue obj = next(r);
    if (obj.type != AMF_OBJECT || !obj.value.object) {
        log_info("%s play2 bad object", get_info(false).c_str());
        return false;
    }
    auto it = obj.value.object->find("streamName");
    if (it == obj.value.object->end() || it->second.type != AMF_STRING) {
        // A missing name is not treated as an error: the command is ignored and whatever is
        // playing goes on.
        m_ignoredLog.print("%s play2 streamName format error", get_info(false).c_str());
        return true;
    }
    const std::string full = *it->second.value.string;
    if (!admit_player(full, "play2", error)) return false;
    log_info("%s play2 %s", get_info(false).c_str(), full.c_str());
    start_playback();
    send_reply(txid, 0, AMFValue(AMF_NULL), AMFValue(AMF_NULL));
    return true;
}

bool RTMPSession::handle_pause(double txid, RtmpDecoder& r) {
    // only a player pauses; an unpause must not make anyone else one
    if (role != kRolePlayer) return ignore_other_role("pause");
    if (next(r).type == AMF_ERROR) {
        error = "handle_pause bad dump";
        return false;
    }
    AMFValue flag = next(r);
    if (flag.type != AMF_BOOLEAN) {
        error = "handle_pause bad paused";
        return false;
    }
    if (flag.value.boolean) {
        m_controlLog.print("%s paused live", get_info(false).c_str());
        send_status(1, 5, "NetStream.Pause.Notify", "Paused live");
        send_streambegin(false);
        // Taken after the notices were sent and released at the end of this branch, so neither
        // they nor the reply below go through put_signal with the lock held.
        CAutoLock g(m_output.lock);
        paused = true;
    } else {
        // the name as admitted, query included: the grant held covers it
        if (!authorise("player", (record ? "/rec/" : "/live/") + m_playedFull)) {
            error = " rtmp player auth failed!";
            return false;
        }
        m_controlLog.print("%s unpaused live", get_info(false).c_str());
        send_status(1, 5, "NetStream.Unpause.Notify", "Unpaused live");
        send_streambegin(true);
        // Also clears `paused` and resets the header marks; the player is already registered, so
        // nothing is added to the registry.
        start_playback();
    }
    send_reply(txid, 0, AMFValue(AMF_NULL), AMFValue(AMF_NULL));
    return true;
}

// A connection's role is fixed by its first publish or play: a command of
// the other role changes nothing and is answered as an unknown one.
bool RTMPSession::ignore_other_role(const char* cmd) {
    m_ignoredLog.print("%s amf_cmd unsupport %s", get_info(false).c_str(), cmd);
    return true;
}

// ---- close ----

int RTMPSession::close() {
    // an answer still to come goes nowhere
    if (m_authTicket) m_authTicket->detach();
    // The server's handleClose calls this right before it deletes the session. The socket side
    // ends first, then senders are told through `closing`, and the registration goes last.
    RTMPHandler::close();
    {
        CAutoLock g(m_output.lock);
        // Set under the send lock, so a sender that is in the middle of a write finishes before
        // the flag changes.
        closing = true;
    }
    report_counts();
    if (!quiet_end()) log_info("%s close( %d )", get_info(false).c_str(), m_lastError);
    unregister();
    return 0;
}

// A body the reader gave up on is logged by its reason, once a connection.
bool RTMPSession::amf_result(const RtmpDecoder& reader, bool ok) {
    // Passes `ok` through unchanged, so a handler can succeed and still have a reader problem
    // logged.
    if (!reader.error.empty())
        m_amfLog.print("%s amf_read exception: %s", get_info(false).c_str(), reader.error.c_str());
    return ok;
}

// The log helpers print the first message of their kind and count the rest; the counts are written
// here so that a noisy peer costs one extra line per kind.
void RTMPSession::report_counts() {
    const std::string who = get_info(false);
    if (const uint32_t n = m_amfLog.take_more()) log_info("%s %u more amf_read exceptions after the first", who.c_str(), n);
    if (const uint32_t n = m_ignoredLog.take_more())
        log_info("%s %u more messages not served after the first", who.c_str(), n);
    if (const uint32_t n = m_controlLog.take_more())
        log_info("%s %u more control messages after the first", who.c_str(), n);
    if (const uint32_t n = sync_log.take_more()) log_info("%s %u more out of sync frames after the first", who.c_str(), n);
}

// ---- socket-less publishers ----

void RTMPSession::set_appsrc(const rtmp_src_type& src, media_url& url) {
    // Gives a socket-less publisher what connect and publish would have set, so get_url() and the
    // recording flag work without a handshake.
    source = src;
    record = url.is_rec();
    tcurl = url.rtmp_tcurl();
    stream_name = url.stream;
}

bool RTMPSession::send_flv_audio(const char* data, unsigned long size, rtmp_audio_hdr& header) {
    // The FLV sound formats that set_acodec also writes: 7 is G.711 A-law, 8 is G.711 mu-law and
    // 10 is AAC.
    if (header.format != 7 && header.format != 8 && header.format != 10) return false;
    if (!application || (size > 0 && !data)) return false;
    // The tag header is one byte, plus the AAC packet type for format 10: 100 bytes of AAC need
    // 102, the same amount of G.711 needs 101.
    const unsigned long body = size + (header.format == 10 ? 2 : 1);
    SharedBufferCache* pool = application->get_shared_buffer();
    SharedBuffer* f = pool->get_cache(body);
    if (!f) return false;
    f->kind = 2;
    f->msg_type = 8;
    f->timestamp = static_cast<uint32_t>(header.dts);
    if (!f->auto_size(body) || !f->write_audio(header, data, size)) {
        // Until producer_media is called the buffer belongs to this function, so a failure has to
        // return it to the pool. After that call it must not be touched here.
        pool->put_cache(f);
        return false;
    }
    // No socket traffic marks this session as active, so each frame does.
    touch();
    application->producer_media(f, static_cast<const void*>(this));
    return true;
}

bool RTMPSession::send_flv_video(const char* data, unsigned long size, rtmp_video_hdr& header) {
    if (!application || (size > 0 && !data)) return false;
    // The video header takes five bytes: frame type with codec id, packet type and three bytes of
    // composition time. 1000 bytes of data make a body of 1005.
    const unsigned long body = size + 5;
    SharedBufferCache* pool = application->get_shared_buffer();
    SharedBuffer* f = pool->get_cache(body);
    if (!f) return false;
    f->kind = 2;
    f->msg_type = 9;
    f->timestamp = static_cast<uint32_t>(header.dts);
    if (!f->auto_size(body) || !f->write_video(header, data, size)) {
        pool->put_cache(f);
        return false;
    }
    touch();
    application->producer_media(f, static_cast<const void*>(this));
    return true;
}

// Writes the codec id into the metadata and sends them on only when the codec changes. H.264 is 7
// in FLV; H.265 has no number in the classic format, so its id comes from the configuration.
// Another codec leaves everything as it was.
void RTMPSession::set_vcodec(codec_id codec) {
    if (codec == video_codec) return;
    if (codec == CODEC_H264)
        metadata.insert_or_assign("videocodecid", AMFValue(7.0));
    else if (codec == CODEC_H265)
        metadata.insert_or_assign("videocodecid", AMFValue(static_cast<double>(Config::mCodecIdH265)));
    else
        return;
    video_codec = codec;
    if (application) application->dispatch_meta_0(metadata);
}

void RTMPSession::set_acodec(codec_id codec) {
    if (codec == audio_codec) return;
    double id;
    if (codec == CODEC_AAC)
        id = 10;
    else if (codec == CODEC_G711A)
        id = 7;
    else if (codec == CODEC_G711U)
        id = 8;
    else
        return;
    // Reached for the three mapped codecs only, so an unknown one neither alters the metadata nor
    // is remembered.
    metadata.insert_or_assign("audiocodecid", AMFValue(id));
    audio_codec = codec;
    if (application) application->dispatch_meta_0(metadata);
}

void RTMPSession::get_metadata(RtmpEncoder& out) const {
    // Writes the plain "onMetaData" form, without the "@setDataFrame" wrapper that encoders use.
    amf_write::write(&out, "onMetaData");
    amf_write::write(&out, metadata);
}

// ---- idleness ----

int64_t RTMPSession::idle_ms() const {
    // The time of the last activity is one atomic count of microseconds, so a sweep on another
    // thread cannot see seconds and microseconds that do not belong together. 1500000 splits into
    // 1 s and 500000 us.
    const int64_t us = m_lastActiveUs.load(std::memory_order_relaxed);
    timeval last{static_cast<decltype(timeval::tv_sec)>(us / 1000000),
                 static_cast<decltype(timeval::tv_usec)>(us % 1000000)};
    return ms_since(last);
}

bool RTMPSession::is_idle() const {
    // The setting is in seconds. Zero means 24 seconds here, whereas max_idle and send_ping take
    // zero as switched off.
    const int64_t limit = (Config::mRtmpIdle != 0 ? Config::mRtmpIdle : 24) * int64_t{1000};
    return idle_ms() >= limit;
}

void RTMPSession::await_pull() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // Opens a grace period: for kPullWaitMs from now max_idle leaves the session alone, even when
    // it has been idle beyond the limit.
    m_pullSinceUs.store(int64_t{tv.tv_sec} * 1000000 + tv.tv_usec, std::memory_order_relaxed);
}

void RTMPSession::max_idle() {
    // a negative limit would close every connection at the first sweep
    if (m_sock <= 0 || !m_server || is_closed() || Config::mRtmpIdle <= 0) return;
    if (idle_ms() < Config::mRtmpIdle * int64_t{1000}) return;
    if (const int64_t us = m_pullSinceUs.load(std::memory_order_relaxed)) {
        const timeval since{static_cast<decltype(timeval::tv_sec)>(us / 1000000),
                            static_cast<decltype(timeval::tv_usec)>(us % 1000000)};
        if (ms_since(since) < kPullWaitMs) return;
    }
    if (!quiet_end()) log_info("%s had been closed(max idle).", get_info(false).c_str());
    // Called by the server's sweep while it walks its set of sessions under a lock, so the session
    // must not be removed or deleted here; that happens later in handleClose.
    app_close();
}

void RTMPSession::send_ping() {
    if (m_sock <= 0 || !m_server || is_closed() || Config::mRtmpIdle == 0) return;
    // Pings only a connection that has been silent for the whole limit; one with traffic needs no
    // test.
    if (idle_ms() < Config::mRtmpIdle * int64_t{1000}) return;
    timeval now{};
    gettimeofday(&now, nullptr);
    // Cut to 32 bits, so the value wraps about every 49.7 days. That does no harm, since the peer
    // merely echoes it and handle_rtmp ignores the reply's content.
    const uint32_t ms = static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000);
    std::string body("\x00\x06", 2);
    body.append(reinterpret_cast<const char*>(&ms), 4);
    put_signal(4, 0, body, 0, 2);
    // Counts the ping as activity, so the next one is due only after another full idle period.
    touch();
}
