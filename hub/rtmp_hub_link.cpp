/*
 * Ties the stream registry to the forwarding threads. collect gathers due jobs and closed pushers
 * from an application, flush then deletes the pushers and posts the jobs, and each result returns
 * through forward_done, which finds the application again by URL because it may have gone
 * meanwhile.
 */
#include "hub/rtmp_hub_link.h"

#include "net/send_data.h"
#include "hub/rtmp_application.h"
#include "rtmp/rtmp_manager.h"

RTMPRegistryApp* RTMPHubLink::create() { return safe_new<RTMPApplication>(); }

void RTMPHubLink::start() {
    m_forwarder.start([](const rtmp_forward_job& job, RTMPPusher* p) { rtmpManager.forward_done(job, p); });
}

// Joins threads that may be inside forward_done waiting for the registry lock, so the caller must
// not hold that lock.
void RTMPHubLink::stop() { m_forwarder.stop(); }

void RTMPHubLink::collect(RTMPRegistryApp& app) {
    // the registry holds only what this hub made
    static_cast<RTMPApplication&>(app).collect_forward(m_jobs, m_dead);
}

void RTMPHubLink::flush() {
    for (RTMPPusher* p : m_dead) {
        p->disconnect();
        delete p;
    }
    m_dead.clear();
    m_forwarder.post(m_jobs);
    m_jobs.clear();
}

RTMPHubLink& RTMPHubLink::install() {
    static RTMPHubLink link;
    // `link` is static, so the lambda needs no capture and converts to the plain function pointer.
    RTMPApplication::forward_now = [](std::deque<rtmp_forward_job>& jobs) { return link.m_forwarder.post(jobs); };
    RTMPApplication::policy_hook = [](rtmp_rule_map& u, rtmp_rule_map& v) { rtmpManager.getPolicy(u, v); };
    rtmpManager.set_hub(&link);
    return link;
}

// The registry's two calls that take or return the hub's records.

rtmp_app_info RTMPManager::get_all_session(const std::string& url) {
    CAutoLock g(m_registryLock);
    RTMPRegistryApp* app = find(url);
    return app ? static_cast<RTMPApplication*>(app)->get_all_session() : rtmp_app_info();
}

void RTMPManager::forward_done(const rtmp_forward_job& job, RTMPPusher* pusher) {
    // Stays false when the application is gone or refuses the pusher, which is then closed below,
    // after the registry lock is released.
    bool kept = false;
    {
        CAutoLock g(m_registryLock);
        auto* app = static_cast<RTMPApplication*>(find(job.app_url));
        if (job.webrtc) {
            // recorded under the registry lock, so a publisher that goes in
            // between cannot leave a record behind
            kept = app && app->add_webrtc(pusher, job.publisher);
            if (kept) add_webrtc(job.app_url, job.gateway);
        } else if (app && pusher) {
            kept = app->add_forward(pusher, job.publisher);
        } else if (app) {
            app->requeue_forward(job.target, job.publisher);
        }
    }
    if (pusher && !kept) {
        pusher->disconnect();
        delete pusher;
    }
}
