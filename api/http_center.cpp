/*
 * Keeps this server registered with a centre over HTTP and works through a queue of stream
 * reports, forward orders and find requests on one thread. Callers add jobs under mMutex and wake
 * the thread; thread_body then runs execute, which logs in when logged out and otherwise runs
 * exec_task and the heartbeat. Jobs are taken out of the queue before any exchange, so the lock is
 * not held during network calls. m_state ties the parts together: when reports may be lost it goes
 * back to out, and the next login sends the full list of publishers again.
 */
#include "api/http_center.h"

#include <sys/time.h>

#include <json/json.h>

#include "core/auto_json.h"
#include "core/config.h"
#include "core/log.h"
#include "core/result.h"
#include "http/http_client.h"
#include "http/http_parse.h"
#include "rtmp/rtmp_manager.h"

using Ferrolite::center_task;

HTTPCenter httpCenter;

namespace {

// what a log line quotes of a centre's body: short, control bytes escaped
constexpr size_t kQuoteMax = 200;

std::string quote(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // The limit counts input bytes, so 200 control bytes become 800 characters before the dots are
    // added.
    for (size_t i = 0; i < text.size() && i < kQuoteMax; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f || c == '\\') {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > kQuoteMax) out += "...";
    return out;
}

int64_t wall_ms() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// the centre and the peers get the same bounded POST
int bounded_post(const std::string& url, const std::string& body, std::string& reply) {
    const std::list<_tagHttpHead> headers{{"Content-Type", "text/plain;charset=UTF-8"}};
    HttpPackage response;
    bool by_close = false;
    // An answer that ran to the close still returns 0, but with an empty reply. read_reply turns
    // that into a failure for the centre's commands, while streamplay does not look at the reply.
    const int r = http_call(url, "POST", body, response, &headers, HTTPCenter::kExchangeMs, &by_close);
    if (r != 0) return r;
    // a body that ran to the close is not trusted to be whole
    reply = by_close ? std::string() : HTTPClient::body_of(response);
    return 0;
}

bool web_url(const std::string& s) {
    const size_t n = s.compare(0, 7, "http://") == 0 ? 7 : (s.compare(0, 8, "https://") == 0 ? 8 : 0);
    if (n == 0 || s.size() == n) return false;
    for (char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

Json::Value stream_list(const std::deque<center_task>& jobs, int kind) {
    // The list starts as null and becomes an array at the first append, so with no matching job
    // the body carries null and not an empty array.
    Json::Value list(Json::nullValue);
    for (const center_task& t : jobs) {
        if (t.task_kind != kind) continue;
        Json::Value e;
        e["type"] = t.task_type;
        e["url"] = t.task_url;
        e["main"] = t.task_main;
        list.append(e);
    }
    return list;
}

}  // namespace

// the lock and the wake-up are ready before any job can be queued
HTTPCenter::HTTPCenter() {
    mMutex.init();
    m_thread.init();
}
HTTPCenter::~HTTPCenter() = default;

int HTTPCenter::start() {
    m_thread.set_sink(Ferrolite::task_sink(this, &HTTPCenter::thread_body));
    m_thread.set_name("http:center");
    if (m_thread.start(0) != 0) {
        log_error("http-center thread start failed.");
        return -1;
    }
    return 0;
}

int HTTPCenter::stop() {
    m_thread.wakeup();
    m_thread.stop();
    return 0;
}

int HTTPCenter::thread_body(Ferrolite::_tagTaskRun& run) {
    auto* self = static_cast<HTTPCenter*>(run.owner);
    // The stop check runs only between passes, so an exchange under way ends before the thread
    // does.
    while (run.check && run.check() != 0) {
        // A positive result means there may be more to do, so the next pass follows without a
        // wait.
        if (self->execute() > 0) continue;
        // a job queued during the pass: its wake-up found nobody waiting
        if (self->m_thread.pending() > 0) {
            self->m_thread.wait(1);
            continue;
        }
        // a queued job wakes us at once; the timers need no finer grain
        self->m_thread.wait(200);
    }
    return 0;
}

// The settings are read afresh on each call, so clearing one at run time ends the login at the
// next heartbeat, find or peer call.
int HTTPCenter::verify() {
    return Config::mCenterID.empty() || Config::mCenterUrl.empty() || Config::mCenterRtmp.empty() ||
                   Config::mCenterHttp.empty()
               ? -1
               : 0;
}

const std::string& HTTPCenter::center_id() { return Config::mCenterID; }

// The thread reads m_env without a lock, so it has to be set before start.
void HTTPCenter::set_env(const center_env& env) { m_env = env; }

// The thread uses m_peers, mRetry and mLastTime without mMutex, so the lock taken here does not
// cover them and the thread must not be running. With mLastTime at 0 the next execute finds the
// login due at once.
void HTTPCenter::reset() {
    CAutoLock g(mMutex);
    mTasks.clear();
    m_peers.clear();
    m_reports = 0;
    m_fullLogged = false;
    m_state.store(login_state::out);
    mRetry = 0;
    mLastTime = 0;
}

size_t HTTPCenter::queued() {
    CAutoLock g(mMutex);
    return mTasks.size();
}

int64_t HTTPCenter::now() { return m_env.now_ms ? m_env.now_ms() : wall_ms(); }

int HTTPCenter::queue_job(const center_task& task) {
    CAutoLock g(mMutex);
    for (const center_task& q : mTasks) {
        // A find is a duplicate by its URL alone, a forward only when all four fields agree. The
        // waiting job serves both callers, so the answer is 0. Reports are not merged.
        if (task.task_kind == Ferrolite::kCenterFind && q.task_kind == Ferrolite::kCenterFind &&
            q.task_url == task.task_url)
            return 0;
        if (task.task_kind == Ferrolite::kCenterForward && q.task_kind == Ferrolite::kCenterForward &&
            q.task_url == task.task_url && q.task_forward == task.task_forward && q.task_ssl == task.task_ssl &&
            q.task_rewrite == task.task_rewrite)
            return 0;
    }
    // The size is tested after the duplicates, so a job that is already waiting is accepted even
    // when the queue is full.
    if (mTasks.size() >= kMaxTasks) {
        if (!m_fullLogged) log_info("http-center task queue full(%llu), new tasks refused.",
                                     static_cast<unsigned long long>(mTasks.size()));
        m_fullLogged = true;
        return Ferrolite::kRefused;
    }
    try {
        mTasks.push_back(task);
    } catch (...) {
        return Ferrolite::kNoMemory;
    }
    // m_reports is the number of on and off reports in mTasks. It is raised only after the push
    // succeeded, and execute relies on it to skip or end its scan.
    if (task.task_kind == Ferrolite::kCenterStreamOn || task.task_kind == Ferrolite::kCenterStreamOff) ++m_reports;
    m_thread.wakeup();
    return 0;
}

// Reports are taken while a login is under way too: the login's list was
// read before the exchange, so a stream that starts or stops meanwhile is
// only known from here.
int HTTPCenter::report_stream(int kind, const std::string& type, const std::string& url, bool main) {
    // While logged out a report is dropped, since the next login's list is read from the running
    // publishers.
    if (!main || m_state.load() == login_state::out) return 0;
    center_task t;
    t.task_kind = kind;
    t.task_main = true;
    t.task_url = url;
    t.task_type = type;
    queue_job(t);
    return 0;
}

int HTTPCenter::add_stream(const std::string& type, const std::string& url, bool main) {
    return report_stream(Ferrolite::kCenterStreamOn, type, url, main);
}

int HTTPCenter::del_stream(const std::string& type, const std::string& url, bool main) {
    return report_stream(Ferrolite::kCenterStreamOff, type, url, main);
}

// Finds are queued whatever the login state and wait for a login; execute discards only reports
// while logged out.
int HTTPCenter::get_stream(const std::string& type, const std::string& url) {
    center_task t;
    t.task_kind = Ferrolite::kCenterFind;
    t.task_url = url;
    t.task_type = type;
    queue_job(t);
    return 0;
}

int HTTPCenter::new_task(const center_task& task) {
    // with incomplete settings no login comes, and the order would wait for ever
    if (verify() != 0) return -1;
    center_task t = task;
    // The kind is forced on the copy, because both the duplicate test and the switch in exec_task
    // go by it.
    t.task_kind = Ferrolite::kCenterForward;
    return queue_job(t);
}

// Returns 1 when another pass should follow at once and 0 when the thread may wait.
int HTTPCenter::execute() {
    {
        // the refusal of a full queue is logged once per pass
        CAutoLock g(mMutex);
        m_fullLogged = false;
    }
    if (m_state.load() == login_state::in) {
        const int r = exec_task();
        // exec_task may have logged out; a heartbeat now could set the state back to in without
        // the login's list being sent.
        if (m_state.load() != login_state::in) return r > 0 ? 1 : 0;
        // The difference is taken as unsigned: if the clock is set back by 5 s, -5000 becomes a
        // huge number and the heartbeat is due at once, where a signed test would wait for the
        // clock to catch up.
        if (uint64_t(now() - mLastTime) >= uint64_t(Config::mCenterHeartbeat) * 1000) {
            mRetry = 0;
            // The time is taken before the exchange, so a heartbeat that fails but keeps the login
            // is tried again after a full interval and not on every pass.
            mLastTime = now();
            if (heartbeat() == 0) return 1;
        }
        return r > 0 ? 1 : 0;
    }
    {
        // reports queued during a login that failed: the next login's list covers them
        CAutoLock g(mMutex);
        // Finds and forwards stay queued in their order; the scan ends as soon as the count
        // reaches zero.
        for (auto it = mTasks.begin(); m_reports > 0 && it != mTasks.end();) {
            if (it->task_kind == Ferrolite::kCenterStreamOn || it->task_kind == Ferrolite::kCenterStreamOff) {
                it = mTasks.erase(it);
                --m_reports;
            } else
                ++it;
        }
    }
    // The wait grows with each try: with a reconnect setting of 5, mRetry 0, 1 and 2 give 5, 10
    // and 15 seconds.
    if (uint64_t(now() - mLastTime) < uint64_t(mRetry + 1) * Config::mCenterReconnect * 1000) return 0;
    ++mRetry;
    // The heartbeat shares this time, so after a successful login the first one is due an interval
    // from here.
    mLastTime = now();
    const int r = login();
    // The longest wait is seven intervals, at mRetry 6; that try raises it to 7 and the waits
    // start again from one interval.
    if (mRetry > 6) mRetry = 0;
    return r > 0 ? 1 : 0;
}

// Returns 0 when the exchange itself worked; what the centre answered is for read_reply to judge.
// A failed call is logged here, so callers do not log it again.
int HTTPCenter::exec_sock(const std::string& command, const std::string& body, std::string& reply) {
    const std::string url = Config::mCenterUrl + "/" + command;
    const int r = m_env.post ? m_env.post(url, body, reply) : bounded_post(url, body, reply);
    if (r != 0) {
        log_info("http-center %s call failed(%d).", command.c_str(), r);
        return -1;
    }
    return 0;
}

// The centre's reply body is itself an HTTP message, and status and body come from that inner one.
// Returns 0 for a response, 1 when the bytes parse but give no message, and -1 for empty or
// malformed text or for a request.
int HTTPCenter::read_reply(const std::string& outer, std::string& status, std::string& body) {
    if (outer.empty()) return -1;
    HttpParse parse;
    parse.set_max(Config::mHttpMaxHeader, Config::mHttpMaxBody);
    if (parse.put_data(outer.data(), outer.size()) != 0) return -1;
    HttpPackage* msg = parse.get_packet();
    if (!msg) return 1;
    const bool response = !msg->is_request();
    if (response) {
        status = msg->get_code();
        body = HTTPClient::body_of(*msg);
    }
    // The packet is freed here on both paths, after status and body have been copied out of it.
    delete msg;
    return response ? 0 : -1;
}

std::string HTTPCenter::register_body(const std::deque<center_task>& streams) {
    Json::Value root;
    root["id"] = Config::mCenterID;
    root["service"]["rtmp"]["url"] = Config::mCenterRtmp;
    root["service"]["http"]["url"] = Config::mCenterHttp;
    Json::Value list(Json::nullValue);
    // The type is written as "rtmp" whatever task_type says, unlike streaminfo_body, which passes
    // task_type on.
    for (const center_task& t : streams) {
        if (!t.task_main) continue;
        Json::Value e;
        e["url"] = t.task_url;
        e["type"] = "rtmp";
        e["main"] = true;
        list.append(e);
    }
    root["stream-on"] = list;
    return root.toStyledString();
}

// Both keys are present even when there is nothing to report. exec_task also sends this after a
// pass that held only forwards or finds, and then both are null.
std::string HTTPCenter::streaminfo_body(const std::deque<center_task>& jobs) {
    Json::Value root;
    root["id"] = Config::mCenterID;
    root["stream-on"] = stream_list(jobs, Ferrolite::kCenterStreamOn);
    root["stream-off"] = stream_list(jobs, Ferrolite::kCenterStreamOff);
    return root.toStyledString();
}

std::string HTTPCenter::forward_body(const std::vector<std::string>& urls) {
    Json::Value root;
    root["id"] = Config::mCenterID;
    for (const std::string& u : urls) {
        Json::Value e;
        e["url"] = u;
        e["ssl"] = Config::mRtmpSSL;
        // This is the address register_body announces as our own rtmp service, so the peer is told
        // to send the stream here.
        e["forward"] = Config::mCenterRtmp;
        e["rewrite"] = "";
        root["streams"].append(e);
    }
    return root.toStyledString();
}

// Returns 1 once the centre has answered, even with a refusal; m_state tells whether the login
// holds. The failure paths set it back to out, because leaving it in progress would keep reports
// coming into the queue.
int HTTPCenter::login() {
    if (verify() != 0) return -1;
    // from here on reports are queued: the list below may already miss them
    m_state.store(login_state::in_progress);
    std::deque<center_task> streams;
    if (m_env.publishers)
        m_env.publishers(streams);
    else
        rtmpManager.get_publisher_urls(streams);
    std::string reply, status, body;
    if (exec_sock("register", register_body(streams), reply) != 0) {
        m_state.store(login_state::out);
        return -1;
    }
    const int rr = read_reply(reply, status, body);
    if (rr < 0) {
        m_state.store(login_state::out);
        log_info("http-center parse data format %s failed.", quote(reply).c_str());
        return -1;
    }
    if (rr > 0) {
        m_state.store(login_state::out);
        log_info("http-center login get null package.");
        return -1;
    }
    if (status == "200") {
        m_state.store(login_state::in);
    } else {
        m_state.store(login_state::out);
        log_info("http-center login return failed(%s).", quote(status).c_str());
    }
    return 1;
}

// A failed exchange or a status other than 200 logs out. An answer that cannot be read returns -1
// but leaves the login standing until the next interval.
int HTTPCenter::heartbeat() {
    if (verify() != 0) {
        m_state.store(login_state::out);
        return -1;
    }
    Json::Value root;
    root["id"] = Config::mCenterID;
    std::string reply, status, body;
    if (exec_sock("heartbeat", root.toStyledString(), reply) != 0) {
        m_state.store(login_state::out);
        return -1;
    }
    const int rr = read_reply(reply, status, body);
    if (rr < 0) {
        log_info("http-center parse data format %s failed.", quote(reply).c_str());
        return -1;
    }
    if (rr > 0) {
        log_info("http-center hearbeat get null package.");
        return -1;
    }
    m_state.store(status == "200" ? login_state::in : login_state::out);
    return 0;
}

int HTTPCenter::exec_task() {
    // One deadline covers the whole pass, so a long row of finds cannot hold up the heartbeat
    // without end. It is tested between exchanges, so one already begun can run past it.
    const int64_t deadline = now() + kExchangeMs;
    bool asked = false;
    // Peers left over from an earlier find come before new jobs.
    while (!m_peers.empty() && !spent(deadline)) {
        // Moved out first, because pop_front destroys the element.
        const center_peer p = std::move(m_peers.front());
        m_peers.pop_front();
        streamplay(p.urls, p.http);
        asked = true;
    }
    std::deque<center_task> jobs;
    {
        CAutoLock g(mMutex);
        if (mTasks.empty()) return asked ? 1 : 0;
        // The swap empties the queue in one step, so callers can go on queueing during the
        // exchanges below; the report count drops to zero with it.
        jobs.swap(mTasks);
        m_reports = 0;
    }
    std::deque<center_task> reports;
    size_t i = 0;
    for (; i < jobs.size(); ++i) {
        // Stopping at a find also holds back everything behind it. With "on A, find B, off A" and
        // the time spent at B, "on A" is reported now, while the find and "off A" go back to the
        // queue.
        const center_task& t = jobs[i];
        // finds wait while peers of an earlier one are still to be asked
        if (t.task_kind == Ferrolite::kCenterFind && (spent(deadline) || !m_peers.empty())) break;
        switch (t.task_kind) {
            case Ferrolite::kCenterForward:
                if (m_env.forward)
                    m_env.forward(t);
                else
                    rtmpManager.exec_forward_task(t);
                break;
            case Ferrolite::kCenterStreamOn:
            case Ferrolite::kCenterStreamOff:
                // Reports are gathered and sent in one streaminfo call after the loop.
                reports.push_back(t);
                break;
            case Ferrolite::kCenterFind:
                streamfind(t.task_url, deadline);
                break;
            default:
                break;
        }
    }
    if (i < jobs.size()) {
        // what this pass had no time for goes first in the next, in order
        CAutoLock g(mMutex);
        // Reports that go back are counted again, since the swap set the count to zero. kMaxTasks
        // is not applied here, so the queue can grow past it, and queue_job therefore tests with
        // >= and not ==.
        for (size_t k = i; k < jobs.size(); ++k)
            if (jobs[k].task_kind == Ferrolite::kCenterStreamOn || jobs[k].task_kind == Ferrolite::kCenterStreamOff)
                ++m_reports;
        try {
            mTasks.insert(mTasks.begin(), jobs.begin() + std::ptrdiff_t(i), jobs.end());
        } catch (...) {
            log_info("http-center no memory, %llu tasks dropped.", static_cast<unsigned long long>(jobs.size() - i));
        }
    }
    // a find may have logged us out; the next login reports every stream
    if (m_state.load() != login_state::in) return 1;
    std::string reply, status, body;
    // a lost report would leave the centre wrong until the next login, so
    // any failure logs out and the next login's list reports again
    if (exec_sock("streaminfo", streaminfo_body(reports), reply) != 0) {
        m_state.store(login_state::out);
        return -1;
    }
    const int rr = read_reply(reply, status, body);
    if (rr < 0) {
        m_state.store(login_state::out);
        log_info("http-center parse data format %s failed.", quote(reply).c_str());
        return -1;
    }
    if (rr > 0) {
        m_state.store(login_state::out);
        log_info("http-center(%s) get null package.", quote(Config::mCenterID).c_str());
        return -1;
    }
    return 1;
}

// Returns false only when the text yields no JSON document. An entry of the wrong shape ends the
// reading but keeps the peers before it: if the second of three has no "peer", the first is kept
// and the third is not looked at.
bool HTTPCenter::read_find_answer(const std::string& json, std::vector<center_peer>& peers, int& skipped) {
    skipped = 0;
    AutoJson doc;
    if (doc.parse(json) != 0 || !doc.root()) return false;
    const Json::Value& root = *doc.root();
    // The type is tested before each lookup, because jsoncpp fails on a key lookup in a value such
    // as a number or an array. A key that is missing from an object reads as null.
    if (!root.isObject()) return true;
    const Json::Value& service = root["service"];
    if (!service.isArray()) return true;
    for (const Json::Value& entry : service) {
        if (!entry.isObject()) return true;
        const Json::Value& peer = entry["peer"];
        if (!peer.isObject()) return true;
        const Json::Value& http = peer["http"];
        const Json::Value& urls = peer["url"];
        // A missing "url" is accepted and gives a peer with no URLs, as the loop over null does
        // nothing.
        if (!http.isString() || !(urls.isArray() || urls.isNull())) return true;
        center_peer p;
        p.http = http.asString();
        for (const Json::Value& u : urls) {
            if (!u.isString()) return true;
            p.urls.push_back(u.asString());
        }
        // A peer with an unusable address, or one beyond kMaxPeers, is counted and passed over;
        // the entries after it are still read.
        if (!web_url(p.http) || peers.size() >= kMaxPeers) {
            ++skipped;
            continue;
        }
        peers.push_back(std::move(p));
    }
    return true;
}

// A failed exchange or an unreadable answer does not log out, unlike a failed report: no stream
// state is lost with it. The find is not queued again.
int HTTPCenter::streamfind(const std::string& url, int64_t deadline) {
    if (verify() != 0) {
        m_state.store(login_state::out);
        return -1;
    }
    Json::Value root;
    root["id"] = Config::mCenterID;
    Json::Value e;
    e["type"] = "rtmp";
    e["url"] = url;
    root["stream-on"].append(e);
    std::string reply, status, body;
    if (exec_sock("streamfind", root.toStyledString(), reply) != 0) return -1;
    const int rr = read_reply(reply, status, body);
    if (rr < 0) {
        log_info("http-center parse data format %s failed.", quote(reply).c_str());
        return -1;
    }
    if (rr > 0) return -1;
    // Any other status counts as an answer without peers, not as an error.
    if (status != "200") return 0;
    std::vector<center_peer> peers;
    int skipped = 0;
    if (!read_find_answer(body, peers, skipped)) return 0;
    if (skipped > 0) log_info("http-center streamfind(%s) skipped %d peers.", quote(url).c_str(), skipped);
    // Once the time is spent, the remaining peers are kept for the next pass. exec_task starts no
    // new find until m_peers is empty, so it holds the peers of one answer at most.
    for (center_peer& p : peers) {
        if (spent(deadline))
            m_peers.push_back(std::move(p));
        else
            streamplay(p.urls, p.http);
    }
    return 0;
}

// The target is a peer and not the centre, so this posts directly and does not go through
// exec_sock. Success means that the exchange completed; the peer's reply is not examined. A
// failure is only logged, and the callers go on to the next peer.
int HTTPCenter::streamplay(const std::vector<std::string>& urls, const std::string& http) {
    if (verify() != 0) {
        m_state.store(login_state::out);
        return -1;
    }
    const std::string target = http + "/api/forward";
    std::string reply;
    const std::string body = forward_body(urls);
    const int r = m_env.post ? m_env.post(target, body, reply) : bounded_post(target, body, reply);
    if (r != 0) {
        log_info("http-center stream play(%s) failed(%d).", quote(target).c_str(), r);
        return -1;
    }
    return 0;
}
