/*
 * Turns an SDP text into keyed lines grouped by media section, answers lookups on them and writes
 * them back as text. SdpParse::put_data cuts each line with sdp_split and files it under a named
 * session field, session_lines or the latest section; the encoder methods join the same fields
 * again. Lookups by section name go through find_media and then sdp_media_s::get_attr or the two
 * sdp_attr_by_ functions, which tie an rtpmap line to its fmtp or rtcp-fb line through the payload
 * number. Several lookups report success without a match and leave the caller's object alone, so
 * it has to be empty beforehand if its content is to tell the difference.
 */
#include "rtp/sdp_parse.h"

#include <climits>
#include <new>

#include "core/result.h"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Tests the first value only, and by substring, so a search for "ssrc" also accepts
// "ssrc-group:FID".
bool is_attr(const sdp_value& line, const std::string& text) {
    return line.key == "a" && !line.values.empty() && contains(line.values[0], text);
}

bool never_set(const sdp_value& line) { return line.key.empty() && line.values.empty(); }

constexpr int kNoRtpmap = 2017;

}  // namespace

namespace sdp_detail {

// The sum is capped as soon as it passes INT_MAX, so v * 10 cannot overflow the wider type. "96/2"
// gives 96, "-5" gives -5 and "-9999999999" gives -2147483647.
int leading_int(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    long long v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        if (v > INT_MAX) {
            v = INT_MAX;
            break;
        }
    }
    return static_cast<int>(negative ? -v : v);
}

// A hit followed by a digit does not end the search, which resumes one character later. A tag at
// the very end of the value counts as a match.
bool has_payload_tag(const std::string& value, const std::string& tag) {
    for (size_t at = value.find(tag); at != std::string::npos; at = value.find(tag, at + 1)) {
        const size_t end = at + tag.size();
        if (end >= value.size() || value[end] < '0' || value[end] > '9') return true;
    }
    return false;
}

}  // namespace sdp_detail

// p is the start of the next piece; n counts pieces, and only when max_parts is above 0. Cutting
// "a=fmtp:96 x=1" at "=" with max_parts 2 gives "a" and "fmtp:96 x=1": at the second "=" n reaches
// 2 and the rest goes out whole. Two delimiters in a row inside the text give an empty piece.
void sdp_split(const std::string& text, const std::string& delimiter, std::vector<std::string>& out,
               int max_parts) {
    // an empty delimiter would be found at every position and never advance
    if (delimiter.empty()) {
        if (!text.empty()) out.push_back(text);
        return;
    }
    size_t p = 0;
    int n = 0;
    for (;;) {
        const size_t q = text.find(delimiter, p);
        if (q == std::string::npos) {
            if (p < text.size() && (max_parts <= 0 || max_parts > n)) out.push_back(text.substr(p));
            return;
        }
        // find can return 0 only while p is still 0, so just one leading delimiter is skipped.
        if (q == 0) {
            p = delimiter.size();
            continue;
        }
        if (max_parts > 0) {
            if (n >= max_parts || ++n == max_parts) {
                if (p < text.size()) out.push_back(text.substr(p));
                return;
            }
        }
        out.push_back(text.substr(p, q - p));
        p = q + delimiter.size();
    }
}

// Cuts at the first occurrence. A delimiter that ends the text gives an empty result, the same as
// an absent one with whole_if_absent false.
std::string sdp_text_after(const std::string& text, const std::string& delimiter, bool whole_if_absent) {
    const size_t at = text.find(delimiter);
    if (at == std::string::npos) return whole_if_absent ? text : std::string();
    return text.substr(at + delimiter.size());
}

// Changes ASCII letters only and does not depend on the locale. It works on a copy, so the
// caller's text keeps its case.
std::string sdp_to_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// ---- sdp_value

void sdp_value::reset() {
    key.clear();
    values.clear();
}

// Empty values between others keep their separator, so a double space read by put_data is written
// again.
std::string sdp_value::encoder() const {
    std::string joined;
    for (const std::string& v : values) {
        if (!joined.empty()) joined += ' ';
        joined += v;
    }
    // "s= " is how RFC 4566 writes an empty session name; a bare "s=" would
    // not be read back
    if (joined.empty()) joined = " ";
    return key + "=" + joined + "\r\n";
}

std::string sdp_value::get_value(unsigned long index) const {
    return index < values.size() ? values[index] : std::string();
}

std::string sdp_value::get_value(const std::string& text) const {
    for (const std::string& v : values)
        if (contains(v, text)) return v;
    return std::string();
}

