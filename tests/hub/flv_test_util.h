/*
 * Captures FLV tags sent to a session that has no socket and turns them back into type, timestamp
 * and body. A test builds a peer of one kind and lets the code under test queue blocks on it.
 * Draining then empties both output queues and strips the transport framing, HTTP chunk or
 * WebSocket frame, before the tag's own lengths are checked.
 */
#pragma once
// An HTTP-FLV or WebSocket-FLV session without a socket and a reader of
// the tags queued on it.
#include <cstdint>
#include <string>
#include <vector>

#include "http/http_session.h"

namespace hubtest {

struct FlvTag {
    uint8_t type;
    uint32_t ts;
    std::string body;
};

struct FlvPeer : HTTPSession {
    explicit FlvPeer(int kind) : HTTPSession(-1, nullptr, false) {
        set_session_kind(kind);
        drop_policy().limit = 1u << 30;
    }
    size_t queued_blocks() {
        return m_output.queues[0].fifo.size() + m_output.queues[1].fifo.size();
    }
    // Each block must hold exactly one framed tag of this session's kind;
    // a block that does not is reported as a tag of type 0.
    std::vector<FlvTag> drain() {
        // Tags come out queue by queue, not in overall arrival order; bodies are copied before the
        // blocks are dropped.
        std::vector<FlvTag> out;
        for (auto& q : m_output.queues) {
            for (uint32_t i = 0; i < q.fifo.size(); ++i) {
                const auto* b = q.fifo.at(i);
                out.push_back(unframe(std::string(b->data, static_cast<size_t>(b->length))));
            }
            q.drop();
        }
        return out;
    }

private:
    FlvTag unframe(const std::string& raw) {
        std::string tag;
        if (get_kind() == kFlv) {
            const size_t eol = raw.find("\r\n");
            // Malformed input yields type 0 with the raw bytes, so a failing test can show them.
            if (eol == std::string::npos) return {0, 0, raw};
            const size_t n = std::stoul(raw.substr(0, eol), nullptr, 16);
            if (raw.size() != eol + 2 + n + 2 || raw.compare(raw.size() - 2, 2, "\r\n") != 0) return {0, 0, raw};
            tag = raw.substr(eol + 2, n);
        } else {
            if (raw.size() < 2 || static_cast<uint8_t>(raw[0]) != 0x82) return {0, 0, raw};
            size_t n = static_cast<uint8_t>(raw[1]) & 0x7F, at = 2;
            if (n == 126) {
                n = (static_cast<uint8_t>(raw[2]) << 8) | static_cast<uint8_t>(raw[3]);
                at = 4;
            } else if (n == 127) {
                n = 0;
                for (int i = 0; i < 8; ++i) n = (n << 8) | static_cast<uint8_t>(raw[2 + i]);
                at = 10;
            }
            if (raw.size() != at + n) return {0, 0, raw};
            tag = raw.substr(at);
        }
        auto u = [&tag](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(tag[i])); };
        if (tag.size() < 15) return {0, 0, tag};
        // A tag is an 11-byte header, the body and a 4-byte trailer counting header plus body. A
        // 5-byte body makes 20 bytes with a trailer of 16.
        const uint32_t size = (u(1) << 16) | (u(2) << 8) | u(3);
        const uint32_t prev = (u(tag.size() - 4) << 24) | (u(tag.size() - 3) << 16) | (u(tag.size() - 2) << 8) | u(tag.size() - 1);
        if (tag.size() != size + 15 || prev != size + 11) return {0, 0, tag};
        // Byte 7 holds the top eight timestamp bits, after the low 24.
        return {static_cast<uint8_t>(tag[0]), (u(4) << 16) | (u(5) << 8) | u(6) | (u(7) << 24), tag.substr(11, size)};
    }
};

}  // namespace hubtest
