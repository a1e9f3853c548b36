/*
 * Reads, checks and writes STUN messages that lie in the caller's buffers. Parse takes a buffer
 * that is exactly one well-formed message and keeps pointers into it for the transaction id and
 * the integrity value; CheckAuthentication then recomputes the HMAC over the same bytes. A reply
 * starts in CreateSuccessResponse or CreateErrorResponse, which borrow the request's transaction
 * id, gets its password and fields through the setters, and becomes bytes in Serialize. The
 * request's buffer therefore has to live until the reply is serialised.
 */
#include "rtc/stun_packet.h"

#include "core/platform.h"

#include <cstdio>
#include <cstring>

#include "rtc/rtc_crypto.h"

namespace RTC {

namespace {

enum Attribute : uint16_t {
    USERNAME = 0x0006,
    MESSAGE_INTEGRITY = 0x0008,
    ERROR_CODE = 0x0009,
    XOR_MAPPED_ADDRESS = 0x0020,
    PRIORITY = 0x0024,
    USE_CANDIDATE = 0x0025,
    FINGERPRINT = 0x8028,
    ICE_CONTROLLED = 0x8029,
    ICE_CONTROLLING = 0x802A,
};

// Parse and Serialize both XOR the CRC-32 with this, one before comparing and one before writing,
// so they must share the value.
constexpr uint32_t kFingerprintXor = 0x5354554E;

// Values are put together byte by byte in network order: bytes 0x01 0x02 give 0x0102 on a host of
// either byte order, and the pointer needs no alignment.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t get32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
uint64_t get64(const uint8_t* p) { return (static_cast<uint64_t>(get32(p)) << 32) | get32(p + 4); }
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}
void put64(uint8_t* p, uint64_t v) {
    put32(p, static_cast<uint32_t>(v >> 32));
    put32(p + 4, static_cast<uint32_t>(v));
}
// Rounds up to the 4-byte boundary on which attributes start: 5 gives 8, while 8 and 0 stay as
// they are. An attribute's length field holds the unpadded size.
size_t pad4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

}  // namespace

const uint8_t StunPacket::magicCookie[4] = {0x21, 0x12, 0xA4, 0x42};

// Null and length are tested first, which makes the reads of byte 0 and bytes 4 to 7 valid. The
// message's own length field is left to Parse.
bool StunPacket::IsStun(const uint8_t* data, size_t len) {
    return data && len >= kHeaderSize && data[0] <= 2 && std::memcmp(data + 4, magicCookie, 4) == 0;
}