// Any line whose first value lacks "rtpmap" gives an empty string, and get_mediatype and
// get_mediasample then do the same. For "rtpmap:111 opus/48000/2" they give "opus" and "48000".
std::string sdp_value::get_mediavalue() const {
    if (values.size() >= 2 && contains(values[0], "rtpmap")) return values[1];
    return std::string();
}

std::string sdp_value::get_mediatype() const {
    std::vector<std::string> parts;
    sdp_split(get_mediavalue(), "/", parts, -1);
    return parts.empty() ? std::string() : parts[0];
}

std::string sdp_value::get_mediasample() const {
    std::vector<std::string> parts;
    sdp_split(get_mediavalue(), "/", parts, -1);
    return parts.size() < 2 ? std::string() : parts[1];
}

// The values of an m= line are media, port, protocol and then the formats, so index 3 is the first
// format: "video 9 UDP/TLS/RTP/SAVPF 96 97" gives "96".
std::string sdp_value::get_payload() const {
    if (key == "m" && values.size() >= 4) return values[3];
    return std::string();
}

// The first value containing "rtpmap" decides. "rtpmap:96" is cut at the colon and gives 96; a
// value without a colon, or with a second number behind another colon, gives 0 and later values
// are not tried.
int sdp_value::payload() const {
    for (const std::string& v : values) {
        if (!contains(v, "rtpmap")) continue;
        std::vector<std::string> parts;
        sdp_split(v, ":", parts, -1);
        if (parts.size() != 2) return 0;
        // digits only: a sign here is not a payload number
        return (parts[1].empty() || parts[1][0] < '0' || parts[1][0] > '9') ? 0 : sdp_detail::leading_int(parts[1]);
    }
    return 0;
}

// "ssrc:1234" gives "1234". The word before the colon is not checked, so the caller has to pick
// the right line.
std::string sdp_value::get_ssrc() const {
    if (values.empty()) return std::string();
    std::vector<std::string> parts;
    sdp_split(values[0], ":", parts, -1);
    return parts.size() < 2 ? std::string() : parts[1];
}

// ---- sdp_media_s

void sdp_media_s::reset() {
    media.clear();
    lines.clear();
}

std::string sdp_media_s::encoder() const {
    std::string out;
    for (const sdp_value& line : lines) out += line.encoder();
    return out;
}

// "9/2" gives 9 and a port without leading digits gives 0; -1 means that no m= line with a port
// was found.
int sdp_media_s::get_port() const {
    for (const sdp_value& line : lines)
        if (line.key == "m" && line.values.size() >= 2) return sdp_detail::leading_int(line.values[1]);
    return -1;
}

// Relies on the m= line being the first of the section, which is where put_data stores it.
std::string sdp_media_s::get_payload() const { return lines.empty() ? std::string() : lines.front().get_payload(); }

int sdp_media_s::get_attr(const std::string& text, sdp_value& out) const {
    for (const sdp_value& line : lines) {
        if (is_attr(line, text)) {
            out = line;
            break;
        }
    }
    return Ferrolite::kFailed;
}

// Appends to out, so matches from an earlier call stay in front.
int sdp_media_s::get_attr(const std::string& text, std::deque<sdp_value>& out) const {
    for (const sdp_value& line : lines)
        if (is_attr(line, text)) out.push_back(line);
    return Ferrolite::kFailed;
}

// Appends the values and leaves out.key alone, so an object that already holds values ends up with
// both sets. The session-level c_line is not consulted when the section has none.
int sdp_media_s::get_connect(sdp_value& out) const {
    for (const sdp_value& line : lines) {
        if (line.key == "c") {
            out.values.insert(out.values.end(), line.values.begin(), line.values.end());
            return Ferrolite::kOk;
        }
    }
    return Ferrolite::kFailed;
}

// The outer loop looks for an rtpmap line of the codec, the inner one collects what follows. With
// H264 on 96, its fmtp line, then rtx on 97 and its fmtp line, a search for "H264" gives one group
// of two lines. The codec is compared case-sensitively, unlike in SdpParse::get_rtpmap.
int sdp_media_s::get_rtpmap(const std::string& codec, std::deque<std::deque<sdp_value>>& out) const {
    size_t i = 0;
    while (i < lines.size()) {
        const sdp_value& first = lines[i];
        if (!(first.key == "a" && first.values.size() >= 2 && contains(first.values[0], "rtpmap") &&
              contains(first.values[1], codec))) {
            ++i;
            continue;
        }
        std::deque<sdp_value> group{first};
        for (++i; i < lines.size(); ++i) {
            const sdp_value& line = lines[i];
            // A line of another kind closes the group and is stepped over; it cannot be an rtpmap
            // line, so the outer loop misses nothing.
            if (line.key != "a") {
                ++i;
                break;
            }
            // i stays on this line so that the outer loop can test it as the start of a group of
            // its own.
            if (!line.values.empty() && contains(line.values[0], "rtpmap")) break;
            group.push_back(line);
        }
        out.push_back(std::move(group));
    }
    return Ferrolite::kFailed;
}

