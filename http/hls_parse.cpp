/*
 * Reads a playlist in three stages: parse() cuts the text into lines, parse_tag() picks out the
 * tags it knows, and the attribute-list tags go through split_attributes() and split_pair() into
 * the fields of a struct. What parse() leaves behind is version and independent_segments; the
 * structs filled on its way are locals. A caller that wants the attributes themselves splits the
 * list and passes its own struct to the two-argument overloads.
 */
#include "http/hls_parse.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/result.h"

namespace {

constexpr int kOk = Ferrolite::kOk;
constexpr int kBad = Ferrolite::kRefused;

// rfind with position 0 tries the match at the start only, so a long line isn't scanned.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string upper(std::string s) {
    // ASCII letters only, whatever the locale; bytes of UTF-8 text pass unchanged.
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// A quoted-string value stands for the text between its quotes.
std::string unquote(const std::string& v) {
    // A lone quote is front and back at once; the size test leaves it as it is.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
    return v;
}

// The whole text must be the number; strtol/strtof stop at the first stray byte.
bool to_int(const std::string& s, int32_t& out) {
    // Without the empty test, strtol would convert nothing, end would equal the end of the text,
    // and "" would read as 0.
    if (s.empty() || s.find('\0') != std::string::npos) return false;
    // strtol itself would skip leading blanks and accept a plus sign; both are refused here.
    if (!(s[0] == '-' || (s[0] >= '0' && s[0] <= '9'))) return false;
    // strtol sets errno only on failure, so an old value left in it would look like an overflow.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (errno != 0 || end != s.c_str() + s.size()) return false;
    // Where long has 64 bits, 2147483648 gets through strtol; it is refused here instead of
    // wrapping in the cast.
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
    out = static_cast<int32_t>(v);
    return true;
}

bool to_float(const std::string& s, float& out) {
    if (s.empty() || s.find('\0') != std::string::npos) return false;
    errno = 0;
    char* end = nullptr;
    const float v = std::strtof(s.c_str(), &end);
    // strtof also reads "inf" and "nan", which isfinite turns down. As in to_int, out keeps its
    // value on failure.
    if (errno != 0 || end != s.c_str() + s.size() || !std::isfinite(v)) return false;
    out = v;
    return true;
}

// Cuts at the first '=', so a value such as "a?x=1" stays whole. The name is upper-cased for the
// comparisons, the value keeps its case. Blanks are not trimmed: a name with a space before it
// matches no known attribute.
bool split_pair(const std::string& attr, std::string& name, std::string& value) {
    const size_t eq = attr.find('=');
    if (eq == std::string::npos) return false;
    name = upper(attr.substr(0, eq));
    value = unquote(attr.substr(eq + 1));
    return true;
}

// A value that begins with neither YES nor NO leaves the flag as it was and is no error.
bool yes_no(const std::string& value, bool& flag) {
    const std::string v = upper(value);
    if (starts_with(v, "YES"))
        flag = true;
    else if (starts_with(v, "NO"))
        flag = false;
    return true;
}

}  // namespace

// TYPE=AUDIO,NAME="a,b" gives two items, the second with its quotes still on for unquote() to
// remove. An unclosed quote draws the rest of the list into one item.
std::vector<std::string> HLSParse::split_attributes(const std::string& list) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (char c : list) {
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) {
            out.push_back(std::move(cur));
            // A moved-from string has an unspecified value; clear() makes it empty for certain.
            cur.clear();
        } else {
            cur += c;
        }
    }
    // No comma follows the last item, so it is added here even when empty. An empty list or a
    // trailing comma thus yields an empty item, which split_pair() refuses.
    out.push_back(std::move(cur));
    return out;
}

// Members are not reset first: on a reused object, version and independent_segments keep their
// earlier values unless the new text carries those tags.
int HLSParse::parse(const std::string& text) {
    std::vector<std::string> lines;
    std::string cur;
    for (char c : text) {
        // Dropping every CR makes CRLF and LF text read alike.
        if (c == '\r') continue;
        if (c == '\n') {
            lines.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) lines.push_back(std::move(cur));
    size_t first = 0;
    // One blank line before the header is tolerated; a second one fails the test below.
    if (!lines.empty() && lines[0].empty()) first = 1;
    if (first >= lines.size() || lines[first] != "#EXTM3U") return kBad;
    for (size_t i = first + 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        // The tag's result is not looked at: a malformed tag doesn't turn the playlist down, and
        // success tells only that the header was there.
        if (starts_with(line, "#") && line.find("#EXT") != std::string::npos) parse_tag(line);
    }
    return kOk;
}

int HLSParse::parse_tag(const std::string& line) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
        // Without a colon this is the one tag accepted; others, such as #EXT-X-ENDLIST, give kBad.
        if (!starts_with(line, "#EXT-X-INDEPENDENT-SEGMENTS")) return kBad;
        independent_segments = true;
        return kOk;
    }
    const std::string tag = line.substr(0, colon);
    // Cut at the first colon only, so colons inside a quoted URI stay in the value.
    const std::string value = line.substr(colon + 1);
    if (tag == "#EXT-X-VERSION") {
        int32_t v = 0;
        if (!to_int(value, v)) return kBad;
        version = v;
        return kOk;
    }
    if (tag == "#EXT-X-MEDIA") {
        std::vector<std::string> attrs = split_attributes(value);
        return parse_media(attrs);
    }
    if (tag == "#EXT-X-STREAM-INF") {
        std::vector<std::string> attrs = split_attributes(value);
        return parse_stream_inf(attrs);
    }
    return kOk;
}

