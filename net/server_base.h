#pragma once
// Listening sockets, the TCP listener with its default connection events,
// the plain-or-TLS write helpers and the small message objects.
#include "core/platform.h"

#include <cstdint>
#include <string>

#include "net/base_sock.h"
#include "net/sock_events.h"

namespace Ferrolite {

class CSSLSocket;

// A socket bound to an address and port.
class CServerBase : public CBaseSock {
public:
    CServerBase() = default;
    ~CServerBase() override = default;

    // Both return an empty text on success, else the error text, which begins
    // with the object's name.
    virtual std::string start(unsigned threads) = 0;
    virtual std::string stop() = 0;
    virtual std::string xstart(const std::string& ip, unsigned short port, unsigned threads);

    void set_addr(const std::string& ip, unsigned short port);
    // Off by default: the port is refused when any other socket holds it.
    // On, SO_REUSEADDR and SO_REUSEPORT let other sockets of this user share
    // it (multicast receivers, per-peer sockets made by CUdpServer::accept).
    void set_reuseport(bool on) { m_reuse = on; }
    // 0 or 2022; bind_errno() then tells why
    int bind_addr();
    int bind_errno() const { return m_bindErr; }
    // the local port as the system reports it, host order
    unsigned short random_port() const;
    unsigned short get_port() const { return m_port; }
    // the bind address, or a machine address picked for the hint when unset
    std::string get_ip(const std::string& hint) const;
    std::string get_addr(const std::string& host, const std::string& text) const;

protected:
    // "<name> cannot listen on <address>:<port>: <error text>"
    std::string listen_failure(int err) const;

    bool m_reuse{false};
    std::string m_ip;  // empty: any address
    uint16_t m_port{0};  // 0: the system picks, start stores it
    int m_bindErr{0};
};

// A start-up refusal naming the service, where it would listen and why;
// an empty ip shows the any-address of the configured family.
std::string listen_failure_text(const std::string& name, const std::string& ip, uint16_t port,
                                const std::string& reason);

// Opens, binds and listens a stream socket; the engine derives from it and
// the protocol listeners answer the four connection events.
class CTcpServer : public CServerBase {
public:
    CTcpServer() = default;
    ~CTcpServer() override = default;

    // the thread count is the engine's
    std::string start(unsigned threads) override;
    std::string stop() override;

    virtual int handleNew(tcp_new& ev);
    virtual int handleClose(tcp_event& ev);
    virtual int handleInput(tcp_event& ev);
    virtual int handleOutput(tcp_event& ev);

protected:
    int32_t m_backlog{1024};
};

// ssl is null for a plain connection.
// Blocking write of the whole buffer: the bytes written, 0 on any failure.
int send_all(CSSLSocket* ssl, int fd, const char* data, int len, int& err);
// Non-blocking write of the output paths: 0 or 111 with len = bytes taken;
// TLS codes unchanged; a failed plain write gives 104.
int tcp_send(CSSLSocket* ssl, int fd, const char* data, int& len, int& err);
// Reads up to len bytes (TLS: exactly len); the bytes read, 0 on failure.
unsigned long recv_all(CSSLSocket* ssl, int fd, char* buf, unsigned long len);
// always 2003
int tcp_send(int fd, iovec& vec, unsigned long count);

enum sock_msgobj_t : int32_t { kMsgTcp = 0, kMsgUdp = 1 };

// A kind, a length and an owned copy of bytes (length + 1, zero-terminated).
class CBaseMsgOB {
public:
    explicit CBaseMsgOB(sock_msgobj_t kind) : m_kind(kind) {}
    virtual ~CBaseMsgOB() { free(); }
    // a member-wise copy would free the same buffer twice
    CBaseMsgOB(const CBaseMsgOB&) = delete;
    // copies length and bytes; empty when the allocation fails
    CBaseMsgOB& operator=(const CBaseMsgOB& other);

    // 1 copied, 0 allocation failed (left empty) or src null (left unchanged)
    int set_data(const std::string& text);
    int set_data(int len, char* src);
    void free();

    sock_msgobj_t get_type() const { return m_kind; }
    uint64_t get_length() const { return m_length; }
    char* get_data() const { return m_data; }
    operator char*() const { return m_data; }
    operator unsigned long() const { return static_cast<unsigned long>(m_length); }

protected:
    int copy_in(const char* src, uint64_t len);

    sock_msgobj_t m_kind;
    uint64_t m_length{0};
    char* m_data{nullptr};
};

class CTCPMsgOB : public CBaseMsgOB {
public:
    CTCPMsgOB() : CBaseMsgOB(kMsgTcp) {}
    using CBaseMsgOB::operator=;
};

class CUDPMsgOB : public CBaseMsgOB {
public:
    CUDPMsgOB() : CBaseMsgOB(kMsgUdp) {}
    using CBaseMsgOB::operator=;

    void setPeerAddress(unsigned int ip, unsigned short port) {
        m_ip = ip;
        m_port = port;
    }
    void getPeerAddress(unsigned int& ip, unsigned short& port) const {
        ip = m_ip;
        port = m_port;
    }

private:
    uint32_t m_ip{0};
    uint16_t m_port{0};
};

}  // namespace Ferrolite
