/*
 * Queues forward attempts and runs them on at most kMaxThreads threads. post adds jobs and starts
 * threads as needed; run takes one job at a time, builds a connected pusher through attempt and
 * passes job and result to the callback given to start, which then owns the pusher. m_lock guards
 * the queue, the thread list and the idle count, but is not held during an attempt. post refuses
 * work until start has been called.
 */
#include "hub/rtmp_forwarder.h"

#include <sys/time.h>

#include <new>

#include "core/config.h"
#include "core/log.h"
#include "media/media_url.h"

void RTMPForwarder::start(done_fn done) {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_stop) return;
    m_stop = false;
    m_cancel = false;
    // Threads are made only by post, which refuses until this call is through, so run can read
    // m_done without the lock.
    m_done = std::move(done);
}

void RTMPForwarder::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_stop = true;
        m_cancel = true;
        m_jobs.clear();
        // The threads are joined outside the lock, because run takes it again after each attempt
        // and could not finish otherwise. m_stop ends the wait for jobs, m_cancel the waits inside
        // an attempt.
        threads.swap(m_threads);
    }
    m_wake.notify_all();
    for (std::thread& t : threads)
        if (t.joinable()) t.join();
    std::lock_guard<std::mutex> g(m_lock);
    m_idle = 0;
}

bool RTMPForwarder::post(std::deque<rtmp_forward_job>& jobs) {
    if (jobs.empty()) return true;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_stop) return false;
        // With one idle thread and three queued jobs, two threads are added. Each is counted idle
        // at once, which the decrement in run balances when it takes a job.
        for (auto& j : jobs) m_jobs.push_back(std::move(j));
        // one thread per waiting attempt, up to the bound
        while (m_idle < m_jobs.size() && m_threads.size() < kMaxThreads) {
            try {
                m_threads.emplace_back([this] { run(); });
            } catch (...) {
                log_error("rtmp-forward thread start failed");
                break;
            }
            ++m_idle;
        }
    }
    jobs.clear();
    m_wake.notify_all();
    return true;
}


static RTMPPusher* build_webrtc(const rtmp_forward_job& job, const std::atomic<bool>* cancel) {
    RTMPPusher* p = new (std::nothrow) RTMPPusher(nullptr, false);
    if (!p) return nullptr;
    p->cancel = cancel;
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

// A publisher that came in over SRT or RTSP sent no RTMP connect: the
// stream's own address stands in for its app and tcUrl, which a target
// needs to take the publish.
AMFObject RTMPForwarder::connect_of(const rtmp_forward_job& job) {
    AMFObject info = job.conninfo;
    // A tcUrl that is present but not a string counts as missing and is replaced. If the stream
    // address does not parse, the properties go out as copied.
    auto tc = info.find("tcUrl");
    if (tc != info.end() && tc->second.type == AMF_STRING) return info;
    std::string tcurl, name, scheme, host, app;
    if (!rtmp_parse_url(job.app_url, tcurl, name) || !rtmp_parse_tcurl(tcurl, scheme, host, app)) return info;
    info.insert_or_assign("app", AMFValue(app));
    info.insert_or_assign("tcUrl", AMFValue(tcurl));
    return info;
}

RTMPPusher* RTMPForwarder::attempt(const rtmp_forward_job& job, const std::atomic<bool>* cancel) {
    if (job.webrtc) return build_webrtc(job, cancel);
    RTMPPusher* p = new (std::nothrow) RTMPPusher(nullptr, job.target.rtmps);
    if (!p) {
        log_info("rtmp-forward build forward(%s) failed(no memory)!", job.target.url.c_str());
        return nullptr;
    }
    p->cancel = cancel;
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // Wall-clock end of the whole attempt, fixed before connecting: a connect that takes 4000 ms
    // leaves 5000 of the 9000 for rtmp_build.
    p->deadline_ms = int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000 + kConnectTimeout;
    if (p->connect(job.target.url, kConnectTimeout) != 0) {
        log_info("%s connect forward(%s) failed(try: %d)!", job.tag.c_str(), job.target.url.c_str(),
                 int(job.target.tries));
        delete p;
        return nullptr;
    }
    p->set_stream(job.stream);
    p->set_conninfo(connect_of(job));
    p->set_metadata(job.metadata);
    p->set_ordered(job.target.ordered);
    // Takes job.rewrite, which already has the stream name, and not the bare form in job.target.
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
            --m_idle;
        }
        RTMPPusher* p = attempt(job, &m_cancel);
        // a stop cut the attempt short: nobody waits for its result
        if (m_done && !m_cancel.load()) {
            // A null pusher is reported too: the receiver needs it to requeue the target or to
            // clear the gateway's pending mark.
            m_done(job, p);
        } else if (p) {
            p->disconnect();
            delete p;
        }
        std::lock_guard<std::mutex> g(m_lock);
        ++m_idle;
    }
}
