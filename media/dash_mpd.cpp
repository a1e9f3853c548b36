/*
 * Gathers H.264 and AAC access units per adaptation set, packs them into fragmented MP4 segments
 * for a callback, and prints the MPD that lists those segments. dash_mpd_input only appends bytes
 * and timing to a set; a cut then flushes all sets through close_set, which builds the fragment,
 * records a Segment and calls the handler. dash_mpd_playlist works from the recorded segments, so
 * samples still waiting do not show. A set must be added before its input, because its id is its
 * index. Times stay in ms until a fragment needs track ticks. The sets share one output writer,
 * one fragment and one sequence counter.
 */
#include "media/dash_mpd.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/os.h"
#include "media/iso_bmff.h"

namespace {

constexpr size_t kMaxSets = 16;
// Length of a video frame when no spacing between two frames is known yet; 40 ms is 25 frames per
// second.
constexpr int64_t kDefaultVideoMs = 40;
// Usable as ticks because an audio track's timescale is its sample rate.
constexpr uint32_t kDefaultAacTicks = 1024;

// Timing of one access unit. Its bytes sit in DashSet::data in the same order, so the sizes alone
// locate them.
struct Sample {
    int64_t dts = 0;  // ms
    int64_t pts = 0;
    uint32_t size = 0;
    bool sync = true;
};

// What the MPD still needs once the segment's bytes have gone to the handler; bytes serves the
// bandwidth figure.
struct Segment {
    int64_t start = 0;  // ms
    int64_t duration = 0;
    uint64_t bytes = 0;
};

// samples and data grow together in dash_mpd_input and are emptied together in close_set, while
// segments stays for the playlist.
struct DashSet {
    bmff::TrackInfo track;
    std::string prefix;
    std::string codecs;
    int length_size = 4;  // NAL length prefix of H.264 samples
    std::vector<Sample> samples;
    std::string data;
    // Spacing of the last two samples that shared a segment. It survives a cut, so a segment of
    // one frame can still borrow it.
    int64_t last_delta_ms = 0;
    std::deque<Segment> segments;

    bool video() const { return track.is_video(); }
    const char* ext() const { return video() ? ".m4v" : ".m4a"; }
};

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Rounds toward zero: 23 ms at 44100 is 1014 ticks, not 1014.3. At 90000 each ms is exactly 90
// ticks.
int64_t ticks(int64_t ms, uint32_t timescale) { return ms * int64_t(timescale) / 1000; }

// A key picture anywhere in the access unit makes it a sync sample.
bool has_idr(const std::string& data, size_t from, size_t len, int length_size) {
    // Walks the length-prefixed NAL units of one access unit inside the set's joined buffer.
    size_t i = from, end = from + len;
    while (i + size_t(length_size) <= end) {
        uint32_t n = 0;
        for (int k = 0; k < length_size; ++k) n = (n << 8) | uint8_t(data[i + size_t(k)]);
        i += size_t(length_size);
        // An empty unit or one running past the access unit ends the walk. Comparing with end - i
        // keeps the test free of overflow.
        if (n == 0 || n > end - i) break;
        // The low five bits hold the NAL type, and 5 is an IDR slice: 0x65 & 0x1F = 5.
        if ((uint8_t(data[i]) & 0x1F) == 5) return true;
        i += n;
    }
    return false;
}

#ifdef _WIN32
// mingw's C++ runtime formats the GNU way (%zu, %llu), not the Microsoft one
void append_fmt(std::string& out, const char* fmt, ...) __attribute__((format(gnu_printf, 2, 3)));
#else
void append_fmt(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
#endif
void append_fmt(std::string& out, const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, which may exceed buf, so the count is capped at the
    // 511 characters really there. Text of unbounded length, such as a prefix, has to be appended
    // directly instead.
    if (n > 0) out.append(buf, std::min(size_t(n), sizeof buf - 1));
}

// attribute text; "$" doubled because SegmentTemplate reserves it
std::string xml_attr(const std::string& s, bool template_text) {
    // The single quote needs no escape because the attributes here are written in double quotes.
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '$': out += template_text ? "$$" : "$"; break;
        default: out += c;
        }
    }
    return out;
}

std::string iso_time(int64_t ms) {
    time_t s = time_t(ms / 1000);
    struct tm tm;
    Ferrolite::os_utc_time(s, tm);
    char buf[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms % 1000));
    return buf;
}