// ---- SdpParse

const sdp_media_s* SdpParse::find_media(const std::string& name) const {
    // Of several sections with the same name the first wins. The pointer refers into medias and
    // holds only until that deque changes.
    for (const sdp_media_s& m : medias)
        if (m.media == name) return &m;
    return nullptr;
}

sdp_media_s* SdpParse::find_media(const std::string& name) {
    return const_cast<sdp_media_s*>(static_cast<const SdpParse*>(this)->find_media(name));
}

void SdpParse::reset() {
    v_line.reset();
    o_line.reset();
    s_line.reset();
    c_line.reset();
    t_line.reset();
    session_lines.clear();
    medias.clear();
}

// The members are emptied first, so a failed call leaves a partial description in place of the
// previous one. After the first m= line every other line belongs to a section, which keeps a
// media-level c= apart from c_line.
int SdpParse::put_data(const std::string& text) {
    try {
        reset();
        bool in_sections = false;
        size_t pos = 0;
        for (;;) {
            const size_t left = text.size() - pos;
            // One bare newline left at the end is accepted. Any other blank line has no key and
            // makes the call fail.
            if (left == 0 || (left == 1 && text[pos] == '\n')) return Ferrolite::kOk;
            const size_t nl = text.find('\n', pos);
            if (nl == std::string::npos) return Ferrolite::kOk;
            size_t len = nl - pos;
            if (len > 0 && text[pos + len - 1] == '\r') --len;
            const std::string line = text.substr(pos, len);
            pos = nl + 1;

            std::vector<std::string> parts;
            // "s=" gives a single part and fails, while "s= " passes and ends up as a key without
            // values.
            sdp_split(line, "=", parts, 2);
            // "==x" cuts into an empty key, which could not be written back
            if (parts.size() != 2 || parts[0].empty()) return Ferrolite::kFailed;
            sdp_value value;
            value.key = std::move(parts[0]);
            sdp_split(parts[1], " ", value.values, -1);

            if (value.key == "m") {
                in_sections = true;
                if (!value.values.empty()) {
                    sdp_media_s section;
                    // The name has to be copied before value is moved into the section on the next
                    // line.
                    section.media = value.values[0];
                    section.lines.push_back(std::move(value));
                    medias.push_back(std::move(section));
                }
                continue;
            }
            if (in_sections) {
                // lines after a value-less m= with no section before it have
                // nowhere to go
                if (!medias.empty()) medias.back().lines.push_back(std::move(value));
                continue;
            }
            // A repeated line of these five kinds replaces the earlier one; other kinds keep every
            // occurrence.
            if (value.key == "v")
                v_line = std::move(value);
            else if (value.key == "o")
                o_line = std::move(value);
            else if (value.key == "s")
                s_line = std::move(value);
            else if (value.key == "c")
                c_line = std::move(value);
            else if (value.key == "t")
                t_line = std::move(value);
            else
                session_lines.push_back(std::move(value));
        }
    } catch (const std::bad_alloc&) {
        return Ferrolite::kNoMemory;
    }
}

std::string SdpParse::encoder() const {
    try {
        return encoder_common() + encoder_medias();
    } catch (const std::bad_alloc&) {
        return std::string();
    }
}

// session_lines are written after t_line, wherever they stood in the text that was read. Running
// out of memory gives an empty string instead of half a text.
std::string SdpParse::encoder_common() const {
    std::string out;
    try {
        // a bare "=" line would break strict readers (browsers reject it)
        for (const sdp_value* line : {&v_line, &o_line, &s_line, &c_line, &t_line})
            if (!never_set(*line)) out += line->encoder();
        for (const sdp_value& line : session_lines) out += line.encoder();
    } catch (const std::bad_alloc&) {
        out.clear();
    }
    return out;
}

std::string SdpParse::encoder_medias() const {
    std::string out;
    try {
        for (const sdp_media_s& m : medias) out += m.encoder();
    } catch (const std::bad_alloc&) {
        out.clear();
    }
    return out;
}

int SdpParse::get_media(int index, sdp_media_s& out) const {
    if (index < 0 || static_cast<size_t>(index) >= medias.size()) return Ferrolite::kFailed;
    out = medias[static_cast<size_t>(index)];
    return Ferrolite::kOk;
}

