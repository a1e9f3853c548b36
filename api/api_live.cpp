// live stream and WHIP listings
#include <json/json.h>

#include <deque>
#include <string>

#include "api/http_api.h"
#include "core/config.h"
#include "core/log.h"
#include "http/http_manager.h"
#include "http/http_package.h"
#include "http/http_session.h"
#include "hub/rtmp_application.h"
#include "hub/rtmp_output.h"
#include "media/media_url.h"
#include "rtmp/rtmp_manager.h"

namespace {

// A list of what is shown: a node type added later stays out of the "urls" answer until it is
// named here.
bool listed_kind(int type) {
    switch (type) {
    case kNodeRtmp: case kNodeWebrtc: case kNodeWsFlv: case kNodeHttpFlv:
    case kNodeHls:  case kNodeDash:   case kNodeRtsp:  case kNodeSrt:
        return true;
    default:
        return false;
    }
}

// The type's value is the index into the table, so the names must stay in the order of the node
// type values, and kNodeAttr must not exceed 12, the last of the 13 entries. A type outside the
// range gives an empty text.
const char* kind_name(int type) {
    static const char* const kNames[] = {"none", "app",      "player",    "rtmp",      "webrtc", "forward", "ws-flv",
                                         "http-flv", "http-hls", "http-dash", "rtsp", "srt",    "m-attr"};
    return type >= 0 && type <= kNodeAttr ? kNames[type] : "";
}

// Bytes are compared as unsigned, so those above 0x7f pass and a UTF-8 name is accepted; tab, CR
// and LF are not.
bool has_control(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

}  // namespace

// Expects "app;name" and leaves both outputs untouched when it returns false. One separator at the
// very start or end is tolerated: ";live;cam" and "live;cam;" both give "live" and "cam".
bool HTTPApi::whip_split(const std::string& text, std::string& app, std::string& name) {
    std::deque<std::string> pieces;
    size_t pos = 0;
    for (;;) {
        size_t sep = text.find(';', pos);
        if (sep == std::string::npos) {
            if (pos < text.size()) pieces.push_back(text.substr(pos));
            break;
        }
        // Only a separator at index 0 is passed over. An empty piece further in is kept, so
        // "live;;cam" makes three pieces and is refused.
        if (sep != 0) pieces.push_back(text.substr(pos, sep - pos));
        pos = sep + 1;
    }
    if (pieces.size() != 2) return false;
    app = pieces[0];
    name = pieces[1];
    return true;
}

// One command with three answers: without a name, the URLs of all applications; with cmd=count,
// player counts as text lines; otherwise the details of one stream. The last two look the stream
// up by a URL rebuilt from the request and the RTMP settings.
int HTTPApi::stream(HTTPSession* session, HttpPackage& request) {
    try {
        const std::string name = request.get_param("name");
        if (name.empty()) {
            Json::Value root;
            root["stream"] = Json::Value(Json::arrayValue);
            for (const std::string& url : rtmpManager.get_all_application()) root["stream"].append(url);
            session->send_ok(root.toStyledString(), "text/plain");
            return 0;
        }
        const std::string vhost = request.get_param("vhost");
        // a name or host that cannot be a stream's is refused before it
        // reaches a URL or a log line
        if (has_control(name) || has_control(vhost)) {
            session->send_failed("400", "Bad Request");
            return 0;
        }
        std::string host = vhost.empty() ? request.get_value("host") : vhost;
        media_url::host_url(host);
        if (Config::mRtmpPort != 1935) host += ":" + std::to_string(Config::mRtmpPort);
        const std::string url =
            std::string(Config::mRtmpSSL ? "rtmps" : "rtmp") + "://" + host + "/" + Config::mAppLive + "/" + name;
        if (request.get_param("cmd") == "count") {
            std::string body;
            for (const std::string& line : rtmpManager.get_player_count(url)) body += line + "\r\n";
            session->send_ok(body, "text/plain");
            return 0;
        }
        rtmp_app_info info = rtmpManager.get_all_session(url);
        // Only a hint in the log for a host taken from the Host header; the request is still
        // answered with whatever info holds.
        if (info.nodes.empty() && vhost.empty())
            log_info("get stream( %s ) info failed( no vhost ).", log_text(name).c_str());
        Json::Value root;
        Json::Value& audio = root["media"]["audio"];
        audio["codec"] = info.audio.codec;
        audio["samplerate"] = info.audio.sample;
        audio["channel"] = static_cast<int>(info.audio.channel);
        audio["samplebit"] = static_cast<int>(info.audio.bit);
        Json::Value& video = root["media"]["video"];
        video["codec"] = info.video.codec;
        video["width"] = info.video.width;
        video["height"] = info.video.height;
        video["fps"] = info.video.fps;
        video["gop"] = info.gop_frames;
        root["app"]["rec"] = info.record;
        root["app"]["from"] = info.type;
        root["app"]["rate"] = info.rate;
        root["app"]["duration"] = info.duration;
        // "online" tells two cases apart: null when info.app is not set, and an array, perhaps
        // empty, when it is.
        if (info.app) {
            root["online"] = Json::Value(Json::arrayValue);
            for (const stream_online& o : info.online) {
                Json::Value v;
                v["name"] = o.name;
                v["count"] = o.count;
                root["online"].append(v);
            }
        } else {
            root["online"] = Json::Value();
        }
        // Made an array before the loop, since a value never appended to would print as null
        // instead of [].
        root["urls"] = Json::Value(Json::arrayValue);
        for (const rtmp_node& n : info.nodes) {
            if (!listed_kind(n.type)) continue;
            Json::Value v;
            v["url"] = n.url;
            v["type"] = kind_name(n.type);
            root["urls"].append(v);
        }
        session->send_ok(root.toStyledString(), "text/plain");
    } catch (const Json::LogicError& e) {
        session->send_failed("500", e.what());
    }
    return 0;
}

// Lists all WHIP entries and does not look up a single one, so a request with a name gets 403. An
// entry that whip_split cannot take apart is left out without failing the rest.
int HTTPApi::whiplist(HTTPSession* session, HttpPackage& request) {
    if (!request.get_param("name").empty()) {
        session->send_failed("403", "Forbidden");
        return 0;
    }
    try {
        Json::Value root;
        root["whip"] = Json::Value(Json::arrayValue);
        for (const std::string& text : httpManager.get_whip_list()) {
            std::string app, name;
            if (!whip_split(text, app, name)) continue;
            Json::Value v;
            v["app"] = app;
            v["name"] = name;
            root["whip"].append(v);
        }
        session->send_ok(root.toStyledString(), "text/plain");
    } catch (const Json::LogicError& e) {
        session->send_failed("500", e.what());
    }
    return 0;
}
