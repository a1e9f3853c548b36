// RTP/RTCP readers, payload descriptors and the frame assemblers over
// arbitrary bytes. The first byte picks the assembler's media type; the rest
// is cut into datagrams by a 2-byte length prefix each.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rtp/rtcp_packet.h"
#include "rtp/rtp_extension.h"
#include "rtp/rtp_reorder.h"
#include "rtp/rtp_stats.h"

using namespace Ferrolite;

namespace {

// Runs one datagram through the stateless readers, ignoring their results. Each RTCP reader gets a
// fresh copy, so bytes changed by one cannot affect the next.
void readers(const uint8_t* data, size_t size) {
    std::string copy(reinterpret_cast<const char*>(data), size);
    int n = static_cast<int>(size);
    rtcp_read_sr(copy.data(), n);
    copy.assign(reinterpret_cast<const char*>(data), size);
    rtcp_read_rr(copy.data(), n);
    copy.assign(reinterpret_cast<const char*>(data), size);
    rtcp_read_sdes(copy.data(), n);
    copy.assign(reinterpret_cast<const char*>(data), size);
    rtcp_read_bye(copy.data(), n);
    copy.assign(reinterpret_cast<const char*>(data), size);
    rtcp_read_app(copy.data(), n);
    copy.assign(reinterpret_cast<const char*>(data), size);
    rtcp_read_rtpfb(copy.data(), n);
    copy.assign(reinterpret_cast<const char*>(data), size);
    rtcp_read_xr(copy.data(), n);
    copy.assign(reinterpret_cast<const char*>(data), size);
    uint8_t fmt;
    rtcp_feedback_t fb;
    rtcp_read_psfb(copy.data(), n, fmt, fb);

    vp8_payloadDescriptor v8;
    vp8_payload(data, size, &v8);
    vp9_payloadDescriptor v9;
    vp9_payload(data, size, &v9);
    h264svc_payloadDescriptor svc;
    FrameMarking fm{0, 0, 0};
    // The frame marking is taken from the first 3 bytes; a shorter datagram passes null instead,
    // which covers the call without it.
    if (size >= 3) std::memcpy(&fm, data, 3);
    h264svc_payload(data, size, size >= 3 ? &fm : nullptr, static_cast<uint8_t>(size % 4), &svc);

    // Only sizes from a full fixed header up to kRtpMaxPacket reach the packet parser. The header
    // is parsed before the payload, and both before the descriptor and extension lookups that use
    // pkt.
    if (size >= kRtpHeaderSize && size <= kRtpMaxPacket) {
        rtp_package_t pkt;
        init_rtp_packet(const_cast<char*>(reinterpret_cast<const char*>(data)), size, &pkt);
        init_rtp_payload(&pkt);
        h264_payloadDescriptor h;
        h264_payload(&pkt, &h);
        rtp_exthdr_t* ext;
        size_t len;
        get_rtp_exthdr(&pkt, &ext, len);
        HasTwoBytesExtensions(&pkt);
    }
}

}  // namespace

// Each datagram takes three routes: the readers, the RTPStreamRecv statistics, and the RTPStream
// assembler. Both objects live for the whole input, so later datagrams meet the state left by
// earlier ones.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const media_type types[] = {kMediaAAC, kMediaPCMU, kMediaH264, kMediaH265};
    RTPStream stream;
    // The first byte makes two choices: 0x12 gives H264 here (0x12 % 4 is 2) and, through bit
    // 0x10, VP8 for the receiver below.
    stream.set_type(types[data[0] % 4]);
    stream.set_aulen(16);
    stream.set_wait(1);
    RTPStreamRecv::Params params;
    params.clock_rate = 90000;
    params.mime.subtype = (data[0] & 0x10) ? RtpCodecMimeType::kVP8 : RtpCodecMimeType::kH264;
    RTPStreamRecv recv(params, 1000);
    std::vector<media_data*> units;
    size_t pos = 1;
    uint64_t now = 1000;
    while (pos + 2 <= size) {
        // Prefix 07 D0 is 2000, which becomes 400, then is cut to the bytes left. A zero length
        // still consumes its prefix, so the loop always ends.
        size_t n = (size_t(data[pos]) << 8 | data[pos + 1]) % 1600;
        pos += 2;
        if (n > size - pos) n = size - pos;
        const uint8_t* d = data + pos;
        pos += n;
        readers(d, n);
        std::string copy(reinterpret_cast<const char*>(d), n);
        bool key;
        // The clock advances by 7 inside this call, so the sender report below sees the new time:
        // 1007 for the first datagram.
        recv.ReceivePacket(copy.data(), copy.size(), key, now += 7);
        recv.ReceiveRtcpSenderReport(copy.data(), copy.size(), now);
        // put_data() takes over the event; it is neither used nor deleted here afterwards.
        auto* ev = new udp_event();
        std::memcpy(ev->data, d, n < sizeof ev->data ? n : sizeof ev->data);
        ev->length = static_cast<uint16_t>(n);
        ev->thread = kRtpNoPool;
        stream.put_data(ev, 64);
        stream.get_media_data(units);
        // Finished units go back to the stream. The clear then drops their pointers, so the next
        // round cannot return them twice.
        for (media_data* m : units) stream.put_media_cache(m);
        units.clear();
    }
    // The caller owns the report; deleting a null one does nothing.
    delete recv.GetRtcpReceiverReport(now + 10);
    return 0;
}
