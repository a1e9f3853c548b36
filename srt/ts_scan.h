#pragma once
// A look at an encoder's MPEG-TS messages as they are relayed: whether a
// message carries elementary-stream payload at all (null packets and tables
// alone keep no stream alive), and whether a video key picture begins in it
// (where a joining player may start). The last PAT and PMT are kept as
// received, for a joining player to see first. Pure: bytes in, flags out.
#include <cstddef>
#include <cstdint>
#include <string>

class TsScan {
public:
    struct Found {
        bool media{false};  // payload of a stream the PMT names
        bool key{false};    // a key picture's PES starts here (any message of a stream without video)
    };

    // One message as received; packets cut by its end are joined with the next.
    Found scan(const char* data, size_t len);
    // The PAT and PMT packets last received before the message scanned
    // last (that message may hold the next of them: a player starting with
    // it sees their continuity counters run on), empty until both are known.
    const std::string& tables() const { return m_before; }

private:
    static constexpr size_t kPacket = 188;
    static constexpr int kMaxStreams = 8;

    void packet(const uint8_t* p, Found& found);
    void read_pat(const uint8_t* section, size_t n);
    void read_pmt(const uint8_t* section, size_t n);
    bool is_stream(int pid) const;
    bool key_start(const uint8_t* pes, size_t n) const;

    uint8_t m_carry[kPacket];
    size_t m_carryLen{0};
    int m_pmtPid{-1};
    int m_videoPid{-1};
    bool m_h265{false};
    bool m_pmtKnown{false};
    int m_streams[kMaxStreams];
    int m_streamCount{0};
    std::string m_pat;
    std::string m_pmt;
    std::string m_tables;
    std::string m_before;
    bool m_changed{false};
};
