#pragma once
// Input rules and digest bookkeeping of the gateway, pure of I/O.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Device and channel ids: 1-64 of [A-Za-z0-9_-], before they reach URLs,
// SDP, headers and logs.
bool gb_id_valid(const std::string& id);
// A host name or an IPv4/IPv6 address (brackets allowed), nothing else.
bool gb_host_valid(const std::string& host);

// 16 characters of [0-9a-z] from the CSPRNG; empty when it failed.
std::string gb_make_nonce();

// The nonces issued per device. A REGISTER is checked only against the last
// nonce issued to its device, young enough; with qop its nc must rise.
class NonceBook {
public:
    enum Verdict { kFresh = 0, kUnknown = 1, kStale = 2, kReplay = 3 };
    static constexpr int64_t kLifeMs = 5 * 60 * 1000;
    static constexpr size_t kMaxDevices = 4096;

    // remembers `nonce` as the device's current one
    void issue(const std::string& device, const std::string& nonce, int64_t now_ms);
    // kFresh: the device's current nonce, young, nc (0 without qop) above the last seen.
    // kStale: ours but too old or superseded; kUnknown: never ours; kReplay: nc did not rise.
    Verdict check(const std::string& device, const std::string& nonce, uint32_t nc, int64_t now_ms) const;
    // records nc after a response verified
    void accept(const std::string& device, uint32_t nc);
    void forget(const std::string& device);
    size_t size() const { return m_book.size(); }

private:
    struct Entry {
        std::string nonce;
        std::string previous;
        int64_t issued{0};
        uint32_t nc{0};
    };
    std::unordered_map<std::string, Entry> m_book;
};

// Refusals a device can repeat at will (a bad address, a catalog past the
// channel limit): the first of each text is the caller's to log, the rest
// are counted and handed back by take_more for one summary line each.
class RefusalLog {
public:
    static constexpr size_t kMaxKeys = 1024;

    // counts one refusal; true when it is the first of `text`
    bool first(const std::string& text);
    // the texts refused again since the last call, with how many times; the
    // counts start over, the texts stay known
    std::vector<std::pair<std::string, uint64_t>> take_more();
    // forgets every text starting with `prefix` (a device that left)
    void forget(const std::string& prefix);

private:
    std::unordered_map<std::string, uint64_t> m_more;
    uint64_t m_unlisted{0};  // refusals past kMaxKeys
};