StunPacket* StunPacket::Parse(const uint8_t* data, size_t len) {
    if (!IsStun(data, len)) return nullptr;
    const uint16_t type = get16(data);
    const uint16_t msgLen = get16(data + 2);
    // The length field excludes the header and must match the buffer exactly, so trailing bytes or
    // a truncated message are refused. With both sizes multiples of 4, each attribute in the loop
    // below starts on a 4-byte boundary.
    if (msgLen != len - kHeaderSize || (msgLen & 3) != 0) return nullptr;

    // The two class bits sit in between the method bits, at 0x0100 and 0x0010, so the method is
    // closed up around them. Type 0x0101 gives method 1 and class 2, a Binding success response.
    const uint16_t method = (type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2);
    const auto klass = static_cast<Class>(((data[0] & 0x01) << 1) | ((data[1] & 0x10) >> 4));
    // From here on a rejected message has to delete the packet before returning null.
    auto* packet = new StunPacket(klass, method, data + 8, data, len);

    size_t pos = kHeaderSize;
    bool fingerprintSeen = false;
    bool integritySeen = false;
    // pos never exceeds len here, so the unsigned difference cannot wrap; 4 bytes are the least an
    // attribute header takes.
    while (len - pos >= 4) {
        const uint16_t attr = get16(data + pos);
        const uint16_t vlen = get16(data + pos + 2);
        const uint8_t* value = data + pos + 4;
        // The value must fit in what is left before a case may read it. Nothing may follow
        // FINGERPRINT, and only FINGERPRINT may follow MESSAGE-INTEGRITY, which also rules out a
        // second copy of either.
        bool ok = vlen <= len - pos - 4 && !fingerprintSeen && (!integritySeen || attr == FINGERPRINT);
        if (ok) {
            switch (attr) {
            case USERNAME:
                packet->username.assign(reinterpret_cast<const char*>(value), vlen);
                break;
            case MESSAGE_INTEGRITY:
                ok = vlen == 20;
                integritySeen = true;
                packet->messageIntegrity = value;
                break;
            case ERROR_CODE:
                ok = vlen >= 4;
                // The hundreds and the rest travel in separate bytes: 4 and 87 make 487.
                if (ok) packet->errorCode = static_cast<uint16_t>(value[2] * 100 + value[3]);
                break;
            case PRIORITY:
                ok = vlen == 4;
                if (ok) packet->priority = get32(value);
                break;
            case USE_CANDIDATE:
                ok = vlen == 0;
                packet->hasUseCandidate = true;
                break;
            case ICE_CONTROLLED:
                ok = vlen == 8;
                if (ok) packet->iceControlled = get64(value);
                break;
            case ICE_CONTROLLING:
                ok = vlen == 8;
                if (ok) packet->iceControlling = get64(value);
                break;
            case FINGERPRINT:
                ok = vlen == 4;
                if (ok) {
                    fingerprintSeen = true;
                    packet->hasFingerprint = true;
                    // The CRC covers everything before this attribute's header, with the length
                    // field as received, which already counts the fingerprint.
                    const uint32_t crc = rtc::Crypto::GetCRC32(data, pos);
                    ok = (crc ^ kFingerprintXor) == get32(value);
                }
                break;
            // Other types are stepped over by their length. XOR_MAPPED_ADDRESS lands here too, so
            // a parsed packet has no mapped address.
            default:
                break;
            }
        }
        if (!ok) {
            delete packet;
            return nullptr;
        }
        pos += 4 + pad4(vlen);
        if (pos > len) break;
    }
    if (pos != len) {
        delete packet;
        return nullptr;
    }
    return packet;
}

StunPacket::StunPacket(Class klass, uint16_t method, const uint8_t* transactionId, const uint8_t* data, size_t size)
    : klass(klass), method(method), transactionId(transactionId), data(data), size(size) {}

// Only requests and indications can pass; a response gives BadRequest. A missing credential is
// BadRequest too, while a wrong one is Unauthorized.
StunPacket::Authentication StunPacket::CheckAuthentication(const std::string& localUsername,
                                                           const std::string& localPassword) {
    switch (klass) {
    case Request:
    case Indication:
        if (!messageIntegrity || username.empty()) return BadRequest;
        // The name must be our own, a colon, then the peer's part. With local name "abcd",
        // "abcd:wxyz" passes, while "abcd" and "abcdx:y" do not. The size test comes first and
        // keeps the index in range.
        if (username.size() <= localUsername.size() || username[localUsername.size()] != ':' ||
            username.compare(0, localUsername.size(), localUsername) != 0)
            return Unauthorized;
        break;
    default:
        return BadRequest;
    }
    if (!data || size < kHeaderSize) return BadRequest;
    // the digest covers the message as it was up to MESSAGE-INTEGRITY, whose
    // length field then did not count FINGERPRINT
    auto* header = const_cast<uint8_t*>(data);
    // In a 100-byte message the field goes from 80 to 72 for the digest. It is put back before
    // either return below, so the caller's bytes end unchanged.
    if (hasFingerprint) put16(header + 2, static_cast<uint16_t>(size - 20 - 8));
    uint8_t digest[rtc::Crypto::kHmacSha1Size];
    // messageIntegrity points at the value; 4 bytes back is the attribute's header, where the
    // digested part ends.
    const size_t covered = static_cast<size_t>(messageIntegrity - 4 - data);
    const bool ok = rtc::Crypto::GetHmacShA1(localPassword, data, covered, digest);
    if (hasFingerprint) put16(header + 2, static_cast<uint16_t>(size - 20));
    if (!ok) return BadRequest;
    return rtc::Crypto::Equal(digest, messageIntegrity, sizeof(digest)) ? OK : Unauthorized;
}

