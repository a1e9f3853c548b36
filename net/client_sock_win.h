#pragma once
// The Windows engine of the outgoing TCP client: a connect with a time-out
// and, when polling, one thread per client waiting on a network event object
// for input and the peer's close, and giving queued output a turn each pass.
#include "core/platform.h"

#include <atomic>
#include <cstdint>
#include <string>

#include "core/thread.h"
#include "net/base_sock.h"
#include "net/sock_events.h"

namespace Ferrolite {

// codes of this engine beside those of client_sock.h
constexpr int kClientSelectFailed = 103;
constexpr int kClientRefused = 113;  // the connect failed (refused, unreachable) or the socket could not be set up

// a random processor index in [0, processor count - 1]
int random_processor();

class CWinClient : public CBaseSock {
public:
    static constexpr int kMaxConnectWait = 15000;
    static constexpr int kReadPiece = 16384;

    CWinClient() = default;
    // the owner disconnects first
    ~CWinClient() override;

    // 0 connected; 114 no host or port, 101 no socket, 102 address not
    // resolved or refused at once, 103 select failed, 112 time-out, 113
    // the connect failed
    int connectX(const std::string& host, unsigned short port, int timeout_ms);
    // ends polling and closes the socket; not from the poll thread itself
    int disconnect();
    bool isConnect() const { return m_connected.load(); }
    // 0 output is queued (the poll thread writes it at once), 1 none left
    int putSendEvent(sock_action action);
    bool isPolling() const { return m_polling.load(); }

    // Called on the client's own poll thread.
    virtual int handleClose();
    virtual int handleOutput();
    virtual int handleInput(const char* data, int len);
    // 0, -1 already polling, -2 event selection or thread start failed
    virtual int startPollThread();
    virtual int stopPollThread();
    virtual int wakeup();

    // the connect wait for a time-out argument: 0 to 15000 ms
    static int connectWait(int timeout_ms);

protected:
    static int pollThread(_tagTaskRun& run);
    // one wait and what it reported: 0 goes on, negative ends polling
    int pollPass();
    // reads until the socket is empty (or, closing, until its end)
    int readAll(bool closing);

    std::atomic<int32_t> m_wantWrite{0};  // output pending: the wait is shorter
    std::atomic<bool> m_stopped{false};
    std::atomic<bool> m_polling{false};
    std::atomic<bool> m_connected{false};
    std::string m_host;
    uint16_t m_port{0};
    // the host this socket connected to; what a TLS server must prove
    std::string m_peerName;
    uint16_t m_waitMs{200};
    HANDLE m_event{nullptr};
    CBaseThread m_thread;
};

}  // namespace Ferrolite
