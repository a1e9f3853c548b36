/*
 * Turns the byte stream of one RTSP connection into two queues: text messages and "$" interleaved
 * frames. Both putData overloads append to m_buffer and call decode, which looks at the first byte
 * of each unit to choose decode_frame or decode_message and cuts the decoded front off once at the
 * end. An incomplete unit stays in the buffer until a later call brings the rest. Messages belong
 * to the feeding thread and have no lock; frames, the record supplier and the queue bound share
 * m_frameLock, so another thread can take frames. Whoever takes a unit from either queue must
 * delete it.
 */
#include "rtsp/rtsp_decoder.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/result.h"
#include "core/ring_buffer.h"

using Ferrolite::udp_event;

namespace {
// Stores the pointer, not a copy, so text must outlive the call; the callers pass literals. The
// constant false lets a parser report and return in one statement.
bool fail(const char** why, const char* text) {
    if (why) *why = text;
    return false;
}
}  // namespace

RTSPTcpData::~RTSPTcpData() {
    if (!m_record) return;
    // The release is shared by pointer, so a frame taken from the queue can still hand its record
    // back after set_alloc has installed another pair.
    if (m_release && *m_release)
        (*m_release)(m_record);
    else
        delete m_record;
}

int RTSPTcpData::obtain(const rtsp_alloc& alloc) {
    // A record already held is kept untouched: in the middle of a frame it contains the payload
    // bytes received so far.
    if (m_record) return 0;
    if (alloc) {
        m_record = alloc();
    } else {
        m_record = new (std::nothrow) udp_event;
        if (m_record) {
            m_record->length = 0;
            m_record->mark = -1;
            m_record->thread = 0xffff;
        }
    }
    if (!m_record) return Ferrolite::kNoMemory;
    // A supplied record may still carry the length of an earlier use.
    m_record->length = 0;
    return 0;
}

int RTSPTcpData::putData(std::string& buffer, const rtsp_alloc& alloc) {
    size_t used = 0;
    int rc = putData(buffer.data(), buffer.size(), used, alloc);
    // Bytes taken are erased whatever the result, so after kContinue the caller only appends new
    // data and calls again.
    buffer.erase(0, used);
    return rc;
}

int RTSPTcpData::putData(const char* data, size_t size, size_t& used, const rtsp_alloc& alloc) {
    used = 0;
    // Zero means a new frame starts. The four header bytes must arrive together, as a shorter span
    // is left unconsumed; the payload may come in pieces.
    if (m_consumed == 0) {
        if (size < 4) return Ferrolite::kContinue;
        std::memcpy(m_header, data, 4);
        // Big-endian length of the payload alone: bytes 0x01 0x2C give 300.
        m_length = static_cast<uint16_t>((m_header[2] << 8) | m_header[3]);
        m_consumed = 4;
        used = 4;
        m_wire.clear();
    }
    if (m_length > kRtspMaxFrame) {
        m_consumed = 0;
        return kRtspFrameTooLong;
    }
    // m_consumed counts the header too. With a length of 100 and 30 payload bytes stored it is 34,
    // so have is 30 and want is 70.
    size_t have = m_consumed - 4;
    size_t want = m_length - have;
    size_t avail = size - used;
    if (int rc = obtain(alloc)) {
        m_consumed = 0;
        return rc;
    }
    // A zero-length frame has want 0, so it skips this branch and completes at once with an empty
    // record.
    if (avail < want) {
        std::memcpy(m_record->data + have, data + used, avail);
        used += avail;
        m_consumed += static_cast<uint32_t>(avail);
        m_record->length = static_cast<uint16_t>(have + avail);
        return Ferrolite::kContinue;
    }
    std::memcpy(m_record->data + have, data + used, want);
    used += want;
    m_record->length = m_length;
    m_consumed = 0;
    return Ferrolite::kOk;
}