// The caller owns the result. The transaction id is shared by pointer, not copied, and the
// username is not carried over.
StunPacket* StunPacket::CreateSuccessResponse() const {
    return new StunPacket(SuccessResponse, method, transactionId, nullptr, 0);
}

StunPacket* StunPacket::CreateErrorResponse(uint16_t code) const {
    auto* packet = new StunPacket(ErrorResponse, method, transactionId, nullptr, 0);
    packet->errorCode = code;
    return packet;
}

// Leaves an error response unsigned without complaint, so callers can use it on either kind of
// reply; AuthenticateError is the way to sign one.
void StunPacket::Authenticate(const std::string& pwd) {
    if (klass == ErrorResponse) return;
    password = pwd;
}

void StunPacket::AuthenticateError(const std::string& pwd) {
    password = pwd;
    signedError = true;
}

// Adds up the full size first, so a buffer that is too small is left untouched. The sums here must
// match what the attribute code below writes, since the length field and both checksums rely on
// total.
void StunPacket::Serialize(uint8_t* buffer, size_t capacity) {
    const bool addXor = klass == SuccessResponse && method == Binding && xorMappedAddress &&
                        (xorMappedAddress->sa_family == AF_INET || xorMappedAddress->sa_family == AF_INET6);
    const bool addError = klass == ErrorResponse && errorCode != 0;
    const bool addIntegrity = (klass != ErrorResponse || signedError) && !password.empty();

    size_t total = kHeaderSize;
    if (!username.empty()) total += 4 + pad4(username.size());
    // Zero stands for absent in priority and in both ICE role values, so a zero is not sent.
    if (priority) total += 8;
    if (iceControlling) total += 12;
    if (iceControlled) total += 12;
    if (hasUseCandidate) total += 4;
    if (addXor) total += xorMappedAddress->sa_family == AF_INET ? 12 : 24;
    if (addError) total += 8;
    if (addIntegrity) total += 24;
    // FINGERPRINT is written on every message, hence 8 bytes without a condition.
    total += 8;
    if (!buffer || total > capacity || total > 0xFFFF) {
        size = 0;
        return;
    }
    const uint8_t* tid = transactionId;
    // The id may already point into this buffer, and the IPv6 address below needs it again, so it
    // is copied before the first write. A null id becomes twelve zero bytes.
    uint8_t tidCopy[12] = {0};
    if (tid) std::memcpy(tidCopy, tid, 12);

    // Reverses the split in Parse: method 1 with class 2 gives 0x0101.
    const uint16_t type = static_cast<uint16_t>(((method & 0x0F80) << 2) | ((method & 0x0070) << 1) |
                                                (method & 0x000F) | ((klass & 2) << 7) | ((klass & 1) << 4));
    put16(buffer, type);
    put16(buffer + 2, static_cast<uint16_t>(total - 20));
    std::memcpy(buffer + 4, magicCookie, 4);
    std::memcpy(buffer + 8, tidCopy, 12);
    data = buffer;
    size = total;
    transactionId = buffer + 8;

    size_t pos = kHeaderSize;
    auto attr = [&](uint16_t t, uint16_t l) {
        put16(buffer + pos, t);
        put16(buffer + pos + 2, l);
        pos += 4;
    };
    if (!username.empty()) {
        attr(USERNAME, static_cast<uint16_t>(username.size()));
        const size_t padded = pad4(username.size());
        std::memcpy(buffer + pos, username.data(), username.size());
        // padding is ours to fill: never leak old buffer bytes
        std::memset(buffer + pos + username.size(), 0, padded - username.size());
        pos += padded;
    }
    if (priority) {
        attr(PRIORITY, 4);
        put32(buffer + pos, priority);
        pos += 4;
    }
    if (iceControlling) {
        attr(ICE_CONTROLLING, 8);
        put64(buffer + pos, iceControlling);
        pos += 8;
    }
    if (iceControlled) {
        attr(ICE_CONTROLLED, 8);
        put64(buffer + pos, iceControlled);
        pos += 8;
    }
    if (hasUseCandidate) attr(USE_CANDIDATE, 0);
    if (addXor) {
        if (xorMappedAddress->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(xorMappedAddress);
            attr(XOR_MAPPED_ADDRESS, 8);
            buffer[pos] = 0;
            buffer[pos + 1] = 0x01;
            // Port and address are already in network order in the sockaddr, so they are XORed
            // byte by byte: port 8080, 0x1F90, goes out as 0x3E82.
            std::memcpy(buffer + pos + 2, &in->sin_port, 2);
            std::memcpy(buffer + pos + 4, &in->sin_addr, 4);
            buffer[pos + 2] ^= magicCookie[0];
            buffer[pos + 3] ^= magicCookie[1];
            for (int i = 0; i < 4; ++i) buffer[pos + 4 + i] ^= magicCookie[i];
            pos += 8;
        } else {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(xorMappedAddress);
            attr(XOR_MAPPED_ADDRESS, 20);
            buffer[pos] = 0;
            buffer[pos + 1] = 0x02;
            std::memcpy(buffer + pos + 2, &in6->sin6_port, 2);
            std::memcpy(buffer + pos + 4, &in6->sin6_addr, 16);
            buffer[pos + 2] ^= magicCookie[0];
            buffer[pos + 3] ^= magicCookie[1];
            for (int i = 0; i < 4; ++i) buffer[pos + 4 + i] ^= magicCookie[i];
            // Only the first 4 bytes of an IPv6 address use the cookie; the other 12 use the
            // transaction id, so the reader needs the same id to recover them.
            for (int i = 0; i < 12; ++i) buffer[pos + 8 + i] ^= tidCopy[i];
            pos += 20;
        }
    }
    if (addError) {
        attr(ERROR_CODE, 4);
        buffer[pos] = 0;
        buffer[pos + 1] = 0;
        buffer[pos + 2] = static_cast<uint8_t>(errorCode / 100);
        buffer[pos + 3] = static_cast<uint8_t>(errorCode % 100);
        pos += 4;
    }
    if (addIntegrity) {
        // The digest is taken with a length that counts MESSAGE-INTEGRITY but not FINGERPRINT. A
        // signed IPv4 success response has 20 + 12 + 24 + 8 = 64 bytes: the field reads 36 during
        // the HMAC over the first 32 bytes, then 44.
        put16(buffer + 2, static_cast<uint16_t>(total - 28));
        uint8_t digest[rtc::Crypto::kHmacSha1Size] = {0};
        const bool ok = rtc::Crypto::GetHmacShA1(password, buffer, pos, digest);
        put16(buffer + 2, static_cast<uint16_t>(total - 20));
        if (!ok) {
            size = 0;
            return;
        }
        attr(MESSAGE_INTEGRITY, 20);
        std::memcpy(buffer + pos, digest, 20);
        messageIntegrity = buffer + pos;
        pos += 20;
    }
    // Computed last, over the final length field and the integrity attribute; a later change to
    // any earlier byte would make Parse refuse the message.
    const uint32_t crc = rtc::Crypto::GetCRC32(buffer, pos) ^ kFingerprintXor;
    attr(FINGERPRINT, 4);
    put32(buffer + pos, crc);
    hasFingerprint = true;
}

// Reads the id and digest through the stored pointers, so the buffer must still be alive. Username
// and password are left out.
std::string StunPacket::Dump() const {
    static const char* const kClasses[] = {"request", "indication", "success response", "error response"};
    std::string out = "stun ";
    out += kClasses[klass & 3];
    char hex[3];
    if (transactionId) {
        out += " tid ";
        for (int i = 0; i < 12; ++i) {
            std::snprintf(hex, sizeof(hex), "%02x", transactionId[i]);
            out += hex;
        }
    }
    if (messageIntegrity) {
        out += " integrity ";
        for (int i = 0; i < 20; ++i) {
            std::snprintf(hex, sizeof(hex), "%02x", messageIntegrity[i]);
            out += hex;
        }
    }
    return out;
}

}  // namespace RTC
