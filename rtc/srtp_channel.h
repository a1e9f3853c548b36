#pragma once
// SRTP and SRTCP of one WebRTC peer: a send session keyed with our exported
// key, a receive session with the peer's. libsrtp2 serves every profile; the
// two AES-CM ones go through our own sender and receiver.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct srtp_ctx_t_;

namespace srtp_rtc {

class CmSender;
class CmReceiver;

class SrtpChannel {
public:
    enum TransmissionType { SENDING = 0, RECEIVING = 1 };

    // libsrtp2 statuses of a replayed packet: an index seen already, and
    // one older than the replay window (a late retransmission)
    static constexpr int kReplayFail = 9;
    static constexpr int kReplayOld = 10;
    // the largest trailer protect appends: a 16-byte tag and the SRTCP index
    static constexpr size_t kMaxTrailer = 16 + 4;

    static int inital();
    static int unInital();

    SrtpChannel();
    virtual ~SrtpChannel();
    SrtpChannel(const SrtpChannel&) = delete;
    SrtpChannel& operator=(const SrtpChannel&) = delete;

    bool setCryptoSuite(const std::string& name);
    const std::string& cryptoSuite() const { return mCryptoSuite; }
    // once: later keys are ignored (true)
    bool setRtpParams(const std::string& localKey, const std::string& remoteKey);
    bool setRtcpParams(const std::string& localKey, const std::string& remoteKey);
    bool isActive() const { return mActive.load(std::memory_order_acquire); }

    // In place; the buffer has room for kMaxTrailer more bytes. 0, or -1
    // (inactive or failed). At most one thread protects at a time.
    int protectRtp(uint8_t* buffer, int* len);
    // Warms what protectRtp reads, one pointer hop a stage (0: this object,
    // 1: the RTP sender, 2: its cipher context), for a caller walking many
    // channels that runs the stages a few channels ahead. Reads only what
    // is set before the channel is shared.
    void prefetchSender(int stage) const;
    int protectRtcp(uint8_t* buffer, int* len);
    // In place. 0, -1 while inactive, else libsrtp2's status. Callers on
    // two threads take turns.
    int unprotectRtp(uint8_t* buffer, int* len);
    int unprotectRtcp(uint8_t* buffer, int* len);

    // Whether an unprotect failure deserves a log line now: never for a
    // replay, and at most once a second per channel for the rest (a peer can
    // send garbage at line rate). Any thread.
    bool failureLogDue(int status);

    bool configureSrtpSession(srtp_ctx_t_** session, const std::string& key, TransmissionType type);

private:
    std::atomic<bool> mActive{false};
    srtp_ctx_t_* mSendSession{nullptr};
    // RTP out with AES-CM and HMAC-SHA1 on contexts made once (the relay's
    // hot path); SRTCP and the other profiles stay with mSendSession
    std::unique_ptr<CmSender> mFastSend;
    srtp_ctx_t_* mRecvSession{nullptr};
    // SRTP and SRTCP in with AES-CM and HMAC-SHA1 on contexts made once;
    // the GCM profiles, and SSRCs past its table, stay with mRecvSession
    std::unique_ptr<CmReceiver> mFastRecv;
    std::atomic_flag mRecvBusy;
    std::string mCryptoSuite;
    std::atomic<int64_t> mLastFailureLog{INT64_MIN / 2};
};

char nibble_to_hex_char(uint8_t nibble);
// 32 hex digits of 16 bytes; empty for any other length
std::string octet_string_hex_string(const uint8_t* data, size_t len);

}  // namespace srtp_rtc
