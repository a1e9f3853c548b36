/*
 * Builds the text lines of a session description for AAC, H.264, H.265 or payload-only audio, and
 * reads codec settings back out of a parsed one. The init functions fill the header lines and
 * append or prepend finished sections to medias; the getters look a section up there and take its
 * rtpmap, fmtp, mid and extmap lines apart. Both directions share the small hex and fmtp helpers
 * at the top. Builders return nothing even when memory runs out, while the getters that return int
 * answer kNoMemory.
 */
#include "rtp/sdp_builder.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <utility>

#include "core/result.h"
#include "core/text.h"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The values stay separate elements, with the attribute name and payload such as "fmtp:96" in
// values[0]; the readers below rely on that position.
sdp_value make_line(const char* key, std::vector<std::string> values) {
    sdp_value line;
    line.key = key;
    line.values = std::move(values);
    return line;
}

// Port 0 names no transport port: as in an RTSP description, the real ones have to be agreed
// elsewhere.
sdp_value m_line(const char* media, unsigned short payload) {
    return make_line("m", {media, "0", "RTP/AVP", std::to_string(payload)});
}

// Two upper-case digits per byte. A range running past the end of data is cut short, so callers
// that need exactly count bytes check the size first.
std::string hex_bytes(const std::string& data, size_t from, size_t count) {
    std::string out;
    char buf[3];
    for (size_t i = from; i < from + count && i < data.size(); ++i) {
        // Without the cast a signed char such as 0xC0 would widen to FFFFFFC0 and be truncated to
        // "FF" in this three-byte buffer.
        std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(data[i]));
        out += buf;
    }
    return out;
}

// -1 marks a byte that is no hexadecimal digit; hex_prefix stops on it.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Up to `count` leading hexadecimal digits; reading stops at any other byte.
int hex_prefix(const std::string& text, size_t count) {
    // "42" gives 4 * 16 + 2 = 66, "4x" gives 4, and text without a leading digit gives 0, which
    // can't be told from a real zero.
    int v = 0;
    for (size_t i = 0; i < count && i < text.size(); ++i) {
        const int d = hex_digit(text[i]);
        if (d < 0) break;
        v = v * 16 + d;
    }
    return v;
}

std::string trim(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    return text.substr(b, e - b);
}

struct fmtp_param {
    std::string name;  // lower case
    std::string value;
};

// The name=value parameters of an fmtp line however they are spaced: RFC 4566
// makes the blank after ";" optional and many cameras and GStreamer write
// none, so a value may carry several parameters.
std::vector<fmtp_param> fmtp_params(const sdp_value& line) {
    // values[0] holds "fmtp:" and the payload number, so parameters are read from index 1.
    std::vector<fmtp_param> out;
    for (size_t i = 1; i < line.values.size(); ++i) {
        std::vector<std::string> tokens;
        sdp_split(line.values[i], ";", tokens, -1);
        for (const std::string& raw : tokens) {
            const std::string token = trim(raw);
            if (token.empty()) continue;
            // Only the first "=" separates name from value, which keeps base64 padding:
            // "sprop-sps=QgE=" yields the value "QgE=". A token without "=" becomes a name with an
            // empty value, since substr up to npos takes all of it.
            const size_t eq = token.find('=');
            fmtp_param p;
            p.name = sdp_to_lower(trim(token.substr(0, eq)));
            if (eq != std::string::npos) p.value = trim(token.substr(eq + 1));
            out.push_back(std::move(p));
        }
    }
    return out;
}

// An empty key is the sign that no fmtp line was found, so out must come in freshly constructed,
// as every caller here passes it.
bool first_fmtp(const sdp_media_s& m, sdp_value& out) {
    m.get_attr("fmtp", out);
    return !out.key.empty();
}