// ISO 8601 duration in seconds: 2040 ms becomes PT2.040S.
std::string duration_text(int64_t ms) {
    char buf[48];
    snprintf(buf, sizeof buf, "PT%lld.%03lldS", (long long)(ms / 1000), (long long)(ms % 1000));
    return buf;
}

}  // namespace

struct dash_mpd_t {
    int flags = kDashDynamic;
    dash_mpd_segment handler = nullptr;
    void* param = nullptr;
    std::vector<std::unique_ptr<DashSet>> sets;
    // wall clock of media time 0, fixed by the first sample
    bool have_anchor = false;
    // Wall time minus the first sample's dts, so media time t falls at anchor_ms + t. It becomes
    // availabilityStartTime.
    int64_t anchor_ms = 0;
    // Counts fragments over all sets, so within one set the numbers rise but may have gaps.
    uint32_t sequence = 1;
    bmff::BoxWriter out;  // reused so a segment costs no new buffer
    bmff::FragmentTrack frag;

    DashSet* set_at(int id) { return id >= 0 && size_t(id) < sets.size() ? sets[size_t(id)].get() : nullptr; }

    // Hands over the initialisation segment with all times 0. The name must stay equal to the
    // initialization attribute dash_mpd_playlist writes, or players ask for a file that was not
    // produced.
    int emit_init(int id, DashSet& s) {
        out.data.clear();
        std::vector<const bmff::TrackInfo*> tracks{&s.track};
        bmff::write_init_segment(out, tracks);
        std::string name = s.prefix + (s.video() ? "init.m4v" : "init.m4a");
        handler(param, id, out.data.data(), out.size(), 0, 0, 0, name.c_str());
        return id;
    }

    // Turns the waiting samples into one segment and empties the set. cut is the dts where the
    // next segment begins. A set without samples makes no callback and no timeline entry.
    void close_set(int id, DashSet& s, int64_t cut) {
        if (s.samples.empty()) return;
        const uint32_t ts = s.track.timescale;
        const int64_t start = s.samples.front().dts;
        const Sample& last = s.samples.back();
        // An AAC frame always lasts 1024 samples; a video frame runs up to
        // the cut (the next segment's first frame) or as long as the one before.
        int64_t last_ticks;
        // Example: with the last video frame at 960 ms and a cut at 1000, the frame gets 90000 -
        // 86400 = 3600 ticks.
        if (!s.video())
            last_ticks = kDefaultAacTicks;
        else if (cut > last.dts)
            last_ticks = ticks(cut, ts) - ticks(last.dts, ts);
        else
            last_ticks = ticks(s.last_delta_ms > 0 ? s.last_delta_ms : kDefaultVideoMs, ts);
        // Rounded up to whole ms so the listed length covers the last frame: 1024 ticks at 44100
        // are 23.2 ms and count as 24.
        const int64_t end = last.dts + (last_ticks * 1000 + ts - 1) / ts;

        frag.track = &s.track;
        // The field is unsigned, so a negative start is held at 0.
        frag.base_decode_time = uint64_t(std::max<int64_t>(ticks(start, ts), 0));
        frag.samples.clear();
        for (size_t i = 0; i < s.samples.size(); ++i) {
            const Sample& a = s.samples[i];
            // Takes the difference of two converted times instead of converting the difference, so
            // rounding does not add up. At 44100, frames at 69 and 92 ms lie at 3042 and 4057
            // ticks, 1015 apart, where 23 ms alone would give 1014.
            int64_t d = i + 1 < s.samples.size() ? ticks(s.samples[i + 1].dts, ts) - ticks(a.dts, ts) : last_ticks;
            frag.samples.push_back({a.size, uint32_t(std::max<int64_t>(d, 0)), int32_t(ticks(a.pts - a.dts, ts)), a.sync});
        }
        // Lends the payload to the fragment without copying it. The swap after write_fragment
        // brings the buffer back, so clearing it keeps its capacity for the next segment.
        frag.data.swap(s.data);

        out.data.clear();
        // The segment type box goes ahead of the fragment: major brand msdh, minor version 0, then
        // the compatible brands msdh and msix.
        out.begin("styp");
        out.fourcc("msdh");
        out.u32(0);
        out.fourcc("msdh");
        out.fourcc("msix");
        out.end();
        std::vector<const bmff::FragmentTrack*> one{&frag};
        bmff::write_fragment(out, sequence++, one);
        frag.data.swap(s.data);
        s.data.clear();
        s.samples.clear();

        // the previous entry runs up to this start, so the timeline has no holes
        if (!s.segments.empty() && start > s.segments.back().start)
            s.segments.back().duration = start - s.segments.back().start;
        // The length stored here is provisional: the next close sets it to the distance between
        // the two starts. An entry at 0 with length 2020 becomes 2000 when the next segment starts
        // at 2000.
        s.segments.push_back({start, end - start, uint64_t(out.size())});
        // A static list keeps all its entries from the first to the last, while a dynamic one
        // drops the oldest. After a switch to dynamic the trimming happens at the set's next
        // close.
        if (flags == kDashDynamic)
            while (s.segments.size() > kDashDynamicWindow) s.segments.pop_front();

        // The start in ms is what a player puts in place of $Time$, so it must equal the t value
        // listed for this segment.
        std::string name = s.prefix + std::to_string(start) + s.ext();
        // The bytes belong to the shared writer, which the next segment overwrites, so the handler
        // must use or copy them before it returns.
        handler(param, id, out.data.data(), out.size(), start, start, end - start, name.c_str());
    }