std::string RTSPTcpData::getTcpData() {
    if (!m_record) return {};
    // The cached copy is dropped by setSsrc and by the next frame's header. Bytes changed directly
    // in the record after the first call don't show up here.
    if (m_wire.empty()) {
        m_wire.reserve(4 + m_record->length);
        m_wire.push_back('$');
        m_wire.push_back(static_cast<char>(m_header[1]));
        m_wire.push_back(static_cast<char>(m_record->length >> 8));
        m_wire.push_back(static_cast<char>(m_record->length & 0xff));
        m_wire.append(m_record->data, m_record->length);
    }
    return m_wire;
}

int RTSPTcpData::getPayload() const {
    if (!m_record || m_record->length <= 11) return -1;
    // The top bit of this byte is the RTP marker: 0xE0 gives payload type 96.
    return static_cast<uint8_t>(m_record->data[1]) & 0x7f;
}

void RTSPTcpData::setSsrc(uint32_t ssrc) {
    if (!m_record || m_record->length <= 11) return;
    // The SSRC fills bytes 8 to 11 of the RTP header in network order, which is why shorter
    // payloads are left alone.
    m_record->data[8] = static_cast<char>(ssrc >> 24);
    m_record->data[9] = static_cast<char>(ssrc >> 16);
    m_record->data[10] = static_cast<char>(ssrc >> 8);
    m_record->data[11] = static_cast<char>(ssrc);
    m_wire.clear();
}

RTSPDecoder::RTSPDecoder() { m_frameLock.init(); }

RTSPDecoder::~RTSPDecoder() {
    // Frames go first, through clear_frames, so their records return by the release.
    clear_frames();
    for (RTSPPackage* p : m_messages) delete p;
}

RTSPPackage* RTSPDecoder::getPacket() {
    if (m_messages.empty()) return nullptr;
    RTSPPackage* p = m_messages.front();
    m_messages.pop_front();
    return p;
}

RTSPTcpData* RTSPDecoder::getData() {
    CAutoLock guard(m_frameLock);
    if (m_frames.empty()) return nullptr;
    RTSPTcpData* f = m_frames.front();
    m_frames.pop_front();
    return f;
}

size_t RTSPDecoder::getFrameCount() {
    CAutoLock guard(m_frameLock);
    return m_frames.size();
}

void RTSPDecoder::set_alloc(rtsp_alloc alloc, rtsp_release release) {
    std::shared_ptr<const rtsp_release> back;
    // An empty release leaves the pointer null, and frames then delete their records. Frames
    // already queued keep the release they were given when decoded.
    if (release) back = std::make_shared<const rtsp_release>(std::move(release));
    CAutoLock guard(m_frameLock);
    m_alloc = std::move(alloc);
    m_release = std::move(back);
}

void RTSPDecoder::set_max_frames(size_t max) {
    CAutoLock guard(m_frameLock);
    m_maxFrames = max;
    // A lowered bound trims the queue at once, oldest first; zero skips the loop.
    while (m_maxFrames && m_frames.size() > m_maxFrames) {
        delete m_frames.front();
        m_frames.pop_front();
        ++m_dropped;
    }
}

size_t RTSPDecoder::clear_frames() {
    std::deque<RTSPTcpData*> gone;
    {
        CAutoLock guard(m_frameLock);
        gone.swap(m_frames);
        // the records go back while the supplier's owner still counts on them
        for (RTSPTcpData* f : gone) delete f;
    }
    // The deque still has its entries after the deletes, so its size is the number dropped.
    return gone.size();
}

void RTSPDecoder::refused(const char* fmt, ...) {
    char text[192];
    va_list ap;
    va_start(ap, fmt);
    // Longer text is cut to 191 characters plus the terminator.
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    m_error = text;
}

void RTSPDecoder::push_frame(RTSPTcpData* frame) {
    // called with the frame lock held
    if (m_maxFrames && m_frames.size() >= m_maxFrames) {
        delete m_frames.front();
        m_frames.pop_front();
        ++m_dropped;
    }
    m_frames.push_back(frame);
    m_queued = true;
}

