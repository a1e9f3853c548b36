/*
 * Keeps the server's table of live streams, keyed by url path, and runs its start, stop and
 * periodic housekeeping. Publishers, players and FLV viewers join and leave through calls that
 * look the stream up under m_registryLock; a leave may delete the stream once nothing needs it.
 * Separately, a pool of worker threads polls swap consumers, each worker serving one slot under
 * that slot's lock. WebRTC gateways have their own table and lock. inital must precede the use of
 * the pool, while start and stop bracket the listener, the hub and the timer.
 */
#include "rtmp/rtmp_manager.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <sys/time.h>
#include <ctime>
#include <thread>

#include "core/config.h"
#include "core/log.h"
#include "core/os.h"
#include "core/platform.h"
#include "core/result.h"
#include "core/thread_pool_manager.h"
#include "media/media_url.h"
#include "net/address.h"
#include "net/base_sock.h"
#include "net/ssl_socket.h"
#include "rtmp/rtmp_session.h"

RTMPManager rtmpManager;

RTMPManager::RTMPManager() {
    m_registryLock.init();
    m_policyLock.init();
    m_gatewayLock.init();
    // This lock belongs to the network layer and may already be initialised, so it is checked
    // first.
    if (!Ferrolite::s_mutexBlack.is_init()) Ferrolite::s_mutexBlack.init();
}

RTMPManager::~RTMPManager() {
    // Covers a manager that is destroyed without unInital; the workers must not outlive the object
    // they use.
    if (m_swapPool.isRun()) uninit_swap();
}

void (*RTMPManager::housekeeping_hook)() = nullptr;
void (*RTMPManager::ingest_end_hook)() = nullptr;
rtmp_center_link RTMPManager::center_link;

int rtmp_timer_proc(Ferrolite::_tagTaskTimer&) {
    // A hook replaces the manager's own pass, so whoever sets one takes over the duty to call
    // time_loop.
    if (RTMPManager::housekeeping_hook)
        RTMPManager::housekeeping_hook();
    else
        rtmpManager.time_loop();
    return Ferrolite::kContinue;
}

int RTMPManager::inital() {
    // a refusal (no privilege) is fine: the server just runs at normal priority
#ifdef _WIN32
    SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS);
#else
    setpriority(PRIO_PROCESS, 0, -20);
#endif
    Ferrolite::CBaseSock::inital();
    Ferrolite::CSSLSocket::inital();
    // The result is not passed on: without the pool the server still comes up, and add_swap
    // refuses its tasks.
    init_swap();
    m_inited = true;
    return 0;
}

int RTMPManager::unInital() {
    // Makes a second call, or one without inital, do nothing. The teardown below runs in the
    // reverse order of the setup.
    if (!m_inited) return 0;
    m_inited = false;
    uninit_swap();
    Ferrolite::CSSLSocket::unInital();
    Ferrolite::CBaseSock::unInital();
    return 0;
}

// The address of the one global manager serves as the timer's id, so start and stop arrive at the
// same value without storing it.
static int64_t timer_id() { return static_cast<int64_t>(reinterpret_cast<intptr_t>(&rtmpManager)); }

std::string RTMPManager::start() {
    Ferrolite::_tagTaskTimer timer{};
    timer.id = timer_id();
    timer.user = this;
    timer.interval = 6000;
    timer.callback = rtmp_timer_proc;
    gettimeofday(&timer.last, nullptr);
    Ferrolite::ThreadPoolManager.add_timer(timer);

    log_info("the rtmp server ip: %s, port is: %d",
             Config::mRtmpIP.empty() ? (Config::mHasIPv6 ? "::" : "0.0.0.0") : Config::mRtmpIP.c_str(),
             Config::mRtmpPort);
    const std::string ip = Config::mRtmpIP;
    char when[32] = {0};
    time_t now = time(nullptr);
    struct tm tmv;
    if (Ferrolite::os_local_time(now, tmv)) strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &tmv);
    {
        // add_publisher reads m_closing under this lock. It is cleared before the listener starts,
        // so the first publisher after a restart is not refused.
        CAutoLock g(m_registryLock);
        m_startTime = when;
        m_closing = false;
    }

    loadConfig();
    // The hub runs before the listener accepts anything. If the listener fails, the hub and the
    // timer are taken down again, so a failed start leaves neither behind.
    if (m_hub) m_hub->start();
    std::string err = m_listener.start(ip, Config::mRtmpPort, 16);
    if (!err.empty()) {
        if (m_hub) m_hub->stop();
        Ferrolite::ThreadPoolManager.del_timer(timer_id());
        return err;
    }
    // Done only after a successful start: the configured address is replaced by what the listener
    // reports.
    Config::mRtmpIP = m_listener.get_ip("");
    return {};
}

