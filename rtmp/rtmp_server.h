#pragma once
// The RTMP listener: one RTMPSession per accepted socket, plain or TLS by
// Config::mRtmpSSL (no mixed mode on one port).
#include <string>

#include "net/epoll_server.h"

class CRtmpServer : public Ferrolite::CAppTcpServer {
public:
    CRtmpServer();
    ~CRtmpServer() override;

    using Ferrolite::CEpollServer::start;
    std::string stop() override;
    int handleNew(Ferrolite::tcp_new& rec) override;
    int handleClose(Ferrolite::tcp_event& ev) override;
    int handleInput(Ferrolite::tcp_event& ev) override;
    int handleOutput(Ferrolite::tcp_event& ev) override;
    virtual std::string start(const std::string& ip, unsigned short port, unsigned int threads);
};
