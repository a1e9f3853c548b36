#pragma once
// The RTMP listener: one RTMPSession per accepted socket, plain or TLS by
// Config::mRtmpSSL (no mixed mode on one port).
#include <string>
#include <unordered_set>

#include "core/jmutex.h"
#include "net/epoll_server.h"

class RTMPSession;

class CRtmpServer : public Ferrolite::CAppTcpServer {
public:
    CRtmpServer();
    ~CRtmpServer() override;

    using Ferrolite::CAppTcpServer::start;
    std::string stop() override;
    int handleNew(Ferrolite::tcp_new& rec) override;
    int handleClose(Ferrolite::tcp_event& ev) override;
    int handleInput(Ferrolite::tcp_event& ev) override;
    int handleOutput(Ferrolite::tcp_event& ev) override;
    virtual std::string start(const std::string& ip, unsigned short port, unsigned int threads);

    // Closes every connection idle for rtmp/maxidle, from accept on: one
    // that never finishes its handshake, connect or publish/play included.
    void close_idle();

private:
    // a leaf of the engine's locks: a session leaves the set before the
    // engine deletes it, so the sweep may reach it under this lock
    JMutex m_liveLock;
    std::unordered_set<RTMPSession*> m_live;
    LogFirst m_unused;
    LogFirst m_refused;
};
