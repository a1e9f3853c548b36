/*
 * Publishes one stream to another RTMP server and keeps the state of that connection. The
 * establishing thread calls connect(), which sends C0 and C1 and waits for the handshake, then
 * rtmp_push(), which sends the connect command and waits for the publish answer. Meanwhile
 * recv_data() passes incoming bytes through handshake() and later the parser to handle_rtmp() and
 * invoke(), whose replies drive the exchange on. The atomic flags ready, refused and closed carry
 * the outcome to wait_ready(). The stream name, conninfo and metadata have no lock, so they must
 * be set before rtmp_push().
 */
#include "hub/rtmp_pusher.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "core/result.h"
#include "media/media_url.h"
#include "net/send_data.h"
#include "rtmp/rtmp_policy.h"

namespace {

// C1, S1, C2 and S2 each have this size; C0 and S0 add one byte.
constexpr int kHandshakeSize = 1536;
constexpr int kNoConnect = 102;
constexpr int kTimeout = 112;
constexpr int kRefused = 110;

// Milliseconds of wall-clock time; a caller that sets deadline_ms must use the same clock.
int64_t now_ms() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// The casts come before the shifts because a byte is promoted to signed int, and 0x80 shifted left
// by 24 would not fit in it.
uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

std::string be32_text(uint32_t v) {
    std::string s(4, '\0');
    s[0] = char(v >> 24);
    s[1] = char(v >> 16);
    s[2] = char(v >> 8);
    s[3] = char(v);
    return s;
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would match at every position.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

std::string text_of(const AMFValue& v) { return v.type == AMF_STRING && v.value.string ? *v.value.string : std::string(); }

// the "code" of an onStatus information object
std::string status_code(const AMFValue& info) {
    // Servers may send the information as an object or as an ECMA array. Without a readable code
    // the result is empty, which invoke() treats as a refusal while the publish answer is pending.
    if ((info.type != AMF_OBJECT && info.type != AMF_ECMA_ARRAY) || !info.value.object) return {};
    auto it = info.value.object->find("code");
    return it == info.value.object->end() ? std::string() : text_of(it->second);
}

}  // namespace

// Stream id 0 is the connection itself, which the commands before createStream's answer are
// addressed to.
RTMPPusher::RTMPPusher(RTMPApplication* app, bool use_tls)
    : Ferrolite::CClientSock(use_tls), tls(use_tls), application(app) {
    msg_stream_id = 0;
    header_mode = 2;
    ring.inital(1024);
    set_sharedbuffer(&media_pool);
}

// The log limiters only count repeated messages, so the totals are written here, when no more can
// come.
RTMPPusher::~RTMPPusher() {
    if (const uint32_t n = m_remoteLog.take_more())
        log_info("%s %u more messages not served after the first", get_info(false).c_str(), n);
    if (const uint32_t n = sync_log.take_more())
        log_info("%s %u more out of sync frames after the first", get_info(false).c_str(), n);
}

// Null selects the pusher's own pool. The parser's pool and frame_pool change together, because
// handle_rtmp() returns stray media to frame_pool.
void RTMPPusher::use_frame_pool(SharedBufferCache* pool) {
    frame_pool = pool ? pool : &media_pool;
    set_sharedbuffer(frame_pool);
}

std::string RTMPPusher::get_info(bool) {
    char head[64];
    snprintf(head, sizeof(head), "%s(obj: %p, ip: ", webrtc ? "webrtc-forward" : "rtmp-forward", static_cast<void*>(this));
    return head + host + ")";
}

int RTMPPusher::connect(const std::string& address, int timeout) {
    char name[32];
    snprintf(name, sizeof(name), "%p", static_cast<void*>(this));
    set_name(name);
    host = address;
    host = rtmp_forward_address(address);
    const int64_t start = now_ms();
    // An earlier deadline set by the owner is kept, and a missing or later one is cut. With a
    // timeout of 5000, a deadline 8 s ahead becomes 5 s, while one 2 s ahead stays. It also goes
    // on to bound the wait in rtmp_push().
    if (deadline_ms == 0 || deadline_ms > start + timeout) deadline_ms = start + timeout;
    if (Ferrolite::CClientSock::connect(host, timeout) != 0) {
        disconnect();
        return kNoConnect;
    }
    // The ring starts empty for this connection, before the poll thread can call recv_data() and
    // append to it.
    ring.uninital();
    ring.inital(1024);
    if (startPollThread() != 0) {
        disconnect();
        return kNoConnect;
    }
    // Index 0 is C0, the version. C1 fills 1 to 1536: its time field at 1 to 4, zeros at 5 to 8,
    // then random filler from 9 to the end.
    std::string c01(1 + kHandshakeSize, '\0');
    c01[0] = 3;
    c01[1] = 3;
    for (int i = 9; i <= kHandshakeSize; ++i) c01[size_t(i)] = char(rand() & 0xFF);
    queue_raw(c01);
    if (wait_ready() != 0) {
        log_info("%s handshake timeout", get_info(false).c_str());
        disconnect();
        return kNoConnect;
    }
    // handshake() set ready to end the wait above. It is cleared so that rtmp_push() waits for the
    // publish answer and put_data() holds back media until then.
    ready = false;
    return 0;
}

// A stream name taken from a rewrite address wins, so this call has no effect after a successful
// set_rewrite().
void RTMPPusher::set_stream(const std::string& name) {
    if (rewrite_tcurl.empty()) stream = name;
}

// Works on a copy and replaces entries of the same name. The RTMP port is added as text, not as an
// AMF number.
void RTMPPusher::set_conninfo(const AMFObject& info) {
    conninfo = info;
    conninfo.insert_or_assign("lumen_castd", AMFValue(std::to_string(Config::mRtmpPort)));
    if (!Config::mCenterID.empty()) conninfo.insert_or_assign("center_id", AMFValue(Config::mCenterID));
}

// Splits the address into the tcUrl and the stream name. Only a successful parse sets
// rewrite_tcurl, which makes rtmp_connect() use the new address and set_stream() leave the name
// alone.
bool RTMPPusher::set_rewrite(const std::string& url, bool full) {
    full_url = full;
    rewrite = url;
    std::string tcurl, name;
    if (!rtmp_parse_url(url, tcurl, name)) return false;
    stream = name;
    rewrite_tcurl = tcurl;
    return true;
}

int RTMPPusher::rtmp_build(bool pull) { return pull ? 0 : rtmp_push(); }

int RTMPPusher::rtmp_push() {
    rtmp_connect();
    const int r = wait_ready();
    if (r != 0) {
        log_info("%s build forward %s %s", get_info(false).c_str(), stream.c_str(), r == kTimeout ? "timeout" : "refused");
        return r;
    }
    log_info("%s build forward %s success", get_info(false).c_str(), stream.c_str());
    return 0;
}

int RTMPPusher::rtmp_connect() {
    if (!rewrite_tcurl.empty()) {
        std::string scheme, h, app;
        // An address that can't be split still gives an "app" entry, an empty one, in place of the
        // one in conninfo.
        if (!rtmp_parse_tcurl(rewrite_tcurl, scheme, h, app)) app.clear();
        conninfo.insert_or_assign("app", AMFValue(app));
        conninfo.insert_or_assign("tcUrl", AMFValue(rewrite_tcurl));
    }
    auto it = conninfo.find("tcUrl");
    if (it != conninfo.end() && it->second.type == AMF_STRING) {
        std::string t = text_of(it->second);
        if (tls) {
            replace_all(t, "rtmp://", "rtmps://");
        } else {
            replace_all(t, "rtmps://", "rtmp://");
        }
        it->second = AMFValue(t);
    }
    shrink.name = get_info(false);
    shrink.limit = static_cast<uint32_t>(Config::mShrinkSize);
    RtmpEncoder enc;
    amf_write::write(&enc, "connect");
    // Transaction id 1 is what invoke() looks for in the "_result" that starts the publish
    // commands.
    amf_write::write(&enc, 1.0);
    amf_write::write(&enc, conninfo);
    send_command(enc.data);
    return 0;
}

// Type 20 is an AMF0 command. The stream id is read at each call, so "publish" carries the id that
// createStream returned while earlier commands carry 0.
void RTMPPusher::send_command(const std::string& body) { put_signal(20, msg_stream_id, body, 0, 3); }

// Queues bytes as they are, without chunk headers, which the handshake needs. One reference is
// held for this call and a second for the queue; the release at the end drops only the first, and
// frees the buffer if it was not queued.
void RTMPPusher::queue_raw(const std::string& bytes) {
    auto* b = safe_new<Ferrolite::tcp_send_data>();
    if (!b) return;
    b->add_ref();
    if (b->append(bytes.data(), int32_t(bytes.size()))) {
        CAutoLock g(m_out.lock);
        auto& q = m_out.queues[m_out.index];
        if (q.fifo.push_back(b)) {
            b->add_ref();
            q.bytes += b->length;
        }
        out_flush();
    }
    b->release();
}

// Polls every 10 ms. Two limits apply: mFwdTimeout since the target was last heard, which
// handshake() and handle_rtmp() restart, and deadline_ms in total. A target that keeps talking
// without finishing is therefore still cut off at the deadline. ready is tested first, so a
// success that has arrived wins over a time-out.
int RTMPPusher::wait_ready() {
    last_active = now_ms();
    while (!ready) {
        if (closed) return 108;
        if (refused) return kRefused;
        if (cancel && cancel->load()) return kTimeout;
        usleep(10 * 1000);
        const int64_t now = now_ms();
        const int64_t idle = now - last_active.load();
        if (idle >= Config::mFwdTimeout) return kTimeout;
        if (deadline_ms > 0 && now >= deadline_ms) return kTimeout;
    }
    return 0;
}

// Audio and video (types 8 and 9) are turned away with -2 until the target accepts the publish;
// other types may pass earlier. The lock covers both the closed check and the queueing.
int RTMPPusher::put_data(SharedBuffer* frame) {
    if (!frame) return 0;
    CAutoLock g(m_out.lock);
    if (closed) return -1;
    if ((frame->msg_type == 8 || frame->msg_type == 9) && !ready) return -2;
    auto& q = m_out.queues[m_out.index];
    // A frame that the shrink check holds back is left out, but what is already queued is still
    // flushed.
    if (!shrink.maxcount(frame, q.fifo.size())) {
        if (frame->kind == 1 || frame->chunk_data) {
            // The chunks were already built for the stream, so the queue takes a reference and no
            // bytes are copied.
            Ferrolite::tcp_send_data* b = frame->chunk_data;
            if (b && b->length > 0 && q.fifo.push_back(b)) {
                b->add_ref();
                q.bytes += b->length;
            }
        } else {
            // Without ready-made chunks they are built for this connection alone. The local
            // reference keeps the buffer alive until the queue has its own.
            auto* b = safe_new<Ferrolite::tcp_send_data>();
            if (!b) return Ferrolite::kNoMemory;
            b->add_ref();
            build_stream(frame, *b);
            if (b->length > 0 && q.fifo.push_back(b)) {
                b->add_ref();
                q.bytes += b->length;
            }
            b->release();
        }
    }
    return out_flush();
}

bool RTMPPusher::is_close() {
    CAutoLock g(m_out.lock);
    return closed;
}

// Clearing ready stops is_ready() from reporting a connection that has ended, and closed ends a
// wait still running in wait_ready().
int RTMPPusher::handleClose() {
    CAutoLock g(m_out.lock);
    closed = true;
    ready = false;
    return 0;
}

int RTMPPusher::disconnect() {
    CClientSock::disconnect();
    CAutoLock g(m_out.lock);
    closed = true;
    return 0;
}

int RTMPPusher::recv_data(const char* data, int len) {
    if (!ring.append(data, len)) {
        log_info("%s write ring buffer failed", get_info(false).c_str());
        return Ferrolite::kNoMemory;
    }
    // The same ring serves both stages, so message bytes that arrive together with the handshake
    // are kept for the parser.
    const int r = in_handshake ? handshake() : parse(ring);
    if (r == 0) return 0;
    log_info("%s %s", get_info(false).c_str(), error.c_str());
    return kRefused;
}

int RTMPPusher::handshake() {
    last_active = now_ms();
    // The three parts need 1 + 1536 + 1536 = 3073 bytes, so at 3072 or fewer nothing is consumed
    // and the next call tries again.
    if (ring.stored <= 2 * kHandshakeSize) return 0;
    uint8_t s0 = 0;
    std::string s1(kHandshakeSize, '\0');
    std::string s2(kHandshakeSize, '\0');
    ring.read_erase(&s0, 1, 0);
    ring.read_erase(&s1[0], kHandshakeSize, 0);
    ring.read_erase(&s2[0], kHandshakeSize, 0);
    log_info("%s hand shake success.", get_info(false).c_str());
    if (s0 != 3) {
        error = "only plaintext handshake supported";
        return -1;
    }
    // C2 is the echo of S1.
    queue_raw(s1);
    in_handshake = false;
    // the target is trusted with full-size messages once it answered
    set_max_message_size(static_cast<uint32_t>(Config::mRtmpMaxSize));
    ready = true;
    // Messages may follow S2 in the same read. They are parsed now, since otherwise they would
    // wait until the target sends more.
    return ring.stored > 0 ? parse(ring) : 0;
}

// The new size applies only after the message that announces it, because the target still reads
// that message with the old size.
void RTMPPusher::send_chunksize(unsigned size) {
    put_signal(1, 0, be32_text(size), 0, 2);
    out_chunk_size = int(size);
}

void RTMPPusher::send_winacksize(unsigned size) { put_signal(5, 0, be32_text(size), 0, 2); }

// Event 7 is the ping response. The length 2 is given because the text begins with a zero byte and
// would otherwise be taken as empty.
void RTMPPusher::send_responsepong(const std::string& value) { put_signal(4, 0, std::string("\x00\x07", 2) + value, 0, 2); }

// Handles one complete message. false means a protocol error whose text is in `error`; unknown
// types are only logged, so they don't end the connection.
bool RTMPPusher::handle_rtmp() {
    RTMPStream* m = current;
    last_active = now_ms();
    SharedBuffer* p = m->payload;
    const uint8_t* d = p ? reinterpret_cast<const uint8_t*>(p->data) : nullptr;
    const size_t n = p ? p->length : 0;
    const std::string who = get_info(false);
    switch (m->msg_type) {
    case 1: {
        if (n < 4) {
            if (log_short_chunk_size) log_info("pos1%d, %d", 0, int(n));
            error = who + " not enough data(set chunk size)";
            return false;
        }
        // The top bit is reserved and masked off. Bytes 00 00 10 00 give 4096. The upper limit
        // 0xFFFFFF is also the largest length a message header can express.
        const uint32_t v = be32(d) & 0x7FFFFFFF;
        if (v == 0 || v > 0xFFFFFF) {
            error = who + " bad chunk size(" + std::to_string(v) + ")";
            return false;
        }
        in_chunk_size = int(v);
        m_remoteLog.print("%s set in_chunk_size to %u", who.c_str(), v);
        return true;
    }
    case 3:
        if (n < 4) {
            error = who + " not enough data(acknowledgement)";
            return false;
        }
        return true;
    case 4: {
        if (n < 2) {
            error = who + " not enough data(ucme)";
            return false;
        }
        const unsigned ev = (unsigned(d[0]) << 8) | d[1];
        // Only event 6, a ping request, needs an answer: two bytes of event and a four-byte time
        // that is sent back unchanged, hence the minimum of 6.
        if (ev != 6) return true;
        if (n < 6) {
            error = who + " not enough data(ucme)";
            return false;
        }
        send_responsepong(std::string(reinterpret_cast<const char*>(d) + 2, 4));
        return true;
    }
    case 5:
        if (n < 4) {
            error = who + ack_error;
            return false;
        }
        send_winacksize(be32(d));
        return true;
    case 6:
        return true;
    case 17:
    case 20: {
        if (m->msg_type == 17 && n == 0) {
            error = who + cmd_error;
            return false;
        }
        RtmpDecoder reader;
        reader.name = m->msg_type == 17 ? "handle_invoke3" : "handle_invoke";
        if (n > 0) reader.data.assign(reinterpret_cast<const char*>(d), n);
        // An AMF3 command has one leading byte before its AMF0 values. It is skipped, which is why
        // an empty body is refused above for type 17 only.
        if (m->msg_type == 17) reader.position = 1;
        invoke(reader);
        return true;
    }
    case 18: {
        if (n == 0) {
            error = who + meta_error;
            return false;
        }
        RtmpDecoder reader;
        reader.name = "forward rtmp_amf_meta";
        reader.data.assign(reinterpret_cast<const char*>(d), n);
        AMFValue v = amf_read::load(&reader);
        if (v.type != AMF_STRING) {
            error = who + " bad amf meta";
            return false;
        }
        const std::string name = text_of(v);
        if (m->msg_stream_id != msg_stream_id)
            m_remoteLog.print("%s notify1 %s", who.c_str(), name.c_str());
        else if (name != "@setDataFrame" && name != "onMetaData")
            m_remoteLog.print("%s notify0 %s", who.c_str(), name.c_str());
        return true;
    }
    case 22:
        error = who + " streaming FLV not supported";
        return false;
    default:
        m_remoteLog.print("%s unknown message: %02x", who.c_str(), unsigned(m->msg_type));
        if ((m->msg_type == 8 || m->msg_type == 9) && p) {
            // The payload goes back to the pool, and the stream's pointer is cleared so that the
            // same buffer is not used or returned again.
            frame_pool->put_cache(p);
            m->payload = nullptr;
        }
        return true;
    }
}

// Advances the publish exchange by transaction id: 1 connect, 2 releaseStream, 3 FCPublish, 4
// createStream, 5 _checkbw, 6 publish. Only the results of 1 and 4 trigger a next step. A
// malformed command is logged and dropped, and wait_ready() then runs into its time-out.
void RTMPPusher::invoke(RtmpDecoder& reader) {
    const std::string who = get_info(false);
    AMFValue method = amf_read::load(&reader);
    if (method.type != AMF_STRING) {
        m_remoteLog.print("%s handle_amfcmd bad method", who.c_str());
        return;
    }
    AMFValue txid = amf_read::load(&reader);
    if (txid.type != AMF_NUMBER) {
        m_remoteLog.print("%s handle_amfcmd bad txid", who.c_str());
        return;
    }
    const std::string name = text_of(method);
    const double id = txid.value.number;
    if (name == "_result" && id == 1) {
        // The larger chunk size is announced before the commands, so they are already cut to it.
        send_chunksize(static_cast<unsigned>(Config::mOutChunkSize));
        for (const char* cmd : {"releaseStream", "FCPublish"}) {
            RtmpEncoder e;
            amf_write::write(&e, cmd);
            amf_write::write(&e, std::string(cmd) == "releaseStream" ? 2.0 : 3.0);
            amf_write::write_null(&e);
            amf_write::write(&e, stream);
            send_command(e.data);
        }
        RtmpEncoder c;
        amf_write::write(&c, "createStream");
        amf_write::write(&c, 4.0);
        amf_write::write_null(&c);
        send_command(c.data);
        RtmpEncoder b;
        amf_write::write(&b, "_checkbw");
        amf_write::write(&b, 5.0);
        amf_write::write_null(&b);
        send_command(b.data);
        log_info("%s connect response", who.c_str());
    } else if (name == "_result" && id == 4) {
        // The command object comes before the stream id and has to be read to reach it, even
        // though its value is not used.
        AMFValue obj = amf_read::load(&reader);
        if (obj.type == AMF_ERROR) {
            m_remoteLog.print("%s amf read exception", who.c_str());
            return;
        }
        AMFValue sid = amf_read::load(&reader);
        if (sid.type != AMF_NUMBER) {
            m_remoteLog.print("%s handle_invoke bad txid", who.c_str());
            return;
        }
        // Going through int64_t gives a negative number a defined result, where a direct
        // conversion to unsigned would have none.
        msg_stream_id = static_cast<uint32_t>(static_cast<int64_t>(sid.value.number));
        if (msg_stream_id == 1) {
            header_mode = 1;
            log_info("%s createStream response( sid equal: %d )", who.c_str(), 1);
        } else {
            log_info("%s createStream response( sid change: %d )", who.c_str(), int(msg_stream_id));
        }
        RtmpEncoder e;
        amf_write::write(&e, "publish");
        amf_write::write(&e, 6.0);
        amf_write::write_null(&e);
        amf_write::write(&e, stream);
        amf_write::write(&e, "live");
        send_command(e.data);
    } else if (name == "onStatus") {
        // This value is the command object; the next one is the information object with the code.
        amf_read::load(&reader);
        const std::string code = status_code(amf_read::load(&reader));
        // Once publishing has started, later status messages change nothing.
        if (ready) return;
        if (code != "NetStream.Publish.Start") {
            log_info("%s publish refused(%s)", who.c_str(), code.c_str());
            refused = true;
            return;
        }
        RtmpEncoder e;
        amf_write::write(&e, "@setDataFrame");
        amf_write::write(&e, "onMetaData");
        amf_write::write_ecma(&e, metadata);
        // The metadata is sent before ready is set, because ready lets media through put_data()
        // and the target should learn the stream's properties first.
        put_signal(18, msg_stream_id, e.data, 0, 3);
        ready = true;
    } else if (name == "_error") {
        log_info("%s command refused(%g)", who.c_str(), id);
        // An error for any transaction id ends the attempt, not just one for connect or publish.
        refused = true;
    }
}

rtmp_reconnect RTMPPusher::get_vhost() const {
    rtmp_reconnect r;
    r.rtmps = tls;
    r.full_url = full_url;
    r.ordered = ordered;
    r.url = host;
    r.rewrite = rewrite;
    const std::string tail = "/" + stream;
    if (!full_url && !rewrite.empty() && rewrite.size() >= tail.size() &&
        rewrite.compare(rewrite.size() - tail.size(), tail.size(), tail) == 0)
        r.rewrite.erase(rewrite.size() - tail.size());
    return r;
}

bool RTMPPusher::is_match(const rtmp_reconnect& target) const {
    std::string a = target.url;
    a = rtmp_forward_address(a);
    if (a != host) return false;
    if (target.rewrite.empty()) return rewrite.empty();
    std::string x = rewrite, y = target.rewrite;
    replace_all(x, ":1935/", "/");
    replace_all(y, ":1935/", "/");
    if (x == y) return true;
    return !target.full_url && x == y + "/" + stream;
}
