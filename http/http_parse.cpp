/*
 * Turns a byte stream into HttpPackage objects, keeping its place between calls so that input may
 * be cut anywhere. put_data appends to m_buffer and lets run repeat the cycle of head, framing
 * decision, body and hand-over until the input is used up or more is needed. The reading steps
 * only advance m_pos, and put_data removes the consumed bytes once at the end. Bodies stay in
 * memory until they pass a limit, then go to a spill file that belongs to the parser until
 * finish_message gives it to the message.
 */
#include "http/http_parse.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include "core/config.h"
#include "core/os.h"
#include "core/files.h"
#include "core/log.h"
#include "core/result.h"
#include "http/http_utils.h"

using Ferrolite::kContinue;
using Ferrolite::kNoMemory;
using Ferrolite::kOk;
using Ferrolite::kRefused;

namespace {

// an in-memory chunked body holds at most this many chunks before it spills,
// so a stream of tiny chunks cannot cost far more memory than its bytes
constexpr size_t kMaxMemoryChunks = 1024;
// input storage kept between messages; beyond this it shrinks to what it holds
constexpr size_t kKeptBuffer = 256 * 1024;
// hex digits plus an extension the size line may carry before its CRLF
constexpr size_t kMaxChunkLine = 16;

}  // namespace

// Messages already taken with get_packet have left m_finished and belong to the caller, so only
// the uncollected ones are deleted here.
HttpParse::~HttpParse() {
    drop_current();
    for (HttpPackage* p : m_finished) delete p;
    m_finished.clear();
}

uint32_t HttpParse::header_limit() const {
    if (m_maxHeader) return m_maxHeader;
    return Config::mHttpMaxHeader > 0 ? static_cast<uint32_t>(Config::mHttpMaxHeader) : 8192u;
}

// This is the threshold for spilling to disk, not a maximum size. A body of exactly the limit
// stays in memory, and without any setting the threshold is 64 MiB.
uint64_t HttpParse::body_limit() const {
    if (m_maxBody) return m_maxBody;
    return Config::mHttpMaxBody > 0 ? static_cast<uint64_t>(Config::mHttpMaxBody) : 67108864u;
}

HttpPackage* HttpParse::get_packet() {
    if (m_finished.empty()) return nullptr;
    HttpPackage* p = m_finished.front();
    m_finished.pop_front();
    return p;
}

// Splits at the first sep only, so "a=b=c" with "=" gives "a" and "b=c". On false, key and value
// keep what they held.
bool HttpParse::get_key_value(const std::string& text, const std::string& sep, std::string& key,
                              std::string& value) {
    if (text.empty() || sep.empty()) return false;
    const size_t at = text.find(sep);
    if (at == std::string::npos) return false;
    key = text.substr(0, at);
    value = text.substr(at + sep.size());
    return true;
}

// Appends to params without clearing it. "/p?a=1&b&c=2" adds a=1 and c=2. Decoding comes after the
// split, so an encoded "&" or "=" inside a value cannot divide it.
bool HttpParse::get_query(const std::string& target, std::list<_tagHttpHead>& params) {
    const size_t q = target.find('?');
    if (q == std::string::npos) return false;
    size_t pos = q + 1;
    while (pos < target.size()) {
        size_t amp = target.find('&', pos);
        if (amp == std::string::npos) amp = target.size();
        std::string name, value;
        if (get_key_value(target.substr(pos, amp - pos), "=", name, value))
            params.push_back({HttpUtils::decode_url(name), HttpUtils::decode_url(value)});
        pos = amp + 1;
    }
    return true;
}

// Abandons the message in progress and resets all per-body state for the next head. A target is
// the caller's object and is not deleted. m_buffer, m_pos and m_refused are left alone.
void HttpParse::drop_current() {
    if (m_current && !m_currentIsTarget) delete m_current;
    m_current = nullptr;
    m_currentIsTarget = false;
    if (m_spill) {
        fclose(m_spill);
        m_spill = nullptr;
    }
    if (!m_spillPath.empty()) {
        Ferrolite::delete_file(m_spillPath);
        m_spillPath.clear();
    }
    m_spilled = 0;
    m_chunked = false;
    m_length = 0;
    m_chunkRemain = -1;
    m_chunkData.clear();
    m_chunkBytes = 0;
}

