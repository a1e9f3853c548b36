/*
 * Turns one whole IM message into a handler call and its replies. im_run_message picks the handler
 * from the masked command and the transport; the handler reads the body through message_body, and
 * replies are packed and leave through the sender. Opens are answered in JSON here, while file
 * work is passed on to the file service. No state is kept between messages except a join buffer
 * per thread.
 */
#include "im/im_commands.h"

#include <json/json.h>

#include "core/auto_json.h"
#include "im/im_result.h"
#include "core/thread_slot.h"

namespace im {

namespace {

// one message's body: a single package is viewed in place, a chain joined
// into a buffer the thread keeps
std::string_view message_body(const im_css_package* msg) {
    if (!msg->next) return std::string_view(reinterpret_cast<const char*>(msg->body), msg->body ? msg->body_len() : 0);
    // The returned view points into this buffer and is overwritten by the next chained message on
    // the same thread, so it must not be kept beyond the current call.
    std::string& joined = Ferrolite::thread_slot<std::string, struct joined_tag>();
    joined.clear();
    im_css_get_body(msg, joined);
    return joined;
}

// An absent key comes back as null, so the reply still carries the key with a null value.
Json::Value copy_key(const Json::Value& req, const char* key, bool scalars_only) {
    if (!req.isObject() || !req.isMember(key)) return Json::Value();
    const Json::Value& v = req[key];
    // a reflected object or array would let a spoofed request triple itself
    if (scalars_only && (v.isObject() || v.isArray())) return Json::Value();
    return v;
}

std::string styled(const Json::Value& v) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::StyledWriter w;
    return w.write(v);
#pragma GCC diagnostic pop
}

}  // namespace

// The body is sent back unchanged, which lets the peer time the round trip.
int im_css_service_rtt(im_sender& out, const im_sock& peer, const im_css_package* msg) {
    std::string_view body = message_body(msg);
    std::string reply;
    im_css_param p;
    p.cmd = kImCmdRttReply;
    p.body_len = body.size();
    p.body = body.data();
    im_css_pack_common(reply, p, true);
    out.send(peer, reply);
    return 0;
}

std::string im_open_reply(im_file_service* files, const im_sock& peer, const std::string& body) {
    Json::Value reply(Json::objectValue);
    AutoJson doc;
    if (doc.parse(body) != 0 || !doc.root()) {
        reply["code"] = "bad json";
        reply["reason"] = "the body is not JSON";
        return styled(reply);
    }
    const Json::Value& req = *doc.root();
    // A UDP source address is unproven, so there only scalar keys are echoed.
    const bool scalars_only = !peer.is_tcp;
    reply["cmd"] = copy_key(req, "cmd", scalars_only);
    reply["task"] = copy_key(req, "task", scalars_only);
    reply["type"] = copy_key(req, "type", scalars_only);
    std::string type;
    if (req.isObject() && req.isMember("type") && req["type"].isString()) {
        type = req["type"].asString();
    } else {
        reply["code"] = "bad json";
        reply["reason"] = "type is missing or not a text";
        return styled(reply);
    }
    if (type == "file") {
        // Without a file service rc stays non-zero, and the reply reads "prepare" just as for a
        // refused open.
        int rc = files ? kImUnknownPeer : kImNoHandler;
        if (files) {
            // JsonCpp throws when a value cannot be converted; caught here, it costs the peer an
            // error reply and not the worker its thread.
            try {
                rc = files->open(peer, req, reply);
            } catch (const std::exception&) {
                // a value of the wrong type deep in the request
                reply["code"] = "bad json";
                reply["reason"] = "a value of the wrong type";
                return styled(reply);
            }
        }
        reply["code"] = rc != 0 ? "prepare" : "0";
    } else if (type == "media") {
        reply["code"] = "0";
    } else {
        reply["code"] = "bad json";
        reply["reason"] = "unknown type";
    }
    return styled(reply);
}

int im_css_service_open(im_sender& out, im_file_service* files, const im_sock& peer, const im_css_package* msg) {
    std::string_view body = message_body(msg);
    const std::string text = im_open_reply(files, peer, std::string(body));
    std::string bytes;
    im_css_param p;
    p.cmd = kImCmdOpenReply;
    p.body_len = text.size();
    p.body = text.data();
    im_css_pack_common(bytes, p, true);
    // datagrams get lost: the same reply three times
    const int times = peer.is_tcp ? 1 : 3;
    for (int i = 0; i < times; ++i) out.send(peer, bytes);
    return 0;
}

int im_css_service_close(const im_css_package*) { return 0; }

int im_css_service_file(im_file_service* files, const im_sock& peer, const im_css_package* msg) {
    if (!files) return kImNoHandler;
    im_message m;
    m.cmd = msg->cmd;
    m.seq = msg->seq;
    // m.token has room for kImMaxToken bytes; a longer token is left out whole rather than copied
    // past the end.
    if (msg->token_len <= kImMaxToken) {
        m.token_len = msg->token_len;
        std::copy(msg->token, msg->token + msg->token_len, m.token);
    }
    // Only a view: the file service has to finish with the body before command returns.
    m.body = message_body(msg);
    return files->command(peer, m);
}

int im_run_message(im_sender& out, im_file_service* files, const im_sock& peer, const im_css_package* msg) {
    if (!msg) return kImNoPackage;
    switch (msg->cmd & kImCmdMask) {
        case kImCmdRtt:
            // The same command number has no handler over UDP.
            if (!peer.is_tcp) return kImNoHandler;
            return im_css_service_rtt(out, peer, msg);
        case kImCmdOpen:
            return im_css_service_open(out, files, peer, msg);
        case kImCmdClose:
            return im_css_service_close(msg);
        case kImCmdFile:
            return im_css_service_file(files, peer, msg);
        default:
            return kImNoHandler;
    }
}

}  // namespace im