// The section must have a mid line, because mids.front() is read unchecked; list_mids tests for
// that first. audio and video are the rtpmap lines already chosen, or null to describe the section
// from its own lines.
sdp_media_idx section_idx(const sdp_media_s& m, const sdp_value* audio, const sdp_value* video) {
    sdp_media_idx idx;
    idx.media = m.media;
    std::deque<sdp_value> mids;
    m.get_attr("mid", mids);
    idx.mid = sdp_text_after(mids.front().values[0], "mid:", true);
    for (const sdp_value& line : m.lines) {
        if (line.key != "a" || line.values.empty()) continue;
        if (contains(line.values[0], "ssrc:")) {
            const std::string ssrc = line.get_ssrc();
            // An ssrc usually has several lines (cname, msid and so on), but is listed once, in
            // order of first appearance. An empty id counts as seen, so it is dropped.
            bool seen = ssrc.empty();
            for (const std::string& s : idx.ssrcs) seen = seen || s == ssrc;
            if (!seen) idx.ssrcs.push_back(ssrc);
        }
        if (contains(line.values[0], "extmap")) idx.extmap += line.encoder();
    }
    // Sections that are neither audio nor video, such as a data channel, get no chosen line and
    // take the fallback branch.
    const sdp_value* chosen = m.media == "audio" ? audio : m.media == "video" ? video : nullptr;
    if (chosen) {
        const int pt = chosen->payload();
        // The payload number has to match as a whole: a plain substring search for "fmtp:9" would
        // also hit "fmtp:96".
        const std::string tag = "fmtp:" + std::to_string(pt);
        for (const sdp_value& line : m.lines) {
            if (line.key == "a" && !line.values.empty() && sdp_detail::has_payload_tag(line.values[0], tag)) {
                idx.fmtp = line.get_value(1UL);
                break;
            }
        }
        idx.codec = chosen->get_mediatype();
        idx.rate = chosen->get_mediasample();
        idx.payload = std::to_string(pt);
    } else {
        sdp_value rtpmap, fmtp;
        m.get_attr("rtpmap", rtpmap);
        m.get_attr("fmtp", fmtp);
        idx.rate = rtpmap.get_mediasample();
        idx.payload = std::to_string(static_cast<unsigned>(rtpmap.payload()));
        idx.fmtp = fmtp.get_value(1UL);
    }
    return idx;
}

// Appends to out in section order without clearing it, and skips sections that have no mid. On
// kNoMemory the entries added so far remain.
int list_mids(const std::deque<sdp_media_s>& medias, const sdp_value* audio, const sdp_value* video,
              std::list<sdp_media_idx>& out) {
    try {
        for (const sdp_media_s& m : medias) {
            sdp_value mid;
            m.get_attr("mid", mid);
            if (mid.key.empty()) continue;
            out.push_back(section_idx(m, audio, video));
        }
    } catch (const std::bad_alloc&) {
        return Ferrolite::kNoMemory;
    }
    return Ferrolite::kOk;
}

}  // namespace

// Skips the first two bytes of header and writes the next two as hex: AF 00 12 10 gives "1210".
// Fewer than four bytes give an empty string.
std::string aac_config(const std::string& header) {
    if (header.size() <= 3) return std::string();
    return hex_bytes(header, 2, 2);
}

// Skips the NAL header byte and writes profile, constraint flags and level: an SPS starting 67 42
// C0 1F gives "42C01F". get_profileId reads the first two of these digits back.
std::string h264_profile(const std::string& sps) {
    if (sps.size() < 4) return std::string();
    return hex_bytes(sps, 1, 3);
}

// The closing ";" is part of the result, so init_h264 adds none after it.
std::string h264_sprop_parameter_sets(const video_attr& attr) {
    return base64_encode(attr.sps) + "," + base64_encode(attr.pps) + ";";
}

// Tests whether each string of a occurs in b, whatever the order and however many extras b has.
// The comparison is exact, including case and blanks, and an empty a matches anything.
bool is_match(std::vector<std::string>& a, std::vector<std::string>& b) {
    for (const std::string& x : a) {
        bool found = false;
        for (const std::string& y : b) found = found || x == y;
        if (!found) return false;
    }
    return true;
}

// ---- builders

void SdpParse::init_hdr(const std::string& address, bool ipv6) {
    // Values are appended to whatever the lines already hold, so this belongs on a fresh object,
    // once. address goes only into the c line; the o line carries the loopback address of the same
    // family.
    try {
        const char* family = ipv6 ? "IP6" : "IP4";
        auto add = [](sdp_value& line, const char* key, std::initializer_list<std::string> values) {
            line.key = key;
            line.values.insert(line.values.end(), values.begin(), values.end());
        };
        add(v_line, "v", {"0"});
        add(o_line, "o", {"-", "0", "0", "IN", family, ipv6 ? "::1" : "127.0.0.1"});
        add(s_line, "s", {"lumen_castd"});
        add(c_line, "c", {"IN", family, address});
        add(t_line, "t", {"0", "0"});
    } catch (const std::bad_alloc&) {
    }
}

// No rtpmap is written, so the payload number alone must tell the receiver the codec, as the
// static types 0 (PCMU) and 8 (PCMA) do. If memory runs out, no section is added, though replace
// may already have removed the old ones; the other section builders behave the same way.
void SdpParse::init_pcm(unsigned short payload, bool replace) {
    try {
        if (replace) remove_media("audio");
        sdp_media_s m;
        m.media = "audio";
        m.lines.push_back(m_line("audio", payload));
        m.lines.push_back(make_line("a", {"control:streamid=1"}));
        medias.push_back(std::move(m));
    } catch (const std::bad_alloc&) {
    }
}