    // Closes the sets in id order, then reports the end of the round with set -1 and no data, even
    // when no set had samples.
    void flush(int64_t cut) {
        for (size_t i = 0; i < sets.size(); ++i) close_set(int(i), *sets[i], cut);
        handler(param, -1, nullptr, 0, cut, cut, 0, nullptr);
    }
};

dash_mpd_t* dash_mpd_create(int flags, dash_mpd_segment handler, void* param) {
    // The handler is later called without a test, so a writer cannot exist without one.
    if (!handler) return nullptr;
    dash_mpd_t* mpd = new (std::nothrow) dash_mpd_t;
    if (!mpd) return nullptr;
    // Any value other than kDashStatic counts as dynamic.
    mpd->flags = flags == kDashStatic ? kDashStatic : kDashDynamic;
    mpd->handler = handler;
    mpd->param = param;
    return mpd;
}

void dash_mpd_destroy(dash_mpd_t* mpd) {
    if (!mpd) return;
    bool pending = false;
    int64_t end = 0;
    for (const auto& s : mpd->sets)
        if (!s->samples.empty()) {
            pending = true;
            // The latest dts of all sets serves as the cut. The video set that owns it has no
            // later frame to run up to, so close_set falls back to its last frame spacing.
            end = std::max(end, s->samples.back().dts);
        }
    if (pending) {
        // Building the last segments allocates memory. A failure there is swallowed so that the
        // delete below is still reached.
        try {
            mpd->flush(end);
        } catch (const std::bad_alloc&) {
        }
    }
    delete mpd;
}

