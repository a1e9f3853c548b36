#pragma once
// STUN messages of ICE connectivity checks: parsed in place, authenticated
// with short-term credentials, built and serialised.
#include "core/platform.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace RTC {

class StunPacket {
public:
    enum Class : uint16_t { Request = 0, Indication = 1, SuccessResponse = 2, ErrorResponse = 3 };
    enum Method : uint16_t { Binding = 1 };
    enum Authentication { OK = 0, Unauthorized = 1, BadRequest = 2 };

    static const uint8_t magicCookie[4];
    static constexpr size_t kHeaderSize = 20;

    // 20 bytes or more, first byte at most 2, the magic cookie in place
    static bool IsStun(const uint8_t* data, size_t len);
    // a new packet over the caller's bytes (they must outlive it), or null
    static StunPacket* Parse(const uint8_t* data, size_t len);

    StunPacket(Class klass, uint16_t method, const uint8_t* transactionId, const uint8_t* data, size_t size);
    ~StunPacket() = default;
    StunPacket(const StunPacket&) = delete;
    StunPacket& operator=(const StunPacket&) = delete;

    // Recomputes MESSAGE-INTEGRITY over the message where it lies, so the
    // bytes must be writable: the length field is changed and restored.
    Authentication CheckAuthentication(const std::string& localUsername, const std::string& localPassword);
    StunPacket* CreateSuccessResponse() const;
    StunPacket* CreateErrorResponse(uint16_t errorCode) const;
    void Authenticate(const std::string& password);
    // MESSAGE-INTEGRITY on an error response too: a browser drops a
    // response to its signed request that is not signed
    void AuthenticateError(const std::string& password);
    // writes into the buffer; size() is 0 when it did not fit
    void Serialize(uint8_t* buffer, size_t capacity);
    std::string Dump() const;

    bool isOverTcp() const { return overTcp; }
    void setOverTcp(bool tcp) { overTcp = tcp; }
    Class GetClass() const { return klass; }
    uint16_t GetMethod() const { return method; }
    const uint8_t* GetTransactionId() const { return transactionId; }
    const uint8_t* GetData() const { return data; }
    size_t GetSize() const { return size; }
    const std::string& GetUsername() const { return username; }
    uint32_t GetPriority() const { return priority; }
    uint64_t GetIceControlling() const { return iceControlling; }
    uint64_t GetIceControlled() const { return iceControlled; }
    bool HasUseCandidate() const { return hasUseCandidate; }
    bool HasMessageIntegrity() const { return messageIntegrity != nullptr; }
    bool HasFingerprint() const { return hasFingerprint; }
    uint16_t GetErrorCode() const { return errorCode; }
    const sockaddr* GetXorMappedAddress() const { return xorMappedAddress; }

    void SetUsername(const std::string& value) { username = value; }
    void SetPriority(uint32_t value) { priority = value; }
    void SetIceControlling(uint64_t value) { iceControlling = value; }
    void SetIceControlled(uint64_t value) { iceControlled = value; }
    void SetUseCandidate() { hasUseCandidate = true; }
    void SetErrorCode(uint16_t code) { errorCode = code; }
    // not owned: must live until Serialize
    void SetXorMappedAddress(const sockaddr* address) { xorMappedAddress = address; }

private:
    bool overTcp{false};
    Class klass;
    uint16_t method;
    const uint8_t* transactionId;
    const uint8_t* data;
    size_t size;
    std::string username;
    uint32_t priority{0};
    uint64_t iceControlling{0};
    uint64_t iceControlled{0};
    bool hasUseCandidate{false};
    const uint8_t* messageIntegrity{nullptr};
    bool hasFingerprint{false};
    const sockaddr* xorMappedAddress{nullptr};
    uint16_t errorCode{0};
    std::string password;
    bool signedError{false};
};

}  // namespace RTC