int HLSParse::parse_stream_inf(std::vector<std::string>& attributes) {
    hls_stream_inf inf;
    return parse_stream_inf(attributes, inf);
}

int HLSParse::parse_media(std::vector<std::string>& attributes) {
    hls_media media;
    return parse_media(attributes, media);
}

// Stops at the first malformed attribute, and fields read before it stay set in out. Names are
// matched by their beginning, and unknown ones are skipped without error.
int HLSParse::parse_stream_inf(std::vector<std::string>& attributes, hls_stream_inf& out) {
    for (const std::string& attr : attributes) {
        std::string name, value;
        if (!split_pair(attr, name, value)) return kBad;
        bool ok = true;
        if (starts_with(name, "PROGRAM-ID")) {
            ok = to_int(value, out.program_id);
        } else if (starts_with(name, "BANDWIDTH")) {
            ok = to_float(value, out.bandwidth);
        } else if (starts_with(name, "AVERAGE-BANDWIDTH")) {
            ok = to_float(value, out.average_bandwidth);
        } else if (starts_with(name, "CODECS")) {
            out.codecs = value;
        } else if (starts_with(name, "RESOLUTION")) {
            const size_t x = value.find_first_of("xX");
            // "1920x1080" has its x at 4: "1920" becomes the width, "1080" the height. "1920x"
            // fails on the empty height, with the width already stored.
            ok = x != std::string::npos && to_int(value.substr(0, x), out.width) &&
                 to_int(value.substr(x + 1), out.height);
        } else if (starts_with(name, "AUDIO")) {
            out.audio = value;
        } else if (starts_with(name, "VIDEO")) {
            out.video = value;
        } else if (starts_with(name, "SUBTITLES")) {
            out.subtitles = value;
        } else if (starts_with(name, "CLOSED-CAPTIONS")) {
            out.closed_captions = upper(value);
        } else if (starts_with(name, "FRAME-RATE")) {
            ok = to_float(value, out.frame_rate);
        } else if (starts_with(name, "HDCP-LEVEL")) {
            const std::string v = upper(value);
            if (starts_with(v, "TYPE-0"))
                out.hdcp_level = 2;
            else if (starts_with(v, "NONE"))
                out.hdcp_level = 1;
        }
        if (!ok) return kBad;
    }
    return kOk;
}

// Only an attribute without '=' fails here; an unknown value falls to the "other" number or leaves
// its field alone.
int HLSParse::parse_media(std::vector<std::string>& attributes, hls_media& out) {
    for (const std::string& attr : attributes) {
        std::string name, value;
        if (!split_pair(attr, name, value)) return kBad;
        if (starts_with(name, "TYPE")) {
            const std::string v = upper(value);
            out.type = v == "VIDEO" ? 1 : v == "AUDIO" ? 2 : v == "SUBTITLES" ? 3 : v == "CLOSED-CAPTIONS" ? 4 : 5;
        } else if (starts_with(name, "GROUP-ID")) {
            out.group_id = value;
        } else if (starts_with(name, "NAME")) {
            out.name = value;
        } else if (starts_with(name, "AUTOSELECT")) {
            yes_no(value, out.autoselect);
        } else if (starts_with(name, "FORCED")) {
            yes_no(value, out.forced);
        } else if (starts_with(name, "DEFAULT")) {
            yes_no(value, out.is_default);
        } else if (starts_with(name, "LANGUAGE")) {
            out.language = value;
        } else if (starts_with(name, "ASSOC-LANGUAGE")) {
            out.assoc_language = value;
        } else if (starts_with(name, "URI")) {
            out.uri = value;
        } else if (starts_with(name, "INSTREAM-ID")) {
            const std::string v = upper(value);
            int32_t n = 0;
            if (v.size() == 3 && starts_with(v, "CC") && v[2] >= '1' && v[2] <= '4') {
                // "CC3" gives '3' - '0' = 3; "CC5" fails the range test and ends as 6.
                out.instream_id = v[2] - '0';
            } else if (starts_with(v, "SERVICE") && v.size() > 7 && v[7] != '-' && to_int(v.substr(7), n)) {
                // "SERVICE12" leaves "12" after the seven letters, so service becomes 12; the test
                // for '-' keeps negative numbers out.
                out.instream_id = 5;
                out.service = n;
            } else {
                out.instream_id = 6;
            }
        } else if (starts_with(name, "CHARACTERISTICS")) {
            out.characteristics = value;
        } else if (starts_with(name, "CHANNELS")) {
            out.channels = value;
        }
    }
    return kOk;
}