std::string RTMPManager::stop() {
    // New work is cut off first, the timer and then the listener, before anything they use is torn
    // down.
    Ferrolite::ThreadPoolManager.del_timer(timer_id());
    m_listener.stop();
    {
        // an ingest that starts from now on feeds no stream
        CAutoLock g(m_registryLock);
        m_closing = true;
    }
    // Called without the registry lock, so ingests that end on other threads can get through
    // delete_publisher meanwhile. m_closing is already set, so none can register anew.
    if (ingest_end_hook) ingest_end_hook();
    if (m_hub) m_hub->stop();
    {
        CAutoLock g(m_registryLock);
        m_startTime.clear();
        // A stream whose ingest is still there outlives the stop: its thread
        // may be feeding it. Its own leave deletes it.
        for (auto it = m_applications.begin(); it != m_applications.end();) {
            if (it->second->fed_by_ingest()) {
                ++it;
                continue;
            }
            delete it->second;
            // erase returns the next entry, which is why the loop header does not advance.
            it = m_applications.erase(it);
        }
    }
    log_info("the rtmp server stop");
    return {};
}

std::string RTMPManager::get_starttime() {
    CAutoLock g(m_registryLock);
    return m_startTime;
}

// ---- "swap:out" ----

int rtmp_swap_thread(Ferrolite::_tagTaskRun& run) {
    // The run's parameter is the slot this worker serves.
    rtmpManager.exec_swap(run.param, run.check);
    return 0;
}

// Returns 1 when the pool runs, also if it did before the call, and 0 when memory or threads could
// not be had; a failure leaves no arrays behind.
int RTMPManager::init_swap() {
    if (m_swapPool.isRun()) return 1;
#ifdef _WIN32
    const long n = static_cast<long>(std::thread::hardware_concurrency());
#else
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
#endif
    // One worker and one slot per processor online, or a single one when the system cannot tell.
    const int count = n > 0 ? static_cast<int>(n) : 1;
    m_swapLocks = new (std::nothrow) JMutex[static_cast<size_t>(count)];
    m_swapSlots = new (std::nothrow) std::deque<RTMPSwapConsumer*>[static_cast<size_t>(count)];
    // One of the two allocations may have succeeded; deleting the null one is harmless.
    if (!m_swapLocks || !m_swapSlots) {
        log_info("the swap out init failed(no memory)");
        delete[] m_swapLocks;
        delete[] m_swapSlots;
        m_swapLocks = nullptr;
        m_swapSlots = nullptr;
        m_swapStop = false;
        return 0;
    }
    for (int i = 0; i < count; ++i) m_swapLocks[i].init();
    // Must be set before the threads start: exec_swap returns at once for a slot that is not below
    // the count, and the worker would be gone.
    m_swapCount = count;
    m_swapStop = false;
    m_swapPool.setName("swap:out");
    Ferrolite::task_sink sink(this, &rtmp_swap_thread);
    if (m_swapPool.start(count, sink) != 0) {
        log_info("the swap out init failed(thread)");
        m_swapCount = 0;
        delete[] m_swapLocks;
        delete[] m_swapSlots;
        m_swapLocks = nullptr;
        m_swapSlots = nullptr;
        m_swapStop = false;
        return 0;
    }
    return 1;
}

int RTMPManager::uninit_swap() {
    // The flag ends the loops in exec_swap, and the barrier orders it before the stop. The arrays
    // are freed only after the pool has stopped, since the workers lock and walk them. The tasks
    // themselves are not deleted here.
    m_swapStop = true;
    __sync_synchronize();
    m_swapPool.stop();
    m_swapCount = 0;
    delete[] m_swapLocks;
    delete[] m_swapSlots;
    m_swapLocks = nullptr;
    m_swapSlots = nullptr;
    return 1;
}

