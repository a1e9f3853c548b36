/*
 * Answers the Binding requests of one ICE peer and tracks the address they come from.
 * processStunPacket sorts a message by method, fingerprint and attributes, then tests it against
 * the current and the old credentials; a request that passes gets a success response and goes on
 * to handleTuple, which may move the selected address. checkCredentials makes the credential test
 * alone. No lock is taken here, so the caller has to keep calls on one object apart.
 */
#include "rtc/ice_server.h"

#include "core/platform.h"

#include <cstring>
#include <memory>

namespace {

constexpr size_t kReplyCapacity = 2048;

// An empty prefix matches nothing here, though in string terms it begins every text: otherwise an
// old fragment that is unset or cleared would make every USERNAME ours.
bool begins_with(const std::string& text, const std::string& prefix) {
    return !prefix.empty() && text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

IceServer::IceServer(const std::string& usernameFragment, const std::string& password)
    : usernameFragment(usernameFragment), password(password) {}

// A change of credentials takes both setters, since the old pair is tried only when both its
// halves are set. One step back is kept: after A, B and C, B is the old value and A is forgotten.
void IceServer::setUsernameFragment(const std::string& value) {
    oldUsernameFragment = usernameFragment;
    usernameFragment = value;
}

void IceServer::setPassword(const std::string& value) {
    oldPassword = password;
    password = value;
}

bool IceServer::isOurs(const std::string& username) const {
    return begins_with(username, usernameFragment) || begins_with(username, oldUsernameFragment);
}

int IceServer::checkCredentials(RTC::StunPacket* packet) const {
    if (!packet || packet->GetClass() != RTC::StunPacket::Request || packet->GetMethod() != RTC::StunPacket::Binding)
        return kBadRequest;
    switch (packet->CheckAuthentication(usernameFragment, password)) {
    case RTC::StunPacket::OK:
        return kAnswered;
    case RTC::StunPacket::Unauthorized:
        // Unlike processStunPacket, a match leaves the old pair as it was, so this method can stay
        // const.
        if (!oldUsernameFragment.empty() && !oldPassword.empty() &&
            packet->CheckAuthentication(oldUsernameFragment, oldPassword) == RTC::StunPacket::OK)
            return kAnswered;
        return kUnauthorized;
    default:
        return kBadRequest;
    }
}

void IceServer::reply(bool send, RTC::StunPacket* answer, const sockaddr* address, bool overTcp,
                      const std::string& key) {
    // Takes ownership first, so the packet is freed on the early return as well.
    std::unique_ptr<RTC::StunPacket> owned(answer);
    if (!send || !sendStunCallback) return;
    // Signing has to precede Serialize, which writes out the bytes to send. Error responses come
    // with an empty key and leave unsigned.
    if (!key.empty()) answer->Authenticate(key);
    uint8_t buffer[kReplyCapacity];
    answer->Serialize(buffer, sizeof(buffer));
    if (answer->GetSize() != 0) sendStunCallback(buffer, answer->GetSize(), address, overTcp);
}

int IceServer::processStunPacket(bool send, RTC::StunPacket* packet, const sockaddr* address) {
    if (!packet) return kNotBinding;
    const bool isRequest = packet->GetClass() == RTC::StunPacket::Request;
    const bool tcp = packet->isOverTcp();
    // On a shared port every unbound peer sees a new sender's probes: only the
    // one the USERNAME names may answer, or one datagram draws many replies.
    const bool answer = send && isRequest && isOurs(packet->GetUsername());

    if (packet->GetMethod() != RTC::StunPacket::Binding) {
        if (isRequest) reply(answer, packet->CreateErrorResponse(400), address, tcp, std::string());
        return kNotBinding;
    }
    if (!packet->HasFingerprint()) {
        if (packet->GetClass() == RTC::StunPacket::Indication) return kAnswered;
        if (isRequest) reply(answer, packet->CreateErrorResponse(400), address, tcp, std::string());
        return kNoFingerprint;
    }
    // Responses and indications stop here: they need no answer and do not move the selected
    // address.
    if (!isRequest) return kAnswered;
    if (!packet->HasMessageIntegrity() || packet->GetPriority() == 0 || packet->GetUsername().empty()) {
        reply(answer, packet->CreateErrorResponse(400), address, tcp, std::string());
        return kIncomplete;
    }

    switch (packet->CheckAuthentication(usernameFragment, password)) {
    case RTC::StunPacket::OK:
        // The first request signed with the new pair retires the old one; from then on the old
        // password is refused.
        if (!oldPassword.empty()) {
            oldUsernameFragment.clear();
            oldPassword.clear();
        }
        break;
    case RTC::StunPacket::Unauthorized:
        if (!oldUsernameFragment.empty() && !oldPassword.empty() &&
            packet->CheckAuthentication(oldUsernameFragment, oldPassword) == RTC::StunPacket::OK)
            break;
        reply(answer, packet->CreateErrorResponse(401), address, tcp, std::string());
        return kUnauthorized;
    default:
        reply(answer, packet->CreateErrorResponse(400), address, tcp, std::string());
        return kBadRequest;
    }

    RTC::StunPacket* success = packet->CreateSuccessResponse();
    success->SetXorMappedAddress(address);
    // An old password still set at this point means the request passed with the old pair, so the
    // response is signed with the key the peer used.
    reply(send, success, address, tcp, oldPassword.empty() ? password : oldPassword);
    handleTuple(address, packet->HasUseCandidate(), tcp);
    return kAnswered;
}

void IceServer::handleTuple(const sockaddr* address, bool nominated, bool overTcp) {
    // Once a pair is nominated the peer's other checks (it keeps probing
    // every pair) are answered but move nothing: media would hop between
    // the peer's addresses and our local ones with every check.
    if (state == Nominated && !nominated) return;
    if (address) {
        size_t len = sizeof(sockaddr);
        if (address->sa_family == AF_INET) len = sizeof(sockaddr_in);
        else if (address->sa_family == AF_INET6) len = sizeof(sockaddr_in6);
        // Cleared first, because an IPv4 address is shorter than an IPv6 one and would leave the
        // tail of the earlier address behind it.
        std::memset(&selectedTuple, 0, sizeof(selectedTuple));
        std::memcpy(&selectedTuple, address, len);
    }
    if (nominated) state = Nominated;
    if (tupleCallback) tupleCallback(overTcp, nominated);
}