int dash_mpd_add_audio_adaptation_set(dash_mpd_t* mpd, const char* prefix, uint8_t object, int channel_count,
                                      int bits_per_sample, int sample_rate, const void* extra_data,
                                      size_t extra_data_size) {
    // Two config bytes are the minimum because the object type may reach into the second. The
    // channel count must fit the track's 16-bit field.
    if (!mpd || !prefix || object != bmff::MP4_OBJECT_AAC || !extra_data || extra_data_size < 2 ||
        mpd->sets.size() >= kMaxSets || sample_rate <= 0 || channel_count <= 0 || channel_count > 0xFFFF)
        return -1;
    try {
        auto s = std::make_unique<DashSet>();
        s->track.track_id = 1;
        s->track.object = bmff::MP4_OBJECT_AAC;
        s->track.channels = uint16_t(channel_count);
        s->track.bits = uint16_t(bits_per_sample > 0 ? bits_per_sample : 16);
        s->track.sample_rate = uint32_t(sample_rate);
        // With the sample rate as timescale, a 1024-sample frame lasts exactly 1024 ticks.
        s->track.timescale = uint32_t(sample_rate);
        s->track.config.assign(static_cast<const char*>(extra_data), extra_data_size);
        s->prefix = prefix;
        const uint8_t* asc = static_cast<const uint8_t*>(extra_data);
        // The top five bits are the object type: 0x12 gives 2 and the codec string mp4a.40.2. The
        // value 31 escapes to six bits spread over both bytes: F9 40 gives 32 + 10 = 42.
        int aot = asc[0] >> 3;
        if (aot == 31) aot = 32 + (((asc[0] & 0x07) << 3) | (asc[1] >> 5));
        s->codecs = "mp4a.40." + std::to_string(aot);
        // Stored before emit_init, since the id passed to the handler is the position in sets.
        mpd->sets.push_back(std::move(s));
        int id = int(mpd->sets.size() - 1);
        return mpd->emit_init(id, *mpd->sets.back());
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int dash_mpd_add_video_adaptation_set(dash_mpd_t* mpd, const char* prefix, uint8_t object, int width, int height,
                                      const void* extra_data, size_t extra_data_size) {
    // an avcC needs its version, profile, compatibility, level and length size
    if (!mpd || !prefix || object != bmff::MP4_OBJECT_H264 || !extra_data || extra_data_size < 7 ||
        mpd->sets.size() >= kMaxSets || width < 0 || height < 0 || width > 0xFFFF || height > 0xFFFF)
        return -1;
    const uint8_t* avcc = static_cast<const uint8_t*>(extra_data);
    // Byte 0 of the record is its version, and 1 is the one accepted.
    if (avcc[0] != 1) return -1;
    try {
        auto s = std::make_unique<DashSet>();
        s->track.track_id = 1;
        s->track.object = bmff::MP4_OBJECT_H264;
        s->track.width = uint16_t(width);
        s->track.height = uint16_t(height);
        // A multiple of 1000, so ms times convert without rounding.
        s->track.timescale = 90000;
        s->track.config.assign(static_cast<const char*>(extra_data), extra_data_size);
        s->prefix = prefix;
        // The low two bits hold the prefix size minus one: 0xFF means 4 bytes. has_idr depends on
        // this value.
        s->length_size = (avcc[4] & 0x03) + 1;
        char codecs[32];
        // Profile, compatibility and level as hex: 64 00 1F reads avc1.64001F.
        snprintf(codecs, sizeof codecs, "avc1.%02X%02X%02X", avcc[1], avcc[2], avcc[3]);
        s->codecs = codecs;
        mpd->sets.push_back(std::move(s));
        int id = int(mpd->sets.size() - 1);
        return mpd->emit_init(id, *mpd->sets.back());
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int dash_mpd_input(dash_mpd_t* mpd, int set, const void* data, size_t bytes, int64_t pts, int64_t dts, int flags) {
    if (!mpd) return -1;
    try {
        // The cut comes before the append, so a sample passed with the flag opens the new segment.
        // Without data the call ends here and set is not looked at.
        if (flags & kDashSegmentCut) {
            mpd->flush(dts);
            if (!data || bytes == 0) return 0;
        }
        DashSet* s = mpd->set_at(set);
        // Sample::size has 32 bits, which bounds one access unit.
        if (!s || !data || bytes == 0 || bytes > 0xFFFFFFFFu) return -1;
        if (!s->samples.empty()) {
            // decode times only grow inside a segment
            if (dts <= s->samples.back().dts) dts = s->samples.back().dts + 1;
            // Measured after the correction above, so it is at least 1: a dts of 100 following 100
            // is stored as 101.
            s->last_delta_ms = dts - s->samples.back().dts;
        }
        // Set once per writer by the first sample of any set, so all sets share one time origin.
        if (!mpd->have_anchor) {
            mpd->have_anchor = true;
            mpd->anchor_ms = now_ms() - dts;
        }
        Sample smp;
        smp.dts = dts;
        // Keeps the composition offset in close_set from going negative.
        smp.pts = pts < dts ? dts : pts;
        smp.size = uint32_t(bytes);
        // Remembers where this access unit begins, because has_idr scans the joined buffer after
        // the append. Audio samples count as sync without a scan.
        const size_t at = s->data.size();
        s->data.append(static_cast<const char*>(data), bytes);
        smp.sync = !s->video() || has_idr(s->data, at, bytes, s->length_size);
        s->samples.push_back(smp);
        return 0;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

// Segments already listed stay until a later close; the type in the MPD changes with the next
// playlist.
int dash_mpd_set_flags(dash_mpd_t* mpd, int flags) {
    if (!mpd) return -1;
    mpd->flags = flags == kDashStatic ? kDashStatic : kDashDynamic;
    return 0;
}

int dash_mpd_playlist(dash_mpd_t* mpd, char* playlist, size_t bytes) {
    if (!mpd || !playlist || bytes == 0) return -1;
    try {
        const bool dynamic = mpd->flags == kDashDynamic;
        // first is the earliest start over all sets, with -1 standing for none yet, and window is
        // the longest listed time of a single set. The header attributes need these before any
        // text is written.
        int64_t first = -1, last_end = 0, longest = 0, window = 0;
        for (const auto& s : mpd->sets) {
            int64_t span = 0;
            for (const Segment& g : s->segments) {
                if (first < 0 || g.start < first) first = g.start;
                last_end = std::max(last_end, g.start + g.duration);
                longest = std::max(longest, g.duration);
                span += g.duration;
            }
            window = std::max(window, span);
        }
        if (first < 0) first = 0;
        // Without a finished segment, one second stands in so the update period and buffer times
        // are not zero.
        if (longest <= 0) longest = 1000;

        std::string x;
        x.reserve(4096);
        x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        x += "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" profiles=\"urn:mpeg:dash:profile:isoff-live:2011\"";
        if (dynamic) {
            x += " type=\"dynamic\" availabilityStartTime=\"" + iso_time(mpd->have_anchor ? mpd->anchor_ms : now_ms()) +
                 "\" publishTime=\"" + iso_time(now_ms()) + "\" minimumUpdatePeriod=\"" + duration_text(longest) +
                 "\" timeShiftBufferDepth=\"" + duration_text(std::max(window, longest)) +
                 "\" suggestedPresentationDelay=\"" + duration_text(2 * longest) + "\"";
        } else {
            // Runs from the earliest start to the latest end. presentationTimeOffset below shifts
            // the timeline by the same first, so playback starts at 0.
            x += " type=\"static\" mediaPresentationDuration=\"" + duration_text(last_end - first) + "\"";
        }
        x += " maxSegmentDuration=\"" + duration_text(longest) + "\" minBufferTime=\"" + duration_text(longest) +
             "\">\n";
        x += "  <Period id=\"0\" start=\"PT0S\">\n";
        for (size_t i = 0; i < mpd->sets.size(); ++i) {
            const DashSet& s = *mpd->sets[i];
            uint64_t total = 0;
            int64_t span = 0;
            for (const Segment& g : s.segments) {
                total += g.bytes;
                span += g.duration;
            }
            // Bytes times 8 bits times 1000 over ms: 250000 bytes in 2000 ms are 1000000 bit/s.
            // Fixed figures stand in until a segment has a length.
            const uint64_t bandwidth = span > 0 ? total * 8000 / uint64_t(span) : (s.video() ? 1000000 : 128000);
            const char* kind = s.video() ? "video" : "audio";
            append_fmt(x, "    <AdaptationSet id=\"%zu\" contentType=\"%s\" mimeType=\"%s/mp4\" segmentAlignment=\"true\" "
                          "startWithSAP=\"1\">\n", i, kind, kind);
            if (s.video())
                append_fmt(x, "      <Representation id=\"v%zu\" codecs=\"%s\" bandwidth=\"%llu\" width=\"%u\" height=\"%u\">\n",
                           i, s.codecs.c_str(), (unsigned long long)bandwidth, unsigned(s.track.width),
                           unsigned(s.track.height));
            else {
                append_fmt(x, "      <Representation id=\"a%zu\" codecs=\"%s\" bandwidth=\"%llu\" audioSamplingRate=\"%u\">\n",
                           i, s.codecs.c_str(), (unsigned long long)bandwidth, s.track.sample_rate);
                append_fmt(x, "        <AudioChannelConfiguration schemeIdUri=\"urn:mpeg:dash:23003:3:audio_channel_configuration:2011\" "
                              "value=\"%u\"/>\n", unsigned(s.track.channels));
            }
            // Only the prefix gets its dollar signs doubled. $Time$ is added afterwards,
            // unescaped, because the player has to substitute it.
            const std::string prefix = xml_attr(s.prefix, true);
            // Timeline values and file names are in ms, whatever timescale the track inside the
            // segment uses.
            x += "        <SegmentTemplate timescale=\"1000\"";
            if (!dynamic) append_fmt(x, " presentationTimeOffset=\"%lld\"", (long long)first);
            x += " initialization=\"" + prefix + (s.video() ? "init.m4v" : "init.m4a") + "\" media=\"" + prefix +
                 "$Time$" + s.ext() + "\">\n";
            x += "          <SegmentTimeline>\n";
            for (const Segment& g : s.segments)
                append_fmt(x, "            <S t=\"%lld\" d=\"%lld\"/>\n", (long long)g.start, (long long)g.duration);
            x += "          </SegmentTimeline>\n        </SegmentTemplate>\n      </Representation>\n    </AdaptationSet>\n";
        }
        x += "  </Period>\n</MPD>\n";
        // The extra byte is the terminator. When the text does not fit, the caller's buffer is
        // left untouched.
        if (x.size() + 1 > bytes) return -1;
        memcpy(playlist, x.data(), x.size());
        playlist[x.size()] = '\0';
        return int(x.size());
    } catch (const std::bad_alloc&) {
        return -1;
    }
}