// attr.config is written as it stands and so must already be hex text, such as aac_config returns.
// get_aac leaves raw bytes in that field, which would need converting first.
void SdpParse::init_aac(unsigned short payload, const audio_attr& attr, bool replace) {
    try {
        if (replace) remove_media("audio");
        const std::string pt = std::to_string(payload);
        sdp_media_s m;
        m.media = "audio";
        m.lines.push_back(m_line("audio", payload));
        m.lines.push_back(make_line("a", {"rtpmap:" + pt, "MPEG4-GENERIC/" + std::to_string(attr.sample_rate) + "/" +
                                                              std::to_string(unsigned(attr.channels))}));
        // The sizes describe the AU header: 13 bits of size and 3 of index make the 16 bits that
        // get_aac computes from such a line.
        m.lines.push_back(make_line("a", {"fmtp:" + pt, "streamtype=5;", "profile-level-id=15;", "mode=AAC-hbr;",
                                          "sizelength=13;", "indexlength=3;", "indexdeltalength=3;",
                                          "config=" + attr.config}));
        m.lines.push_back(make_line("a", {"control:streamid=1"}));
        medias.push_back(std::move(m));
    } catch (const std::bad_alloc&) {
    }
}

// attr.sps and attr.pps are raw NAL units, encoded here. An SPS under four bytes leaves
// profile-level-id empty, which get_profileId passes over.
void SdpParse::init_h264(unsigned short payload, const video_attr& attr, bool replace) {
    try {
        if (replace) remove_media("video");
        const std::string pt = std::to_string(payload);
        sdp_media_s m;
        m.media = "video";
        m.lines.push_back(m_line("video", payload));
        m.lines.push_back(make_line("a", {"rtpmap:" + pt, "H264/90000"}));
        m.lines.push_back(make_line("a", {"fmtp:" + pt, "packetization-mode=1;",
                                          "profile-level-id=" + h264_profile(attr.sps) + ";",
                                          "sprop-parameter-sets=" + h264_sprop_parameter_sets(attr)}));
        m.lines.push_back(make_line("a", {"control:streamid=0"}));
        // Video goes to the front and audio to the back, so video comes first whichever builder
        // runs first, in line with streamid 0 for video and 1 for audio.
        medias.push_front(std::move(m));
    } catch (const std::bad_alloc&) {
    }
}

// Unlike H.264, each parameter set has its own parameter, and no profile is written. The order of
// the sections follows init_h264.
void SdpParse::init_h265(unsigned short payload, const video_attr& attr, bool replace) {
    try {
        if (replace) remove_media("video");
        const std::string pt = std::to_string(payload);
        sdp_media_s m;
        m.media = "video";
        m.lines.push_back(m_line("video", payload));
        m.lines.push_back(make_line("a", {"rtpmap:" + pt, "H265/90000"}));
        m.lines.push_back(make_line("a", {"fmtp:" + pt, "sprop-vps=" + base64_encode(attr.vps) + ";",
                                          "sprop-sps=" + base64_encode(attr.sps) + ";",
                                          "sprop-pps=" + base64_encode(attr.pps)}));
        m.lines.push_back(make_line("a", {"control:streamid=0"}));
        medias.push_front(std::move(m));
    } catch (const std::bad_alloc&) {
    }
}

// Removes every section of that media type, not just the first. erase already returns the
// following element, so the iterator advances only when nothing was erased. Pointers into medias
// must not be kept across this call.
void SdpParse::remove_media(const std::string& name) {
    for (auto it = medias.begin(); it != medias.end();) {
        if (it->media == name)
            it = medias.erase(it);
        else
            ++it;
    }
}

// ---- extractors

int SdpParse::get_2ps(video_attr& attr) const {
    const sdp_media_s* m = find_media("video");
    if (!m) return Ferrolite::kFailed;
    try {
        sdp_value fmtp;
        // A missing fmtp line is no error here: kOk comes back with attr untouched, so callers
        // must look at the sets themselves. get_3ps answers -2 in the same case.
        if (!first_fmtp(*m, fmtp)) return Ferrolite::kOk;
        for (const fmtp_param& p : fmtp_params(fmtp)) {
            if (p.name != "sprop-parameter-sets") continue;
            // "AAA,BBB,CCC" gives AAA as the SPS and BBB as the PPS. Without a comma neither is
            // taken, and both fields are overwritten from empty text.
            const size_t comma = p.value.find(',');
            const std::string sps = comma == std::string::npos ? std::string() : p.value.substr(0, comma);
            std::string pps;
            if (comma != std::string::npos) {
                // further PPS after another "," have no place in video_attr
                const size_t next = p.value.find(',', comma + 1);
                pps = p.value.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
            }
            attr.sps = base64_decode(sps);
            attr.pps = base64_decode(pps);
            break;
        }
    } catch (const std::bad_alloc&) {
        return Ferrolite::kNoMemory;
    }
    return Ferrolite::kOk;
}