// Pool number 10 with 4 slots gives slot 2. add_swap and delete_swap rely on getting the same slot
// for the same task, so the count must not change while tasks are registered.
int RTMPManager::slot_of(RTMPSwapConsumer* task, int count) {
    // not the address: heap blocks share their low bits, which put every
    // task on slot 0 whenever the count divides the allocator's alignment
    return count > 0 ? static_cast<int>(task->pool_number() % static_cast<uint64_t>(count)) : 0;
}

// The slot keeps the bare pointer and takes no ownership, so the task has to go through
// delete_swap before it is freed. False means that no pool is running and nobody will serve the
// task.
bool RTMPManager::add_swap(RTMPSwapConsumer* task) {
    if (!task || !m_swapPool.isRun() || m_swapCount <= 0) return false;
    const int k = slot_of(task, m_swapCount);
    CAutoLock g(m_swapLocks[k]);
    std::deque<RTMPSwapConsumer*>& slot = m_swapSlots[k];
    // a restarted task must not be served twice per pass
    if (std::find(slot.begin(), slot.end(), task) == slot.end()) slot.push_back(task);
    return true;
}

bool RTMPManager::delete_swap(RTMPSwapConsumer* task) {
    // a task that never joined takes no number here
    if (!task || m_swapCount <= 0 || !m_swapSlots || !task->has_pool_number()) return true;
    const int k = slot_of(task, m_swapCount);
    // Waits for a pass that is under way on this slot. Once the call returns, the worker no longer
    // touches the task and its owner may free it.
    CAutoLock g(m_swapLocks[k]);
    std::deque<RTMPSwapConsumer*>& slot = m_swapSlots[k];
    auto it = std::find(slot.begin(), slot.end(), task);
    if (it != slot.end()) slot.erase(it);
    return true;
}

// Body of one worker: it serves the tasks of its slot over and over until the pool stops or check
// returns 0. An empty check counts as permission to go on.
int RTMPManager::exec_swap(int slot, std::function<int()>& check) {
    if (slot < 0 || slot >= m_swapCount) return 0;
    int idle = 0;
    while (!m_swapStop && (!check || check())) {
        int worked = 0;
        {
            CAutoLock g(m_swapLocks[slot]);
            // The consumers run under the slot's lock. One that added or removed a task of the
            // same slot from here would change the deque while it is being walked.
            for (RTMPSwapConsumer* t : m_swapSlots[slot]) worked += t->consumer(check);
        }
        // While there is work the passes follow each other without a pause, and the back-off
        // starts over.
        if (worked > 0) {
            idle = 0;
            continue;
        }
        // idle grows by 2 per empty pass, so next runs 1, 3, 5 and so on: the first 30 empty
        // passes sleep 1 ms, the next 30 (61 to 119) 5 ms, and later ones 20 ms.
        const int next = idle + 1;
#ifdef _WIN32
        // Winsock's select refuses empty sets instead of sleeping
        Sleep(next <= 59 ? 1 : (next > 119 ? 20 : 5));
#else
        timeval tv{0, next <= 59 ? 1000 : (next > 119 ? 20000 : 5000)};
        select(0, nullptr, nullptr, nullptr, &tv);
#endif
        idle += 2;
        // Keeps the counter from overflowing; 200 is still in the 20 ms range, so the pace does
        // not change.
        if (idle > 1000000) idle = 200;
    }
    return 1;
}

// ---- registry ----

static std::string path_of(const std::string& url) {
    // Streams and gateways are both looked up by this key, so urls that parse to the same path
    // share an entry. Using a raw url as a key would miss it.
    std::string key;
    rtmp_parse_path(url, key);
    return key;
}

// The caller must hold m_registryLock, and the pointer is good only while it does: another
// thread's leave may delete the stream right after.
RTMPRegistryApp* RTMPManager::find(const std::string& url) {
    auto it = m_applications.find(path_of(url));
    return it == m_applications.end() ? nullptr : it->second;
}

// Needs m_registryLock like find. A new stream enters the table under its path but is initialised
// with the full url; null means there is no hub or no memory, and the table is then unchanged.
RTMPRegistryApp* RTMPManager::lookup_or_create(const std::string& url) {
    const std::string key = path_of(url);
    auto it = m_applications.find(key);
    if (it != m_applications.end()) return it->second;
    if (!m_hub) {
        log_info("rtmp-manager add application(url: %s) failed(no stream hub)!", url.c_str());
        return nullptr;
    }
    RTMPRegistryApp* app = m_hub->create();
    if (!app) {
        log_info("rtmp-manager add application(url: %s) failed(no memory)!", url.c_str());
        return nullptr;
    }
    app->inital(url);
    m_applications.emplace(key, app);
    log_info("rtmp-manager add application(obj: %p, url: %s)!", static_cast<void*>(app), url.c_str());
    return app;
}

