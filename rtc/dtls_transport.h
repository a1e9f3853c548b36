#pragma once
// The DTLS side of one WebRTC peer: its own context and socket, with the
// results handed to the owner's callbacks.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rtc/dtls_socket.h"

class DtlsTransport : public dtls::DtlsReceiver {
public:
    // one outgoing DTLS datagram
    typedef std::function<void(const uint8_t* data, size_t len)> SendPacketCallback;
    typedef std::function<void(const std::string& error)> HandshakeFailedCallback;
    // (profile, local key and salt, remote key and salt): in the server role
    // the local key is the server's, the one to protect outgoing packets with
    typedef std::function<void(const std::string& profile, std::string& localKey, std::string& remoteKey)>
        HandshakeCompletedCallback;

    explicit DtlsTransport(bool server);
    virtual ~DtlsTransport();
    DtlsTransport(const DtlsTransport&) = delete;
    DtlsTransport& operator=(const DtlsTransport&) = delete;

    // The callbacks run with the socket's lock held (on a receive thread or
    // the retransmission timer); set them before the first datagram.
    void setSendPacketCallback(SendPacketCallback cb) { sendPacketCallback = std::move(cb); }
    void setHandshakeFailedCallback(HandshakeFailedCallback cb) { handshakeFailedCallback = std::move(cb); }
    void setHandshakeCompletedCallback(HandshakeCompletedCallback cb) { handshakeCompletedCallback = std::move(cb); }

    void inputData(const uint8_t* data, size_t len);
    void outputData(const uint8_t* data, size_t len);
    void setRemoteFingerprint(const std::string& fingerprint);
    // sha-256 fingerprint of our certificate, as announced in an answer
    std::string getFingerprint() const;
    static bool isDtlsPacket(const uint8_t* data, size_t len);
    bool isServer() const { return server; }
    bool handshakeDone() const;
    void start();
    // the close alert to the peer, once its handshake completed
    void close() { mContext->shutdown(); }
    dtls::DtlsSocketContext* context() const { return mContext.get(); }

    void onDtlsPacket(dtls::DtlsSocketContext* context, const uint8_t* data, size_t len) override;
    void onHandshakeCompleted(dtls::DtlsSocketContext* context, const std::string& profile, std::string& clientKey,
                              std::string& serverKey) override;
    void onHandshakeFailed(dtls::DtlsSocketContext* context, const std::string& error) override;

private:
    bool server;
    std::shared_ptr<dtls::DtlsSocketContext> mContext;
    SendPacketCallback sendPacketCallback;
    HandshakeFailedCallback handshakeFailedCallback;
    HandshakeCompletedCallback handshakeCompletedCallback;
    std::string remoteFingerprint;
};