// The spill members are cleared as soon as the message has the file, and m_current once it is
// queued. Otherwise the drop_current at the end would close, delete or free what was just handed
// over.
void HttpParse::finish_message() {
    if (m_spill) {
        fflush(m_spill);
        m_current->set_file(m_spill, m_spillPath);
        m_spill = nullptr;
        m_spillPath.clear();
    }
    if (!m_currentIsTarget) m_finished.push_back(m_current);
    m_current = nullptr;
    drop_current();
}

// A refused body is final: every later call returns kHttpBodyRefused without storing its input.
// Exceptions end here as result codes, kNoMemory for a failed allocation and kRefused for the
// rest.
int HttpParse::put_data(const char* data, uint64_t len, HttpPackage* target) {
    if (m_refused) return kHttpBodyRefused;
    // An empty call is reported as kHttpNoData unless a spill file is open, in which case the run
    // goes on with what is buffered.
    if (!data || len == 0) {
        if (!m_spill) return kHttpNoData;
        len = 0;
    }
    int r;
    try {
        if (len) m_buffer.append(data, len);
        r = run(target);
    } catch (const std::bad_alloc&) {
        r = kNoMemory;
    } catch (...) {
        r = kRefused;
    }
    // a target must come whole in one call: an unfinished one is let go
    if (m_current && m_currentIsTarget && r != kOk) drop_current();
    if (m_pos) {
        m_buffer.erase(0, m_pos);
        m_pos = 0;
    }
    // the room a large body took is given back once it has been taken
    if (m_buffer.capacity() > kKeptBuffer && m_buffer.size() < m_buffer.capacity() / 4) m_buffer.shrink_to_fit();
    return r;
}

int HttpParse::run(HttpPackage* target) {
    for (;;) {
        // A message still set here was left unfinished by an earlier call, so its head and framing
        // are already settled and only the body reader resumes.
        if (!m_current) {
            int r = read_head(target);
            if (r != kOk) return r;
            // Only the first message goes into the target. Those after it are allocated and
            // queued, and may stay unfinished across calls.
            target = nullptr;
            r = start_body();
            if (r != kOk) return r;
        }
        const int r = m_chunked ? read_chunked_body() : read_length_body();
        if (r != kOk) return r;
        finish_message();
        // start_body reports a refusal as kOk so that the head is finished and queued first.
        // Moving m_pos to the end then makes put_data erase the remaining input.
        if (m_refused) {
            // the refused body's bytes are not the start of anything
            m_pos = m_buffer.size();
            return kHttpBodyRefused;
        }
        // Stopping here gives kOk for input that ends exactly with a message; another read_head on
        // no bytes would answer kContinue.
        if (avail() == 0) return kOk;
    }
}

// m_pos moves only once the whole head is present, so a partial head is searched again from its
// start on the next call.
int HttpParse::read_head(HttpPackage* target) {
    const size_t end = m_buffer.find("\r\n\r\n", m_pos);
    const uint32_t limit = header_limit();
    if (end == std::string::npos) {
        // Input with a complete line but no "HTTP" in what is buffered is refused at once rather
        // than collected up to the header limit.
        if (m_buffer.find("\r\n", m_pos) != std::string::npos &&
            m_buffer.find("HTTP", m_pos) == std::string::npos) {
            log_info("http-parse bad data");
            return kRefused;
        }
        if (avail() > limit) {
            log_info("http-parse header length too long!!!");
            return kHttpHeadTooLarge;
        }
        return kContinue;
    }
    // The 4 counts the blank line's CRLFs into the head. With a limit of 8192, a head of 8192
    // bytes passes and one of 8193 does not.
    const size_t head_len = end - m_pos + 4;
    if (head_len > limit) {
        log_info("http-parse header length too long!!!");
        return kHttpHeadTooLarge;
    }
    HttpPackage* pkg = target ? target : new (std::nothrow) HttpPackage();
    if (!pkg) {
        log_info("http-parse not enought memory");
        return kNoMemory;
    }
    // Recorded before parsing, so that drop_current or the destructor can still release the
    // message if parsing fails or throws.
    m_current = pkg;
    m_currentIsTarget = target != nullptr;
    const bool ok = pkg->parse_hdr(m_buffer.substr(m_pos, head_len));
    m_pos += head_len;
    if (!ok) {
        drop_current();
        return kRefused;
    }
    return kOk;
}

