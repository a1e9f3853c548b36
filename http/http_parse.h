#pragma once
// Incremental HTTP/1.x parser: bytes in, finished messages out. No I/O apart
// from the spill file of large bodies; one thread at a time, no lock.
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <list>
#include <string>

#include "http/http_package.h"

// put_data results beside the shared ones (0, 2023, 110, 1005)
constexpr int kHttpNoData = 1001;
constexpr int kHttpSpillFailed = 1006;
// The head is well formed but its body framing is ambiguous or unusable
// (Transfer-Encoding with Content-Length, a coding other than chunked,
// disagreeing Content-Length headers): answer "400" and close.
constexpr int kHttpBadRequest = 400;
// The head is longer than the header limit: answer "431" and close.
constexpr int kHttpHeadTooLarge = 431;
// The body gate refused the body of a head: the head is queued without it
// (HttpPackage::body_refused) and no further input is taken. No byte of that
// body is held, in memory or on disk.
constexpr int kHttpBodyRefused = 1008;

class HttpParse {
public:
    HttpParse() = default;
    virtual ~HttpParse();
    HttpParse(const HttpParse&) = delete;
    HttpParse& operator=(const HttpParse&) = delete;

    // header: most bytes a whole head may take; body: above this a body (by
    // Content-Length or by decoded chunks) goes to a file under "tmp/.cache".
    // 0 stands for Config::mHttpMaxHeader / Config::mHttpMaxBody.
    void set_max(uint32_t header, uint64_t body) {
        m_maxHeader = header;
        m_maxBody = body;
    }

    // Asked with each head that announces a body (a Content-Length above 0 or
    // chunked coding), before any byte of it is taken; false refuses the body
    // (kHttpBodyRefused). Without a gate every body is taken.
    using BodyGate = std::function<bool(HttpPackage& head)>;
    void set_body_gate(BodyGate gate) { m_gate = std::move(gate); }

    // 0 all input consumed, the finished messages queued (or the target
    // filled); 2023 more input needed; 110 malformed or over a limit (close);
    // 400 see kHttpBadRequest; 431 see kHttpHeadTooLarge; 1001 no bytes;
    // 1005 no memory; 1006 the spill file could not be opened or written;
    // 1008 see kHttpBodyRefused.
    // With a target the first message is parsed into it and must arrive whole
    // in this call; messages after it are queued.
    int put_data(const char* data, uint64_t len, HttpPackage* target = nullptr);

    // the oldest finished message (caller deletes it), or null
    HttpPackage* get_packet();
    int get_packCount() const { return static_cast<int>(m_finished.size()); }
    std::string get_buffer() const { return m_buffer.substr(m_pos); }
    // storage behind the bytes not yet taken by a finished message
    size_t held_capacity() const { return m_buffer.capacity(); }

    // false without "?" in the target; pieces without "=" are skipped
    static bool get_query(const std::string& target, std::list<_tagHttpHead>& params);
    static bool get_key_value(const std::string& text, const std::string& sep, std::string& key,
                              std::string& value);

private:
    int run(HttpPackage* target);
    int read_head(HttpPackage* target);
    int start_body();
    int read_length_body();
    int read_chunked_body();
    int take_chunk_data(const char* p, uint64_t n);
    int open_spill();
    bool spill_write(const char* p, uint64_t n);
    void finish_message();
    void drop_current();
    uint32_t header_limit() const;
    uint64_t body_limit() const;
    uint64_t avail() const { return m_buffer.size() - m_pos; }

    uint32_t m_maxHeader{0};
    uint64_t m_maxBody{0};
    HttpPackage* m_current{nullptr};
    bool m_currentIsTarget{false};
    FILE* m_spill{nullptr};
    std::string m_spillPath;
    uint64_t m_spilled{0};
    std::string m_buffer;
    size_t m_pos{0};
    std::deque<HttpPackage*> m_finished;
    BodyGate m_gate;
    // a body was refused: the framing of what follows is unknown
    bool m_refused{false};

    // body of the current message
    bool m_chunked{false};
    uint64_t m_length{0};
    // -1 awaiting a size line, -2 awaiting the CRLF after a chunk's data,
    // -3 awaiting the CRLF that ends the body, else data bytes left in the chunk
    int64_t m_chunkRemain{-1};
    std::string m_chunkData;
    uint64_t m_chunkBytes{0};
};
