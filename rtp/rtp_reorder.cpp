/*
 * Takes RTP datagrams in arrival order and turns them into media units. RTPDecoder picks a
 * destination by payload type: in queue mode the untouched datagram waits for get_data, otherwise
 * it goes to the audio or video RTPStream. A stream sorts its packets by sequence number, releases
 * the packets of one timestamp once enough later timestamps are queued, and passes them to the
 * assembler for its media type. Assemblers copy payload bytes into media_data records drawn from
 * the stream's cache, after which the packets go back through the recycle callback or are deleted.
 */
#include "rtp/rtp_reorder.h"

#include <ctime>
#include <new>

#include "core/config.h"
#include "core/result.h"
#include "rtp/ps_demux.h"

namespace Ferrolite {

namespace {

// Serial-number order of 16-bit sequence numbers, so a packet from just
// before a wrap still sorts ahead of the ones after it.
inline bool seq_before(uint16_t a, uint16_t b) { return static_cast<int16_t>(a - b) < 0; }

// The payload of a packet of a released frame; false when the CSRC list or
// header extension does not fit.
bool locate(rtp_package_t* pkt, const uint8_t*& p, size_t& n) {
    // The packet went through init_rtp_packet in RTPStream::put_data, so its length is already the
    // payload length. A located payload may still be empty, which callers check themselves.
    if (init_rtp_payload(pkt) == kRtpNoPayload) return false;
    p = rtp_payload(pkt);
    n = rtp_payload_size(pkt);
    return true;
}

// Draws a cleared record from the stream's cache. The caller owns it until it is pushed to an
// output list or handed back with put_media_cache; null means no memory or a media type that has
// no records.
media_data* new_unit(RTPStream* s, uint8_t type, uint32_t ts) {
    media_data* m = s->get_media_cache();
    if (!m) return nullptr;
    m->type = type;
    m->timestamp = ts;
    m->data.clear();
    return m;
}

}  // namespace

// ---------------------------------------------------------------------------
// RTPStream

RTPStream::RTPStream() {
    m_queueLock.init();
    m_recordLock.init();
}

RTPStream::~RTPStream() {
    if (const uint32_t n = m_ssrcLog.take_more())
        log_info("rtp stream(%p) %u more ssrc changes after the first", static_cast<void*>(this), n);
    if (const uint32_t n = m_psOversize.take_more())
        log_info("rtp stream(%p) %u more oversized ps units dropped after the first", static_cast<void*>(this), n);
    free_data(0);
    // Packets in m_scratch have already left the queue, so free_data does not reach them.
    for (rtp_package_t* p : m_scratch) put_rtp_cache(p);
    m_scratch.clear();
}

// Drops the carried-over program stream bytes and returns the held units to the cache, so that
// nothing from before a loss is joined to what follows.
void RTPStream::ps_reset() {
    m_psCarry.clear();
    for (media_data* m : m_psHeld) put_media_cache(m);
    m_psHeld.clear();
}

size_t RTPStream::queued() {
    CAutoLock g(m_queueLock);
    return m_queue.size();
}

// Takes over the packet. Without a pool number or a recycle callback there is nowhere to return
// it, so it is deleted.
void RTPStream::put_rtp_cache(rtp_package_t* pkt) {
    if (!pkt) return;
    if (pkt->thread != kRtpNoPool && m_recycle)
        m_recycle(pkt);
    else
        delete pkt;
}

// Empties the queue, the record cache and the program stream state, then adopts the given SSRC.
// Passing 0 makes put_data learn the SSRC from the next packet.
int RTPStream::free_data(unsigned ssrc) {
    {
        CAutoLock g(m_queueLock);
        for (rtp_package_t* p : m_queue) delete p;
        m_queue.clear();
    }
    {
        CAutoLock g(m_recordLock);
        for (media_data* m : m_records) delete m;
        m_records.clear();
    }
    m_psCarry.clear();
    for (media_data* m : m_psHeld) delete m;
    m_psHeld.clear();
    m_ssrc = ssrc;
    return 0;
}

// Reuses the record returned last before allocating. Its type and timestamp are stale until
// new_unit sets them.
media_data* RTPStream::get_media_cache() {
    if (!m_records.empty()) {
        media_data* m = m_records.back();
        m_records.pop_back();
        return m;
    }
    switch (m_type) {
    case kMediaAAC: case kMediaPCMU: case kMediaPCMA: case kMediaH264: case kMediaH265:
    case kMediaPsH264: case kMediaPsH265:
        return new (std::nothrow) media_data();
    default:
        return nullptr;
    }
}

void RTPStream::put_media_cache(media_data* m) {
    if (!m) return;
    if (m_records.size() > kMaxCachedRecords) {
        delete m;
        return;
    }
    m->data.clear();
    m_records.push_back(m);
}

// Takes ownership of the record on every path: it is queued, or returned through put_rtp_cache
// when its length is out of range, it is a duplicate or the bound pushes it out. On entry the
// length is that of the whole datagram.
int RTPStream::put_data(udp_event* ev, unsigned bound) {
    if (!ev) return 0;
    if (ev->length < kRtpHeaderSize || ev->length > kRtpMaxPacket) {
        put_rtp_cache(ev);
        return 0;
    }
    // The SSRC is read before init_rtp_packet converts it, so m_ssrc holds and compares network
    // order; 0 stands for not yet learnt.
    uint32_t wire_ssrc;
    std::memcpy(&wire_ssrc, ev->data + 8, 4);
    if (m_ssrc == 0) {
        m_ssrc = wire_ssrc;
    } else if (wire_ssrc != m_ssrc) {
        // A new source numbers its packets independently, so the queued ones cannot be sorted
        // against it and are dropped.
        free_data(wire_ssrc);
        m_ssrcLog.print("rtp stream(%p) ssrc is changed", static_cast<void*>(this));
    }
    init_rtp_packet(nullptr, ev->length, ev);
    uint16_t n = rtp_seq(ev);

    CAutoLock g(m_queueLock);
    if (m_queue.empty() || seq_before(rtp_seq(m_queue.back()), n)) {
        m_queue.push_back(ev);
    } else if (rtp_seq(m_queue.back()) == n) {
        m_huge.print("rtp stream seq_num no equal(%d)!", n);
        // The lock is released first so that the recycle callback does not run while the queue is
        // locked.
        g.unlock();
        put_rtp_cache(ev);
        return 0;
    } else {
        // The search runs from the back, where a slightly late packet belongs. With 10, 11, 13
        // queued, 12 passes 13 and goes in after 11; with 65534, 0 queued, 65535 passes 0 and goes
        // in after 65534.
        auto it = m_queue.end();
        bool placed = false;
        while (it != m_queue.begin()) {
            --it;
            uint16_t q = rtp_seq(*it);
            if (q == n) {
                m_huge.print("rtp stream seq_num no equal1(%d)!", n);
                g.unlock();
                put_rtp_cache(ev);
                return 0;
            }
            if (seq_before(q, n)) {
                m_queue.insert(it + 1, ev);
                placed = true;
                break;
            }
        }
        if (!placed) m_queue.push_front(ev);
    }
    // A bound of 0 means no limit. Otherwise the oldest packets are collected under the lock and
    // returned after it is released.
    if (bound && m_queue.size() > bound) {
        std::vector<rtp_package_t*> old;
        while (m_queue.size() > bound) {
            old.push_back(m_queue.front());
            m_queue.pop_front();
        }
        g.unlock();
        for (rtp_package_t* p : old) put_rtp_cache(p);
        m_huge.print("rtp stream(%p) data queue too big and recycle buffer!!!", static_cast<void*>(this));
    }
    return 0;
}

// Moves the packets of the oldest timestamp to out. A result of -1 with out empty means not enough
// is queued yet; -1 with packets in out means a sequence gap, and the caller must still recycle
// them.
int RTPStream::get_data(std::vector<rtp_package_t*>& out) {
    CAutoLock g(m_queueLock);
    if (m_queue.size() < m_wait) return -1;
    // m_distinct is the timestamp count left from the last scan, so the queue is only rescanned
    // when that runs out. With m_wait 2 and timestamps 100, 200, 300, the count is 3 and 100 is
    // released; the next call finds 2, rescans, and waits for a fourth.
    if (m_wait >= m_distinct) {
        // remember at most five timestamps; later new ones overwrite the slots
        // 0 1 2 3 4 0, then again
        uint32_t slots[5] = {0, 0, 0, 0, 0};
        uint32_t filled = 0, later = 0;
        m_distinct = 0;
        for (rtp_package_t* p : m_queue) {
            uint32_t ts = rtp_timestamp(p);
            bool seen = false;
            // Only filled slots are compared, so a real timestamp of 0 is not mistaken for an
            // unused slot.
            for (uint32_t i = 0; i < filled; ++i)
                if (slots[i] == ts) {
                    seen = true;
                    break;
                }
            if (seen) continue;
            ++m_distinct;
            if (filled < 5) {
                slots[filled++] = ts;
            } else {
                uint32_t k = later % 6;
                slots[k < 5 ? k : 0] = ts;
                ++later;
            }
        }
        if (m_wait >= m_distinct) return -1;
    }
    --m_distinct;
    uint32_t frame_ts = 0;
    bool gap = false;
    bool first = true;
    uint16_t prev = 0;
    while (!m_queue.empty()) {
        rtp_package_t* p = m_queue.front();
        uint32_t ts = rtp_timestamp(p);
        // A frame_ts of 0 means no timestamp has been fixed yet, so leading packets with timestamp
        // 0 are released together with the first nonzero timestamp behind them.
        if (frame_ts != 0 && ts != frame_ts) break;
        if (frame_ts == 0 && ts != 0) frame_ts = ts;
        m_queue.pop_front();
        uint16_t s = rtp_seq(p);
        // The cast makes 0 the successor of 65535. prev starts afresh with each call, so only gaps
        // between packets released together are noticed here.
        if (!first && s != 0 && s != static_cast<uint16_t>(prev + 1)) gap = true;
        first = false;
        prev = s;
        out.push_back(p);
    }
    return gap ? -1 : 0;
}

// Releases at most one timestamp's packets and appends the units built from them. The assembler's
// result is not passed on: units finished before an error stay in out. AAC needs the AU header
// size first, and until it is known the queue is left alone.
int RTPStream::get_media_data(std::vector<media_data*>& out) {
    if (m_type == kMediaAAC && m_aulen == 0) return -1;
    m_scratch.clear();
    int r = get_data(m_scratch);
    if (m_scratch.empty()) return 0;
    if (r == 0) {
        switch (m_type) {
        case kMediaAAC: get_aac_frame(this, m_scratch, out); break;
        case kMediaPCMU:
        case kMediaPCMA: get_pcm_frame(this, m_scratch, out); break;
        case kMediaH264: get_h264_frame(this, m_scratch, out); break;
        case kMediaH265: get_h265_frame(this, m_scratch, out); break;
        case kMediaPsH264: get_data_ps(this, m_scratch, &out, nullptr); break;
        default: break;  // no demultiplexer for H.265 in program streams
        }
    } else {
        ps_reset();  // a unit open across a lost packet is broken
    }
    // The assemblers above copy payload bytes into their records, so the packets can go back as
    // soon as they return.
    for (rtp_package_t* p : m_scratch) put_rtp_cache(p);
    m_scratch.clear();
    return 0;
}

// Form for program streams that carry both kinds, with video and audio units going to separate
// lists. For other media types the released packets are recycled without producing units.
int RTPStream::get_media_data(std::vector<media_data*>& video, std::vector<media_data*>& audio) {
    m_scratch.clear();
    int r = get_data(m_scratch);
    if (r == 0 && m_type == kMediaPsH264)
        get_data_ps(this, m_scratch, &video, &audio);
    else if (r != 0 && !m_scratch.empty())
        ps_reset();
    for (rtp_package_t* p : m_scratch) put_rtp_cache(p);
    m_scratch.clear();
    return 0;
}

// ---------------------------------------------------------------------------
// Assemblers

int get_pcm_frame(RTPStream* s, std::vector<rtp_package_t*>& pkts, std::vector<media_data*>& out) {
    // Each packet becomes one unit holding the raw samples; there is no header to strip and
    // nothing spans packets.
    for (rtp_package_t* pkt : pkts) {
        const uint8_t* p;
        size_t n;
        if (!locate(pkt, p, n)) return -1;
        media_data* m = new_unit(s, 0, rtp_timestamp(pkt));
        if (!m) return -1;
        m->type = 0;
        m->data.assign(reinterpret_cast<const char*>(p), n);
        out.push_back(m);
    }
    return 0;
}

// Splits each packet into its access units. H is the header section's length in bits: with H = 32
// and A = 16, start is 6 and count is 2, so headers 0x0320 and 0x0640 give 100 bytes at offset 6
// and 200 at 106. A malformed packet ends the whole call, but units already appended stay in out.
int get_aac_frame(RTPStream* s, std::vector<rtp_package_t*>& pkts, std::vector<media_data*>& out) {
    int A = s->au_header_bits();
    if (A <= 0) return -1;
    for (rtp_package_t* pkt : pkts) {
        const uint8_t* p;
        size_t n;
        if (!locate(pkt, p, n)) return -1;
        if (n <= 1) return -1;
        size_t H = rd16(p);
        size_t start = 2 + H / 8;
        size_t count = H / static_cast<size_t>(A);
        if (n < start) return -1;
        if (count == 0) continue;
        // A tiny H with a small A can get here with only the two length bytes; without this test n
        // - 3 below would wrap around.
        if (n == 2) return -1;
        size_t hdr = 2, data = start;
        for (size_t i = 0; i < count; ++i) {
            // each header is 16 bits and must lie inside the header section
            if (hdr + 2 > start || i > (n - 3) / 2) return -1;
            size_t size = rd16(p + hdr) >> 3;
            hdr += 2;
            // A unit must lie completely within its packet; one continued in another packet is
            // refused.
            if (data + size > n) return -1;
            media_data* m = new_unit(s, 0, rtp_timestamp(pkt));
            if (!m) return -1;
            m->data.assign(reinterpret_cast<const char*>(p + data), size);
            out.push_back(m);
            data += size;
        }
    }
    return 0;
}

// Handles single NAL units (types up to 23), STAP-A aggregates (24) and FU-A fragments (28); other
// types are passed over. On failure the units already pushed stay in out.
int get_h264_frame(RTPStream* s, std::vector<rtp_package_t*>& pkts, std::vector<media_data*>& out) {
    // The fragmented unit being built, owned here until its end bit moves it to out. It does not
    // outlive the call, so all its fragments must share one timestamp.
    media_data* open = nullptr;
    int rc = 0;
    for (rtp_package_t* pkt : pkts) {
        const uint8_t* p;
        size_t n;
        if (!locate(pkt, p, n)) {
            rc = -1;
            break;
        }
        if (n == 0) continue;
        uint8_t t = p[0] & 0x1F;
        uint32_t ts = rtp_timestamp(pkt);
        if (t <= 23) {
            media_data* m = new_unit(s, t, ts);
            if (!m) {
                rc = -1;
                break;
            }
            m->data.assign(reinterpret_cast<const char*>(p), n);
            out.push_back(m);
        } else if (t == 24) {
            size_t pos = 1;
            while (pos < n) {
                if (pos + 2 > n) break;
                size_t size = rd16(p + pos);
                pos += 2;
                // Compared with what is left; n - pos cannot wrap because the two size bytes were
                // just found to fit.
                if (size > n - pos) {
                    s->huge().print("rtp(h264, seq: %d) bad fu_stap_a (nalu size too big)", rtp_seq(pkt));
                    pos = n + 1;
                    break;
                }
                // The size test also keeps p[pos] inside the payload when an empty entry comes
                // last.
                if (size > 0) {
                    uint8_t ut = p[pos] & 0x1F;
                    // every single-NAL type is media: slices of non-IDR
                    // pictures come aggregated too
                    if (ut >= 1 && ut <= 23) {
                        media_data* m = new_unit(s, ut, ts);
                        if (!m) {
                            rc = -1;
                            // This leaves only the inner loop; the rc test behind it ends the
                            // outer one.
                            break;
                        }
                        m->data.assign(reinterpret_cast<const char*>(p + pos), size);
                        out.push_back(m);
                    }
                }
                pos += size;
            }
            if (rc) break;
            if (pos != n) s->huge().print("oh !!!!!!!!");
        } else if (t == 28) {
            if (n < 2) continue;
            uint8_t fu = p[1];
            if (fu & 0x80) {
                // A new start while a unit is open means its end never came, so the partial unit
                // is discarded.
                if (open) s->put_media_cache(open);
                open = new_unit(s, fu & 0x1F, ts);
                if (!open) {
                    rc = -1;
                    break;
                }
                // Rebuilds the NAL header from the two fragment bytes: 0x7C and 0x85 give 0x60 |
                // 0x05 = 0x65, undoing what pack_h264 did.
                open->data.push_back(static_cast<char>((p[0] & 0xE0) | (fu & 0x1F)));
            } else if (!open) {
                s->huge().print("rtp(h264, seq: %d) fu_type_a the start fragment must is 1", rtp_seq(pkt));
                continue;
            }
            open->data.append(reinterpret_cast<const char*>(p + 2), n - 2);
            if (fu & 0x40) {
                out.push_back(open);
                open = nullptr;
            }
        }
    }
    // A unit still open has no end fragment and is not delivered.
    if (open) s->put_media_cache(open);
    return rc;
}

// Works like the H.264 assembler, but with two-byte NAL headers and fragments of type 49.
int get_h265_frame(RTPStream* s, std::vector<rtp_package_t*>& pkts, std::vector<media_data*>& out) {
    media_data* open = nullptr;
    int rc = 0;
    for (rtp_package_t* pkt : pkts) {
        const uint8_t* p;
        size_t n;
        if (!locate(pkt, p, n)) {
            rc = -1;
            break;
        }
        if (n < 2) continue;  // not even a payload header
        uint8_t t = (p[0] >> 1) & 0x3F;
        uint32_t ts = rtp_timestamp(pkt);
        // Aggregation packets (48) and PACI packets (50) are skipped, not unpacked.
        if (t == 48 || t == 50) continue;
        if (t == 49) {
            if (n < 3) continue;
            uint8_t fu = p[2];
            uint8_t ft = fu & 0x3F;
            if (fu & 0x80) {
                if (open) s->put_media_cache(open);
                open = new_unit(s, ft, ts);
                if (!open) {
                    rc = -1;
                    break;
                }
                // Puts the fragment's type back into bits 1 to 6 of the first header byte: 0x62
                // with type 19 gives 0x26. The second byte is taken over as it is.
                open->data.push_back(static_cast<char>((p[0] & 0x81) | (ft << 1)));
                open->data.push_back(static_cast<char>(p[1]));
            } else if (!open) {
                s->huge().print("rtp(h265, seq: %d) nal type(49) the start fragment must is 1.", rtp_seq(pkt));
                continue;
            }
            open->data.append(reinterpret_cast<const char*>(p + 3), n - 3);
            if (fu & 0x40) {
                out.push_back(open);
                open = nullptr;
            }
            continue;
        }
        media_data* m = new_unit(s, t, ts);
        if (!m) {
            rc = -1;
            break;
        }
        m->data.assign(reinterpret_cast<const char*>(p), n);
        out.push_back(m);
    }
    if (open) s->put_media_cache(open);
    return rc;
}

// ---------------------------------------------------------------------------
// RTPDecoder

RTPDecoder::RTPDecoder() { m_queueLock.init(); }

RTPDecoder::~RTPDecoder() { reset(); }

namespace {
// Returns null when memory runs out; the decoder's put_data then finds no target and gives the
// packets back.
RTPStream* make_stream(media_type t, const std::function<void(udp_event*)>& recycle) {
    RTPStream* s = new (std::nothrow) RTPStream();
    if (!s) return nullptr;
    s->set_type(t);
    s->set_recycle(recycle);
    return s;
}
}  // namespace

// The first of setaac and setpcm fixes the audio stream's media type until reset; a later call of
// either only changes a payload type number. The video setters share m_video in the same way.
void RTPDecoder::setaac(int pt) {
    m_ptAac = static_cast<uint16_t>(pt);
    if (!m_audio) m_audio = make_stream(kMediaAAC, m_recycle);
}

void RTPDecoder::setpcm(int pt) {
    m_ptPcm = static_cast<uint16_t>(pt);
    if (!m_audio) m_audio = make_stream(kMediaPCMU, m_recycle);
}

void RTPDecoder::seth264(int pt) {
    m_ptH264 = static_cast<uint16_t>(pt);
    if (!m_video) m_video = make_stream(kMediaH264, m_recycle);
}

void RTPDecoder::seth265(int pt) {
    m_ptH265 = static_cast<uint16_t>(pt);
    if (!m_video) m_video = make_stream(kMediaH265, m_recycle);
}

void RTPDecoder::setps(int pt) {
    m_ptPs = static_cast<uint16_t>(pt);
    if (!m_video) m_video = make_stream(kMediaPsH264, m_recycle);
}

// Has no effect before a video stream exists, so call it after seth264, seth265 or setps.
void RTPDecoder::setjitter(int n) {
    if (m_video) m_video->set_wait(n);
}

void RTPDecoder::setproxy(bool on) {
    m_proxySet = true;
    m_queueMode = on;
}

// Chosen on first use from the processor clock and then kept; a clock value of 0 is tried again on
// the next call.
uint32_t RTPDecoder::get_assrc() {
    if (m_assrc == 0) m_assrc = static_cast<uint32_t>(clock());
    return m_assrc;
}

uint32_t RTPDecoder::get_vssrc() {
    if (m_vssrc == 0) m_vssrc = static_cast<uint32_t>(clock());
    return m_vssrc;
}

// Follows RTSP interleaving, with video RTP on channel 0 and audio RTP on channel 2.
int RTPDecoder::get_channel(unsigned pt) const {
    if (pt == m_ptH264 || pt == m_ptH265) return 0;
    if (pt == m_ptAac || pt == m_ptPcm) return 2;
    return -1;
}

void RTPDecoder::give_back(udp_event* ev) {
    if (!ev) return;
    if (m_recycle)
        m_recycle(ev);
    else
        delete ev;
}

size_t RTPDecoder::queued() {
    CAutoLock g(m_queueLock);
    return m_queue.size();
}

// Takes ownership although it receives a reference: the record is queued, handed to a stream or
// given back even when refused, so it must be one that can be recycled or deleted, and the caller
// must not touch it afterwards.
int RTPDecoder::put_data(udp_event& ev) {
    size_t L = ev.length;
    if (L < kRtpHeaderSize) {
        give_back(&ev);
        return kRtpShort;
    }
    if (L > 1500) {
        m_huge.print("rtp parse(%p) recv data too big(%d)!", static_cast<void*>(this), static_cast<int>(L));
        give_back(&ev);
        return kRefused;
    }
    if (ev.data[0] & 0x10) {
        m_huge.print("rtp parse(%p) no supported extension header.", static_cast<void*>(this));
        give_back(&ev);
        return kRefused;
    }
    unsigned pt = static_cast<uint8_t>(ev.data[1]) & 0x7F;
    if (m_queueMode) {
        uint16_t seq = rd16(ev.data + 2);
        bool video;
        // For most types a field of 0 counts as unset, but m_ptPcm is compared plainly because 0
        // is the payload type of PCMU.
        if ((m_ptH264 && pt == m_ptH264) || (m_ptH265 && pt == m_ptH265))
            video = true;
        else if (m_ptAac && pt == m_ptAac)
            video = false;
        else if (pt == m_ptPcm)
            video = false;
        else if (m_ptPs && pt == m_ptPs)
            video = true;
        else {
            give_back(&ev);
            return kRefused;
        }
        const char* kind = video ? "video" : "audio";
        udp_event* drop = nullptr;
        {
            CAutoLock g(m_queueLock);
            uint16_t& last = video ? m_lastVideoSeq : m_lastAudioSeq;
            if (last != 0 && seq != last + 1)
                m_huge.print("rtp parse( %s ) %s maybe drop package!!!", m_url.c_str(), kind);
            last = seq;
            m_queue.push_back(&ev);
            // One record is added per call, so removing one is enough to keep the limit. It is
            // given back after the lock is released.
            if (m_queue.size() > static_cast<size_t>(Config::mRtpMaxCount)) {
                drop = m_queue.front();
                m_queue.pop_front();
            }
        }
        if (drop) {
            // one line per overflowing datagram would flood the log
            m_huge.print("rtp parse( %s ) %s recv queue too big!!!", m_url.c_str(), kind);
            give_back(drop);
        }
        // Rung once the record is queued and the lock is free, so a woken reader can fetch it at
        // once.
        if (DataBell* bell = m_bell.load(std::memory_order_acquire)) bell->ring();
        return kOk;
    }
    RTPStream* target = nullptr;
    if (pt == m_ptH264 || pt == m_ptH265 || pt == m_ptPs)
        target = m_video;
    else if (pt == m_ptAac || pt == m_ptPcm)
        target = m_audio;
    if (target) {
        target->put_data(&ev, m_bound);
        return kOk;
    }
    // Types 72 to 76 are RTCP packet types 200 to 204 with the top bit masked off (200 & 0x7F is
    // 72). They are dropped without a log line, as are 0 and 8, the fixed PCMU and PCMA types.
    if (pt != m_ptH264 && pt != m_ptH265 && pt != m_ptAac && pt != m_ptPs && pt != 0 && pt != 8 &&
        !(pt >= 72 && pt <= 76))
        m_huge.print("unknown rtp payload type(%d).", pt);
    give_back(&ev);
    return kOk;
}

// Hands the oldest queued datagram to the caller, still in network order and with its full length.
// It goes back through the pointer form of put_data.
udp_event* RTPDecoder::get_data() {
    CAutoLock g(m_queueLock);
    if (m_queue.empty()) return nullptr;
    udp_event* ev = m_queue.front();
    m_queue.pop_front();
    return ev;
}

// Despite sharing its name with the receiving form, this returns a finished record and queues
// nothing.
int RTPDecoder::put_data(udp_event* ev) {
    give_back(ev);
    return 0;
}

int RTPDecoder::get_aac(std::vector<media_data*>& out) {
    return m_audio ? m_audio->get_media_data(out) : 0;
}

int RTPDecoder::get_h264(std::vector<media_data*>& out) {
    // Program streams also come out here, since setps creates the stream as kMediaPsH264.
    if (m_video && (m_ptH264 || m_ptPs)) return m_video->get_media_data(out);
    return 0;
}

int RTPDecoder::get_h265(std::vector<media_data*>& out) {
    if (m_video && m_ptH265) return m_video->get_media_data(out);
    return 0;
}

// Destroys both streams and leaves queue mode, but keeps the payload type numbers. The setters
// must run again before media can be assembled, and no other call may be using the streams
// meanwhile.
void RTPDecoder::reset() {
    m_lastVideoSeq = 0;
    m_lastAudioSeq = 0;
    delete m_audio;
    delete m_video;
    m_audio = nullptr;
    m_video = nullptr;
    m_queueMode = false;
    m_proxySet = false;
    std::deque<udp_event*> q;
    {
        CAutoLock g(m_queueLock);
        // Swapping keeps the lock short; the records are deleted outside it.
        q.swap(m_queue);
    }
    for (udp_event* ev : q) delete ev;
}

}  // namespace Ferrolite
