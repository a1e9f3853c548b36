#pragma once
#include <cstdint>
#include <string>

namespace Ferrolite {

// A bound, listening (TCP) or bound (UDP) socket with no engine behind it.
// Services whose protocol engine is not built yet hold their port with it, so
// port conflicts and the start/roll-back order behave as they will later.
class CListenSocket {
public:
    CListenSocket(const char* name, bool tcp) : m_name(name), m_tcp(tcp) {}
    ~CListenSocket() { close(); }
    CListenSocket(const CListenSocket&) = delete;
    CListenSocket& operator=(const CListenSocket&) = delete;

    // Empty on success, and ip is replaced by the bound address's text;
    // otherwise the error text, beginning with the object's name.
    std::string open(std::string& ip, uint16_t port);
    void close();
    bool is_open() const { return m_fd >= 0; }

private:
    std::string m_name;
    bool m_tcp;
    int m_fd{-1};
};

}  // namespace Ferrolite
