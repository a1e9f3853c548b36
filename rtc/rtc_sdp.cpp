/*
 * Turns a remote offer, or a ready list of media entries, into section records and writes the
 * session description from them. Both sections overloads mark at most one audio and one video
 * section as taken; drop_bundle_conflicts can then prune the header extensions of those, and write
 * emits every record in list order, taken or refused. Candidate lines are built apart and passed
 * to write as finished text. Nothing is kept between calls; the candidate and session builders
 * read the global Config.
 */
#include "rtc/rtc_sdp.h"

#include <new>

#include "core/config.h"
#include "core/result.h"
#include "net/address.h"
#include "rtc/rtc_packet.h"

namespace rtc_sdp {

namespace {

// Each label serves as both stream and track id. The WMS line of the session, the msid line of the
// media and the ssrc lines all repeat it, so these places must stay in agreement.
const char* const kAudioLabel = "lumen_castd_a0";
const char* const kVideoLabel = "lumen_castd_v0";

// Only the text is folded to lower case, so the prefix must be given in lower case. Text that ends
// inside the prefix does not match.
bool ieq_prefix(const std::string& text, size_t at, const char* prefix) {
    for (size_t i = 0; prefix[i]; ++i) {
        if (at + i >= text.size()) return false;
        char c = text[at + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// The carriage return is stripped at the end only: lines are cut at the line feed, which leaves it
// as their last character.
std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

// Compares the whole first value, so payload type 9 does not match a line for 96.
bool has_rtpmap(const sdp_media_s& m, int pt) {
    const std::string want = "rtpmap:" + std::to_string(pt);
    for (const sdp_value& line : m.lines)
        if (line.key == "a" && !line.values.empty() && line.values[0] == want) return true;
    return false;
}

bool has_mid(const sdp_media_s& m) {
    for (const sdp_value& line : m.lines)
        if (line.key == "a" && !line.values.empty() && line.values[0].compare(0, 4, "mid:") == 0) return true;
    return false;
}

// extension lines without the transport-wide congestion control one
std::string extensions(const std::string& lines, bool receiving) {
    // When sending, the lines pass unchanged; only the receiving side loses the transport-wide
    // one, in step with init_sdp_media, which offers transport-cc feedback only when sending.
    if (!receiving) return lines;
    std::string out;
    size_t at = 0;
    while (at < lines.size()) {
        size_t end = lines.find('\n', at);
        // Steps past the line feed so that a kept line carries its own ending; a last line without
        // one is still handled.
        end = end == std::string::npos ? lines.size() : end + 1;
        const std::string line = lines.substr(at, end - at);
        if (line.find("transport-wide-cc") == std::string::npos) out += line;
        at = end;
    }
    return out;
}

}  // namespace

// The output is emptied first, so a refused offer leaves no earlier fingerprint behind. An offer
// that is too long or has no sha-256 fingerprint gives kRefused.
int check_offer(const std::string& text, std::string& fingerprint) {
    fingerprint.clear();
    if (text.size() > kMaxOffer) return Ferrolite::kRefused;
    try {
        std::string session, media;
        bool in_media = false;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            // Never reset: once the first media line is seen, all later lines belong to some media
            // section.
            if (text.compare(at, 2, "m=") == 0) in_media = true;
            if (ieq_prefix(text, at, "a=fingerprint:sha-256 ")) {
                std::string& slot = in_media ? media : session;
                // The first non-empty value of each level wins. The matched prefix is 22
                // characters and holds no line feed, so end is at least at + 22 and the
                // subtraction cannot wrap.
                if (slot.empty()) slot = trim(text.substr(at + 22, end - at - 22));
            }
            at = end + 1;
        }
        // A session-level fingerprint takes precedence over the first one found in a media
        // section.
        fingerprint = !session.empty() ? session : media;
    } catch (const std::bad_alloc&) {
        return Ferrolite::kNoMemory;
    }
    return fingerprint.empty() ? Ferrolite::kRefused : Ferrolite::kOk;
}

// Appends one record per media section of the offer, in its order, because an answer must mirror
// the offer's sections one for one. Records are added as the loop runs, so on kNoMemory out may
// already hold some.
int sections(const SdpParse& offer, const sdp_value& audio, const sdp_value& video, const std::string& audio_name,
             const std::string& video_name, std::deque<rtc_section>& out) {
    try {
        std::list<sdp_media_idx> mids;
        // get_mid works on copies, so the codec checks below still compare with the caller's own
        // audio and video.
        sdp_value a = audio, v = video;
        const int r = offer.get_mid(a, v, mids);
        if (r != Ferrolite::kOk) return r;
        bool audio_taken = false, video_taken = false;
        for (const sdp_media_s& m : offer.medias) {
            rtc_section s;
            if (!m.lines.empty() && m.lines.front().key == "m") {
                const auto& values = m.lines.front().values;
                if (values.size() >= 3) s.proto = values[2];
                if (values.size() >= 4) s.first_format = values[3];
            }
            // Entries are paired with sections by order alone: each section with a mid consumes
            // the next entry. Skipping or reordering here would give a section another one's mid
            // and extensions.
            if (has_mid(m) && !mids.empty()) {
                s.idx = std::move(mids.front());
                mids.pop_front();
            }
            // Set after the move, which replaces the whole idx, and for sections without a mid
            // too: rejected_section needs the media name.
            s.idx.media = m.media;
            const bool is_audio = m.media == "audio", is_video = m.media == "video";
            const sdp_value& chosen = is_audio ? audio : video;
            const std::string& name = is_audio ? audio_name : video_name;
            bool& seen = is_audio ? audio_taken : video_taken;
            // A section is taken only if it is the first fitting one of its kind, has a mid, and
            // lists the chosen payload type. With two video sections that both map 96, the first
            // is taken and the second is later written as refused. Other kinds fall through to the
            // video variables above, and the kind test keeps them out.
            if ((is_audio || is_video) && !seen && !s.idx.mid.empty() && !chosen.key.empty() &&
                (name.empty() || sdp_to_lower(chosen.get_mediatype()) == sdp_to_lower(name)) &&
                has_rtpmap(m, chosen.payload())) {
                s.taken = true;
                seen = true;
            }
            out.push_back(std::move(s));
        }
    } catch (const std::bad_alloc&) {
        return Ferrolite::kNoMemory;
    }
    return Ferrolite::kOk;
}

// The counterpart without a remote offer: no codec is checked, and the first entry of each kind
// with a mid is taken. Allocation failure is not caught here and reaches the caller.
void sections(const std::list<sdp_media_idx>& list, std::deque<rtc_section>& out) {
    bool audio_taken = false, video_taken = false;
    for (const sdp_media_idx& idx : list) {
        rtc_section s;
        s.idx = idx;
        s.proto = "UDP/TLS/RTP/SAVPF";
        s.first_format = idx.payload;
        const bool is_audio = idx.media == "audio", is_video = idx.media == "video";
        bool& seen = is_audio ? audio_taken : video_taken;
        if ((is_audio || is_video) && !seen && !idx.mid.empty()) {
            s.taken = true;
            seen = true;
        }
        out.push_back(std::move(s));
    }
}

// Bundled sections share one set of extension ids. If audio gives id 3 to one URI and video gives
// it to another, clash[3] is set and both sections lose their line for 3; an id with the same URI
// in both stays.
void drop_bundle_conflicts(std::deque<rtc_section>& list) {
    using ext_list = std::deque<std::pair<uint8_t, std::string>>;
    std::deque<ext_list> parsed;
    for (const rtc_section& s : list) {
        // A refused section adds an empty list, so its ids cannot clash with anything.
        parsed.emplace_back();
        if (s.taken) rtc_packet::parse_extmap(s.idx.extmap, parsed.back());
    }
    bool clash[256] = {};
    for (size_t i = 0; i < parsed.size(); ++i)
        for (size_t j = i + 1; j < parsed.size(); ++j)
            for (const auto& a : parsed[i])
                for (const auto& b : parsed[j])
                    if (a.first == b.first && a.second != b.second) clash[a.first] = true;
    for (rtc_section& s : list) {
        if (!s.taken) continue;
        const std::string& lines = s.idx.extmap;
        std::string kept;
        size_t at = 0;
        while (at < lines.size()) {
            size_t end = lines.find('\n', at);
            end = end == std::string::npos ? lines.size() : end + 1;
            const std::string line = lines.substr(at, end - at);
            at = end;
            ext_list one;
            rtc_packet::parse_extmap(line, one);
            // A line that yields no id and URI pair is kept as it stands.
            if (one.empty() || !clash[one.front().first]) kept += line;
        }
        s.idx.extmap = std::move(kept);
    }
}

void build_candidates(std::string& out, const std::vector<candidate>& list) {
    for (const candidate& c : list) {
        // ICE prefers the higher priority, so the UDP candidates rank above the TCP ones. The TCP
        // type is passive: the peer opens the connection.
        if (c.udp)
            out += "a=candidate:4 1 udp 1076302079 " + c.address + " " + std::to_string(c.port) + " typ host\r\n";
        else
            out += "a=candidate:1 1 tcp 100 " + c.address + " " + std::to_string(c.port) +
                   " typ host tcptype passive\r\n";
    }
    out += "a=end-of-candidates\r\n";
}

// Addresses come from the first source that has any: the configured one, then best_ip, then every
// host address. The same lines are appended to both strings.
void init_candidates(std::string& first, std::string& second, const std::string& best_ip, uint16_t udp_port) {
    std::vector<candidate> list;
    if (!Config::mNatRtp.empty()) {
        list.push_back({true, udp_port, Config::mNatRtp});
        if (Config::mTurnEnable) {
            const std::string& turn = Config::mNatTurn;
            const size_t colon = turn.find(':');
            candidate c{false, 0, turn.substr(0, colon)};
            if (colon != std::string::npos) {
                unsigned long port = 0;
                size_t i = colon + 1;
                // Stops at the first non-digit or once the value passes 65535, so it cannot
                // overflow: "8443" gives 8443, "80x" gives 80, and "70000" ends above the limit
                // and becomes 0.
                for (; i < turn.size() && turn[i] >= '0' && turn[i] <= '9' && port <= 0xFFFF; ++i)
                    port = port * 10 + static_cast<unsigned long>(turn[i] - '0');
                c.port = port <= 0xFFFF ? static_cast<uint16_t>(port) : 0;
            }
            list.push_back(std::move(c));
        }
    } else if (!best_ip.empty()) {
        list.push_back({true, udp_port, best_ip});
        if (Config::mTurnEnable) list.push_back({false, Config::mTurnPort, best_ip});
    } else {
        std::deque<std::string> hosts;
        Ferrolite::get_host_ip(hosts);
        for (const std::string& h : hosts) {
            list.push_back({true, udp_port, h});
            if (Config::mTurnEnable) list.push_back({false, Config::mTurnPort, h});
        }
    }
    build_candidates(first, list);
    build_candidates(second, list);
}

std::string init_sdp_session(const std::deque<rtc_section>& list) {
    std::string mids, labels;
    for (const rtc_section& s : list) {
        if (!s.taken) continue;
        const bool audio = s.idx.media == "audio";
        if (!s.idx.mid.empty()) {
            if (!mids.empty()) mids += " ";
            mids += s.idx.mid;
        }
        if (!labels.empty()) labels += " ";
        labels += audio ? kAudioLabel : kVideoLabel;
    }
    // With no mid to bundle there is no session; write passes this empty string on as its result.
    if (mids.empty()) return std::string();
    std::string out = "v=0\r\n";
    out += Config::mHasIPv6 ? "o=- 111 999 IN IP6 ::1\r\n" : "o=- 111 999 IN IP4 127.0.0.1\r\n";
    out += "s=lumen_castd\r\nt=0 0\r\n";
    // a session attribute: a peer reading it only there, answering our
    // offer, would take itself for the controlled side and nominate nothing
    out += "a=ice-lite\r\n";
    out += "a=group:BUNDLE " + mids + "\r\n";
    out += "a=msid-semantic: WMS " + labels + "\r\n";
    return out;
}

std::string init_sdp_media(bool audio, bool sending, bool passive, const sdp_media_idx& record,
                           const rtc_sdp_local& local) {
    const std::string kind = audio ? "audio" : "video";
    const std::string pt = std::to_string(audio ? local.audio_pt : local.video_pt);
    const char* label = audio ? kAudioLabel : kVideoLabel;
    // Only a sender that is not told to be passive leaves the DTLS role open with actpass; a
    // receiver is passive either way.
    const char* setup = passive ? "passive" : (sending ? "actpass" : "passive");
    // Port 9 is the usual placeholder under ICE; the real ports stand in the candidate lines.
    std::string out = "m=" + kind + " 9 UDP/TLS/RTP/SAVPF " + pt + "\r\n";
    out += "a=mid:" + record.mid + "\r\n";
    out += sending ? "a=sendonly\r\n" : "a=recvonly\r\n";
    out += std::string("a=msid:") + label + " " + label + "\r\n";
    out += "a=rtcp-mux\r\n";
    out += extensions(record.extmap, !sending);
    // Inserted as is, so it must consist of whole lines with their endings.
    out += local.ice;
    out += std::string("a=setup:") + setup + "\r\n";
    out += "a=rtpmap:" + pt + " " + (audio ? local.audio_codec : local.video_codec) + "\r\n";
    // Audio gets a default parameter line when none is recorded, whereas video then gets none.
    if (audio) {
        out += "a=fmtp:" + pt + " " + (record.fmtp.empty() ? std::string("minptime=10;useinbandfec=1") : record.fmtp) +
               "\r\n";
    } else {
        if (sending) {
            out += "a=rtcp-fb:" + pt + " goog-remb\r\n";
            out += "a=rtcp-fb:" + pt + " transport-cc\r\n";
        }
        out += "a=rtcp-fb:" + pt + " ccm fir\r\n";
        out += "a=rtcp-fb:" + pt + " nack\r\n";
        out += "a=rtcp-fb:" + pt + " nack pli\r\n";
        if (!record.fmtp.empty()) out += "a=fmtp:" + pt + " " + record.fmtp + "\r\n";
    }
    return out;
}

std::string init_sdp_ssrc(bool audio, uint32_t ssrc, const std::string& candidates) {
    const std::string s = "a=ssrc:" + std::to_string(ssrc);
    const std::string label = audio ? kAudioLabel : kVideoLabel;
    std::string out = s + " cname:" + (audio ? "audio" : "video") + "\r\n";
    out += s + " msid:" + label + " " + label + "\r\n";
    out += s + " mslabel:" + label + "\r\n";
    out += s + " label:" + label + "\r\n";
    out += candidates;
    return out;
}

// The ssrc and candidate lines carry no section name of their own: they belong to the media line
// before them, so they must follow it directly.
std::string init_audiomedia(bool sending, bool passive, const rtc_sdp_local& local, const sdp_media_idx& record,
                            const std::string& candidates) {
    return init_sdp_media(true, sending, passive, record, local) + init_sdp_ssrc(true, local.audio_ssrc, candidates);
}

std::string init_videomedia(bool sending, bool passive, const rtc_sdp_local& local, const sdp_media_idx& record,
                            const std::string& candidates) {
    return init_sdp_media(false, sending, passive, record, local) + init_sdp_ssrc(false, local.video_ssrc, candidates);
}

// Port 0 refuses the section while it keeps its place and mid. The defaults keep the media line
// complete when the record lacks a field.
std::string rejected_section(const rtc_section& section) {
    const std::string kind = section.idx.media.empty() ? std::string("application") : section.idx.media;
    const std::string proto = section.proto.empty() ? std::string("UDP/TLS/RTP/SAVPF") : section.proto;
    const std::string format = section.first_format.empty() ? std::string("0") : section.first_format;
    std::string out = "m=" + kind + " 0 " + proto + " " + format + "\r\n";
    if (!section.idx.mid.empty()) out += "a=mid:" + section.idx.mid + "\r\n";
    out += "a=inactive\r\n";
    return out;
}

// An empty result means either that no taken section had a mid or that memory ran out.
std::string write(const std::deque<rtc_section>& list, bool sending, bool passive, const rtc_sdp_local& local,
                  const std::string& candidates) {
    try {
        std::string out = init_sdp_session(list);
        if (out.empty()) return out;
        for (const rtc_section& s : list) {
            if (!s.taken)
                out += rejected_section(s);
            else if (s.idx.media == "audio")
                out += init_audiomedia(sending, passive, local, s.idx, candidates);
            else
                out += init_videomedia(sending, passive, local, s.idx, candidates);
        }
        return out;
    } catch (const std::bad_alloc&) {
        return std::string();
    }
}

}  // namespace rtc_sdp
