/*
 * Answers requests for recorded media by mapping the URL to a path below the record tree and
 * choosing a reply by its suffix. handle_rec sends media segments through send_segment at once,
 * while playlists and listings only store their target in the sink and queue it. Their content
 * comes from rec_playlist and send_rec_query, which work from such a stored target. Paths opened
 * or listed here are first tested against rec_root with HttpPath::usable.
 */
#include "http/http_record.h"

#include <deque>
#include <exception>
#include <json/json.h>
#include <vector>

#include "core/config.h"
#include "core/files.h"
#include "core/text.h"
#include "http/http_package.h"
#include "http/http_upload.h"
#include "media/media_url.h"

namespace HttpFiles {

namespace {

// Empty pieces are dropped, so "/a//b/" gives "a" and "b", and the counts tested by the callers
// ignore doubled or trailing slashes.
std::vector<std::string> segments(const std::string& path) {
    std::vector<std::string> out;
    size_t p = 0;
    while (p <= path.size()) {
        size_t e = path.find('/', p);
        if (e == std::string::npos) e = path.size();
        if (e > p) out.push_back(path.substr(p, e - p));
        p = e + 1;
    }
    return out;
}

bool ends(const std::string& s, const char* t) {
    const std::string x(t);
    // The size test comes first because the unsigned subtraction would wrap for a string shorter
    // than the suffix.
    return s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0;
}

std::string rec_root() { return Ferrolite::get_work_path(false) + "/rec"; }

void send_status(HttpFileSink& sink, const char* code, const char* reason) { sink.send_failed(code, reason); }

// The member of a box file next to the record directory box_dir; the reader
// is left at the member's first byte.
bool open_member(HttpFile& reader, const std::string& box_dir, const std::string& box_ext, const std::string& member) {
    const std::string root = rec_root();
    const std::string box = box_dir + box_ext;
    // The ".info" file beside the box is tested as well as the box itself, before the reader opens
    // anything.
    if (!HttpPath::usable(root, box) || !HttpPath::usable(root, box_dir + ".info")) return false;
    return reader.open(box, box_dir, member) == 0;
}

// Prefers a plain file on disk and falls back to a member of a box file. Every outcome returns 0,
// as failures are answered through the sink.
int send_segment(HttpFileSink& sink, const std::vector<std::string>& seg, HttpPackage& request, const char* type,
                 const std::string& box_ext, bool plain_whole) {
    if (seg.size() != 8) {
        send_status(sink, "400", "Bad Request");
        return 0;
    }
    std::string plain = Ferrolite::get_work_path(false) + "/";
    // Segments 4 and 5 do not take part in the disk path. For s0 to s7 the plain file is
    // s0/s1/s2/s3/s6/s7, and with ".ts" the box is s0/s1/s2/s3/s6.ts.
    for (int i : {0, 1, 2, 3, 6}) plain += seg[i] + "/";
    const std::string box_dir = plain.substr(0, plain.size() - 1);
    plain += seg[7];
    HttpFile& reader = sink.file_reader();
    sink.set_playlist_flags(false, false);
    sink.set_session_kind(HttpSessionKind::kHls);
    reader.reset();
    const std::string root = rec_root();
    if (HttpPath::usable(root, plain) && !Ferrolite::is_directory(plain)) {
        // Plain ".ts" files get 501, while ".m4a" and ".m4v" are read whole into memory. Empty
        // data counts as a failed read, so a zero-length file gets 500.
        if (!plain_whole) {
            send_status(sink, "501", "Not Implemented");
            return 0;
        }
        const std::string data = Ferrolite::read_file_data(plain);
        if (data.empty())
            send_status(sink, "500", "read file failed");
        else
            sink.send_ok(data, "application/octet-stream");
        return 0;
    }
    if (!open_member(reader, box_dir, box_ext, seg[7])) {
        reader.reset();
        send_status(sink, "500", "open box file failed");
        return 0;
    }
    // Only the header is sent here, with the length taken from the reader, which stays positioned
    // at the member's first byte.
    HttpResponse resp(sink.response_version(), sink.response_close());
    resp.init_ok(type, std::to_string(reader.bytes_left), sink.response_origin());
    sink.set_close_after_send(request.is_http10());
    sink.send_text(resp.get_header());
    return 0;
}

}  // namespace

int handle_rec(HttpFileSink& sink, const std::string& path, const std::string& host, HttpPackage& request) {
    if (!HttpPath::is_clean(path)) {
        send_status(sink, "400", "Bad Request");
        return 0;
    }
    std::string h = host, p = path;
    // only a host name or address enters the path, so the tree is never left
    const std::string rp = media_url::rec_url(h, p);
    // rec_url builds a new string, so the cleanliness test on the incoming path does not cover it
    // and is repeated.
    if (rp.empty() || !HttpPath::is_clean(rp)) {
        send_status(sink, "400", "Bad Request");
        return 0;
    }
    if (ends(rp, ".mp4")) return handle_download(sink, rp, host, request);
    if (ends(rp, ".m3u8") || ends(rp, ".mpd")) return handle_rec_meta(sink, rp, host, request);
    const std::vector<std::string> seg = segments(rp);
    if (ends(rp, ".ts")) return send_segment(sink, seg, request, "video/MP2T", ".ts", false);
    if (ends(rp, ".m4a")) return send_segment(sink, seg, request, "audio/mp4", ".dash", true);
    if (ends(rp, ".m4v")) return send_segment(sink, seg, request, "video/mp4", ".dash", true);

    // The name selects the kind of listing: with four segments it is the fourth and files are
    // listed, with fewer it is empty and directories are listed.
    sink.set_listing_name(seg.size() >= 4 ? seg[3] : std::string());
    if (seg.size() >= 5) return handle_rec_meta(sink, rp, host, request);
    sink.set_playlist_flags(false, false);
    sink.set_target_path(Ferrolite::get_work_path(false) + rp);
    sink.queue_waiting();
    return 0;
}

int handle_rec_meta(HttpFileSink& sink, const std::string& path, const std::string&, HttpPackage& request) {
    // Local peers skip authorisation. When it is still pending, nothing is sent or queued here and
    // the function just returns.
    if (!sink.local_peer() && !sink.authorise("player", request.get_url(true))) {
        if (!sink.authorise_pending()) send_status(sink, "401", "Unauthorized(third)");
        return 0;
    }
    // Whatever does not end in ".mpd" gets the first flag, including the longer paths without a
    // known suffix that handle_rec passes on.
    const bool dash = ends(path, ".mpd");
    sink.set_playlist_flags(!dash, dash);
    sink.set_target_path(Ferrolite::get_work_path(false) + path);
    sink.queue_waiting();
    return 0;
}

// Returns 0 with JSON in out, or -1 with the error text there, which send_rec_query uses as the
// failure reason. An empty dir still succeeds, with null as the value because nothing is appended.
int rec_query_text(const std::string& dir, const std::string& name, std::string& out) {
    try {
        Json::Value root(Json::objectValue);
        if (name.empty()) {
            std::deque<std::string> dirs;
            if (!dir.empty()) Ferrolite::recursion_dir(dir.c_str(), nullptr, dirs);
            Json::Value& v = root["dirs"];
            for (const auto& d : dirs) v.append(tw2u(d));
        } else {
            Json::Value& v = root["files"];
            // One search per suffix groups the names: ".mp4" first, then ".mpd", then ".m3u8".
            for (const char* pattern : {".mp4", ".mpd", ".m3u8"}) {
                std::deque<Ferrolite::_tagFileInfo> files;
                if (!dir.empty()) Ferrolite::recursion_file(dir.c_str(), false, pattern, files);
                for (const auto& f : files) v.append(tw2u(f.name));
            }
        }
        out = root.toStyledString();
        return 0;
    } catch (const std::exception& e) {
        out = e.what();
    } catch (...) {
        out = "json failed";
    }
    return -1;
}

int send_rec_query(HttpFileSink& sink) {
    std::string dir = sink.target_path();
    // a tree reached through a link outside the record tree lists as missing
    if (!HttpPath::usable(rec_root(), dir)) dir.clear();
    std::string text;
    if (rec_query_text(dir, sink.listing_name(), text) != 0)
        sink.send_failed("500", text);
    else
        sink.send_ok(text, "application/json");
    return 0;
}

// An unusable path, a directory and an empty file all give false. content_type is set only on
// success, while body is cleared in every case.
bool rec_playlist(const std::string& target, bool dash, std::string& body, std::string& content_type) {
    body.clear();
    if (!HttpPath::usable(rec_root(), target) || Ferrolite::is_directory(target)) return false;
    body = Ferrolite::read_file_data(target);
    if (body.empty()) return false;
    content_type = dash ? "application/xml+dash" : "application/vnd.apple.mpegurl";
    return true;
}

}  // namespace HttpFiles
