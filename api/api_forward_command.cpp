// "/api/forward": a peer of the cluster orders pushes of streams published
// here to itself. Open to every admitted peer, since node-to-node calls need
// it; an authorisation URL limits the non-local ones.
#include <json/value.h>

#include "api/api_forward.h"
#include "api/http_api.h"
#include "api/http_center.h"
#include "core/config.h"
#include "core/log.h"
#include "http/http_package.h"
#include "http/http_session.h"
#include "rtmp/rtmp_manager.h"
#include "rtmp/rtmp_policy.h"

using namespace api_body;

int HTTPApi::forward(HTTPSession* session, HttpPackage& request) {
    forward_plan plan;
    const outcome res = forward_read(request.get_body(), HTTPCenter::center_id(), plan);
    if (!res.ok()) {
        session->send_failed(std::to_string(res.code), res.reason);
        return 0;
    }
    // without a centre the order would wait for a login that never comes,
    // and a standalone node would be an open push relay
    const bool configured = HTTPCenter::configured();
    if (!configured && !plan.entries.empty())
        log_info("http-api forward task(id: %s) refused: centre settings incomplete", printable(plan.id).c_str());
    Json::Value reply;
    for (size_t i = 0; i < plan.entries.size(); ++i) {
        const forward_entry& e = plan.entries[i];
        if (!e.present) continue;
        Json::Value& out = reply["result"][Json::ArrayIndex(i)];
        out["url"] = e.url;
        out["ret"] = -1;
        const std::string id = printable(plan.id), url = printable(e.url);
        if (!configured) continue;
        if (!e.refusal.empty()) {
            log_info("http-api forward task(id: %s, url: %s) %s(%s)", id.c_str(), url.c_str(), e.refusal.c_str(),
                     printable(e.refusal == "bad target" ? e.forward : e.rewrite).c_str());
            continue;
        }
        if (is_loopback_forward(e.forward)) {
            log_info("http-api forward task(id: %s, url: %s) loopback", id.c_str(), url.c_str());
            continue;
        }
        if (!rtmpManager.has_publisher(e.url)) {
            log_info("http-api forward task(id: %s, url: %s) no exists", id.c_str(), url.c_str());
            continue;
        }
        Ferrolite::center_task task;
        task.task_kind = Ferrolite::kCenterForward;
        task.task_ssl = e.ssl;
        task.task_url = e.url;
        task.task_forward = e.forward;
        task.task_rewrite = e.rewrite;
        const int queued = httpCenter.new_task(task);
        if (queued != 0) {
            log_info("http-api forward task(id: %s, url: %s) not queued(%d)", id.c_str(), url.c_str(), queued);
            continue;
        }
        out["ret"] = 0;
    }
    session->send_ok(reply.toStyledString(), "application/json");
    return 0;
}
