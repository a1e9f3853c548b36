// Relay cost of one WebRTC player: rewrite, SRTP protect and send of a
// 1200-byte RTP packet (packets/s, bytes/s), over loopback UDP to a socket
// that never reads, the receive path's decrypt and dispatch, and unprotect
// alone: libsrtp2's session against our AES-CM receiver.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "rtc/rtc_transport.h"
#include "rtc/srtp_channel.h"
#include "rtp/rtp_udp_server.h"

namespace {

// Sets up transports and SRTP channels by hand, with fixed keys instead of a handshake, and times
// one stage of the media path per benchmark. Setup holds the server, one transport and the sink
// socket; the relay runs send through that server, the receive run feeds packets straight to the
// transport, and the others use bare channels. RTP sequence numbers move on from packet to packet,
// since SRTP derives its keystream and replay check from them. Key pairs are passed with the
// sending key first, so the two ends name them in opposite order.
const std::string kServerKey(30, 'S');
// 30 bytes are the 16-byte master key and 14-byte salt this suite takes. The directions have
// different keys, so a swapped pair fails to authenticate instead of passing.
const std::string kClientKey(30, 'C');

// A 12-byte header without extensions, then filler; multi-byte fields are big-endian. Timestamp
// 90000 is 0x00015F90 and is written as 00 01 5F 90; 1188 filler bytes make the 1200-byte packet.
std::string rtp(int pt, uint16_t seq, uint32_t ts, uint32_t ssrc, size_t payload) {
    std::string p(12 + payload, 'p');
    p[0] = static_cast<char>(0x80);
    p[1] = static_cast<char>(pt);
    p[2] = static_cast<char>(seq >> 8), p[3] = static_cast<char>(seq);
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<char>(ts >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
    return p;
}

struct Setup {
    // Brings the transport to its sending state by calling the completion handlers directly: ICE
    // supplies the address to send to, DTLS the suite and the keys, with no packet exchanged.
    Setup() : srv(true) {
        srtp_rtc::SrtpChannel::inital();
        srv.xstart("127.0.0.1", 0, 1);
        sink = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t l = sizeof a;
        // The bind left the port to the kernel; the real one is read back because the transport
        // needs a full address to send to.
        getsockname(sink, reinterpret_cast<sockaddr*>(&a), &l);
        memcpy(&peer, &a, sizeof a);
        t.setRtpServer(&srv);
        t.onIceCompleted(false, peer);
        t.onDtlsCompleted("SRTP_AES128_CM_SHA1_80", kServerKey, kClientKey);
    }
    ~Setup() {
        // The transport stops before the server it sends through.
        t.stop();
        srv.stop();
        close(sink);
    }
    RTPUdpServer srv;
    RtcTransport t;
    int sink{-1};
    sockaddr_storage peer{};
};

void BM_RelayToOnePlayer(benchmark::State& state) {
    Setup s;
    std::string pkt = rtp(96, 0, 90000, 1234, 1188);
    uint16_t seq = 0;
    for (auto _ : state) {
        // Only the sequence bytes change between passes. A repeated number would make SRTP reuse a
        // packet index; the wrap from 65535 to 0 counts as a rollover instead.
        pkt[2] = static_cast<char>(seq >> 8), pkt[3] = static_cast<char>(seq);
        ++seq;
        s.t.writeRtpPacket(false, pkt.data(), static_cast<int>(pkt.size()));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pkt.size()));
}
BENCHMARK(BM_RelayToOnePlayer);

// one packet to 32 players on one port: each its own send, or sendmmsg
void fanout(benchmark::State& state, bool batched) {
    Setup s;
    std::vector<std::unique_ptr<RtcTransport>> players;
    std::vector<RtcTransport*> list;
    for (int i = 0; i < 32; ++i) {
        players.emplace_back(new RtcTransport());
        players.back()->setRtpServer(&s.srv);
        // The 32 players share one peer address and key pair, so the two variants differ just in
        // how the copies are sent.
        players.back()->onIceCompleted(false, s.peer);
        players.back()->onDtlsCompleted("SRTP_AES128_CM_SHA1_80", kServerKey, kClientKey);
        list.push_back(players.back().get());
    }
    std::string pkt = rtp(96, 0, 90000, 1234, 1188);
    uint16_t seq = 0;
    for (auto _ : state) {
        pkt[2] = static_cast<char>(seq >> 8), pkt[3] = static_cast<char>(seq);
        ++seq;
        if (batched) {
            RtcTransport::writeRtpFanout(list.data(), list.size(), false, pkt.data(), static_cast<int>(pkt.size()));
        } else {
            for (RtcTransport* p : list) p->writeRtpPacket(false, pkt.data(), static_cast<int>(pkt.size()));
        }
    }
    for (auto& p : players) p->stop();
    // One item is one copy sent, so a pass counts 32.
    state.SetItemsProcessed(state.iterations() * 32);
    state.SetBytesProcessed(state.iterations() * 32 * static_cast<int64_t>(pkt.size()));
}
void BM_FanoutEachSends(benchmark::State& state) { fanout(state, false); }
void BM_FanoutSendmmsg(benchmark::State& state) { fanout(state, true); }
BENCHMARK(BM_FanoutEachSends);
BENCHMARK(BM_FanoutSendmmsg);

// the receive side of a publisher: unprotect, statistics-free dispatch
void BM_ReceiveAndDispatch(benchmark::State& state) {
    Setup s;
    srtp_rtc::SrtpChannel client;
    client.setCryptoSuite("SRTP_AES128_CM_SHA1_80");
    // Mirrors Setup: the client sends with the key the transport receives with.
    client.setRtpParams(kClientKey, kServerKey);
    std::list<sdp_media_idx> records(1);
    records.front().media = "video";
    records.front().mid = "0";
    s.t.setRtpDispatch([](char*, int) {});
    s.t.answer_sdp(records, false);
    // The 32 spare bytes hold the trailer protectRtp appends in place; with this suite's 10-byte
    // tag, n goes from 1200 to 1210.
    std::string plain = rtp(96, 0, 90000, 1234, 1188), buf(plain.size() + 32, '\0');
    uint16_t seq = 0;
    for (auto _ : state) {
        state.PauseTiming();
        plain[2] = static_cast<char>(seq >> 8), plain[3] = static_cast<char>(seq);
        ++seq;
        // Restored each pass because protectRtp encrypted the buffer in place.
        memcpy(&buf[0], plain.data(), plain.size());
        int n = static_cast<int>(plain.size());
        client.protectRtp(reinterpret_cast<uint8_t*>(&buf[0]), &n);
        state.ResumeTiming();
        s.t.parse_rtp(reinterpret_cast<uint8_t*>(&buf[0]), static_cast<size_t>(n));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveAndDispatch);

// the protect of one copy for each of N senders in turn, as a relay's walk
// finds each player's state cold: per copy
void BM_ProtectEachOfMany(benchmark::State& state) {
    srtp_rtc::SrtpChannel::inital();
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<std::unique_ptr<srtp_rtc::SrtpChannel>> senders;
    for (size_t i = 0; i < n; ++i) {
        senders.emplace_back(new srtp_rtc::SrtpChannel());
        std::string key = kServerKey;
        // Gives each sender its own key from its index: 499 (0x01F3) sets the first two bytes to
        // F3 01.
        key[0] = static_cast<char>(i), key[1] = static_cast<char>(i >> 8);
        senders.back()->setCryptoSuite("SRTP_AES128_CM_SHA1_80");
        senders.back()->setRtpParams(key, kClientKey);
    }
    const std::string plain = rtp(96, 0, 90000, 1234, 1188);
    std::vector<std::string> out(n, std::string(plain.size() + 32, '\0'));
    uint16_t seq = 0;
    for (auto _ : state) {
        ++seq;
        for (size_t i = 0; i < n; ++i) {
            std::string& b = out[i];
            memcpy(&b[0], plain.data(), plain.size());
            b[2] = static_cast<char>(seq >> 8), b[3] = static_cast<char>(seq);
            int len = static_cast<int>(plain.size());
            // Two senders ahead, so that state has time to load while two packets are protected.
            // The bound ends it before the last two, and with n = 1 it never runs.
            if (i + 2 < n) senders[i + 2]->prefetchSender(1);
            senders[i]->protectRtp(reinterpret_cast<uint8_t*>(&b[0]), &len);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_ProtectEachOfMany)->Arg(1)->Arg(500);

// Unprotect of one SRTP packet of 1200 bytes or one SRTCP packet of 60, in
// batches protected untimed beforehand (each packet is new to the receiver).
void unprotect(benchmark::State& state, bool rtcp, bool ours) {
    constexpr int kBatch = 512;
    // Chosen so the protected packet hits the target: 46 plus a 4-byte index and a 10-byte tag is
    // 60, and 1190 plus the tag is 1200.
    const size_t plainSize = rtcp ? 60 - 14 : 1200 - 10;
    srtp_rtc::SrtpChannel sender, receiver;
    for (srtp_rtc::SrtpChannel* c : {&sender, &receiver}) c->setCryptoSuite("SRTP_AES128_CM_SHA1_80");
    sender.setRtpParams(kClientKey, kServerKey);
    receiver.setRtpParams(kServerKey, kClientKey);
    srtp_ctx_t_* session = nullptr;
    // The libsrtp2 runs unprotect with this separate session, which takes the sender's key; in our
    // own runs it stays null.
    if (!ours) receiver.configureSrtpSession(&session, kClientKey, srtp_rtc::SrtpChannel::RECEIVING);
    std::vector<std::string> batch(kBatch), work(kBatch);
    std::vector<int> lens(kBatch);
    uint16_t seq = 0;
    int failed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < kBatch; ++i) {
            std::string& b = batch[i];
            // seq runs on across batches and wraps after 128 of them. The RTCP packets are
            // identical before protection; the sender's running SRTCP index makes each one new.
            b = rtcp ? std::string(plainSize, 'r') : rtp(96, seq++, 90000, 1234, plainSize - 12);
            if (rtcp) b[0] = static_cast<char>(0x80), b[1] = static_cast<char>(201);
            b.resize(plainSize + srtp_rtc::SrtpChannel::kMaxTrailer);
            int n = static_cast<int>(plainSize);
            auto* d = reinterpret_cast<uint8_t*>(&b[0]);
            if (rtcp)
                sender.protectRtcp(d, &n);
            else
                sender.protectRtp(d, &n);
            // protect raised n to the protected length, which unprotect needs as its input.
            lens[i] = n;
            work[i] = b;
        }
        state.ResumeTiming();
        for (int i = 0; i < kBatch; ++i) {
            auto* d = reinterpret_cast<uint8_t*>(&work[i][0]);
            int n = lens[i];
            int r;
            if (ours)
                r = rtcp ? receiver.unprotectRtcp(d, &n) : receiver.unprotectRtp(d, &n);
            else
                r = static_cast<int>(rtcp ? srtp_unprotect_rtcp(session, d, &n) : srtp_unprotect(session, d, &n));
            // Failures are only counted here and reported after the loop, which keeps the timed
            // part short.
            failed += r != 0;
        }
    }
    if (session) srtp_dealloc(session);
    if (failed) state.SkipWithError("a packet failed to unprotect");
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(lens[0]));
}
void BM_UnprotectRtp1200Libsrtp(benchmark::State& state) { unprotect(state, false, false); }
void BM_UnprotectRtp1200Ours(benchmark::State& state) { unprotect(state, false, true); }
void BM_UnprotectRtcp60Libsrtp(benchmark::State& state) { unprotect(state, true, false); }
void BM_UnprotectRtcp60Ours(benchmark::State& state) { unprotect(state, true, true); }
BENCHMARK(BM_UnprotectRtp1200Libsrtp);
BENCHMARK(BM_UnprotectRtp1200Ours);
BENCHMARK(BM_UnprotectRtcp60Libsrtp);
BENCHMARK(BM_UnprotectRtcp60Ours);

}  // namespace