// Decides how the body will be read and sets m_length and m_chunked for the body readers. A
// failure drops the message before any body byte is consumed.
int HttpParse::start_body() {
    HttpPackage* pkg = m_current;
    if (!pkg->valid_version()) {
        log_info("http-parse no support version");
        drop_current();
        return kRefused;
    }
    m_length = pkg->get_length();
    m_chunked = pkg->is_chunked();
    // Framing that two parties could read differently is refused outright, so
    // no body byte can ever be taken for the start of another request.
    int lengths = 0;
    bool coded = false;
    std::string first_length;
    bool lengths_differ = false;
    for (const auto& h : pkg->get_headers()) {
        // Content-Length values are compared as text: "5" twice is accepted, while "5" with "6",
        // or "5" with "05", counts as disagreeing.
        if (ascii_iequals(h.name, "content-length")) {
            if (lengths++ == 0)
                first_length = h.value;
            else if (h.value != first_length)
                lengths_differ = true;
        } else if (ascii_iequals(h.name, "transfer-encoding")) {
            coded = true;
        }
    }
    if ((coded && lengths > 0) || (coded && !m_chunked) || lengths_differ) {
        log_info("http-parse ambiguous body length");
        drop_current();
        return kHttpBadRequest;
    }
    // With the length zeroed and chunking off, read_length_body returns kOk at once, so the
    // refused message completes as a head without a body.
    if ((m_chunked || m_length > 0) && m_gate && !m_gate(*pkg)) {
        pkg->m_bodyRefused = true;
        m_length = 0;
        m_chunked = false;
        m_refused = true;
        return kOk;
    }
    // A declared length is known up front, so its file is opened before the first byte. Chunked
    // bodies have no total yet and are judged in take_chunk_data.
    if (!m_chunked && m_length > body_limit()) return open_spill();
    return kOk;
}

int HttpParse::open_spill() {
    const std::string dir = Ferrolite::get_work_path(true) + "tmp";
    if (!Ferrolite::is_directory(dir)) Ferrolite::create_directory(dir);
    m_spillPath = Ferrolite::unique_file_name(dir + "/.cache");
    if (m_spillPath.empty()) return kHttpSpillFailed;
    m_spill = Ferrolite::os_fopen(m_spillPath, "w+b");
    if (!m_spill) {
        Ferrolite::delete_file(m_spillPath);
        m_spillPath.clear();
        return kHttpSpillFailed;
    }
    m_spilled = 0;
    return kOk;
}

// m_spilled grows only after a complete write, because read_length_body works out the bytes still
// missing from it.
bool HttpParse::spill_write(const char* p, uint64_t n) {
    if (n && fwrite(p, 1, n, m_spill) != n) return false;
    m_spilled += n;
    return true;
}

int HttpParse::read_length_body() {
    if (m_length == 0) return kOk;
    if (m_spill) {
        // exactly the body: what follows it is the next request's
        const uint64_t n = std::min<uint64_t>(avail(), m_length - m_spilled);
        if (!spill_write(m_buffer.data() + m_pos, n)) return kHttpSpillFailed;
        m_pos += n;
        return m_spilled < m_length ? kContinue : kOk;
    }
    // Below the threshold the body waits in m_buffer until it is whole and is then set in one
    // step.
    if (avail() < m_length) return kContinue;
    m_current->set_body(m_buffer.substr(m_pos, m_length));
    m_pos += m_length;
    return kOk;
}

