/*
 * Checks two MP4 recorders, fmp4_writer and mp4_writer, by feeding them encoded frames and judging
 * the files that come out. The ffmpeg-backed tests encode a two-second test pattern and tone,
 * split the result into Elementary frames with read_flv or read_hevc, merge them by decode time
 * and write them through a recorder. The recording is then decoded with ffmpeg, measured through
 * probe and, in one test, walked box by box. The lifecycle tests need no ffmpeg: they use small
 * byte constants and look at return codes and the recorders' public fields. Files go into a
 * TempDir that outlives the recorders using it, except where /dev/full is the target.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>

#include "media/codec.h"
#include "media/hevc.h"
#include "media/media_attr.h"
#include "media/mp4_writer.h"

namespace fs = std::filesystem;

namespace {

// Collects only the command's standard output and drops its exit status, so a caller that cares
// about errors adds 2>&1 and compares the text. If popen fails the result is an empty string.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Both tools are required: ffmpeg makes the sources and decodes the results, ffprobe supplies the
// figures that probe reads.
bool have_ffmpeg() { return std::system("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null") == 0; }

// Binary mode and stream-buffer iterators keep each byte, whitespace and zeros included, which the
// box and tag parsers depend on.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/lumen_mp4_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        // The error_code overload keeps remove_all from throwing filesystem errors out of a
        // destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Reads n bytes, at most 4, as a big-endian number: the bytes 00 01 2C give 300. There is no
// bounds check, so callers compare their position with the size first. The uint8_t cast stops a
// signed char such as 0x80 from filling the upper bits with ones.
uint32_t be(const std::string& s, size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | uint8_t(s[at + i]);
    return v;
}

// One coded frame with times in milliseconds. Video data holds length-prefixed NAL units, audio
// data is the bare codec payload with the FLV tag bytes already removed.
struct Frame {
    bool video = false;
    std::string data;
    int64_t pts = 0, dts = 0;
    bool key = false;
};

// What a publisher would hand us: sequence headers and tag payloads.
struct Elementary {
    std::string video_config;  // avcC / hvcC
    std::string aac_header;    // FLV AAC sequence-header tag body
    int sound_format = -1;
    std::vector<Frame> frames;

    size_t count(bool video) const {
        return size_t(std::count_if(frames.begin(), frames.end(), [&](const Frame& f) { return f.video == video; }));
    }
};

// Walks the FLV tags in order, routing configuration tags to video_config or aac_header and coded
// frames to the frame list. A tag cut off at the end of the file ends the walk, keeping what was
// read before it.
Elementary read_flv(const std::string& file) {
    Elementary e;
    // The first tag follows the 9-byte FLV header and the 4-byte size field that precedes it.
    size_t pos = 13;
    while (pos + 11 <= file.size()) {
        int type = uint8_t(file[pos]) & 0x1F;
        size_t len = be(file, pos + 1, 3);
        // FLV stores the low 24 bits of the timestamp first and the top 8 bits in a separate byte
        // after them, so the four bytes are not one plain big-endian number.
        int64_t ts = int64_t(be(file, pos + 4, 3) | (uint32_t(uint8_t(file[pos + 7])) << 24));
        if (pos + 11 + len > file.size()) break;
        std::string body = file.substr(pos + 11, len);
        // Skips the 11-byte tag header, the body and the 4-byte previous-tag-size that trails each
        // tag.
        pos += 11 + len + 4;
        if (type == 8 && body.size() > 1) {
            e.sound_format = uint8_t(body[0]) >> 4;
            Frame f;
            f.pts = f.dts = ts;
            f.key = true;
            // Format 10 is AAC, whose second body byte separates the sequence header (0) from raw
            // frames. The header is kept with both leading bytes because rtmp_parse_aac_header is
            // given the whole body; add_tracks strips them later.
            if (e.sound_format == 10) {
                if (body[1] == 0) {
                    e.aac_header = body;
                    continue;
                }
                f.data = body.substr(2);
            } else {
                // Other formats, G.711 among them, have just the one format byte ahead of the
                // samples.
                f.data = body.substr(1);
            }
            e.frames.push_back(f);
        } else if (type == 9 && body.size() > 5 && (uint8_t(body[0]) & 0x0F) == 7) {
            if (body[1] == 0) {
                e.video_config = body.substr(5);
                continue;
            }
            // Packet type 1 carries NAL units; others, such as the end-of-sequence marker, hold no
            // picture.
            if (body[1] != 1) continue;
            // The composition offset is a signed 24-bit number. Shifting up by 8 puts its sign bit
            // at the top of the int32_t and shifting back extends it: FFFFD8 becomes FFFFD800,
            // then -40.
            int32_t cts = int32_t(be(body, 2, 3) << 8) >> 8;
            Frame f;
            f.video = true;
            f.dts = ts;
            f.pts = ts + cts;
            f.key = (uint8_t(body[0]) >> 4) == 1;
            f.data = body.substr(5);
            e.frames.push_back(f);
        }
    }
    return e;
}

// Annex B H.265 with an access unit delimiter before each picture and no
// B-frames, so decode order is presentation order at 25 fps.
Elementary read_hevc(const std::string& s) {
    std::vector<std::string> nals;
    size_t i = 0, start = std::string::npos;
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start != std::string::npos) {
                // Zeros before a start code belong to the separator, not the NAL unit. With X Y 00
                // 00 00 01 the match begins at the second zero, so one zero is left over and
                // trimmed here, leaving X Y.
                size_t end = i;
                while (end > start && s[end - 1] == 0) --end;
                nals.push_back(s.substr(start, end - start));
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    // The last unit has no start code after it to close it, so it is added here.
    if (start != std::string::npos && start < s.size()) nals.push_back(s.substr(start));

    Elementary e;
    video_attr attr;
    Frame* cur = nullptr;
    for (const std::string& n : nals) {
        // An H.265 NAL header takes two bytes; the type is the six bits after the top bit of the
        // first one.
        if (n.size() < 2) continue;
        int type = (uint8_t(n[0]) >> 1) & 0x3F;
        // Type 35 is the access unit delimiter and opens a new frame. The list size before the
        // push is the picture's index, so the third picture gets 2 * 40 = 80 ms.
        if (type == 35) {
            Frame f;
            f.video = true;
            f.pts = f.dts = int64_t(e.frames.size()) * 40;
            e.frames.push_back(f);
            // push_back may move the vector's storage, so the pointer is taken anew after each
            // push. Nothing else grows the list while it is in use.
            cur = &e.frames.back();
            continue;
        }
        // Types 32, 33 and 34 are the VPS, SPS and PPS. Repeats later in the stream are ignored,
        // so the first of each ends up in the configuration record.
        if (type == 32 && attr.vps.empty()) attr.vps = n;
        if (type == 33 && attr.sps.empty()) attr.sps = n;
        if (type == 34 && attr.pps.empty()) attr.pps = n;
        // Types from 32 up are not picture slices and stay out of the frame data, as do slices
        // seen before any delimiter.
        if (type >= 32 || !cur) continue;
        // Types 16 to 21 are the random access pictures (BLA, IDR and CRA), from which decoding
        // can start.
        if (type >= 16 && type <= 21) cur->key = true;
        uint32_t len = uint32_t(n.size());
        // MP4 samples carry a 4-byte big-endian length before each NAL unit in place of the start
        // code. A picture made of several slices gets several such pairs in one frame.
        char hdr[4] = {char(len >> 24), char(len >> 16), char(len >> 8), char(len)};
        cur->data.append(hdr, 4);
        cur->data += n;
    }
    std::string out;
    // If no header can be built, video_config stays empty and Fixtures::make reports failure.
    if (rtmp_write_hevc_header(attr, out) > 0) e.video_config = out;
    return e;
}

// Parallel vectors: index i in each describes stream i of the file.
struct Probe {
    std::vector<std::string> codecs;  // in stream order
    std::vector<long> frames;
    std::vector<long> duration_ts;
    std::vector<double> start_time;
};

// With -count_frames ffprobe decodes the streams, so the frame figures are counted and not taken
// from the file's tables. Output that does not parse gives empty vectors, which is why tests
// assert on a vector's size or contents before indexing.
Probe probe(const fs::path& file) {
    Probe p;
    Json::Value root;
    std::istringstream js(run("ffprobe -v error -count_frames -show_streams -of json '" + file.string() + "'"));
    if (!Json::parseFromStream(Json::CharReaderBuilder(), js, &root, nullptr)) return p;
    for (const Json::Value& s : root["streams"]) {
        p.codecs.push_back(s["codec_name"].asString());
        p.frames.push_back(std::atol(s["nb_read_frames"].asString().c_str()));
        p.duration_ts.push_back(std::atol(s["duration_ts"].asString().c_str()));
        p.start_time.push_back(std::atof(s["start_time"].asString().c_str()));
    }
    return p;
}

// Lists the box types at file level, merging neighbours of the same type, so several mdat in a row
// show up as one while moof, mdat, moof, mdat stays four entries.
std::vector<std::string> top_level_boxes(const std::string& file) {
    std::vector<std::string> boxes;
    size_t pos = 0;
    while (pos + 8 <= file.size()) {
        uint64_t size = be(file, pos, 4);
        std::string type = file.substr(pos + 4, 4);
        // A size of 1 means the real size is in the 8 bytes after the type, and 0 means the box
        // runs to the end of the file. A size still below 8 cannot cover its own header and would
        // stall the walk, so it ends there.
        if (size == 1 && pos + 16 <= file.size()) size = (uint64_t(be(file, pos + 8, 4)) << 32) | be(file, pos + 12, 4);
        if (size == 0) size = file.size() - pos;
        if (size < 8) break;
        if (boxes.empty() || boxes.back() != type) boxes.push_back(type);
        pos += size;
    }
    return boxes;
}

enum class Audio { Aac, Alaw, Mulaw };
enum class Video { H264, H265 };

// Owns the temporary directory and the decoded sources of one test. Call make first and check its
// result; interleaved then builds the feed from video and audio.
class Fixtures {
public:
    TempDir dir;

    // Encodes two seconds of each medium at 25 fps and returns false when a command fails or
    // yields no usable frames. H.264 comes from an FLV file that also holds AAC, H.265 from a raw
    // stream, and G.711 from a separate 8 kHz mono file.
    bool make(Video v, Audio a) {
        std::string base = "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 ";
        std::string sine = " -f lavfi -i sine=frequency=440:sample_rate=";
        std::string out = (dir.path / "src").string();
        if (v == Video::H264) {
            if (std::system((base + sine + "44100 -t 2 -pix_fmt yuv420p -c:v libx264 -g 25 -c:a aac -f flv '" + out +
                             ".flv'")
                                .c_str()) != 0)
                return false;
            video = read_flv(slurp(out + ".flv"));
            // This copies the whole source, so both members hold video and audio frames;
            // interleaved picks one medium from each and nothing is fed twice.
            if (a == Audio::Aac) audio = video;
        } else {
            // aud=1 supplies the delimiters read_hevc splits on, and bframes=0 makes its
            // assumption that pts equals dts true.
            if (std::system((base + "-t 2 -pix_fmt yuv420p -c:v libx265 -x265-params log-level=none:aud=1:bframes=0:"
                                    "keyint=25 -f hevc '" + out + ".hevc'")
                                .c_str()) != 0)
                return false;
            video = read_hevc(slurp(out + ".hevc"));
            if (a == Audio::Aac) {
                if (std::system(("ffmpeg -v error -y" + sine + "44100 -t 2 -c:a aac -f flv '" + out + "a.flv'").c_str()) != 0)
                    return false;
                audio = read_flv(slurp(out + "a.flv"));
            }
        }
        if (a != Audio::Aac) {
            std::string codec = a == Audio::Alaw ? "pcm_alaw" : "pcm_mulaw";
            if (std::system(("ffmpeg -v error -y" + sine + "8000 -t 2 -c:a " + codec + " -ar 8000 -ac 1 -f flv '" + out +
                             "g.flv'")
                                .c_str()) != 0)
                return false;
            audio = read_flv(slurp(out + "g.flv"));
        }
        return !video.video_config.empty() && video.count(true) > 0 && audio.count(false) > 0;
    }

    // both sources interleaved by decode time, as a live stream delivers them
    std::vector<Frame> interleaved() const {
        std::vector<Frame> all;
        for (const Frame& f : video.frames)
            if (f.video) all.push_back(f);
        for (const Frame& f : audio.frames)
            if (!f.video) all.push_back(f);
        // The sort must be stable: frames with equal times keep their order within a source, and
        // video goes ahead of audio at the same dts because it was added first.
        std::stable_sort(all.begin(), all.end(), [](const Frame& x, const Frame& y) { return x.dts < y.dts; });
        return all;
    }

    Elementary video, audio;
};

// A template because the two writers are only known here to offer the same calls. Video is added
// first, which makes it stream 0 in the probe results. Returns the first non-zero code, or -1 when
// the AAC header does not parse.
template <class W>
int add_tracks(W& w, Video v, Audio a, const Elementary& video, const Elementary& audio) {
    int rc = v == Video::H264 ? w.add_track_h264(320, 240, video.video_config)
                              : w.add_track_h265(320, 240, video.video_config);
    if (rc != 0) return rc;
    if (a == Audio::Aac) {
        audio_attr attr;
        if (!rtmp_parse_aac_header(audio.aac_header, attr)) return -1;
        // substr(2) removes the two FLV tag bytes, leaving the AudioSpecificConfig the track
        // needs.
        return w.add_track_aac(attr, audio.aac_header.substr(2));
    }
    return w.add_track_g711(a == Audio::Mulaw);
}

}  // namespace

// Runs each codec pair through both writers and checks box layout, decoding without messages, and
// frame counts. The H.265 case is left out where ffmpeg has no libx265.
TEST(Mp4Writers, RecordingsProbeAndDecodeClean) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    const bool x265 = run("ffmpeg -hide_banner -encoders 2>/dev/null").find("libx265") != std::string::npos;
    struct Case {
        Video v;
        Audio a;
        const char* vcodec;
        const char* acodec;
    };
    const Case cases[] = {
        {Video::H264, Audio::Aac, "h264", "aac"},
        {Video::H264, Audio::Alaw, "h264", "pcm_alaw"},
        {Video::H264, Audio::Mulaw, "h264", "pcm_mulaw"},
        {Video::H265, Audio::Aac, "hevc", "aac"},
    };
    for (const Case& c : cases) {
        if (c.v == Video::H265 && !x265) continue;
        Fixtures fx;
        ASSERT_TRUE(fx.make(c.v, c.a)) << c.vcodec << "+" << c.acodec;
        const std::vector<Frame> frames = fx.interleaved();
        const size_t audio_frames = fx.audio.count(false);
        size_t audio_bytes = 0;
        for (const Frame& f : frames)
            if (!f.video) audio_bytes += f.data.size();

        for (bool fragmented : {false, true}) {
            SCOPED_TRACE(std::string(c.vcodec) + "+" + c.acodec + (fragmented ? " fragmented" : " plain"));
            fs::path rec = fx.dir.path / (fragmented ? "rec.fmp4.mp4" : "rec.mp4");
            size_t video_written = 0;
            if (fragmented) {
                fmp4_writer w;
                ASSERT_EQ(w.open(rec.string()), 0);
                ASSERT_EQ(add_tracks(w, c.v, c.a, fx.video, fx.audio), 0);
                // join mid-GOP, as a recording started on a live stream does
                bool first = true;
                // Dropping three video frames loses the opening key frame. The frames after it
                // must be refused with -1 until the next key frame, at most 25 frames into the
                // clip, while audio is accepted throughout.
                int skipped = 0;
                for (const Frame& f : frames) {
                    if (f.video && skipped < 3) {
                        ++skipped;
                        continue;
                    }
                    int rc = f.video ? w.write_video_frame(f.data.data(), int(f.data.size()), f.pts, f.dts, f.key)
                                     : w.write_audio_frame(f.data.data(), int(f.data.size()), f.pts, f.dts, 0);
                    // Refused frames are not counted, so video_written matches what the file
                    // should hold. Once a key frame has been taken, first is false and a refusal
                    // becomes a failure.
                    if (f.video && !f.key && first) {
                        EXPECT_EQ(rc, -1);
                        continue;
                    }
                    ASSERT_EQ(rc, 0);
                    if (f.video) {
                        first = false;
                        ++video_written;
                    }
                }
                ASSERT_EQ(w.close(), 0);
            } else {
                mp4_writer w;
                ASSERT_EQ(w.open(rec.string()), 0);
                ASSERT_EQ(add_tracks(w, c.v, c.a, fx.video, fx.audio), 0);
                for (const Frame& f : frames) {
                    int rc = f.video ? w.write_video_frame(f.data.data(), int(f.data.size()), f.pts, f.dts, f.key)
                                     : w.write_audio_frame(f.data.data(), int(f.data.size()), f.pts, f.dts, 0);
                    ASSERT_EQ(rc, 0);
                    if (f.video) ++video_written;
                }
                ASSERT_EQ(w.close(), 0);
            }
            EXPECT_GT(video_written, 0u);

            std::vector<std::string> boxes = top_level_boxes(slurp(rec));
            if (fragmented) {
                ASSERT_GE(boxes.size(), 4u);
                EXPECT_EQ(std::vector<std::string>(boxes.begin(), boxes.begin() + 4),
                          (std::vector<std::string>{"ftyp", "moov", "moof", "mdat"}));
            } else {
                // The plain writer must leave a moov ahead of the media data, with nothing else at
                // file level.
                EXPECT_EQ(boxes, (std::vector<std::string>{"ftyp", "moov", "mdat"}));
            }

            // At error level a good file prints nothing, so any text at all fails the check.
            EXPECT_EQ(run("ffmpeg -v error -i '" + rec.string() + "' -f null - 2>&1"), "");
            Probe p = probe(rec);
            ASSERT_EQ(p.codecs, (std::vector<std::string>{c.vcodec, c.acodec}));
            EXPECT_EQ(p.frames[0], long(video_written));
            if (c.a == Audio::Aac) {
                EXPECT_EQ(p.frames[1], long(audio_frames));
            } else {
                // The comparison counts in samples, so the track's time unit must be one sample:
                // two seconds at 8000 Hz is 16000 bytes and a duration of 16000.
                EXPECT_EQ(p.duration_ts[1], long(audio_bytes));  // one G.711 sample per byte
            }
        }
    }
}

// Delays audio by 500 ms and expects the gap to survive in the stream start times instead of both
// tracks being moved to zero.
TEST(Mp4Writers, TrackThatStartsLaterKeepsItsOffset) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    Fixtures fx;
    ASSERT_TRUE(fx.make(Video::H264, Audio::Aac));
    // fx.audio also holds the video frames, so this loop shifts both media. The copy below then
    // has its video frames moved back, leaving video at its own times and audio 500 ms late.
    for (Frame& f : fx.audio.frames) {
        f.pts += 500;
        f.dts += 500;
    }
    fx.video = fx.audio;  // same file: shift the audio frames only
    for (Frame& f : fx.video.frames) {
        if (f.video) {
            f.pts -= 500;
            f.dts -= 500;
        }
    }
    const std::vector<Frame> frames = fx.interleaved();
    for (bool fragmented : {false, true}) {
        SCOPED_TRACE(fragmented ? "fragmented" : "plain");
        fs::path rec = fx.dir.path / (fragmented ? "late.fmp4.mp4" : "late.mp4");
        // Generic so that one body serves both writer types. It returns void because the ASSERT
        // macros use a plain return.
        auto feed = [&](auto& w) {
            ASSERT_EQ(w.open(rec.string()), 0);
            ASSERT_EQ(add_tracks(w, Video::H264, Audio::Aac, fx.video, fx.audio), 0);
            for (const Frame& f : frames) {
                int rc = f.video ? w.write_video_frame(f.data.data(), int(f.data.size()), f.pts, f.dts, f.key)
                                 : w.write_audio_frame(f.data.data(), int(f.data.size()), f.pts, f.dts, 0);
                ASSERT_EQ(rc, 0);
            }
            ASSERT_EQ(w.close(), 0);
        };
        if (fragmented) {
            fmp4_writer w;
            feed(w);
        } else {
            mp4_writer w;
            feed(w);
        }
        EXPECT_EQ(run("ffmpeg -v error -i '" + rec.string() + "' -f null - 2>&1"), "");
        Probe p = probe(rec);
        ASSERT_EQ(p.start_time.size(), 2u);
        // The tolerance of 30 ms is a little more than one AAC frame, 1024 samples at 44100 Hz or
        // about 23 ms.
        EXPECT_NEAR(p.start_time[1] - p.start_time[0], 0.5, 0.03);
    }
}

// ---- lifecycle, shared by both writers -----------------------------------------

namespace {

// The explicit lengths matter: built from a plain C string, a std::string stops at the first zero
// byte, which would leave kFrame empty and cut kAvcC to two bytes.
const std::string kAvcC("\x01\x64\x00\x1f\xff\xe1\x00\x04\x67\x64\x00\x1f\x01\x00\x02\x68\xee", 17);
const std::string kAsc("\x12\x10", 2);  // AAC-LC, 44100 Hz, stereo
const std::string kFrame("\x00\x00\x00\x02\x65\x88", 6);

audio_attr aac_attr() {
    audio_attr a;
    a.channels = 2;
    a.bits = 16;
    a.sample_rate = 44100;
    return a;
}

}  // namespace

template <class W>
class RecordingWriter : public testing::Test {
protected:
    TempDir dir;
    std::string path(const char* name) const { return (dir.path / name).string(); }
};

using WriterTypes = testing::Types<fmp4_writer, mp4_writer>;
TYPED_TEST_SUITE(RecordingWriter, WriterTypes);

// Before open, adding tracks and writing frames return -1, while close returns 0 because there is
// nothing to finish. A failed open must leave both pointers null.
TYPED_TEST(RecordingWriter, ClosedWriterRefusesEverything) {
    TypeParam w;
    EXPECT_EQ(w.add_track_g711(true), -1);
    EXPECT_EQ(w.add_track_aac(aac_attr(), kAsc), -1);
    EXPECT_EQ(w.add_track_h264(320, 240, kAvcC), -1);
    EXPECT_EQ(w.add_track_h265(320, 240, kAvcC), -1);
    EXPECT_EQ(w.write_audio_frame("ab", 2, 0, 0, 1), -1);
    EXPECT_EQ(w.write_video_frame(kFrame.data(), int(kFrame.size()), 0, 0, 1), -1);
    EXPECT_EQ(w.close(), 0);

    EXPECT_EQ(w.open(this->path("no/such/dir/rec.mp4")), -1);
    EXPECT_EQ(w.file, nullptr);
    EXPECT_EQ(w.writer, nullptr);
}

// A second audio track is not an error: the call returns 0 and the first track stays in use, even
// when the codec differs. Closing resets the track number, so the next file can start with another
// codec.
TYPED_TEST(RecordingWriter, OneTrackPerMediumUntilReopened) {
    TypeParam w;
    ASSERT_EQ(w.open(this->path("a.mp4")), 0);
    EXPECT_EQ(w.write_audio_frame("ab", 2, 0, 0, 0), -1);  // no track yet
    EXPECT_EQ(w.add_track_h264(320, 240, std::string()), -1);  // no configuration record
    EXPECT_LT(w.video_track, 0);

    ASSERT_EQ(w.add_track_aac(aac_attr(), kAsc), 0);
    const int first = w.audio_track;
    ASSERT_GE(first, 0);
    EXPECT_EQ(w.add_track_aac(aac_attr(), kAsc), 0);
    EXPECT_EQ(w.add_track_g711(false), 0);
    EXPECT_EQ(w.audio_track, first);
    EXPECT_EQ(w.write_audio_frame("abcd", 4, 0, 0, 0), 0);
    // A null buffer and a negative length are refused without ending the recording.
    EXPECT_EQ(w.write_audio_frame(nullptr, 4, 23, 23, 0), -1);
    EXPECT_EQ(w.write_audio_frame("abcd", -1, 23, 23, 0), -1);

    EXPECT_EQ(w.close(), 0);
    EXPECT_EQ(w.audio_track, -1);
    EXPECT_EQ(w.file, nullptr);
    ASSERT_EQ(w.open(this->path("b.mp4")), 0);
    EXPECT_EQ(w.add_track_g711(true), 0);
    EXPECT_GE(w.audio_track, 0);
    EXPECT_EQ(w.close(), 0);
}

// Calling open on an open writer must finish the first file before starting the next one.
TYPED_TEST(RecordingWriter, ReopenFinishesTheOpenFile) {
    TypeParam w;
    ASSERT_EQ(w.open(this->path("first.mp4")), 0);
    ASSERT_EQ(w.add_track_h264(320, 240, kAvcC), 0);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(w.write_video_frame(kFrame.data(), int(kFrame.size()), i * 40, i * 40, i == 0), 0);
    ASSERT_EQ(w.open(this->path("second.mp4")), 0);
    std::vector<std::string> boxes = top_level_boxes(slurp(this->path("first.mp4")));
    // The third box is moof for one writer and mdat for the other, so only the count and the first
    // two types are compared.
    ASSERT_GE(boxes.size(), 3u);
    EXPECT_EQ(boxes[0], "ftyp");
    EXPECT_EQ(boxes[1], "moov");
    EXPECT_EQ(w.close(), 0);
}

// Opening /dev/full works but writes to it fail with a no-space error. Single write results are
// not checked; the rule tested is that close returns -1 and still releases the file.
TYPED_TEST(RecordingWriter, FailedWritesAreNotReportedAsSuccess) {
    if (!fs::exists("/dev/full")) GTEST_SKIP();
    TypeParam w;
    ASSERT_EQ(w.open("/dev/full"), 0);
    ASSERT_EQ(w.add_track_g711(false), 0);
    std::string frame(160, '\x55');
    for (int i = 0; i < 50; ++i) w.write_audio_frame(frame.data(), int(frame.size()), i * 20, i * 20, 0);
    EXPECT_EQ(w.close(), -1);
    EXPECT_EQ(w.file, nullptr);
}

// The fragmented writer refuses video until a key frame arrives, then takes other frames too;
// closing and opening again restores that state. The plain writer, tested last, accepts a first
// frame that is not a key frame.
TEST(Fmp4Writer, VideoWaitsForTheFirstKeyFrame) {
    TempDir dir;
    fmp4_writer w;
    ASSERT_EQ(w.open((dir.path / "k.mp4").string()), 0);
    EXPECT_TRUE(w.wait_key);
    EXPECT_EQ(w.write_video_frame(kFrame.data(), int(kFrame.size()), 0, 0, 1), -1);  // no track yet
    ASSERT_EQ(w.add_track_h264(320, 240, kAvcC), 0);
    EXPECT_TRUE(w.has_video_track());
    EXPECT_FALSE(w.has_audio_track());
    EXPECT_EQ(w.write_video_frame(kFrame.data(), int(kFrame.size()), 0, 0, 0), -1);
    EXPECT_EQ(w.write_video_frame(kFrame.data(), int(kFrame.size()), 40, 40, 1), 0);
    EXPECT_EQ(w.write_video_frame(kFrame.data(), int(kFrame.size()), 80, 80, 0), 0);
    EXPECT_EQ(w.close(), 0);
    EXPECT_FALSE(w.has_video_track());

    // the gate is armed again for the next file
    ASSERT_EQ(w.open((dir.path / "k2.mp4").string()), 0);
    ASSERT_EQ(w.add_track_h265(320, 240, kAvcC), 0);
    EXPECT_EQ(w.write_video_frame(kFrame.data(), int(kFrame.size()), 0, 0, 0), -1);
    EXPECT_EQ(w.close(), 0);

    mp4_writer plain;
    ASSERT_EQ(plain.open((dir.path / "p.mp4").string()), 0);
    ASSERT_EQ(plain.add_track_h264(320, 240, kAvcC), 0);
    EXPECT_EQ(plain.write_video_frame(kFrame.data(), int(kFrame.size()), 0, 0, 0), 0);
    EXPECT_EQ(plain.close(), 0);
}

TEST(Fmp4Writer, AudioAloneIsCutIntoFragmentsByTime) {
    TempDir dir;
    fs::path rec = dir.path / "a.mp4";
    fmp4_writer w;
    ASSERT_EQ(w.open(rec.string()), 0);
    ASSERT_EQ(w.add_track_g711(true), 0);
    // 160 one-byte samples at 8000 Hz last 20 ms, matching the step between timestamps.
    std::string frame(160, '\x7f');
    for (int i = 0; i < 175; ++i)  // 3.5 s of 20 ms frames
        ASSERT_EQ(w.write_audio_frame(frame.data(), int(frame.size()), i * 20, i * 20, 0), 0);
    ASSERT_EQ(w.close(), 0);
    std::string file = slurp(rec);
    int moofs = 0;
    for (size_t pos = 0; pos + 8 <= file.size();) {
        uint32_t size = be(file, pos, 4);
        if (file.compare(pos + 4, 4, "moof") == 0) ++moofs;
        if (size < 8) break;
        pos += size;
    }
    // With no key frames to cut at, time decides. The 175 frames cover 3500 ms, and cuts one
    // second apart give three full fragments plus a last one of 500 ms.
    EXPECT_EQ(moofs, 4);
}

// An encoder that learns its audio configuration from the first coded frame
// starts the audio after the video: the announced track still gets into the
// file while the init segment may wait, and a wait that ran out leaves the
// file as it was.
TEST(Fmp4Writer, InitSegmentWaitsForAnAnnouncedLateTrack) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    Fixtures fx;
    ASSERT_TRUE(fx.make(Video::H264, Audio::Aac));
    // Audio now starts at about 1500 ms, inside the 5000 ms wait but past the 1000 ms one, which
    // is what separates the first two cases.
    for (Frame& f : fx.audio.frames) {
        if (!f.video) {
            f.pts += 1500;
            f.dts += 1500;
        }
    }
    const std::vector<Frame> frames = fx.interleaved();
    struct Case {
        const char* name;
        bool announced;
        int64_t wait_ms;
        std::vector<std::string> codecs;
    };
    const Case cases[] = {
        {"announced, waited for", true, 5000, {"h264", "aac"}},
        {"announced, the wait ran out", true, 1000, {"h264"}},
        {"not announced", false, 5000, {"h264"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path rec = fx.dir.path / "late.mp4";
        fmp4_writer w;
        ASSERT_EQ(w.open(rec.string()), 0);
        ASSERT_EQ(w.add_track_h264(320, 240, fx.video.video_config), 0);
        // The announcement must come before the first frame, since the wait is measured while
        // frames arrive.
        w.expect_tracks(c.announced, false, c.wait_ms);
        bool added = false;
        for (const Frame& f : frames) {
            if (!f.video && !added) {
                added = true;
                audio_attr attr;
                ASSERT_TRUE(rtmp_parse_aac_header(fx.audio.aac_header, attr));
                const bool fits = c.codecs.size() == 2;
                // A track can join only while the init segment is unwritten. When it has already
                // gone out, add_track_aac must return -1.
                EXPECT_EQ(w.init_written(), !fits);
                EXPECT_EQ(w.add_track_aac(attr, fx.audio.aac_header.substr(2)), fits ? 0 : -1);
            }
            // Results are ignored because in the two cases without an audio track the audio writes
            // are expected to fail.
            if (f.video)
                w.write_video_frame(f.data.data(), int(f.data.size()), f.pts, f.dts, f.key);
            else
                w.write_audio_frame(f.data.data(), int(f.data.size()), f.pts, f.dts, 0);
        }
        ASSERT_EQ(w.close(), 0);
        EXPECT_EQ(run("ffmpeg -v error -i '" + rec.string() + "' -f null - 2>&1"), "");
        Probe p = probe(rec);
        ASSERT_EQ(p.codecs, c.codecs);
        if (c.codecs.size() == 2) {
            EXPECT_EQ(p.frames[1], long(fx.audio.count(false)));
            EXPECT_NEAR(p.start_time[1] - p.start_time[0], 1.5, 0.05);
        }
    }
}

// Recordings are created as the server's other outputs are: not writable by
// everyone whatever the process's umask.
TEST(Fmp4Writer, RecordingsAreNotWorldWritable) {
    TempDir dir;
    // A zero umask masks nothing, so the mode seen is exactly the one the writers ask for. It
    // applies to the whole process and is restored before the first ASSERT, whose early return
    // would otherwise leave it at zero.
    const mode_t old = umask(0);
    fmp4_writer f;
    mp4_writer p;
    const int rf = f.open((dir.path / "f.mp4").string());
    const int rp = p.open((dir.path / "p.mp4").string());
    umask(old);
    ASSERT_EQ(rf, 0);
    ASSERT_EQ(rp, 0);
    for (const char* name : {"f.mp4", "p.mp4"}) {
        struct stat st {};
        ASSERT_EQ(stat((dir.path / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
    }
    f.close();
    p.close();
}

namespace {

// Caps what this process may write to a file, as a full disk would; the cap
// goes when the guard does.
struct FileSizeCap {
    rlimit old{};
    void (*old_handler)(int) = SIG_DFL;
    FileSizeCap() {
        getrlimit(RLIMIT_FSIZE, &old);
        // By default SIGXFSZ ends the process. When ignored, a write past the limit fails with
        // EFBIG instead, which the writer can report.
        old_handler = signal(SIGXFSZ, SIG_IGN);
    }
    void cap(rlim_t bytes) const {
        // Only the soft limit is changed. The hard limit stays as it was, so lift can raise the
        // soft one again without extra privileges.
        rlimit r = old;
        r.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &r);
    }
    void lift() const { setrlimit(RLIMIT_FSIZE, &old); }
    ~FileSizeCap() {
        lift();
        signal(SIGXFSZ, old_handler);
    }
};

}  // namespace

// A disk that refuses writes for a while: what was written stays whole and
// decodable, every refusal is reported with its errno, and the file grows
// again once writes go through; a file the disk never took a byte of is
// removed rather than left empty.
TEST(Fmp4Writer, RefusedWritesResumeWhenTheDiskTakesDataAgain) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    Fixtures fx;
    ASSERT_TRUE(fx.make(Video::H264, Audio::Aac));
    const std::vector<Frame> clip = fx.interleaved();  // 2 s from a key frame
    audio_attr attr;
    ASSERT_TRUE(rtmp_parse_aac_header(fx.audio.aac_header, attr));
    const fs::path rec = fx.dir.path / "full.mp4";
    std::vector<int> errors;      // write_error() after each clip
    std::vector<uintmax_t> sizes;  // the file's size after each clip
    {
        FileSizeCap limit;
        fmp4_writer w;
        ASSERT_EQ(w.open(rec.string()), 0);
        ASSERT_EQ(add_tracks(w, Video::H264, Audio::Aac, fx.video, fx.audio), 0);
        int refused = 0;
        for (int k = 0; k < 3; ++k) {
            // The cap equals the current size, so existing data stays but the file cannot grow.
            if (k == 1) limit.cap(fs::file_size(rec));
            if (k == 2) limit.lift();
            for (const Frame& f : clip) {
                const int64_t at = k * 2000;
                const int n = int(f.data.size());
                const int rc = f.video ? w.write_video_frame(f.data.data(), n, f.pts + at, f.dts + at, f.key)
                                       : w.write_audio_frame(f.data.data(), n, f.pts + at, f.dts + at, 0);
                if (rc != 0) ++refused;
            }
            errors.push_back(w.write_error());
            sizes.push_back(fs::file_size(rec));
        }
        EXPECT_GE(refused, 1);
        // Close succeeds although earlier fragments were lost, because its own final write goes
        // through.
        EXPECT_EQ(w.close(), 0);

        limit.cap(0);
        fmp4_writer empty;
        const fs::path none = fx.dir.path / "none.mp4";
        ASSERT_EQ(empty.open(none.string()), 0);
        ASSERT_EQ(add_tracks(empty, Video::H264, Audio::Aac, fx.video, fx.audio), 0);
        for (const Frame& f : clip)
            f.video ? empty.write_video_frame(f.data.data(), int(f.data.size()), f.pts, f.dts, f.key)
                    : empty.write_audio_frame(f.data.data(), int(f.data.size()), f.pts, f.dts, 0);
        EXPECT_EQ(empty.write_error(), EFBIG);
        EXPECT_EQ(empty.close(), -1);
        EXPECT_FALSE(fs::exists(none));
    }
    // The error is not sticky: it returns to 0 once writing succeeds again.
    EXPECT_EQ(errors, (std::vector<int>{0, EFBIG, 0}));
    EXPECT_GT(sizes[0], 0u);
    EXPECT_EQ(sizes[1], sizes[0]);  // nothing half-written behind the last whole fragment
    EXPECT_GT(fs::file_size(rec), sizes[1]);
    EXPECT_EQ(run("ffmpeg -v error -i '" + rec.string() + "' -f null - 2>&1"), "");
    Probe p = probe(rec);
    ASSERT_EQ(p.codecs, (std::vector<std::string>{"h264", "aac"}));
    // the GOPs whose fragments were cut while the cap held are lost whole;
    // the one cut after it and the third clip are in the file whole
    EXPECT_EQ(p.frames[0], 2 * long(fx.video.count(true)));
}
