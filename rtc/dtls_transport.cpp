/*
 * Adapts one DTLS context to plain callbacks for its owner. Received datagrams go in through
 * inputData to the context, which reports back through the on... methods: outgoing datagrams, the
 * negotiated keys or a failure. The role fixed at construction decides who opens the handshake and
 * which key is local.
 */
#include "rtc/dtls_transport.h"

DtlsTransport::DtlsTransport(bool server) : server(server), mContext(std::make_shared<dtls::DtlsSocketContext>()) {
    mContext->setDtlsReceiver(this);
    mContext->create(server);
}

DtlsTransport::~DtlsTransport() {
    // the socket leaves the retransmission timer before the callbacks go
    mContext->close();
    // The context was given a raw pointer to this object, so it is withdrawn before the members it
    // leads to are cleared.
    mContext->setDtlsReceiver(nullptr);
    sendPacketCallback = nullptr;
    handshakeFailedCallback = nullptr;
    handshakeCompletedCallback = nullptr;
    mContext.reset();
}

void DtlsTransport::inputData(const uint8_t* data, size_t len) { mContext->read(data, len); }

void DtlsTransport::outputData(const uint8_t* data, size_t len) {
    // With no callback set the datagram is dropped silently.
    if (sendPacketCallback) sendPacketCallback(data, len);
}

void DtlsTransport::setRemoteFingerprint(const std::string& fingerprint) {
    remoteFingerprint = fingerprint;
    mContext->setRemoteFingerprint(fingerprint);
}

std::string DtlsTransport::getFingerprint() const { return mContext->getFingerprint(); }

bool DtlsTransport::isDtlsPacket(const uint8_t* data, size_t len) {
    return dtls::DtlsSocketContext::demuxPacket(data, len) == 1;
}

bool DtlsTransport::handshakeDone() const {
    const dtls::DtlsSocket* s = mContext->getSocket();
    // A missing socket counts as a handshake not done.
    return s && s->handshakeCompleted();
}

void DtlsTransport::start() {
    // In the server role this does nothing: the client's first flight, arriving through inputData,
    // opens the handshake.
    if (!server) mContext->start();
}

void DtlsTransport::onDtlsPacket(dtls::DtlsSocketContext*, const uint8_t* data, size_t len) { outputData(data, len); }

void DtlsTransport::onHandshakeCompleted(dtls::DtlsSocketContext*, const std::string& profile, std::string& clientKey,
                                         std::string& serverKey) {
    if (!handshakeCompletedCallback) return;
    // ours first: the server protects with the server's key
    if (server)
        handshakeCompletedCallback(profile, serverKey, clientKey);
    else
        handshakeCompletedCallback(profile, clientKey, serverKey);
}

void DtlsTransport::onHandshakeFailed(dtls::DtlsSocketContext*, const std::string& error) {
    if (handshakeFailedCallback) handshakeFailedCallback(error);
}