int SdpParse::get_3ps(video_attr& attr) const {
    const sdp_media_s* m = find_media("video");
    if (!m) return Ferrolite::kFailed;
    try {
        sdp_value fmtp;
        if (!first_fmtp(*m, fmtp)) return -2;
        // The three sets may come in any order. One that is absent leaves its field as it was, and
        // a repeated one overwrites the earlier value.
        for (const fmtp_param& p : fmtp_params(fmtp)) {
            if (p.name == "sprop-vps")
                attr.vps = base64_decode(p.value);
            else if (p.name == "sprop-sps")
                attr.sps = base64_decode(p.value);
            else if (p.name == "sprop-pps")
                attr.pps = base64_decode(p.value);
        }
    } catch (const std::bad_alloc&) {
        return Ferrolite::kNoMemory;
    }
    return Ferrolite::kOk;
}

int SdpParse::get_aac(audio_attr& attr) const {
    const sdp_media_s* m = find_media("audio");
    if (!m) return Ferrolite::kFailed;
    // Cleared before parsing, so 0 afterwards means that no usable rtpmap was found, even when the
    // call then fails with -2 or -3.
    attr.channels = 0;
    attr.sample_rate = 0;
    try {
        sdp_value rtpmap;
        m->get_attr("rtpmap", rtpmap);
        for (const std::string& v : rtpmap.values) {
            // encoding names are case-insensitive (RFC 4855); cameras write both
            const size_t at = sdp_to_lower(v).find("mpeg4-generic");
            if (at == std::string::npos) continue;
            // Cutting at the codec name makes the positions fixed: "MPEG4-GENERIC/44100/2" splits
            // into name, rate 44100 and channels 2. Without a third part the stream is taken as
            // mono.
            std::vector<std::string> parts;
            sdp_split(v.substr(at), "/", parts, -1);
            if (parts.size() >= 2) {
                const int rate = sdp_detail::leading_int(parts[1]);
                attr.sample_rate = rate > 0 ? static_cast<uint32_t>(rate) : 0;
                attr.channels = parts.size() >= 3 ? static_cast<uint8_t>(sdp_detail::leading_int(parts[2])) : 1;
            }
            break;
        }

        sdp_value fmtp;
        if (!first_fmtp(*m, fmtp)) return -2;
        for (const std::string& v : fmtp.values) {
            const size_t at = v.find("config");
            if (at == std::string::npos) continue;
            attr.config = sdp_text_after(v.substr(at), "=", false);
            // Four hex digits are needed for the two bytes kept. On -3 attr.config still holds the
            // short text.
            if (attr.config.size() < 4) return -3;
            // "1210" becomes the two raw bytes 0x12 0x10; digits after the fourth are dropped.
            const std::string digits = attr.config.substr(0, 4);
            attr.config.clear();
            attr.config.push_back(static_cast<char>(hex_prefix(digits.substr(0, 2), 2)));
            attr.config.push_back(static_cast<char>(hex_prefix(digits.substr(2, 2), 2)));
            break;
        }

        // sizelength + indexlength wherever they stand: counting only those
        // inside one blank-free value would misread "sizelength=13; indexlength=3"
        unsigned bits = 0;
        for (const fmtp_param& p : fmtp_params(fmtp)) {
            if (p.name == "sizelength" || p.name == "indexlength")
                bits += static_cast<unsigned>(std::max(0, sdp_detail::leading_int(p.value)));
        }
        // For "sizelength=13; indexlength=3" this is 16. indexdeltalength isn't counted, and
        // negative numbers add nothing.
        attr.au_header_bits = static_cast<uint16_t>(bits);

        // From here on the code only logs length parameters it doesn't know; the result stays kOk.
        const std::string lengths = fmtp.get_value(std::string("length"));
        if (lengths.empty()) return Ferrolite::kOk;
        std::vector<std::string> tokens;
        sdp_split(lengths, ";", tokens, -1);
        for (const std::string& t : tokens) {
            // indexdeltalength needs its own test because it doesn't contain "indexlength" as a
            // substring.
            if (contains(t, "sizelength") || contains(t, "indexlength") || contains(t, "indexdeltalength")) continue;
            std::printf("sdp aac au header %s no support\r\n", t.c_str());
        }
    } catch (const std::bad_alloc&) {
        return Ferrolite::kNoMemory;
    }
    return Ferrolite::kOk;
}

