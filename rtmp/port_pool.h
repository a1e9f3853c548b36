#pragma once
#include <cstdint>
#include <unordered_map>

#include "core/jmutex.h"

// UDP ports for RTP receivers, handed out in steps of 2 from the configured
// range so that port + 1 stays free for RTCP. The registry holds one and
// passes its policy lock; without one the pool locks itself.
class RTMPPortPool {
public:
    explicit RTMPPortPool(JMutex* lock = nullptr);
    virtual ~RTMPPortPool() = default;
    RTMPPortPool(const RTMPPortPool&) = delete;
    RTMPPortPool& operator=(const RTMPPortPool&) = delete;

    // A free port (port + 1 also inside the range), 0 when none is free.
    uint16_t get_port();
    // Ports not handed out (0 included) are ignored.
    void put_port(unsigned short port);

    uint16_t last_port() const { return m_lastPort; }
    size_t in_use() const;
    // how many ports the configured range holds at once
    size_t capacity() const;

private:
    JMutex m_ownLock;
    JMutex* m_lock;
    uint16_t m_lastPort{0};
    std::unordered_map<uint16_t, uint16_t> m_portsInUse;
};
