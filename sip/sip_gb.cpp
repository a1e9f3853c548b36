/*
 * Turns received bodies, SDP texts and RTP datagrams into plain values, and builds the offer,
 * catalog query, date and digest texts. An XML body goes through gb_body_utf8 first and then
 * gb_parse_manscdp, which expects UTF-8 and fills a gb_manscdp according to its CmdType. The
 * functions keep no state between calls, so their order is free apart from that pair. Input they
 * cannot use is reported through empty text, false, 0 or -1.
 */
#include "sip/sip_gb.h"

#ifdef _WIN32
#include "core/platform.h"
#else
#include <iconv.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/digest.h"
#include "core/markup.h"
#include "core/os.h"
#include "core/text.h"
#include "http/http_utils.h"

namespace {

// Looks inside the XML declaration alone, lower-cased so that UTF-8 and utf-8 both match, and from
// the word encoding on. A body that declares no encoding is then read as GB18030.
bool declares_utf8(const std::string& body) {
    if (body.compare(0, 5, "<?xml") != 0) return false;
    size_t end = body.find("?>");
    std::string decl = body.substr(0, end == std::string::npos ? body.size() : end);
    for (auto& c : decl) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t enc = decl.find("encoding");
    if (enc == std::string::npos) return false;
    return decl.find("utf-8", enc) != std::string::npos || decl.find("utf8", enc) != std::string::npos;
}

#ifdef _WIN32
// The code-page converters replace what they cannot read by themselves
// (GB18030 is code page 54936; 936 where a system lacks it).
std::string convert_lossy(const char* from, const std::string& in) {
    // The Windows calls take int lengths and fail on length 0, so both cases return the input as
    // it is.
    if (in.empty() || in.size() > 0x7FFFFFFF) return in;
    const bool utf8 = std::strcmp(from, "UTF-8") == 0;
    UINT page = utf8 ? CP_UTF8 : 54936;
    const int in_len = static_cast<int>(in.size());
    int wide = MultiByteToWideChar(page, 0, in.data(), in_len, nullptr, 0);
    // The assignment inside the call keeps page at 936, so the conversion below uses the code page
    // the length was measured with.
    if (wide <= 0 && !utf8) wide = MultiByteToWideChar(page = 936, 0, in.data(), in_len, nullptr, 0);
    if (wide <= 0) return in;
    std::wstring w(static_cast<size_t>(wide), L'\0');
    MultiByteToWideChar(page, 0, in.data(), in_len, w.data(), wide);
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return in;
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, out.data(), n, nullptr, nullptr);
    return out;
}
#else
// iconv that replaces what it cannot read instead of giving up
std::string convert_lossy(const char* from, const std::string& in) {
    iconv_t cd = iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return in;
    std::string out;
    out.reserve(in.size() * 3 / 2 + 16);
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    char buf[4096];
    while (left > 0) {
        char* dst = buf;
        size_t room = sizeof buf;
        size_t r = iconv(cd, &src, &left, &dst, &room);
        // Whatever was converted before a stop is kept. iconv has already moved src and left past
        // it, so after a full buffer the next round goes on from there.
        out.append(buf, static_cast<size_t>(dst - buf));
        if (r == static_cast<size_t>(-1)) {
            if (errno == E2BIG) continue;
            // EILSEQ or a sequence cut at the end: one byte replaced
            out += "\xEF\xBF\xBD";
            // Stepping over one byte guarantees progress on bad input: from UTF-8, the bytes 61 FF
            // 62 give a, U+FFFD, b.
            ++src;
            --left;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return out;
}
#endif

std::string md5_hex(const std::string& data) {
    MY_MD5_CTX ctx;
    unsigned char d[16] = {0};
    MY_MD5Init(&ctx);
    MY_MD5Update(&ctx, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned>(data.size()));
    MY_MD5Final(d, &ctx);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : d) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

// Starts again from the first child each time, so children may come in any order. The caller must
// already have stepped into the parent; a missing child reads as empty text.
std::string child_text(CMarkup& xml, const char* name) {
    xml.ResetMainPos();
    return xml.FindElem(name) ? tw2a(xml.GetData()) : std::string();
}

}  // namespace

// UTF-8 input is converted too, which replaces malformed bytes before the XML parser sees them.
std::string gb_body_utf8(const std::string& body) {
    return convert_lossy(declares_utf8(body) ? "UTF-8" : "GB18030", body);
}

// Clears out first, so nothing of an earlier message stays in it. True with an empty cmd means a
// known root without CmdType.
bool gb_parse_manscdp(const std::string& utf8, gb_manscdp& out) {
    out = gb_manscdp{};
    CMarkup xml;
    if (utf8.empty() || !xml.SetDoc(utf8) || !xml.IsWellFormed()) return false;
    // Set before the root is tested, so a false result still tells a foreign root from text that
    // is no XML.
    out.document = true;
    xml.ResetMainPos();
    if (!xml.FindElem("Notify")) {
        xml.ResetMainPos();
        if (!xml.FindElem("Response")) {
            xml.ResetMainPos();
            if (!xml.FindElem("Query")) return false;
        }
    }
    xml.IntoElem();
    if (!xml.FindElem("CmdType")) return true;
    out.cmd = tw2a(xml.GetData());
    if (out.cmd == "Catalog") {
        // DeviceList counts only after CmdType (and the DeviceID after it)
        xml.FindElem("DeviceID");
        if (xml.FindElem("DeviceList")) {
            xml.IntoElem();
            while (xml.FindElem("Item")) {
                xml.IntoElem();
                gb_catalog_item item;
                item.parent = child_text(xml, "ParentID");
                item.channel.name = child_text(xml, "Name");
                item.channel.id = child_text(xml, "DeviceID");
                item.channel.status = child_text(xml, "Status");
                item.channel.model = child_text(xml, "Model");
                item.channel.address = child_text(xml, "Address");
                out.items.push_back(std::move(item));
                // Back out to the Item itself: the loop's next FindElem goes on from there to the
                // following Item, however child_text moved about inside.
                xml.OutOfElem();
            }
            xml.OutOfElem();
        }
    } else if (out.cmd == "Alarm") {
        out.alarm.device_id = child_text(xml, "DeviceID");
        out.alarm.priority = child_text(xml, "AlarmPriority");
        out.alarm.time = child_text(xml, "AlarmTime");
        out.alarm.method = child_text(xml, "AlarmMethod");
        out.alarm.description = child_text(xml, "AlarmDescription");
        xml.ResetMainPos();
        if (xml.FindElem("Info")) {
            xml.IntoElem();
            out.alarm.type = child_text(xml, "AlarmType");
            out.alarm.type_param = child_text(xml, "AlarmTypeParam");
            xml.OutOfElem();
        }
    }
    return true;
}

// Video and audio name the same port, so one RTP port receives whichever of them the device sends.
std::string gb_offer(const std::string& channel, const std::string& addr, uint16_t rtp_port) {
    const std::string p = std::to_string(rtp_port);
    std::string s;
    s.reserve(512);
    s += "v=0\r\n";
    s += "o=" + channel + " 0 0 IN IP4 " + addr + "\r\n";
    s += "s=Play\r\n";
    s += "c=IN IP4 " + addr + "\r\n";
    s += "t=0 0\r\n";
    s += "m=video " + p + " RTP/AVP 96 97 98\r\n";
    s += "a=rtpmap:96 PS/90000\r\n";
    s += "a=rtpmap:97 MPEG4/90000\r\n";
    s += "a=rtpmap:98 H264/90000\r\n";
    s += "a=recvonly\r\n";
    s += "y=0100000001\r\n";
    s += "m=audio " + p + " RTP/AVP 0 8 102\r\n";
    s += "a=rtpmap:0 PCMU/8000/1\r\n";
    s += "a=rtpmap:8 PCMA/8000/1\r\n";
    s += "a=rtpmap:102 mpeg4-generic/44100/2\r\n";
    s += "a=recvonly\r\n";
    s += "y=0100000002\r\n";
    return s;
}

std::string gb_catalog_query(const std::string& sn, const std::string& device) {
    CMarkup xml;
    xml.SetDoc(std::string());
    xml.AddElem("Query");
    xml.AddChildElem("CmdType", "Catalog");
    xml.AddChildElem("SN", sn);
    xml.AddChildElem("DeviceID", device);
    return xml.GetDoc();
}

// tm counts years from 1900 and months from 0, hence the additions. Microseconds are cut, not
// rounded: 42999 gives .042.
std::string gb_date(const timeval& tv) {
    struct tm tm {};
    time_t t = tv.tv_sec;
    Ferrolite::os_local_time(t, tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    return buf;
}

// Steps over the RTP header, then scans the payload for the map's start code 00 00 01 BC. One
// datagram is looked at by itself, so a map split over two gives -1.
int gb_ps_video_type(const unsigned char* rtp, size_t size) {
    if (size < 12 || (rtp[0] >> 6) != 2) return -1;
    // The low four bits count CSRC entries of four bytes: two of them put the payload at 12 + 8 =
    // 20. An extension of one word adds 4 + 4, giving 28.
    size_t at = 12 + 4u * (rtp[0] & 0x0f);
    if ((rtp[0] & 0x10) && at + 4 <= size) at += 4 + 4u * ((rtp[at + 2] << 8) | rtp[at + 3]);
    for (; at + 12 <= size; ++at) {
        if (rtp[at] != 0 || rtp[at + 1] != 0 || rtp[at + 2] != 1 || rtp[at + 3] != 0xBC) continue;
        const size_t end = at + 6 + ((rtp[at + 4] << 8) | rtp[at + 5]);
        if (end > size) return -1;
        // Skips the start code, the length and two bytes of version and marker bits. The scan's at
        // + 12 limit keeps the next read inside the datagram.
        size_t p = at + 8;
        p += 2 + ((rtp[p] << 8) | rtp[p + 1]);  // program stream info
        if (p + 2 > end) return -1;
        const size_t map_end = std::min(end, p + 2 + ((rtp[p] << 8) | rtp[p + 1]));
        // An entry is stream type, stream id and a two-byte info length, then the info. With 90 C0
        // 00 00 1B E0 00 00 the first entry is stepped over by 4 and 1B is returned.
        for (p += 2; p + 4 <= map_end; p += 4 + ((rtp[p + 2] << 8) | rtp[p + 3]))
            if ((rtp[p + 1] & 0xF0) == 0xE0) return rtp[p];
        return -1;
    }
    return -1;
}

const char* gb_ps_video_name(int type) {
    switch (type) {
    case 0x1B: return "H.264";
    case 0x24: return "H.265";
    case 0x10: return "MPEG-4";
    case 0x02: return "MPEG-2";
    case 0x80: return "SVAC";
    default: return "unknown";
    }
}

// Takes LF alone as well as CR LF. The first c= line decides even when it lacks an address, which
// gives empty text. A suffix is cut: c=IN IP4 addr/127 gives addr.
std::string gb_sdp_connection(const std::string& sdp) {
    size_t pos = 0;
    while (pos < sdp.size()) {
        size_t eol = sdp.find('\n', pos);
        if (eol == std::string::npos) eol = sdp.size();
        std::string line = sdp.substr(pos, eol - pos);
        pos = eol + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, 2, "c=") != 0) continue;
        // "IN" nettype, addrtype, address
        size_t a = line.find(' ');
        size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        if (b == std::string::npos) return {};
        std::string addr = line.substr(b + 1);
        size_t end = addr.find_first_of(" /");
        return end == std::string::npos ? addr : addr.substr(0, end);
    }
    return {};
}

