#pragma once
// Session descriptions of a WebRTC peer: the answer to a remote offer, the
// offer a room sends, their ICE candidate lines, and the checks an offer
// passes before anything is built for it. Pure text in, text out; the
// configuration is read for the candidates and the o= line only.
#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <vector>

#include "rtp/sdp_parse.h"

// One ICE candidate being written.
struct candidate {
    bool udp{true};  // false: TCP passive
    uint16_t port{0};
    std::string address;
};

// The transport's side of a description.
struct rtc_sdp_local {
    std::string ice;  // the ice-ufrag, ice-pwd, ice-lite, ice-options and fingerprint lines
    uint32_t audio_ssrc{0};
    uint32_t video_ssrc{0};
    unsigned audio_pt{111};
    unsigned video_pt{96};
    std::string audio_codec{"opus/48000/2"};
    std::string video_codec{"VP8/90000"};
};

// One m-section of the remote description, in its order. A section not taken
// is answered rejected in place: port 0, its first offered format, its mid,
// outside the BUNDLE group.
struct rtc_section {
    sdp_media_idx idx;
    std::string proto;         // the offer's m= protocol
    std::string first_format;  // the offer's first format
    bool taken{false};
};

namespace rtc_sdp {

// Largest offer taken; a bigger body is refused before it is parsed.
constexpr size_t kMaxOffer = 64 * 1024;

// 0 with the offer's SHA-256 fingerprint text (session level first, else
// the first section carrying one); 110 when the body is over kMaxOffer or
// has no "a=fingerprint:sha-256" line.
int check_offer(const std::string& text, std::string& fingerprint);

// The sections of a parsed offer, each marked taken when it is the first
// audio (or video) section, has a mid and offers the chosen rtpmap's payload
// with the wanted encoding name (compared without case; empty: any). audio
// and video are the chosen rtpmap lines (empty: nothing chosen); the offer's
// rtpmap search falls back to a section's first line, which the name check
// turns away.
int sections(const SdpParse& offer, const sdp_value& audio, const sdp_value& video, const std::string& audio_name,
             const std::string& video_name, std::deque<rtc_section>& out);
// The same from records already chosen: audio and video records with a mid
// are taken (one per kind), the rest rejected.
void sections(const std::list<sdp_media_idx>& list, std::deque<rtc_section>& out);

// Takes out of the taken sections' extmap lines every id that another taken
// section gives another URI: the bundle's peer reads one id one way for all
// of them, so either meaning would be misread (and some peers fail on it).
void drop_bundle_conflicts(std::deque<rtc_section>& list);

void build_candidates(std::string& out, const std::vector<candidate>& list);
// The candidate block, written identically into both outputs: by nat/rtp,
// else the best IP, else every local address; TCP passive ones with rtc/enable.
void init_candidates(std::string& first, std::string& second, const std::string& best_ip, uint16_t udp_port);

// Empty when no section is taken.
std::string init_sdp_session(const std::deque<rtc_section>& list);
// The m-section up to its fmtp and feedback lines. Receive-only sections
// leave out the congestion feedback we never send (goog-remb, transport-cc
// and the transport-wide-cc extension): a sender told of it waits for it and
// holds its rate down.
std::string init_sdp_media(bool audio, bool sending, bool passive, const sdp_media_idx& record,
                           const rtc_sdp_local& local);
std::string init_sdp_ssrc(bool audio, uint32_t ssrc, const std::string& candidates);
std::string init_audiomedia(bool sending, bool passive, const rtc_sdp_local& local, const sdp_media_idx& record,
                            const std::string& candidates);
std::string init_videomedia(bool sending, bool passive, const rtc_sdp_local& local, const sdp_media_idx& record,
                            const std::string& candidates);
std::string rejected_section(const rtc_section& section);

// Session block and one section per entry; "" when nothing is taken.
std::string write(const std::deque<rtc_section>& list, bool sending, bool passive, const rtc_sdp_local& local,
                  const std::string& candidates);

}  // namespace rtc_sdp
