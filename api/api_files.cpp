// recording and upload listings
#include <json/json.h>

#include <deque>
#include <string>

#include "api/http_api.h"
#include "core/config.h"
#include "core/files.h"
#include "core/text.h"
#include "http/http_package.h"
#include "http/http_path.h"
#include "http/http_session.h"

namespace {

// the path as the dispatch saw it; empty when it could not be a path
std::string request_path(HttpPackage& request) {
    std::string path;
    if (!http_normal_path(request.get_url(false), path)) path.clear();
    return path;
}

// Both arrays are only appended to, so a caller passes in fresh empty ones and can later tell
// "nothing found" by their emptiness. Directories and files come from two separate walks of the
// same path, and each name goes through tw2u before it enters the JSON.
void list_dir(const std::string& dir, Json::Value& dirs, Json::Value& files) {
    const std::string path = ta2w(dir);
    std::deque<std::string> names;
    Ferrolite::recursion_dir(path.c_str(), nullptr, names);
    for (const std::string& n : names) dirs.append(tw2u(n));
    std::deque<Ferrolite::_tagFileInfo> infos;
    Ferrolite::recursion_file(path.c_str(), false, nullptr, infos);
    for (const Ferrolite::_tagFileInfo& f : infos) files.append(tw2u(f.name));
}

}  // namespace

// Yields the directory name under rec/ for a request. A vhost parameter wins over the Host header;
// from the header only the host part is kept, so "example.com:8080" becomes "example.com". `out`
// is written on success only.
bool HTTPApi::rec_host(const std::string& vhost, const std::string& host, std::string& out) {
    std::string h;
    if (!vhost.empty()) {
        h = vhost;
    } else {
        size_t open = host.find('[');
        if (open != std::string::npos) {
            size_t close = host.find(']', open);
            if (close == std::string::npos) return false;
            h = host.substr(open, close - open + 1);
            // A colon cannot stand in a Windows file name, so "[::1]:8080" is cut to "[::1]" and
            // then filed as "[--1]".
            for (char& c : h)
                if (c == ':') c = '-';
        } else {
            h = host.substr(0, host.find(':'));
        }
        // a recording is filed under its publish address's host, never a port
    }
    // The name is joined to the path as a single component, so a separator or ".." would lead out
    // of rec/. An empty name passes, and the listing is then of rec/ itself.
    if (h.find('/') != std::string::npos || h.find('\\') != std::string::npos || h == "..") return false;
    for (unsigned char c : h)
        if (c < 0x20 || c == 0x7f) return false;
    out = h;
    return true;
}

bool HTTPApi::vod_escapes(const std::string& path) {
    const std::string tail = path.size() > 8 ? path.substr(8) : std::string();
    size_t start = 0;
    // The bound is inclusive so that an empty tail or the piece after a trailing separator is
    // still visited; the last piece sets start to size + 1, which ends the loop. In "/a/../b" the
    // third piece matches, while "a..b" is one piece and passes.
    while (start <= tail.size()) {
        size_t end = tail.find_first_of("/\\", start);
        if (end == std::string::npos) end = tail.size();
        if (tail.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

int HTTPApi::reclist(HTTPSession* session, HttpPackage& request) {
    std::string host;
    if (!rec_host(request.get_param("vhost"), request.get_value("host"), host)) {
        session->send_failed("400", "Bad Request");
        return 0;
    }
    if (request_path(request) != "/api/rec") {
        session->send_failed("501", "Not Implemented");
        return 0;
    }
    try {
        Json::Value dirs(Json::arrayValue), files(Json::arrayValue);
        list_dir(Ferrolite::get_work_path(true) + "rec/" + host, dirs, files);
        Json::Value root;
        // An empty list leaves its key out here, whereas vodlist writes both keys and gives null
        // for an empty one.
        if (!files.empty()) root["files"] = files;
        if (!dirs.empty()) root["dirs"] = dirs;
        session->send_ok(root.toStyledString(), "application/json");
    } catch (const Json::LogicError& e) {
        session->send_failed("500", e.what());
    }
    return 0;
}

int HTTPApi::vodlist(HTTPSession* session, HttpPackage& request) {
    const std::string path = request_path(request);
    // The length test also catches the empty string request_path returns for an unusable path, and
    // it keeps substr(5) below in range. That call drops "/api/", so "/api/vod/a" lists "vod/a"
    // under the work path.
    if (path.size() < 8 || vod_escapes(path)) {
        session->send_failed("400", "Bad Request");
        return 0;
    }
    try {
        Json::Value dirs(Json::arrayValue), files(Json::arrayValue);
        list_dir(Ferrolite::get_work_path(true) + path.substr(5), dirs, files);
        Json::Value root;
        root["dirs"] = dirs.empty() ? Json::Value() : dirs;
        root["files"] = files.empty() ? Json::Value() : files;
        session->send_ok(root.toStyledString(), "application/json");
    } catch (const Json::LogicError& e) {
        session->send_failed("500", e.what());
    }
    return 0;
}
