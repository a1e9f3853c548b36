#pragma once
// The ICE-lite responder of one WebRTC peer: answers the peer's Binding
// requests and follows the address of the latest authenticated one until a
// pair is nominated, then the latest nominated one.
#include "core/platform.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "rtc/stun_packet.h"

class IceServer {
public:
    // one STUN answer for `address`; `overTcp` tells that its request came
    // over ICE-TCP, so the answer goes back the same way
    typedef std::function<void(const uint8_t* data, size_t len, const sockaddr* address, bool overTcp)>
        SendStunCallback;
    // every answered request that moved the selected tuple: (came over
    // ICE-TCP, carried USE-CANDIDATE); after a nomination only nominating
    // requests move it
    typedef std::function<void(bool overTcp, bool nominated)> TupleCallback;

    enum State : int32_t { Initial = 1, Nominated = 3 };

    // results of processStunPacket
    static constexpr int kAnswered = 0;
    static constexpr int kNotBinding = -1;
    static constexpr int kNoFingerprint = -2;
    static constexpr int kIncomplete = -3;  // no MESSAGE-INTEGRITY, PRIORITY or USERNAME
    static constexpr int kUnauthorized = -4;
    static constexpr int kBadRequest = -5;

    IceServer() = default;
    IceServer(const std::string& usernameFragment, const std::string& password);
    virtual ~IceServer() = default;
    IceServer(const IceServer&) = delete;
    IceServer& operator=(const IceServer&) = delete;

    void setSendStunCallback(SendStunCallback cb) { sendStunCallback = std::move(cb); }
    void setTupleCallback(TupleCallback cb) { tupleCallback = std::move(cb); }

    const std::string& getUsernameFragment() const { return usernameFragment; }
    const std::string& getPassword() const { return password; }
    int32_t getState() const { return state; }
    const sockaddr_storage& getSelectedTuple() const { return selectedTuple; }
    // the current value becomes the old one until the new pair authenticates
    void setUsernameFragment(const std::string& value);
    void setPassword(const std::string& value);

    // Answers one received message (the caller keeps it). Only a request
    // whose USERNAME begins with our current or old fragment is ever
    // answered, so on a port shared by many peers a probe meant for another
    // one stays unanswered here; the result codes are the same either way.
    int processStunPacket(bool send, RTC::StunPacket* packet, const sockaddr* address);
    void handleTuple(const sockaddr* address, bool nominated, bool overTcp = false);

    // true when the USERNAME begins with our current or old fragment
    bool isOurs(const std::string& username) const;
    // 0 when the message is a Binding request signed with our current or old
    // password (what an ICE-TCP connection must show before it binds),
    // else kUnauthorized or kBadRequest; sends nothing, changes no state
    int checkCredentials(RTC::StunPacket* packet) const;

private:
    void reply(bool send, RTC::StunPacket* answer, const sockaddr* address, bool overTcp, const std::string& key);

    SendStunCallback sendStunCallback;
    std::string usernameFragment;
    std::string password;
    std::string oldUsernameFragment;
    std::string oldPassword;
    int32_t state{Initial};
    sockaddr_storage selectedTuple{};
    TupleCallback tupleCallback;
};
