#pragma once
// The texts the gateway writes and the MANSCDP bodies it reads; pure, no I/O.
#include <sys/time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sip/sip_records.h"

struct sip_alarm {
    std::string device_id;
    std::string priority;
    std::string time;
    std::string method;
    std::string description;
    std::string type;
    std::string type_param;
};

struct gb_catalog_item {
    std::string parent;  // ParentID as written, may be empty
    sip_channel channel;
};

struct gb_manscdp {
    bool document{false};  // the text is a whole XML document, whatever its root
    std::string cmd;  // CmdType; empty when the body has none
    std::vector<gb_catalog_item> items;
    sip_alarm alarm;
};

// The body as UTF-8: GB18030 (which reads every GB2312 text alike) unless the
// XML declaration names UTF-8. An unconvertible byte becomes U+FFFD instead
// of emptying the text.
std::string gb_body_utf8(const std::string& body);
// false when the text is no XML document with a Notify, Response or Query root
// (`document` tells which of the two it lacks)
bool gb_parse_manscdp(const std::string& utf8, gb_manscdp& out);

// The offer of an INVITE: 17 lines, each ending CR LF; `addr` is where the
// channel's media is to be sent.
std::string gb_offer(const std::string& channel, const std::string& addr, uint16_t rtp_port);
std::string gb_catalog_query(const std::string& sn, const std::string& device);
// 2024-01-31T08:05:09.042, local time
std::string gb_date(const timeval& tv);
// MPEG-PS stream types of video
constexpr int kPsVideoH264 = 0x1B;
constexpr int kPsVideoH265 = 0x24;
// The stream type of the first video stream (id 0xE0-0xEF) in a program
// stream map within the RTP datagram; -1 when it holds no whole map.
int gb_ps_video_type(const unsigned char* rtp, size_t size);
// a name for a video stream type in a log line
const char* gb_ps_video_name(int type);
// the address of an SDP's first connection line ("c=IN IP4 addr"); empty without one
std::string gb_sdp_connection(const std::string& sdp);
// "device.channel" split at the first dot; both empty without one
void gb_split_subject(const std::string& subject, std::string& device, std::string& channel);
// 32 lower-case hex characters the REGISTER's response must equal
std::string gb_digest_expected(const std::string& alg, const std::string& user, const std::string& realm,
                               const std::string& passwd, const std::string& nonce, const std::string& nc,
                               const std::string& cnonce, const std::string& qop, const std::string& method,
                               const std::string& uri, const std::string& body);
// nc as the hex number it is; 0 when absent or malformed
uint32_t gb_parse_nc(const std::string& nc);