int RTSPDecoder::putData(ring_buffer& ring) {
    if (ring.stored > 0 && ring.area) {
        const int64_t cap = ring.area_end - ring.area;
        const int64_t off = ring.read_pos - ring.area;
        // The stored bytes may wrap around the end of the area. With a capacity of 1000, a read
        // offset of 900 and 300 stored, 100 come from the tail and the other 200 from the start.
        int64_t first = cap - off;
        if (first > ring.stored) first = ring.stored;
        m_buffer.append(reinterpret_cast<const char*>(ring.read_pos), static_cast<size_t>(first));
        if (first < ring.stored)
            m_buffer.append(reinterpret_cast<const char*>(ring.area), static_cast<size_t>(ring.stored - first));
        ring.consume(ring.stored);
    }
    return decode();
}

int RTSPDecoder::putData(const char* data, size_t size) {
    if (data && size) m_buffer.append(data, size);
    return decode();
}

int RTSPDecoder::decode() {
    int rc = Ferrolite::kOk;
    // Set by the first frame that needs the lock and cleared nowhere in the loop, so the lock is
    // taken at most once per call and released below.
    bool locked = false;
    while (m_pos < m_buffer.size()) {
        const bool dollar = m_buffer[m_pos] == '$';
        if (m_mode != dollar) {
            m_mode = dollar;
            // The searched distance belongs to a text message and means nothing once the kind of
            // unit changes.
            m_scanned = 0;
        }
        rc = m_mode ? decode_frame(locked) : decode_message();
        // A unit that fails or is incomplete leaves m_pos at its first byte, so the cut below
        // removes only the units finished before it.
        if (rc != Ferrolite::kOk) break;
    }
    if (locked) m_frameLock.unlock();
    if (m_pos) {
        m_buffer.erase(0, m_pos);
        m_pos = 0;
    }
    // Rung after the unlock, so a woken reader doesn't run straight into the lock still held here.
    if (m_queued) {
        m_queued = false;
        if (DataBell* bell = m_bell.load(std::memory_order_acquire)) bell->ring();
    }
    return rc;
}

int RTSPDecoder::decode_frame(bool& locked) {
    const size_t avail = m_buffer.size() - m_pos;
    // Also keeps the unsigned avail - 4 below from wrapping.
    if (avail <= 3) return Ferrolite::kContinue;
    const uint8_t* h = reinterpret_cast<const uint8_t*>(m_buffer.data() + m_pos);
    const size_t length = static_cast<size_t>((h[2] << 8) | h[3]);
    if (length > avail - 4) return Ferrolite::kContinue;
    if (length > kRtspMaxFrame) {
        refused("rtsp-parse(%p) rtp package length too big!!!", static_cast<void*>(this));
        return kRtspFrameTooLong;
    }
    // Steps over the frame without a record or the frame lock; m_dropped is atomic, so it can be
    // counted here.
    if (m_discard) {
        m_pos += 4 + length;
        ++m_dropped;
        return Ferrolite::kOk;
    }
    // one lock for the whole run of frames of this read
    if (!locked) {
        m_frameLock.lock();
        locked = true;
    }
    RTSPTcpData* frame = new (std::nothrow) RTSPTcpData;
    if (!frame) return Ferrolite::kNoMemory;
    frame->set_release(m_release);
    size_t used = 0;
    // The whole frame is in the buffer and its length is checked, so this one call completes it
    // unless no record can be had.
    if (frame->putData(m_buffer.data() + m_pos, avail, used, m_alloc) == Ferrolite::kOk)
        push_frame(frame);
    else
        delete frame;  // no record: this frame is lost, the next unit goes on
    m_pos += 4 + length;
    return Ferrolite::kOk;
}