// May delete the stream, so callers holding m_registryLock make this their last use of app. The
// stream itself decides through can_recycle.
void RTMPManager::recycle(const std::string& url, RTMPRegistryApp* app) {
    if (!app->can_recycle()) return;
    log_info("rtmp-manager delete application(%p, %s)!", static_cast<void*>(app), url.c_str());
    m_applications.erase(path_of(url));
    delete app;
}

// A limit of 0 means no limit. What is counted is registered streams, including those where
// players still wait for a publisher. add_publisher does not check this itself, so the caller has
// to ask first.
bool RTMPManager::max_publisher() {
    CAutoLock g(m_registryLock);
    return Config::mMaxCount != 0 && m_applications.size() >= Config::mMaxCount;
}

bool RTMPManager::has_publisher(const std::string& url) {
    CAutoLock g(m_registryLock);
    RTMPRegistryApp* app = find(url);
    return app && app->has_publisher();
}

bool RTMPManager::kike_publisher(const std::string& url) {
    RTMPSession* old = nullptr;
    {
        // The old publisher's own close passes this lock (unregister) before
        // its handler is deleted, so it is still there for app_close.
        CAutoLock g(m_registryLock);
        RTMPRegistryApp* app = find(url);
        if (app) old = app->kike_publisher();
        if (old) old->app_close();
    }
    // The lock is released, so the session may be gone by now; just its address is printed and
    // nothing is read through it.
    if (old) log_info("rtmp-manager kike publisher(obj: %p, url: %s)!", static_cast<void*>(old), url.c_str());
    // True also when there was no stream or no publisher to remove.
    return true;
}

// Registers a publisher and creates the stream if needed. False means that the server is stopping,
// the name is too long, the stream could not be created or it already has a publisher; the session
// is then not registered.
bool RTMPManager::add_publisher(const std::string& url, RTMPSession* session, bool flag) {
    CAutoLock g(m_registryLock);
    // stop sets the flag under the same lock, so a publisher is either registered before that or
    // refused here.
    if (m_closing) {
        log_info("rtmp-manager add publisher(obj: %p, url: %s) refused, the server stops!", static_cast<void*>(session),
                 url.c_str());
        return false;
    }
    // every ingest passes here; its HLS and DASH files would fail one by one
    if (!stream_name_fits_file(media_url(url).stream)) {
        log_info("rtmp-manager add publisher(obj: %p, url: %s) refused, the stream name is too long for a file!",
                 static_cast<void*>(session), url.c_str());
        return false;
    }
    RTMPRegistryApp* app = lookup_or_create(url);
    if (!app) return false;
    // The stream decides whether a second publisher is let in; flag is handed on to it unchanged.
    if (!app->add_publisher(session, flag)) {
        log_info("rtmp-manager add publisher(obj: %p, url: %s) refused, the stream has one!",
                 static_cast<void*>(session), url.c_str());
        return false;
    }
    log_info("rtmp-manager add publisher(obj: %p, url: %s)!", static_cast<void*>(session), url.c_str());
    // a stream pushed here by another node is not reported as ours
    if (center_link.add_stream) center_link.add_stream("rtmp", url, !(session && session->is_forward()));
    return true;
}

bool RTMPManager::delete_publisher(const std::string& url, RTMPSession* session) {
    CAutoLock g(m_registryLock);
    RTMPRegistryApp* app = find(url);
    if (!app) {
        log_info("rtmp-manager delete publisher(obj: %p, url: %s) failed!", static_cast<void*>(session), url.c_str());
        return false;
    }
    // only the current publisher's leave is a stream-off; a refused second
    // publisher closing must not report a live stream gone
    const bool had = app->has_publisher();
    // The publisher is compared before and after this call. When a refused second one leaves, the
    // stream has a publisher both times and no stream-off is reported.
    app->delete_publisher(session);
    if (had && !app->has_publisher() && center_link.del_stream)
        center_link.del_stream("rtmp", url, !(session && session->is_forward()));
    log_info("rtmp-manager delete publisher(obj: %p, url: %s)!", static_cast<void*>(session), url.c_str());
    // Comes last because app may be deleted here; the stream stays if it cannot be recycled yet.
    recycle(url, app);
    return true;
}

