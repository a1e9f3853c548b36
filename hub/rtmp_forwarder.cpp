#include "hub/rtmp_forwarder.h"

#include <sys/time.h>

#include <new>

#include "core/config.h"
#include "core/log.h"

void RTMPForwarder::start(done_fn done) {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_stop) return;
    m_stop = false;
    m_done = std::move(done);
    try {
        m_thread = std::thread([this] { run(); });
    } catch (...) {
        m_stop = true;
        log_error("rtmp-forward thread start failed");
    }
}

void RTMPForwarder::stop() {
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_stop = true;
        m_jobs.clear();
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void RTMPForwarder::post(std::deque<rtmp_forward_job>& jobs) {
    if (jobs.empty()) return;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_stop) return;
        for (auto& j : jobs) m_jobs.push_back(std::move(j));
    }
    jobs.clear();
    m_wake.notify_one();
}

static RTMPPusher* build_webrtc(const rtmp_forward_job& job) {
    RTMPPusher* p = new (std::nothrow) RTMPPusher(nullptr, false);
    if (!p) return nullptr;
    p->set_webrtc(true);
    timeval tv{};
    gettimeofday(&tv, nullptr);
    p->deadline_ms = int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000 + RTMPForwarder::kWebRtcTimeout;
    if (p->connect(job.gateway.rtmp, RTMPForwarder::kWebRtcTimeout) != 0) {
        log_info("%s connect lumen_webrtc(%s) failed!", job.tag.c_str(), job.gateway.rtmp.c_str());
        delete p;
        return nullptr;
    }
    p->set_stream(job.stream);
    p->set_conninfo(job.conninfo);
    p->set_metadata(job.metadata);
    if (p->rtmp_build(false) != 0) {
        log_info("%s build lumen_webrtc(%s) failed!", job.tag.c_str(), job.gateway.rtmp.c_str());
        p->disconnect();
        delete p;
        return nullptr;
    }
    log_info("%s build lumen_webrtc(%s) success.", job.tag.c_str(), job.gateway.rtmp.c_str());
    return p;
}

RTMPPusher* RTMPForwarder::attempt(const rtmp_forward_job& job) {
    if (job.webrtc) return build_webrtc(job);
    RTMPPusher* p = new (std::nothrow) RTMPPusher(nullptr, job.target.rtmps);
    if (!p) {
        log_info("rtmp-forward build forward(%s) failed(no memory)!", job.target.url.c_str());
        return nullptr;
    }
    timeval tv{};
    gettimeofday(&tv, nullptr);
    p->deadline_ms = int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000 + kConnectTimeout;
    if (p->connect(job.target.url, kConnectTimeout) != 0) {
        log_info("%s connect forward(%s) failed(try: %d)!", job.tag.c_str(), job.target.url.c_str(),
                 int(job.target.tries));
        delete p;
        return nullptr;
    }
    p->set_stream(job.stream);
    p->set_conninfo(job.conninfo);
    p->set_metadata(job.metadata);
    p->set_ordered(job.target.ordered);
    if (!job.rewrite.empty()) p->set_rewrite(job.rewrite, job.target.full_url);
    if (p->rtmp_build(false) != 0) {
        log_info("%s build forward(%s) failed(try: %d)!", job.tag.c_str(), job.target.url.c_str(),
                 int(job.target.tries));
        p->disconnect();
        delete p;
        return nullptr;
    }
    return p;
}

void RTMPForwarder::run() {
    for (;;) {
        rtmp_forward_job job;
        {
            std::unique_lock<std::mutex> g(m_lock);
            m_wake.wait(g, [this] { return m_stop || !m_jobs.empty(); });
            if (m_stop) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        RTMPPusher* p = attempt(job);
        if (m_done) {
            m_done(job, p);
        } else if (p) {
            p->disconnect();
            delete p;
        }
    }
}
