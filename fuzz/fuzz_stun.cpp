#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <netinet/in.h>

#include "rtc/rtc_crypto.h"
#include "rtc/stun_packet.h"

// Any datagram: Parse either refuses it or yields a message whose checks
// leave its bytes as they were, and whose answers all read back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> msg(data, data + size);
    std::unique_ptr<RTC::StunPacket> p(RTC::StunPacket::Parse(msg.data(), msg.size()));
    if (!p) return 0;
    if (p->GetSize() != size) __builtin_trap();
    const std::vector<uint8_t> before = msg;
    for (const char* ufrag : {"", "a", "abcd", "evtj"}) p->CheckAuthentication(ufrag, "VOkJxbRl1RmTxUk/WvJxBt");
    if (msg != before) __builtin_trap();
    p->Dump();

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(size & 0xFFFF);
    if (size >= 36) std::memcpy(&v6.sin6_addr, data + 20, 16);
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    std::unique_ptr<RTC::StunPacket> answers[] = {std::unique_ptr<RTC::StunPacket>(p->CreateSuccessResponse()),
                                                  std::unique_ptr<RTC::StunPacket>(p->CreateSuccessResponse()),
                                                  std::unique_ptr<RTC::StunPacket>(p->CreateErrorResponse(401))};
    answers[0]->SetXorMappedAddress(reinterpret_cast<sockaddr*>(&v4));
    answers[1]->SetXorMappedAddress(reinterpret_cast<sockaddr*>(&v6));
    answers[1]->SetUsername(p->GetUsername());
    answers[1]->SetPriority(p->GetPriority());
    answers[1]->SetIceControlling(p->GetIceControlling());
    answers[1]->SetIceControlled(p->GetIceControlled());
    if (p->HasUseCandidate()) answers[1]->SetUseCandidate();
    uint8_t out[2048];
    for (auto& a : answers) {
        a->Authenticate("pw");
        a->Serialize(out, sizeof out);
        // methods from 0x80 on put type bits in the first byte, which the
        // classifier of a shared port keeps for STUN only up to 2
        if (a->GetSize() == 0 || out[0] > 2) continue;
        std::unique_ptr<RTC::StunPacket> back(RTC::StunPacket::Parse(out, a->GetSize()));
        if (!back || back->GetClass() != a->GetClass() || !back->HasFingerprint() ||
            std::memcmp(back->GetTransactionId(), p->GetTransactionId(), 12) != 0)
            __builtin_trap();
        if (a->GetClass() == RTC::StunPacket::ErrorResponse && back->GetErrorCode() != 401) __builtin_trap();
    }
    return 0;
}
