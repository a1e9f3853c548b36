#include "rtmp/port_pool.h"

#include "core/config.h"

RTMPPortPool::RTMPPortPool(JMutex* lock) : m_lock(lock) {
    if (!m_lock) {
        m_ownLock.init();
        m_lock = &m_ownLock;
    }
}

size_t RTMPPortPool::in_use() const {
    CAutoLock guard(m_lock);
    return m_portsInUse.size();
}

size_t RTMPPortPool::capacity() const {
    const uint32_t lo = Config::mRtpMinPort;
    const uint32_t hi = Config::mRtpMaxPort;
    if (lo >= hi) return 0;
    // the even candidates whose successor stays inside the range, as get_port
    return ((hi - lo - 1) / 2) + 1;
}

uint16_t RTMPPortPool::get_port() {
    CAutoLock guard(m_lock);
    const uint32_t lo = Config::mRtpMinPort;
    const uint32_t hi = Config::mRtpMaxPort;
    if (lo >= hi) return 0;
    // The RTCP port (candidate + 1) must stay inside the range too, so the
    // cycle ends at the last candidate whose successor is at most the maximum.
    const uint32_t span = hi - lo;
    const uint32_t top = lo + ((span - 1) / 2) * 2;
    // min + 2 .. top is one turn; min itself comes only on the very first call
    const uint32_t turn = top >= lo + 2 ? (top - lo) / 2 : 0;
    uint32_t tried = 0;
    try {
        while (m_portsInUse.size() < span) {
            uint32_t cand;
            if (m_lastPort == 0) {
                cand = lo;
            } else if (m_lastPort >= top || m_lastPort < lo) {
                // past the end, or left behind by a changed range
                cand = lo + 2;
            } else {
                cand = m_lastPort + 2;
            }
            if (cand > top) return 0;  // a range too narrow for a second port
            m_lastPort = static_cast<uint16_t>(cand);
            if (m_portsInUse.find(m_lastPort) == m_portsInUse.end()) {
                m_portsInUse.emplace(m_lastPort, m_lastPort);
                return m_lastPort;
            }
            if (++tried >= turn) return 0;  // a whole turn is taken
        }
    } catch (...) {
        return 0;
    }
    return 0;
}

void RTMPPortPool::put_port(unsigned short port) {
    CAutoLock guard(m_lock);
    m_portsInUse.erase(static_cast<uint16_t>(port));
}