int SdpParse::get_media(const std::string& name, sdp_media_s& out) const {
    const sdp_media_s* m = find_media(name);
    if (!m) return Ferrolite::kFailed;
    out = *m;
    return Ferrolite::kOk;
}

// 0 says only that the section exists. The result of get_attr is ignored because it is the same
// with and without a match.
int SdpParse::get_iceufrag(const std::string& name, sdp_value& out) const {
    const sdp_media_s* m = find_media(name);
    if (!m) return Ferrolite::kFailed;
    m->get_attr("ice-ufrag", out);
    return Ferrolite::kOk;
}

int SdpParse::get_payload(const std::string& name, sdp_value& out) const {
    const sdp_media_s* m = find_media(name);
    if (!m) return Ferrolite::kFailed;
    m->get_attr("rtpmap", out);
    return Ferrolite::kOk;
}

int SdpParse::get_payload(const std::string& name, std::deque<sdp_value>& out) const {
    const sdp_media_s* m = find_media(name);
    if (!m) return Ferrolite::kFailed;
    m->get_attr("rtpmap", out);
    return Ferrolite::kOk;
}

// The result of get_payload can be ignored because a missing section also leaves the deque empty.
// A codec that no line names still gives 0 with the first rtpmap line, so a caller that depends on
// the codec must look at what it got. With H264 on 96 and VP8 on 97, "vp8" picks 97, while "av1"
// or a first_only above 0 picks 96.
int SdpParse::get_rtpmap(const std::string& name, const std::string& codec, sdp_value& out, int first_only) const {
    std::deque<sdp_value> lines;
    get_payload(name, lines);
    // get_attr only collects lines with a value, so the first one qualifies
    if (lines.empty()) return kNoRtpmap;
    if (!codec.empty() && first_only <= 0) {
        const std::string wanted = sdp_to_lower(codec);
        for (const sdp_value& line : lines) {
            for (const std::string& v : line.values) {
                if (contains(sdp_to_lower(v), wanted)) {
                    out = line;
                    return Ferrolite::kOk;
                }
            }
        }
    }
    out = lines.front();
    return Ferrolite::kOk;
}

int SdpParse::get_fmtp(const std::string& name, int payload, sdp_value& out) const {
    return sdp_attr_by_payload(*this, name, payload, "fmtp", out);
}

int SdpParse::get_rtcpfb(const std::string& name, int payload, sdp_value& out) const {
    return sdp_attr_by_payload(*this, name, payload, "rtcp-fb", out);
}

int SdpParse::get_fmtp(const std::string& name, const std::string& codec, sdp_value& out) const {
    return sdp_attr_by_codec(*this, name, codec, "fmtp", out);
}

int SdpParse::get_rtcpfb(const std::string& name, const std::string& codec, sdp_value& out) const {
    return sdp_attr_by_codec(*this, name, codec, "rtcp-fb", out);
}

namespace {

// Stops at the first line for the payload; further ones, which are common for rtcp-fb, are not
// reported.
bool copy_payload_attr(const sdp_media_s& m, const std::string& tag, sdp_value& out) {
    for (const sdp_value& line : m.lines) {
        if (line.key == "a" && !line.values.empty() && sdp_detail::has_payload_tag(line.values[0], tag)) {
            out = line;
            return true;
        }
    }
    return false;
}

}  // namespace

int sdp_attr_by_payload(const SdpParse& sdp, const std::string& name, int payload, const std::string& attribute,
                        sdp_value& out) {
    const sdp_media_s* m = sdp.find_media(name);
    if (!m) return Ferrolite::kFailed;
    // sdp_value::payload gives 0 when it finds no number, and such a payload starts no search
    // here.
    if (payload > 0) copy_payload_attr(*m, attribute + ":" + std::to_string(payload), out);
    return Ferrolite::kOk;
}

// Goes through the rtpmap lines that name the codec, in upper or lower case, until one has the
// wanted attribute. With H264 on 96 and 97 and only "fmtp:97" present, 96 finds nothing and the
// line of 97 is copied.
int sdp_attr_by_codec(const SdpParse& sdp, const std::string& name, const std::string& codec,
                      const std::string& attribute, sdp_value& out) {
    const sdp_media_s* m = sdp.find_media(name);
    if (!m) return Ferrolite::kFailed;
    const std::string wanted = sdp_to_lower(codec);
    for (const sdp_value& line : m->lines) {
        if (!is_attr(line, "rtpmap")) continue;
        for (const std::string& v : line.values) {
            if (!contains(sdp_to_lower(v), wanted)) continue;
            if (copy_payload_attr(*m, attribute + ":" + std::to_string(line.payload()), out)) return Ferrolite::kOk;
        }
    }
    return Ferrolite::kOk;
}