// The profile number shares the return value with the error codes; 0 means there is no fmtp line
// or no filled profile-level-id.
int SdpParse::get_profileId() const {
    const sdp_media_s* m = find_media("video");
    if (!m) return Ferrolite::kFailed;
    try {
        sdp_value fmtp;
        if (!first_fmtp(*m, fmtp)) return 0;
        for (const fmtp_param& p : fmtp_params(fmtp)) {
            if (p.name != "profile-level-id" || p.value.empty()) continue;
            // Only the first byte is wanted: "42C01F" gives 0x42, which is 66, the Baseline
            // profile.
            return hex_prefix(p.value, 2);
        }
    } catch (const std::bad_alloc&) {
        return Ferrolite::kNoMemory;
    }
    return 0;
}

// ---- WebRTC selection

int SdpParse::get_rtpmap(const std::string& name, const std::string& codec, const std::string& fmtp,
                         sdp_value& out) const {
    const sdp_media_s* m = find_media(name);
    if (!m) return Ferrolite::kFailed;
    try {
        std::vector<std::string> wanted;
        sdp_split(fmtp, ";", wanted, -1);
        std::deque<std::deque<sdp_value>> groups;
        // Each group is expected to hold an rtpmap line followed by the fmtp lines that belong to
        // it.
        m->get_rtpmap(codec, groups);
        for (const auto& group : groups) {
            // Reset for each group, so an fmtp line can't be paired with the rtpmap of the
            // previous one.
            const sdp_value* current = nullptr;
            for (const sdp_value& line : group) {
                if (!line.values.empty() && contains(line.values[0], "rtpmap")) {
                    // Without wanted parameters the first rtpmap of the codec wins, and its fmtp
                    // is not looked at.
                    if (fmtp.empty()) {
                        out = line;
                        return Ferrolite::kOk;
                    }
                    current = &line;
                } else if (line.values.size() >= 2 && contains(line.values[0], "fmtp")) {
                    std::vector<std::string> offered;
                    sdp_split(line.values[1], ";", offered, -1);
                    // The shorter list must be contained in the longer one, so either side may
                    // leave parameters out. Wanting only "packetization-mode=1" matches an offer
                    // of that plus a profile-level-id, but one differing value in the shorter list
                    // rejects it.
                    const bool match =
                        wanted.size() <= offered.size() ? is_match(wanted, offered) : is_match(offered, wanted);
                    if (match && current) {
                        out = *current;
                        return Ferrolite::kOk;
                    }
                }
            }
        }
    } catch (const std::bad_alloc&) {
        return Ferrolite::kNoMemory;
    }
    // Also reached when nothing matched. out is then unchanged, so the caller should pass an empty
    // one and check its key.
    return Ferrolite::kOk;
}

// An empty string stands for a missing section and for a section without a mid alike.
std::string SdpParse::get_mid(const std::string& name) const {
    const sdp_media_s* m = find_media(name);
    if (!m) return std::string();
    sdp_value mid;
    m->get_attr("mid", mid);
    if (mid.key.empty()) return std::string();
    try {
        return sdp_text_after(mid.values[0], "mid:", true);
    } catch (const std::bad_alloc&) {
        return std::string();
    }
}

// Joins the encoded extmap lines of the section in their original order, ready to be put into
// another description.
std::string SdpParse::get_extmap(const std::string& name) const {
    const sdp_media_s* m = find_media(name);
    std::string out;
    if (!m) return out;
    try {
        for (const sdp_value& line : m->lines)
            if (line.key == "a" && !line.values.empty() && contains(line.values[0], "extmap")) out += line.encoder();
    } catch (const std::bad_alloc&) {
        // A partial list is discarded, so the caller gets either all the lines or none.
        out.clear();
    }
    return out;
}

// With no chosen lines, each section is described by its own rtpmap and fmtp.
int SdpParse::get_mid(std::list<sdp_media_idx>& out) const { return list_mids(medias, nullptr, nullptr, out); }

// audio and video are rtpmap lines such as get_rtpmap selects. Their payload number, codec and
// rate are applied to every section of that media type, and each section's fmtp is looked up by
// that number.
int SdpParse::get_mid(sdp_value& audio, sdp_value& video, std::list<sdp_media_idx>& out) const {
    return list_mids(medias, &audio, &video, out);
}
