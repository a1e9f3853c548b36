// An SRT player's idle rule on a real loopback link: a player counts as idle
// once what it has not acknowledged spans srt/maxidle, not while it takes
// what it is sent.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <srt/srt.h>
#include <syslog.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "core/config.h"
#include "srt/srt_connection.h"

namespace {

void flag(SRTSOCKET s, SRT_SOCKOPT opt, int v) { srt_setsockflag(s, opt, &v, sizeof v); }

// a live-mode link on loopback without sender drops or time-based delivery,
// so what the player does not read stays in its small receive buffer
struct Link {
    SRTSOCKET listener{SRT_INVALID_SOCK}, caller{SRT_INVALID_SOCK}, server{SRT_INVALID_SOCK};
    Link() {
        listener = srt_create_socket();
        caller = srt_create_socket();
        for (SRTSOCKET s : {listener, caller}) {
            flag(s, SRTO_TSBPDMODE, 0);
            flag(s, SRTO_TLPKTDROP, 0);
        }
        flag(caller, SRTO_RCVBUF, 64 * 1500);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (srt_bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || srt_listen(listener, 1) != 0) return;
        int len = sizeof a;
        srt_getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        if (srt_connect(caller, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        sockaddr_storage peer{};
        int plen = sizeof peer;
        server = srt_accept(listener, reinterpret_cast<sockaddr*>(&peer), &plen);
        if (server != SRT_INVALID_SOCK) flag(server, SRTO_SNDSYN, 0);
    }
    ~Link() {
        for (SRTSOCKET s : {server, caller, listener})
            if (s != SRT_INVALID_SOCK) srt_close(s);
    }
};

}  // namespace

TEST(SrtPlayerIdle, MarkedOnlyWhenItsPeerStopsAcknowledging) {
    ASSERT_GE(srt_startup(), 0);
    // the full receive buffer is the point: its warnings are not
    srt_setloglevel(LOG_ERR);
    const int saved = Config::mSrtIdle;
    Config::mSrtIdle = 1;
    const struct {
        const char* what;
        bool reads;
    } cases[] = {{"reading", true}, {"not reading", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Link link;
        ASSERT_NE(link.server, SRT_INVALID_SOCK);
        SRTConnection player;
        player.set_player(true);
        player.set_sock(link.server);
        flag(link.caller, SRTO_RCVSYN, 0);
        const std::string ts(1316, 'G');
        char got[1500];
        bool marked = false;
        // 3 s at about 1.3 MB/s: many times the player's receive buffer
        for (int i = 0; i < 300 && !marked; ++i) {
            for (int k = 0; k < 10; ++k) srt_sendmsg2(link.server, ts.data(), static_cast<int>(ts.size()), nullptr);
            if (c.reads)
                while (srt_recvmsg(link.caller, got, sizeof got) > 0) {
                }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            player.max_idle();
            marked = player.idle_expired();
        }
        EXPECT_EQ(marked, !c.reads);
        player.set_sock(-1);
    }
    Config::mSrtIdle = saved;
    srt_cleanup();
}