int RTSPDecoder::decode_message() {
    const size_t avail = m_buffer.size() - m_pos;
    // Backs up three bytes because the blank line may be split between reads: if 50 bytes were
    // searched and they end in "\r\n\r", the search resumes at 47 and finds it.
    const size_t from = m_scanned > 3 ? m_scanned - 3 : 0;
    size_t end = m_buffer.find("\r\n\r\n", m_pos + from);
    if (end == std::string::npos) {
        m_scanned = avail;
        if (avail > m_maxHeader) {
            refused("rtsp-parse header length too long!!!");
            return Ferrolite::kRefused;
        }
        return Ferrolite::kContinue;
    }
    const size_t block = end - m_pos + 4;
    // Kept for the case where the body is still missing: the next call then finds the same blank
    // line at once instead of searching the headers again.
    m_scanned = end - m_pos;
    // a whole block over the limit is no better than one still growing
    if (m_maxHeader && block > m_maxHeader) {
        refused("rtsp-parse header length too long!!!");
        return Ferrolite::kRefused;
    }
    RTSPPackage* pkg = new (std::nothrow) RTSPPackage;
    if (!pkg) {
        refused("rtsp-parse put data(%p) not enought memory", static_cast<void*>(this));
        return Ferrolite::kNoMemory;
    }
    const char* why = nullptr;
    if (!parse_header(m_buffer.substr(m_pos, block), pkg, &why)) {
        refused("%s", why ? why : "");
        delete pkg;
        return Ferrolite::kRefused;
    }
    int64_t length = 0;
    if (pkg->content_length(length) != 0 || length > kRtspMaxBody) {
        refused("rtsp-parse(%p) bad content length(%s)", static_cast<void*>(this),
                pkg->get_field("Content-Length").substr(0, 32).c_str());
        delete pkg;
        return Ferrolite::kRefused;
    }
    // The parsed package is thrown away and the header parsed again when more bytes arrive;
    // nothing of a half-received message is kept outside m_buffer.
    if (avail < block + static_cast<size_t>(length)) {
        delete pkg;
        return Ferrolite::kContinue;
    }
    if (length) pkg->set_body(m_buffer.substr(m_pos + block, static_cast<size_t>(length)));
    m_pos += block + static_cast<size_t>(length);
    m_scanned = 0;
    m_messages.push_back(pkg);
    return Ferrolite::kOk;
}

bool RTSPDecoder::parse_first_line(const std::string& line, RTSPPackage* package, const char** why) {
    size_t tag = line.find("RTSP");
    if (tag == std::string::npos) {
        return fail(why, "rtsp-package first line not include rtsp tag");
    }
    if (tag == 0) {
        package->set_type(false);
        size_t a = line.find(' ');
        if (a == std::string::npos) {
            return fail(why, "rtsp-package first line response not include version");
        }
        // "RTSP/1.0 200 OK" has its spaces at 8 and 12, giving status "200" and reason "OK". The
        // second space is required even when the reason is empty.
        size_t b = line.find(' ', a + 1);
        if (b == std::string::npos) {
            return fail(why, "rtsp-package first line response not include status");
        }
        package->set_version(line.substr(0, a));
        package->set_status(line.substr(a + 1, b - a - 1));
        package->set_reason(line.substr(b + 1));
        return true;
    }
    size_t a = line.find(' ');
    if (a == std::string::npos) {
        return fail(why, "rtsp-package first line request not include method");
    }
    size_t b = line.find(' ', a + 1);
    if (b == std::string::npos) {
        return fail(why, "rtsp-package first line request not include url");
    }
    package->set_method(line.substr(0, a));
    package->set_url(line.substr(a + 1, b - a - 1));
    package->set_version(line.substr(b + 1));
    return true;
}

bool RTSPDecoder::parse_header(std::string block, RTSPPackage* package, const char** why) {
    size_t pos = 0;
    bool first = true;
    for (;;) {
        const size_t left = block.size() - pos;
        // After the last field's line is consumed, only the two bytes of the blank line are left,
        // which ends the loop.
        if (left == 0 || (left == 2 && block.compare(pos, 2, "\r\n") == 0) ||
            (left == 4 && block.compare(pos, 4, "\r\n\r\n") == 0))
            return true;
        size_t eol = block.find("\r\n", pos);
        if (eol == std::string::npos) {
            return fail(why, "rtsp-package header parse line failed");
        }
        std::string line = block.substr(pos, eol - pos);
        pos = eol + 2;
        if (first) {
            first = false;
            if (!parse_first_line(line, package, why)) return false;
            continue;
        }
        std::string name, value;
        if (!rtsp_key_value(line, ":", name, value)) {
            return fail(why, "rtsp-package header parse head failed");
        }
        // Strips leading spaces only; a value made up of nothing but spaces is stored as empty.
        size_t v = value.find_first_not_of(' ');
        package->set_field(name, v == std::string::npos ? std::string() : value.substr(v));
    }
}
