/*
 * Drives an accepted RTMP connection: parse_data dispatches on the handshake state, and the three
 * handshake steps run on into one another while input remains, ending in the chunk parser. Media
 * goes through put_data, which shares, serialises or drops a frame under the send lock.
 * m_endAfterSend ties both directions together: once it is set, input is discarded and
 * handleOutput closes the connection after the queues drain.
 */
#include "rtmp/rtmp_handler.h"

#include "core/config.h"
#include "core/log.h"
#include "core/result.h"

namespace {

// A negative microsecond part corrects the seconds: from 1.900 s to 3.100 s is 2000 - 800 = 1200.
// It reads the wall clock, so a clock change shifts the result.
int64_t ms_since(const timeval& then) {
    timeval now{};
    gettimeofday(&now, nullptr);
    return (now.tv_sec - then.tv_sec) * 1000 + (now.tv_usec - then.tv_usec) / 1000;
}

}  // namespace

RTMPHandler::RTMPHandler(int fd, void* server) : Ferrolite::CTcpHandler(fd, Config::mRtmpSSL, server) {
    gettimeofday(&last_drop_report, nullptr);
    m_coalesce = true;
}

int RTMPHandler::send_raw(const char* data, int len) {
    Ferrolite::tcp_send_data* block = get_cache();
    if (!block) return Ferrolite::kNoMemory;
    // This reference covers the append and the send; the release below gives it back on success
    // and failure alike.
    block->add_ref();
    int r = Ferrolite::kNoMemory;
    if (block->append(data, len)) {
        r = send_data1(block);
        // no engine behind the connection (tests): the bytes still queued
        if (r == 1002 && !m_server) r = 0;
    }
    block->release();
    return r;
}

int RTMPHandler::handle_c0() {
    const int r = m_hs.handle_c0(m_input, error);
    if (r < 0) return -1;
    // Not enough input is no error: 0 keeps the connection, and the step is tried again when more
    // arrives.
    if (r != RTMPServerHandshake::kTaken) return 0;
    const char s0 = static_cast<char>(m_hs.s0());
    if (send_raw(&s0, 1) != 0) {
        log_info("%s handle_c0() send s0 failed", get_info(false).c_str());
        error = "send c0 reply failed.";
        return -2;
    }
    // A peer may send C1 right behind C0, so bytes already in the ring are handled now instead of
    // waiting for the next read.
    return m_input.stored > 0 ? handle_c1() : 0;
}

int RTMPHandler::handle_c1() {
    const int r = m_hs.handle_c1(m_input);
    if (r != RTMPServerHandshake::kTaken) return 0;
    const bool complex = m_hs.complex();
    if (send_raw(reinterpret_cast<const char*>(m_hs.s1().data), kHandshakeSize) != 0) {
        error = get_info(false) + (complex ? " handle_c1 complex handshake failed1" : " handle_c1 simple handshake failed1");
        return -1;
    }
    if (send_raw(reinterpret_cast<const char*>(m_hs.s2().data), kHandshakeSize) != 0) {
        error = get_info(false) + (complex ? " handle_c1 complex handshake failed2" : " handle_c1 simple handshake failed2");
        return complex ? -1 : -2;
    }
    return m_input.stored > 0 ? handle_c2() : 0;
}

int RTMPHandler::handle_c2() {
    const int r = m_hs.handle_c2(m_input);
    if (r != RTMPServerHandshake::kTaken) return 0;
    // Starts the count at 3073, which is 1 + 2 * 1536, so the handshake bytes are included.
    peer_ack = kHandshakeBytes;
    return m_input.stored > 0 ? parse(m_input) : 0;
}

int RTMPHandler::parse_data() {
    if (m_endAfterSend.load()) {
        // what the peer sends behind a refusal it was told of is not read
        m_input.consume(m_input.stored);
        return 0;
    }
    int r;
    switch (m_hs.state()) {
        case RTMPServerHandshake::kWaitC0: r = handle_c0(); break;
        case RTMPServerHandshake::kWaitC1: r = handle_c1(); break;
        case RTMPServerHandshake::kWaitC2: r = handle_c2(); break;
        case RTMPServerHandshake::kChunks: r = parse(m_input); break;
        default: r = -1; break;
    }
    if (r == 0) return 0;
    if (!error.empty() && !quiet_end(true)) log_info("%s %s", get_info(false).c_str(), error.c_str());
    // The flag may have been set while this very input was parsed. The failure is then swallowed,
    // because returning it would end the connection before the queued answer is written;
    // handleOutput ends it instead.
    if (m_endAfterSend.load()) {
        m_input.consume(m_input.stored);
        return 0;
    }
    return Ferrolite::kRefused;
}

int RTMPHandler::close() { return Ferrolite::CTcpHandler::close(); }

int RTMPHandler::handleOutput() {
    const int r = Ferrolite::CTcpHandler::handleOutput();
    if (r != 0 || !m_endAfterSend.load()) return r;
    // the queues are empty: the refusal has reached the socket
    app_close();
    return Ferrolite::kRefused;
}

// A null app unbinds the connection and takes its frame pool away with it.
void RTMPHandler::init_application(RTMPAppLink* app) {
    application = app;
    set_sharedbuffer(app ? app->get_shared_buffer() : nullptr);
}

int RTMPHandler::put_data(SharedBuffer* frame) {
    if (!frame) return 0;
    // Held to the end of the method, so the flush below runs under the lock too.
    CAutoLock g(m_output.lock);
    // a pause holds back media only: its own notices and replies still go
    if (!closing && !is_closed() && !(paused && frame->kind != 1)) {
        Ferrolite::tcp_send_queue& q = m_output.queues[m_output.index];
        if (shrink.maxcount(frame, q.fifo.size())) {
            if (frame->msg_type == 8)
                ++dropped_audio;
            else
                ++dropped_video;
            // Gives at most one line per 30 seconds, the first no sooner than that after the
            // connection was made; the counts cover the time since the previous line.
            if (ms_since(last_drop_report) > 29999 && (dropped_audio || dropped_video)) {
                log_info("%s drop frame( audio: %d, video: %d )", get_info(false).c_str(),
                         static_cast<int>(dropped_audio), static_cast<int>(dropped_video));
                dropped_audio = dropped_video = 0;
                gettimeofday(&last_drop_report, nullptr);
            }
        } else if (frame->kind == 1 || frame->chunk_data) {
            // The block was serialised once for all receivers and is queued as it is. A missing or
            // empty block queues nothing, and a reference is added only if the queue took it.
            Ferrolite::tcp_send_data* b = frame->chunk_data;
            if (b && b->length > 0 && q.fifo.push_back(b)) {
                b->add_ref();
                q.bytes += b->length;
            }
        } else {
            Ferrolite::tcp_send_data* b = get_cache();
            if (!b) return Ferrolite::kNoMemory;
            // Local reference for the time of the build. The queue gets its own below, so the
            // release leaves a queued block alive and lets go of one that stayed empty.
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