// Later dots stay in the channel: a.b.c gives device a and channel b.c.
void gb_split_subject(const std::string& subject, std::string& device, std::string& channel) {
    size_t dot = subject.find('.');
    if (dot == std::string::npos) {
        device.clear();
        channel.clear();
        return;
    }
    device = subject.substr(0, dot);
    channel = subject.substr(dot + 1);
}

// Works in two steps: HA1 from the credentials, then the response from HA1, the request and the
// body's MD5. Each buffer holds 32 hex digits and a terminator.
std::string gb_digest_expected(const std::string& alg, const std::string& user, const std::string& realm,
                               const std::string& passwd, const std::string& nonce, const std::string& nc,
                               const std::string& cnonce, const std::string& qop, const std::string& method,
                               const std::string& uri, const std::string& body) {
    char ha1[33] = {0};
    char out[33] = {0};
    HttpUtils::digest_ha1(alg.c_str(), user.c_str(), realm.c_str(), passwd.c_str(), nonce.c_str(), cnonce.c_str(),
                          ha1);
    std::string entity = md5_hex(body);
    HttpUtils::digest_response(ha1, nonce.c_str(), nc.c_str(), cnonce.c_str(), qop.c_str(), 0, method.c_str(),
                               uri.c_str(), entity.c_str(), out);
    return std::string(out, 32);
}

// Eight hex digits fill 32 bits exactly, so the length limit rules out overflow. 0000001f gives 1
// * 16 + 15 = 31.
uint32_t gb_parse_nc(const std::string& nc) {
    if (nc.empty() || nc.size() > 8) return 0;
    uint32_t v = 0;
    for (char c : nc) {
        int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                            : -1;
        if (d < 0) return 0;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
}