bool RTMPManager::add_player(const std::string& url, RTMPSession* session) {
    CAutoLock g(m_registryLock);
    // A player may come before the publisher: the stream is created empty and the player waits in
    // it.
    RTMPRegistryApp* app = lookup_or_create(url);
    if (!app) return false;
    app->add_player(session);
    log_info("rtmp-manager add player(obj: %p, url: %s)!", static_cast<void*>(session), url.c_str());
    // the centre may know a node that has it; the stream then arrives as a forward
    if (!app->has_publisher() && center_link.verify && center_link.verify() == 0 && center_link.get_stream) {
        // Runs under the registry lock, so a callback that blocked here would hold up the other
        // registry calls.
        center_link.get_stream("rtmp", url);
        if (session) session->await_pull();
    }
    return true;
}

bool RTMPManager::delete_player(const std::string& url, RTMPSession* session) {
    CAutoLock g(m_registryLock);
    RTMPRegistryApp* app = find(url);
    if (!app) {
        log_info("rtmp-manager delete player(obj: %p, url: %s) failed", static_cast<void*>(session), url.c_str());
        return false;
    }
    // The player that leaves last can take the stream with it: the recycle below deletes it if
    // nothing else needs it.
    app->delete_player(session);
    log_info("rtmp-manager delete player(obj: %p, url: %s)!", static_cast<void*>(session), url.c_str());
    recycle(url, app);
    return true;
}

bool RTMPManager::add_flv(const std::string& url, HTTPSession* session) {
    CAutoLock g(m_registryLock);
    // Unlike an RTMP player, an FLV viewer does not create the stream; one that is not there yet
    // is a failure.
    RTMPRegistryApp* app = find(url);
    if (!app) {
        log_info("rtmp-manager add flv(obj: %p, url: %s) failed!", static_cast<void*>(session), url.c_str());
        return false;
    }
    app->add_flv(session);
    log_info("rtmp-manager add flv(obj: %p, url: %s)!", static_cast<void*>(session), url.c_str());
    return true;
}

bool RTMPManager::delete_flv(const std::string& url, HTTPSession* session) {
    CAutoLock g(m_registryLock);
    RTMPRegistryApp* app = find(url);
    if (!app) {
        // the stream ended first and let its players go: a normal close
        log_info("rtmp-manager delete flv(obj: %p, url: %s)!", static_cast<void*>(session), url.c_str());
        return false;
    }
    app->delete_flv(session);
    log_info("rtmp-manager delete flv(obj: %p, url: %s)!", static_cast<void*>(session), url.c_str());
    recycle(url, app);
    return true;
}

bool RTMPManager::has_application(const std::string& url) {
    CAutoLock g(m_registryLock);
    return find(url) != nullptr;
}

// The result is a sum of flags: 5 for audio and video, 4 for audio alone, 1 for video alone, and 0
// for neither or for an unknown stream.
int RTMPManager::get_application_type(const std::string& url) {
    CAutoLock g(m_registryLock);
    RTMPRegistryApp* app = find(url);
    if (!app) return 0;
    // G.711 has no sequence header to mark it: its codec number tells instead
    const uint32_t a = app->get_acodec();
    const bool audio = app->has_audio() || a == 7 || a == 8;
    return (audio ? 4 : 0) + (app->has_video() ? 1 : 0);
}

// Matches text anywhere in the path and returns the table's keys, whereas get_all_application
// returns the full urls kept by the streams.
std::deque<std::string> RTMPManager::get_application(const std::string& text) {
    std::deque<std::string> out;
    CAutoLock g(m_registryLock);
    for (const auto& kv : m_applications)
        if (kv.first.find(text) != std::string::npos) out.push_back(kv.first);
    return out;
}

std::deque<std::string> RTMPManager::get_all_application() {
    std::deque<std::string> out;
    CAutoLock g(m_registryLock);
    for (const auto& kv : m_applications) out.push_back(kv.second->get_url());
    return out;
}