int HttpParse::take_chunk_data(const char* p, uint64_t n) {
    // The incoming piece is counted before it is stored: with a limit of 10, 6 bytes held and 5
    // arriving make 11, which opens the file. Finished chunks are written first, then the partial
    // one, then this piece, which keeps the body in order.
    if (!m_spill && (m_chunkBytes + n > body_limit() || m_current->m_chunks.size() >= kMaxMemoryChunks)) {
        const int r = open_spill();
        if (r != kOk) return r;
        for (const std::string& c : m_current->m_chunks)
            if (!spill_write(c.data(), c.size())) return kHttpSpillFailed;
        m_current->m_chunks.clear();
        if (!spill_write(m_chunkData.data(), m_chunkData.size())) return kHttpSpillFailed;
        m_chunkData.clear();
    }
    m_chunkBytes += n;
    if (m_spill) return spill_write(p, n) ? kOk : kHttpSpillFailed;
    m_chunkData.append(p, n);
    return kOk;
}

// A state machine on m_chunkRemain that can stop at any byte. For "5", CRLF, "hello", CRLF, "0",
// CRLF, CRLF it goes from -1 to 5, to -2 once the data is in, back to -1, then to -3 and kOk.
int HttpParse::read_chunked_body() {
    for (;;) {
        if (m_chunkRemain == -1) {
            const size_t eol = m_buffer.find("\r\n", m_pos);
            if (eol == std::string::npos) {
                // One byte beyond the limit is tolerated because it may be the CR of a CRLF whose
                // LF has not arrived.
                if (avail() > kMaxChunkLine + 1) {
                    log_info("http-parse parse the http chunked data has failed2");
                    return kRefused;
                }
                return kContinue;
            }
            const size_t n = eol - m_pos;
            if (n == 0) {
                log_info("http-parse parse the http chunked data has failed1");
                return kRefused;
            }
            if (n > kMaxChunkLine) {
                log_info("http-parse parse the http chunked data has failed2");
                return kRefused;
            }
            char line[kMaxChunkLine + 1];
            memcpy(line, m_buffer.data() + m_pos, n);
            line[n] = '\0';
            // digits up to the first non-hex character; none reads as 0
            uint64_t size = 0;
            size_t i = 0;
            while (i < n && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            for (; i < n && std::isxdigit(static_cast<unsigned char>(line[i])); ++i) {
                size = size * 16 + static_cast<uint64_t>(HttpUtils::hexChar2dec(line[i]));
                // Tested after each digit, so size cannot overflow however many digits follow:
                // "7fffffff" is accepted and "80000000" is refused.
                if (size > 0x7fffffffu) {
                    log_info("http-parse parse the http chunked data has failed2");
                    return kRefused;
                }
            }
            m_pos = eol + 2;
            m_chunkRemain = size == 0 ? -3 : static_cast<int64_t>(size);
            continue;
        }
        // Both states need exactly CRLF. After the zero chunk this means that trailer fields are
        // refused.
        if (m_chunkRemain == -2 || m_chunkRemain == -3) {
            if (avail() < 2) return kContinue;
            if (m_buffer.compare(m_pos, 2, "\r\n") != 0) {
                log_info("http-parse parse the http chunked data has failed1");
                return kRefused;
            }
            m_pos += 2;
            if (m_chunkRemain == -3) return kOk;
            // With a spill file open, the chunk's bytes were already written as they arrived, so
            // nothing is queued in memory.
            if (!m_spill) {
                m_current->set_chunk(m_chunkData);
                m_chunkData.clear();
            }
            m_chunkRemain = -1;
            continue;
        }
        const uint64_t n = std::min<uint64_t>(avail(), static_cast<uint64_t>(m_chunkRemain));
        // The chunk still lacks data at this point, so n is 0 only when the buffer has run out.
        if (n == 0) return kContinue;
        const int r = take_chunk_data(m_buffer.data() + m_pos, n);
        if (r != kOk) return r;
        m_pos += n;
        m_chunkRemain -= static_cast<int64_t>(n);
        if (m_chunkRemain == 0) m_chunkRemain = -2;
    }
}
