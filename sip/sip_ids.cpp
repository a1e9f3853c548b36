/*
 * Checks ids and host names, makes nonces and keeps two in-memory books: digest challenges per
 * device and repeated refusals. A challenge runs through gb_make_nonce, issue, check and, once the
 * response has verified, accept, which is what turns a second use of the same count into a replay.
 * Both books are bounded in keys and take no lock themselves, so calls from several threads need
 * one outside.
 */
#include "sip/sip_ids.h"

#include "core/platform.h"
#include <openssl/rand.h>

bool gb_id_valid(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    for (unsigned char c : id) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool gb_host_valid(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    std::string h = host;
    if (h.front() == '[') {
        if (h.size() < 3 || h.back() != ']') return false;
        h = h.substr(1, h.size() - 2);
        in6_addr a6{};
        return inet_pton(AF_INET6, h.c_str(), &a6) == 1;
    }
    in6_addr a6{};
    if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return true;
    // host name labels (an IPv4 address passes as one too)
    size_t label = 0;
    for (size_t i = 0; i < h.size(); ++i) {
        unsigned char c = h[i];
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok || ++label > 63) return false;
    }
    return label != 0;
}

std::string gb_make_nonce() {
    static const char kSet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out;
    // Bytes of 252 and above are dropped, so one draw of 32 may yield fewer than 16 characters;
    // the loop then draws again.
    while (out.size() < 16) {
        unsigned char raw[32];
        if (RAND_bytes(raw, sizeof raw) != 1) return std::string();
        for (unsigned char b : raw) {
            // 252 = 7 * 36: no bias towards the first letters
            if (b < 252 && out.size() < 16) out.push_back(kSet[b % 36]);
        }
    }
    return out;
}

// The replaced nonce moves to previous, so a late answer to it gets kStale rather than kUnknown.
void NonceBook::issue(const std::string& device, const std::string& nonce, int64_t now_ms) {
    auto it = m_book.find(device);
    if (it == m_book.end()) {
        if (m_book.size() >= kMaxDevices) {
            // the oldest challenge goes first
            auto oldest = m_book.begin();
            for (auto j = m_book.begin(); j != m_book.end(); ++j)
                if (j->second.issued < oldest->second.issued) oldest = j;
            m_book.erase(oldest);
        }
        it = m_book.emplace(device, Entry{}).first;
    }
    it->second.previous = it->second.nonce;
    it->second.nonce = nonce;
    it->second.issued = now_ms;
    it->second.nc = 0;
}

NonceBook::Verdict NonceBook::check(const std::string& device, const std::string& nonce, uint32_t nc,
                                    int64_t now_ms) const {
    auto it = m_book.find(device);
    // An empty nonce is turned away here, as it would equal the empty previous of a device
    // challenged once.
    if (it == m_book.end() || nonce.empty()) return kUnknown;
    const Entry& e = it->second;
    if (nonce != e.nonce) return nonce == e.previous ? kStale : kUnknown;
    if (now_ms - e.issued >= kLifeMs || now_ms < e.issued) return kStale;
    if (nc != 0 && nc <= e.nc) return kReplay;
    if (nc == 0 && e.nc != 0) return kReplay;
    return kFresh;
}

// Without qop there is no count to compare, so the maximum is stored: check then answers kReplay
// to whatever nc comes with this nonce, which makes it good for one use.
void NonceBook::accept(const std::string& device, uint32_t nc) {
    auto it = m_book.find(device);
    if (it != m_book.end()) it->second.nc = nc == 0 ? UINT32_MAX : nc;
}

void NonceBook::forget(const std::string& device) { m_book.erase(device); }

// With the table full, a new text goes into m_unlisted and is not reported as first, so it shows
// up in the summary alone.
bool RefusalLog::first(const std::string& text) {
    auto it = m_more.find(text);
    if (it != m_more.end()) {
        ++it->second;
        return false;
    }
    if (m_more.size() >= kMaxKeys) {
        ++m_unlisted;
        return false;
    }
    m_more.emplace(text, 0);
    return true;
}

std::vector<std::pair<std::string, uint64_t>> RefusalLog::take_more() {
    std::vector<std::pair<std::string, uint64_t>> out;
    for (auto& [text, n] : m_more)
        if (n) {
            out.emplace_back(text, n);
            n = 0;
        }
    if (m_unlisted) out.emplace_back("other refusals", m_unlisted);
    m_unlisted = 0;
    return out;
}

// A text forgotten here counts as first again, and its pending count goes with it.
void RefusalLog::forget(const std::string& prefix) {
    for (auto it = m_more.begin(); it != m_more.end();)
        it = it->first.compare(0, prefix.size(), prefix) == 0 ? m_more.erase(it) : std::next(it);
}
