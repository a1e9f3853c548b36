#pragma once
// SDP (RFC 4566) as a list of lines, each a key and its space-separated
// values. Nothing of the grammar is checked beyond "key=value": unknown lines
// are kept and written back in order. Queries match by substring, take the
// first match in line order and hand out copies. No locks: one thread at a
// time, the owner serialises.
#include <deque>
#include <list>
#include <string>
#include <vector>

#include "media/media_attr.h"

// Cuts `text` at `delimiter` and appends the pieces to `out` (not emptied
// first). A leading delimiter is skipped, a trailing one gives no empty last
// piece; max_parts above 0 makes the last piece the whole rest.
void sdp_split(const std::string& text, const std::string& delimiter, std::vector<std::string>& out,
               int max_parts);
std::string sdp_text_after(const std::string& text, const std::string& delimiter, bool whole_if_absent);
std::string sdp_to_lower(std::string text);

namespace sdp_detail {
// Leading decimal digits (an optional sign first), 0 when there are none;
// saturates instead of overflowing.
int leading_int(const std::string& text);
// true when a value contains `tag` (such as "fmtp:9") not followed by another
// digit, so payload 9 does not pick the line of payload 96
bool has_payload_tag(const std::string& value, const std::string& tag);
}  // namespace sdp_detail

struct sdp_value {
    std::string key;
    std::vector<std::string> values;

    void reset();
    std::string encoder() const;
    std::string get_value(unsigned long index) const;
    std::string get_value(const std::string& text) const;
    // "H264/90000" of a=rtpmap:96 H264/90000
    std::string get_mediavalue() const;
    std::string get_mediatype() const;
    std::string get_mediasample() const;
    // first format of an m= line
    std::string get_payload() const;
    // payload number of an rtpmap line, 0 when there is none
    int payload() const;
    std::string get_ssrc() const;
};

struct sdp_media_s {
    std::string media;
    std::deque<sdp_value> lines;  // m= line first

    void reset();
    std::string encoder() const;
    int get_port() const;
    std::string get_payload() const;
    // Both forms answer -1 whether or not a line was found; callers look at out.
    int get_attr(const std::string& text, sdp_value& out) const;
    int get_attr(const std::string& text, std::deque<sdp_value>& out) const;
    int get_connect(sdp_value& out) const;
    // One group per rtpmap line naming `codec`: that line and the attribute
    // lines after it up to the next rtpmap line. Always -1.
    int get_rtpmap(const std::string& codec, std::deque<std::deque<sdp_value>>& out) const;
};

// One section of a WebRTC offer that carries a mid, as the transport's SDP
// writers take it.
struct sdp_media_idx {
    std::string media;
    std::string mid;
    std::string codec;
    std::string rate;
    std::string extmap;  // the section's extmap lines, "\r\n" each
    std::string payload;
    std::string fmtp;
    std::deque<std::string> ssrcs;
};

class SdpParse {
public:
    SdpParse() = default;
    virtual ~SdpParse() = default;

    sdp_value v_line;
    sdp_value o_line;
    sdp_value s_line;
    sdp_value c_line;  // session-level only
    sdp_value t_line;
    std::deque<sdp_value> session_lines;
    std::deque<sdp_media_s> medias;

    void reset();
    // 0; -1 at the first line that is not "key=value" (what came before it
    // stays); 1005 without memory. A last line without "\n" is not read.
    int put_data(const std::string& text);
    std::string encoder() const;
    std::string encoder_common() const;
    std::string encoder_medias() const;

    int get_media(int index, sdp_media_s& out) const;
    int get_media(const std::string& name, sdp_media_s& out) const;
    int get_iceufrag(const std::string& name, sdp_value& out) const;
    int get_payload(const std::string& name, sdp_value& out) const;
    int get_payload(const std::string& name, std::deque<sdp_value>& out) const;
    // 0, or 2017 when the section is missing or has no rtpmap line
    int get_rtpmap(const std::string& name, const std::string& codec, sdp_value& out, int first_only) const;
    int get_fmtp(const std::string& name, int payload, sdp_value& out) const;
    int get_rtcpfb(const std::string& name, int payload, sdp_value& out) const;
    int get_fmtp(const std::string& name, const std::string& codec, sdp_value& out) const;
    int get_rtcpfb(const std::string& name, const std::string& codec, sdp_value& out) const;

    // Builders of the server's own description (sdp_builder.cpp). They add to
    // the model; the video section always goes first, audio last.
    void init_hdr(const std::string& address, bool ipv6);
    void init_pcm(unsigned short payload, bool replace);
    void init_aac(unsigned short payload, const audio_attr& attr, bool replace);
    void init_h264(unsigned short payload, const video_attr& attr, bool replace);
    void init_h265(unsigned short payload, const video_attr& attr, bool replace);
    void remove_media(const std::string& name);

    // Codec parameters of an announced description; a set that is not found
    // is left as it was.
    int get_2ps(video_attr& attr) const;  // -1 without a video section
    int get_3ps(video_attr& attr) const;  // -1 no video section, -2 no fmtp line
    // -1 no audio section, -2 no fmtp line, -3 config shorter than 4 digits
    int get_aac(audio_attr& attr) const;
    int get_profileId() const;  // -1 without a video section, 0 without a profile

    // WebRTC selection
    // the rtpmap line of `codec` whose fmtp parameters match `fmtp`; -1
    // without the section, else 0 (out untouched when nothing matched)
    int get_rtpmap(const std::string& name, const std::string& codec, const std::string& fmtp,
                   sdp_value& out) const;
    std::string get_mid(const std::string& name) const;
    std::string get_extmap(const std::string& name) const;
    int get_mid(std::list<sdp_media_idx>& out) const;
    // audio and video sections take the payload of the given rtpmap lines
    int get_mid(sdp_value& audio, sdp_value& video, std::list<sdp_media_idx>& out) const;

private:
    const sdp_media_s* find_media(const std::string& name) const;
    sdp_media_s* find_media(const std::string& name);
    friend int sdp_attr_by_payload(const SdpParse&, const std::string&, int, const std::string&, sdp_value&);
    friend int sdp_attr_by_codec(const SdpParse&, const std::string&, const std::string&, const std::string&,
                                 sdp_value&);
};

// The attribute line "<attribute>:<payload>" of section `name`; -1 without
// the section, else 0 (out untouched when there is none).
int sdp_attr_by_payload(const SdpParse& sdp, const std::string& name, int payload, const std::string& attribute,
                        sdp_value& out);
int sdp_attr_by_codec(const SdpParse& sdp, const std::string& name, const std::string& codec,
                      const std::string& attribute, sdp_value& out);