// An unknown stream gives an empty list.
std::deque<std::string> RTMPManager::get_player_count(const std::string& url) {
    CAutoLock g(m_registryLock);
    RTMPRegistryApp* app = find(url);
    return app ? app->get_player_count(false) : std::deque<std::string>();
}

// Appends to out without clearing it, one task per stream that has a publisher; streams where
// players only wait are skipped.
int RTMPManager::get_publisher_urls(std::deque<Ferrolite::center_task>& out) {
    CAutoLock g(m_registryLock);
    for (const auto& kv : m_applications) {
        if (!kv.second->has_publisher()) continue;
        Ferrolite::center_task t;
        t.task_kind = Ferrolite::kCenterForward;
        // False for a stream that was itself forwarded here, so the receiver can tell it from one
        // published on this node.
        t.task_main = !kv.second->forward_publisher();
        t.task_url = kv.second->get_url();
        t.task_type = "rtmp";
        out.push_back(t);
    }
    return 1;
}

bool RTMPManager::exec_forward_task(const Ferrolite::center_task& task) {
    CAutoLock g(m_registryLock);
    RTMPRegistryApp* app = find(task.task_url);
    if (!app) {
        log_info("rtmp-manager exec forward task(%s, %s) no application!", task.task_url.c_str(),
                 task.task_forward.c_str());
        return false;
    }
    // A stream can exist with players alone, and there is then nothing to forward, so it is
    // refused like an unknown one.
    if (!app->has_publisher()) {
        log_info("rtmp-manager exec forward task(%s, %s) no publisher!", task.task_url.c_str(),
                 task.task_forward.c_str());
        return false;
    }
    app->exec_forward_task(task);
    return true;
}

size_t RTMPManager::get_application_count() {
    CAutoLock g(m_registryLock);
    return m_applications.size();
}

void RTMPManager::time_loop() {
    // GOP trims only hand work to other threads, so they may run under the
    // registry lock; anything that connects out is collected here and run
    // after it. Idle connections are closed by the listener's own sweep,
    // outside this lock.
    {
        CAutoLock g(m_registryLock);
        for (auto& kv : m_applications) {
            kv.second->time_loop();
            // Only gathers work under the lock; the flush after the loop carries it out, so a slow
            // connect cannot stall the registry.
            if (m_hub) m_hub->collect(*kv.second);
        }
    }
    if (m_hub) m_hub->flush();
    m_listener.close_idle();
}

// The gateway table is separate from the streams: an entry may be added before its stream exists
// and outlives it. A second call for the same path replaces the first.
bool RTMPManager::add_webrtc(const std::string& url, const rtmp_webrtc& gw) {
    {
        CAutoLock g(m_gatewayLock);
        m_gateways[path_of(url)] = gw;
    }
    log_info("rtmp-manager add webrtc(%s).", url.c_str());
    return true;
}

bool RTMPManager::del_webrtc(const std::string& url) {
    {
        CAutoLock g(m_gatewayLock);
        // Erasing an unknown path changes nothing, and the call still returns true.
        m_gateways.erase(path_of(url));
    }
    log_info("rtmp-manager delete webrtc(%s).", url.c_str());
    return true;
}

bool RTMPManager::get_webrtc(const std::string& url, rtmp_webrtc& out) {
    CAutoLock g(m_gatewayLock);
    auto it = m_gateways.find(path_of(url));
    if (it == m_gateways.end()) return false;
    // The entry is copied under the lock, so the caller may use it after a del_webrtc. On false,
    // out is left as it was.
    out = it->second;
    return true;
}

std::string RTMPManager::dump_info() {
    // Takes a copy of the urls, and the registry lock is free again while the text is built. The
    // counts are read one after another, so on a busy server they may stem from slightly different
    // moments.
    const std::deque<std::string> urls = get_all_application();
    std::string s = "------------------------------------ rtmp-manager ------------------------------------\r\n";
    s += "the rtmp socket count is : " + std::to_string(m_listener.getSockCount()) + "\r\n";
    s += "the share buffer count: " + std::to_string(PayloadBuffer::bufcount.load()) +
         ", max buffer len: " + std::to_string(PayloadBuffer::bufmax.load()) + "\r\n";
    s += "the application count: " + std::to_string(urls.size()) + "\r\n";
    for (const auto& u : urls) s += "  url: " + u + "\r\n";
    return s;
}
