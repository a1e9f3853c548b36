/*
 * Keeps the registry of devices, their channels and the running media, and ties it to the SIP
 * agent and the platform settings. A registration enters through add_device and a catalog item
 * through add_channel, which invites the channel via gb28181_call_start; the answer comes back
 * through gb28181_call_update. time_loop ends media that timed out and invites listed channels
 * that have none. m_lock guards the registry, m_reapLock the queue of slow teardowns that the
 * reaper thread works off. In normal running, media leaves its map under m_lock and is ended after
 * the unlock, so two paths cannot end the same object.
 */
#include "sip/sip_manager.h"

#include "core/platform.h"
#include <openssl/crypto.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "core/config.h"
#include "core/log.h"
#include "core/markup.h"
#include "core/text.h"
#include "sip/sip_application.h"
#include "sip/sip_gb.h"
#include "sip/sip_server.h"

namespace {


// Reading stops at the first character that is no digit, and text without digits gives 0.
uint32_t read_u32(const std::string& text) {
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

}  // namespace

SIPManager sipManager;

// Just the address of sipServer is taken here. The factory gives null when memory runs out, which
// gb28181_call_start answers with 1005.
SIPManager::SIPManager()
    : m_agent(&sipServer), m_factory([]() -> SipMedia* { return new (std::nothrow) SIPApplication; }) {
    m_lock.init();
}

// The reaper ends first because its queued jobs still use the device map. Media left over is
// deleted with no BYE; stop() is where calls are ended with one.
SIPManager::~SIPManager() {
    stop_reaper();
    for (auto& [id, dev] : m_devices)
        for (auto& [ch, app] : dev.applications) delete app;
}

// The thread starts with the first job. After stop_reaper the job runs in the caller while
// m_reapLock is held, so a job must not call reap or wait_endings itself.
void SIPManager::reap(std::function<void()> job) {
    std::lock_guard<std::mutex> g(m_reapLock);
    if (m_reapQuit) {
        job();
        return;
    }
    m_reapJobs.push_back(std::move(job));
    if (!m_reaper.joinable()) m_reaper = std::thread([this] { reaper_main(); });
    m_reapCv.notify_all();
}

void SIPManager::reaper_main() {
    pthread_setname_np(pthread_self(), "sip:reaper");
    std::unique_lock<std::mutex> g(m_reapLock);
    for (;;) {
        m_reapCv.wait(g, [this] { return m_reapQuit || !m_reapJobs.empty(); });
        // An empty queue at this point means quitting. With jobs still queued the loop goes on, so
        // a quit drains them first.
        if (m_reapJobs.empty()) return;
        std::function<void()> job = std::move(m_reapJobs.front());
        m_reapJobs.pop_front();
        // Set before the lock is given up: otherwise wait_endings could see an empty queue while
        // this job is still running.
        m_reapBusy = true;
        g.unlock();
        job();
        g.lock();
        if (m_reapJobs.empty()) {
            // A teardown may draw random bytes: the library's state of this
            // thread goes when it falls idle, as the thread itself outlives
            // the library's clean-up at exit.
            g.unlock();
            OPENSSL_thread_stop();
            g.lock();
        }
        // Cleared after the clean-up above, so whoever waits in wait_endings returns once the
        // thread's library state is gone too.
        m_reapBusy = false;
        m_reapCv.notify_all();
    }
}

// Must not be called from a job, which would wait for itself, nor with m_lock held, since the jobs
// need that lock to finish.
void SIPManager::wait_endings() {
    std::unique_lock<std::mutex> g(m_reapLock);
    m_reapCv.wait(g, [this] { return m_reapJobs.empty() && !m_reapBusy; });
}

// The join comes after m_reapLock is released, as the thread needs that lock to finish. A second
// call finds nothing to join.
void SIPManager::stop_reaper() {
    {
        std::lock_guard<std::mutex> g(m_reapLock);
        m_reapQuit = true;
        m_reapCv.notify_all();
    }
    // what was handed off is still done, then the thread ends
    if (m_reaper.joinable()) m_reaper.join();
}

// A clock set in m_now takes precedence. Heartbeats and backoff are both measured with this
// function, so they stay comparable.
int64_t SIPManager::now_ms() const {
    if (m_now) return m_now();
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

std::string SIPManager::start() {
    if (!Config::mSipEnable) {
        log_info("the sip server disable");
        return {};
    }
    log_info("the sip server ip: %s, port is: %d",
             Config::mSipIP.empty() ? (Config::mHasIPv6 ? "::" : "0.0.0.0") : Config::mSipIP.c_str(), Config::mSipPort);
    // Cleared before the agent starts, because gb28181_call_start turns channels away while it is
    // set.
    m_stopped.store(false);
    std::string err = m_agent ? m_agent->start(Config::mSipIP, Config::mSipPort) : std::string();
    if (err.empty() && m_agent) {
        std::string ip = m_agent->get_ip(std::string());
        if (!ip.empty()) Config::mSipIP = ip;
        m_agentRunning.store(true);
    }
    // The settings load even when the agent failed to start; the caller still gets the agent's
    // error.
    load_config();
    return err;
}

std::string SIPManager::stop() {
    if (!Config::mSipEnable) {
        log_info("the sip server disable");
        return {};
    }
    log_info("the sip server stop");
    // Set first: from here on time_loop returns at once and gb28181_call_start adds no media. A
    // start already past its test holds m_lock until its media is in the map, so the collection
    // below finds it.
    m_stopped.store(true);
    m_agentRunning.store(false);
    // the BYEs of what the last passes ended go while the agent still runs
    wait_endings();
    // the media go before the process does: their hub publishers are
    // registered and their threads running; devices and channels stay
    struct Ending {
        std::string device, channel, host;
        SipMedia* app;
    };
    std::vector<Ending> endings;
    {
        CAutoLock lock(m_lock);
        for (auto& [id, dev] : m_devices) {
            for (auto& [ch, app] : dev.applications) endings.push_back({id, ch, dev.stream_host, app});
            // With the map cleared, the list is the sole owner, and a device leaving meanwhile
            // finds nothing to end a second time.
            dev.applications.clear();
        }
    }
    for (auto& e : endings) end_application(e.app, e.device, e.channel, e.host, true);
    // The agent goes last, as end_application sends its BYEs through it.
    return m_agent ? m_agent->stop() : std::string();
}

void SIPManager::end_ingests() {
    // under the lock, as at a channel's start: the media cannot be ended
    // meanwhile by a BYE or a device leaving
    CAutoLock lock(m_lock);
    // The URL is built from the stored stream_host, as in gb28181_call_start, so it matches the
    // one given to inital. The media stay in the map and no BYE is sent here.
    for (auto& [id, dev] : m_devices)
        for (auto& [ch, app] : dev.applications) app->end_ingest(rtmp_url(dev.stream_host, ch));
}

std::string SIPManager::dump_info() {
    CAutoLock lock(m_lock);
    std::string out = "------------------------------------ sip-manager ------------------------------------\r\n";
    out += "the gb28181 count: " + std::to_string(m_platforms.size()) + "\r\n";
    for (const auto& p : m_platforms)
        out += "  name: " + tw2u(p.name) + ", id: " + tw2u(p.id) + ", dev: " + tw2u(p.devid) + "\r\n";
    return out;
}

std::deque<std::string> SIPManager::get_all_application() {
    CAutoLock lock(m_lock);
    return {};
}

std::deque<std::string> SIPManager::get_all_session(const std::string&) {
    CAutoLock lock(m_lock);
    return {};
}

// ---- platforms

void SIPManager::load_config(const std::string& path) {
    CMarkup xml;
    xml.Load(path);
    load_config_text(xml.GetDoc());
}

// Each setting is searched from the first child, so their order is free, and a missing one keeps
// its present value. False means the text is no XML or has no gb28181 root, and nothing was
// changed.
bool SIPManager::load_config_text(const std::string& text) {
    CMarkup xml;
    if (!xml.SetDoc(text) || !xml.FindElem("gb28181")) return false;
    xml.IntoElem();
    xml.ResetMainPos();
    if (xml.FindElem("regtimeout")) Config::mSipRegTimeout = static_cast<int>(read_u32(xml.GetData()));
    xml.ResetMainPos();
    if (xml.FindElem("calltimeout")) Config::mSipCallTimeout = static_cast<int>(read_u32(xml.GetData()));
    xml.ResetMainPos();
    if (xml.FindElem("platforms")) {
        xml.IntoElem();
        std::deque<sip_gb28181> list;
        while (xml.FindElem("platform")) {
            sip_gb28181 p;
            p.name = xml.GetAttrib("name");
            p.id = xml.GetAttrib("id");
            p.devid = xml.GetAttrib("devid");
            p.realm = xml.GetAttrib("realm");
            p.passwd = xml.GetAttrib("passwd");
            list.push_back(std::move(p));
        }
        xml.OutOfElem();
        CAutoLock lock(m_lock);
        // The list is filled outside the lock and swapped in whole, so readers see either the old
        // or the new one. An empty platforms element clears the list; a missing one leaves it.
        m_platforms.swap(list);
    }
    return true;
}

int SIPManager::get_gb28181(std::deque<sip_gb28181>& list) {
    CAutoLock lock(m_lock);
    for (const auto& p : m_platforms) list.push_back(p);
    return 0;
}

// Devices that the new list does not name are removed with their media before it is stored. Their
// ids are copied out first, because del_device takes m_lock itself and ends calls outside it. With
// A and B registered and a list naming B, A goes.
int SIPManager::set_gb28181(const std::deque<sip_gb28181>& list) {
    std::vector<std::string> ids;
    {
        CAutoLock lock(m_lock);
        for (const auto& [id, dev] : m_devices) ids.push_back(id);
    }
    for (const auto& id : ids) {
        bool admitted = false;
        for (const auto& p : list)
            if (tw2a(p.devid) == id) { admitted = true; break; }
        if (!admitted) {
            log_info("sip-manager device(url: %s) reset!", id.c_str());
            del_device(id);
        }
    }
    CAutoLock lock(m_lock);
    m_platforms = list;
    return 0;
}

// The first platform with this devid wins when it is listed twice, and an unlisted one gives empty
// text. get_realm and get_passwd search the same way.
std::string SIPManager::get_id(const std::string& devid) {
    CAutoLock lock(m_lock);
    for (const auto& p : m_platforms)
        if (tw2u(p.devid) == devid) return tw2u(p.id);
    return {};
}

std::string SIPManager::get_realm(const std::string& devid) {
    CAutoLock lock(m_lock);
    for (const auto& p : m_platforms)
        if (tw2u(p.devid) == devid) return tw2u(p.realm);
    return {};
}

std::string SIPManager::get_passwd(const std::string& devid) {
    CAutoLock lock(m_lock);
    for (const auto& p : m_platforms)
        if (tw2u(p.devid) == devid) return tw2u(p.passwd);
    return {};
}

// ---- registry

std::string SIPManager::rtmp_url(const std::string& host, const std::string& channel) const {
    // the configured live application: a literal one is refused whenever
    // another live application is configured
    return "rtmp://" + host + "/" + Config::mAppLive + "/" + channel;
}

// Finds the local address that traffic to peer leaves from. A host name is not resolved: it leaves
// len at 0 and takes the fallback. An IPv6 result comes back in brackets, so that it fits into a
// URL.
std::string SIPManager::local_address(const std::string& peer) {
    std::string ip = peer;
    if (ip.size() > 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
    sockaddr_storage to{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
    if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(5060);
        len = sizeof(*v4);
    } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(5060);
        len = sizeof(*v6);
    }
    std::string found;
    // a connected datagram socket sends nothing: the kernel only picks the route
    const int fd = len ? static_cast<int>(socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) : -1;
    if (fd >= 0) {
        sockaddr_storage me{};
        socklen_t ml = sizeof(me);
        char text[INET6_ADDRSTRLEN] = {0};
        if (connect(fd, reinterpret_cast<sockaddr*>(&to), len) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&me), &ml) == 0) {
            const void* a = me.ss_family == AF_INET6
                                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&me)->sin6_addr)
                                : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&me)->sin_addr);
            if (inet_ntop(me.ss_family, a, text, sizeof(text)))
                found = me.ss_family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
        }
        Ferrolite::close_socket(fd);
    }
    // Without a route the agent's address serves. A wildcard is nothing a peer could send to, so
    // it is replaced by loopback.
    if (found.empty() && m_agent) found = m_agent->get_ip(std::string());
    if (found.empty() || found == "0.0.0.0" || found == "::") found = "127.0.0.1";
    return found;
}

int SIPManager::add_device(const sip_device& device) {
    // worked out before the lock: it asks the kernel for a route
    const std::string host = local_address(device.source.empty() ? device.host : device.source);
    CAutoLock lock(m_lock);
    auto it = m_devices.find(device.id);
    if (it == m_devices.end()) {
        sip_device d = device;
        d.stream_host = host;
        int64_t now = now_ms();
        // Milliseconds are split the way timeval wants them: 1042 gives 1 s and 42000 us.
        d.heartbeat.tv_sec = now / 1000;
        d.heartbeat.tv_usec = (now % 1000) * 1000;
        // The map's entry owns its media, so pointers copied in from the caller's record must not
        // stay: they would be deleted from here as well.
        d.applications.clear();
        d.channels.clear();
        m_devices.emplace(device.id, std::move(d));
        log_info("sip-manager add device(url: %s, host: %s:%s)!", device.id.c_str(), device.host.c_str(),
                 device.port.c_str());
    } else {
        // a device that moved is invited at its new address from now on;
        // a registration is a sign of life as much as a keep-alive
        it->second.host = device.host;
        // stream_host is left as it was. Running media was started under a URL built from it, and
        // unInital has to get the same URL.
        it->second.port = device.port;
        it->second.source = device.source;
        int64_t now = now_ms();
        it->second.heartbeat.tv_sec = now / 1000;
        it->second.heartbeat.tv_usec = (now % 1000) * 1000;
    }
    return 1;
}

// False tells the caller that the device is not registered; a keep-alive does not add it.
bool SIPManager::heartbeat_device(const std::string& id) {
    CAutoLock lock(m_lock);
    auto it = m_devices.find(id);
    if (it == m_devices.end()) return false;
    int64_t now = now_ms();
    it->second.heartbeat.tv_sec = now / 1000;
    it->second.heartbeat.tv_usec = (now % 1000) * 1000;
    return true;
}

bool SIPManager::has_device(const std::string& id) {
    CAutoLock lock(m_lock);
    return m_devices.count(id) != 0;
}

// Empty for an unknown device as well as for one stored without a source.
std::string SIPManager::device_source(const std::string& id) {
    CAutoLock lock(m_lock);
    auto it = m_devices.find(id);
    return it == m_devices.end() ? std::string() : it->second.source;
}

// Takes over app and deletes it. The caller must have removed it from its map already and must not
// hold m_lock, since the BYE and the media stop are slow.
void SIPManager::end_application(SipMedia* app, const std::string& device, const std::string& channel,
                                 const std::string& host, bool bye) {
    log_info("sip-manager delete application(obj: %p, url: %s.%s)!", static_cast<void*>(app), device.c_str(),
             channel.c_str());
    if (bye && m_agent) {
        // Copied from app while it still exists. The agent gets nothing else to find the call by.
        sip_call call;
        call.cid = app->cid;
        call.did = app->did;
        call.route = app->route;
        m_agent->sip_call_stop(call);
    }
    app->unInital(rtmp_url(host, channel));
    delete app;
}

bool SIPManager::del_device(const std::string& id) {
    CAutoLock lock(m_lock);
    auto it = m_devices.find(id);
    if (it == m_devices.end()) return false;
    std::string host = it->second.stream_host;
    std::map<std::string, SipMedia*> apps;
    // What is needed later is moved out before the erase, which makes the iterator invalid. The
    // endings then run without the lock, and other threads no longer find the device.
    apps.swap(it->second.applications);
    std::list<sip_channel> channels;
    channels.swap(it->second.channels);
    m_devices.erase(it);
    // The closing bracket is part of the prefix, so leaving device 12 does not also drop the texts
    // of 123.
    m_refusals.forget("sip-manager device(url: " + id + ")");
    lock.unlock();
    for (auto& [ch, app] : apps) end_application(app, id, ch, host, true);
    for (const auto& c : channels) log_info("sip-manager delete channel(url: %s.%s)!", id.c_str(), c.id.c_str());
    log_info("sip-manager delete device(url: %s)!", id.c_str());
    return true;
}

// False means an unknown device. A channel already listed gets its details refreshed with no new
// INVITE, and an item over the limit is skipped yet still answered with true.
bool SIPManager::add_channel(const std::string& device, const sip_channel& channel) {
    CAutoLock lock(m_lock);
    auto it = m_devices.find(device);
    if (it == m_devices.end()) return false;
    for (auto& c : it->second.channels) {
        if (c.id == channel.id) {
            c = channel;
            return true;
        }
    }
    if (it->second.channels.size() >= kMaxChannels) {
        // The text holds no channel id, so all skipped items of a device count under one key
        // instead of filling the table. The logged line names the first of them.
        const std::string text = "sip-manager device(url: " + device + ") channel limit (" +
                                 std::to_string(kMaxChannels) + "): catalog items skipped";
        if (m_refusals.first(text))
            log_info("sip-manager device(url: %s) channel limit (%d): catalog item %s skipped", device.c_str(),
                     static_cast<int>(kMaxChannels), channel.id.c_str());
        return true;
    }
    it->second.channels.push_back(channel);
    log_info("sip-manager add channel(url: %s.%s)!", device.c_str(), channel.id.c_str());
    // gb28181_call_start takes the lock itself and does its slow part, the route and the INVITE,
    // outside it.
    lock.unlock();
    gb28181_call_start(device, channel.id);
    return true;
}

// Removes the list entry alone and is true even when the channel was not listed. Running media
// goes on until its call ends or times out; time_loop then no longer invites the channel.
bool SIPManager::del_channel(const std::string& device, const std::string& channel) {
    CAutoLock lock(m_lock);
    auto it = m_devices.find(device);
    if (it == m_devices.end()) return false;
    for (auto c = it->second.channels.begin(); c != it->second.channels.end(); ++c) {
        if (c->id == channel) {
            it->second.channels.erase(c);
            log_info("sip-manager delete channel(url: %s.%s)!", device.c_str(), channel.c_str());
            break;
        }
    }
    return true;
}

size_t SIPManager::channel_count(const std::string& device) {
    CAutoLock lock(m_lock);
    auto it = m_devices.find(device);
    return it == m_devices.end() ? 0 : it->second.channels.size();
}

bool SIPManager::has_application(const std::string& device, const std::string& channel) {
    CAutoLock lock(m_lock);
    auto it = m_devices.find(device);
    return it != m_devices.end() && it->second.applications.count(channel) != 0;
}

// Prepares the media of a listed channel, then hands the INVITE to the agent. Returns 0 after
// that, 2017 for an unknown device or channel or a stopped service, 2024 while media runs or is
// still being ended, and 1005 when there is no media object or no port.
int SIPManager::gb28181_call_start(const std::string& device, const std::string& channel) {
    CAutoLock lock(m_lock);
    auto it = m_devices.find(device);
    if (it == m_devices.end()) return 2017;
    sip_device& dev = it->second;
    bool listed = false;
    for (const auto& c : dev.channels)
        if (c.id == channel) { listed = true; break; }
    if (!listed) return 2017;
    // Media still being torn down uses the same URL, so a new start has to wait until that ending
    // is finished.
    if (dev.applications.count(channel) || dev.ending.count(channel)) return 2024;
    if (m_stopped.load()) return 2017;  // no new media once the service stopped
    SipMedia* app = m_factory ? m_factory() : nullptr;
    if (!app) return 1005;
    app->inital(rtmp_url(dev.stream_host, channel));
    // the media comes from where the device signals (or where its answer says)
    app->allow_source(dev.source.empty() ? dev.host : dev.source);
    uint16_t rtp_port = app->get_rtp_port();
    if (rtp_port == 0) {
        // port 0 would refuse the stream: no INVITE, the next pass tries again
        log_error("sip-manager application(url: %s.%s) no port", device.c_str(), channel.c_str());
        // dev may vanish once the lock is open, hence the copy. app is not in the map yet, so no
        // other path can delete it.
        std::string url = rtmp_url(dev.stream_host, channel);
        lock.unlock();
        app->unInital(url);
        delete app;
        return 1005;
    }
    // Stored before the INVITE goes out, because the answer looks it up in gb28181_call_update.
    dev.applications.emplace(channel, app);
    sip_call call;
    call.device = device;
    call.channel = channel;
    call.host = dev.host;
    call.domain = dev.domain;
    call.port = static_cast<uint16_t>(read_u32(dev.port));
    call.rtp_port = rtp_port;
    const std::string peer = dev.source.empty() ? dev.host : dev.source;
    // From here neither dev nor app may be followed, as another thread can remove both. The call
    // holds copies, and the log line prints just the pointer's value.
    lock.unlock();
    // asks the kernel for a route: outside the lock
    call.media_host = local_address(peer);
    log_info("sip-manager add application(obj: %p, url: %s.%s)!", static_cast<void*>(app), device.c_str(),
             channel.c_str());
    if (m_agent) m_agent->sip_call_start(call);
    return 0;
}

int SIPManager::gb28181_call_update(const sip_call& call) {
    CAutoLock lock(m_lock);
    auto it = m_devices.find(call.device);
    if (it == m_devices.end()) return 2017;
    auto a = it->second.applications.find(call.channel);
    if (a == it->second.applications.end()) return 2017;
    // Kept for the BYE that end_application or gb28181_call_stop sends later.
    a->second->cid = call.cid;
    a->second->did = call.did;
    a->second->route = call.route;
    // The answer can name another media address than the signalling one; it is allowed before the
    // SDP is applied.
    if (!call.media_source.empty()) a->second->allow_source(call.media_source);
    a->second->set_sdp(call.sdp, it->second.domain);
    return 0;
}

// Ends the media without a BYE, as for a call that is already over. The channel stays listed, so a
// later time_loop pass invites it again.
int SIPManager::gb28181_call_finish(const std::string& device, const std::string& channel) {
    CAutoLock lock(m_lock);
    auto it = m_devices.find(device);
    if (it == m_devices.end()) return 2017;
    auto a = it->second.applications.find(channel);
    if (a == it->second.applications.end()) return 2017;
    SipMedia* app = a->second;
    it->second.applications.erase(a);
    std::string host = it->second.stream_host;
    lock.unlock();
    end_application(app, device, channel, host, false);
    return 0;
}

// Sends the BYE and leaves the media registered; gb28181_call_finish, a timeout or the device's
// removal takes it out.
int SIPManager::gb28181_call_stop(const std::string& device, const std::string& channel) {
    CAutoLock lock(m_lock);
    auto it = m_devices.find(device);
    if (it == m_devices.end()) return 2017;
    auto a = it->second.applications.find(channel);
    if (a == it->second.applications.end()) return 2017;
    sip_call call;
    call.cid = a->second->cid;
    call.did = a->second->did;
    call.route = a->second->route;
    lock.unlock();
    if (m_agent) m_agent->sip_call_stop(call);
    return 0;
}

// Makes its decisions under m_lock, then logs, queues the teardowns and starts channels after
// releasing it. A failed start needs no record: the channel still lacks media at the next pass and
// is picked up again.
void SIPManager::time_loop() {
    if (!Config::mSipEnable || m_stopped.load()) return;
    struct Ending {
        std::string device, channel, host;
        SipMedia* app;
    };
    std::vector<std::string> expired;
    std::vector<std::pair<std::string, std::string>> starts;
    std::vector<Ending> endings;
    std::vector<std::pair<std::string, uint64_t>> refused;
    std::vector<std::string> refusals;
    {
        CAutoLock lock(m_lock);
        refused = m_refusals.take_more();
        // Three call timeouts without a sign of life, in milliseconds: a setting of 60 gives
        // 180000, so the device goes after three minutes.
        int64_t limit = 3000LL * Config::mSipCallTimeout;
        for (auto& [id, dev] : m_devices) {
            int64_t now = now_ms();
            int64_t then = static_cast<int64_t>(dev.heartbeat.tv_sec) * 1000 + dev.heartbeat.tv_usec / 1000;
            const bool gone = now - then >= limit;
            if (gone) expired.push_back(id);
            for (const auto& c : dev.channels) {
                // Runs before this device's timeouts are handled, so a channel whose media ends in
                // this pass is invited at the next one at the earliest.
                if (gone || dev.applications.count(c.id) || dev.ending.count(c.id)) continue;
                auto b = dev.backoff.find(c.id);
                if (b != dev.backoff.end() && now < b->second.until) continue;
                starts.emplace_back(id, c.id);
            }
            for (auto a = dev.applications.begin(); a != dev.applications.end();) {
                if (a->second->timeout()) {
                    if (const int type = a->second->refused_video()) {
                        // re-inviting at once would only repeat the refusal
                        auto& b = dev.backoff[a->first];
                        // A wait of 0 marks the first refusal, the one that gets logged. Later
                        // waits double from kRefusedFirstMs to two and four times that, up to
                        // kRefusedMaxMs. Removing the device drops the entry, and the waits start
                        // over.
                        const bool first = b.wait_ms == 0;
                        b.wait_ms = first ? kRefusedFirstMs : std::min(b.wait_ms * 2, kRefusedMaxMs);
                        b.until = now + b.wait_ms;
                        if (first) {
                            char hex[8];
                            std::snprintf(hex, sizeof hex, "0x%02x", type & 0xff);
                            refusals.push_back("sip-manager channel(url: " + id + "." + a->first + ") sends " +
                                               gb_ps_video_name(type) + " video (stream type " + hex +
                                               ") in PS, which is not carried: invited again after " +
                                               std::to_string(b.wait_ms / 1000) + " s, then less often");
                        }
                    }
                    endings.push_back({id, a->first, dev.stream_host, a->second});
                    // Counted in the same locked stretch that removes the media, so no start can
                    // slip in before the queued ending has run.
                    ++dev.ending[a->first];
                    a = dev.applications.erase(a);
                } else {
                    ++a;
                }
            }
        }
    }
    for (const auto& [text, n] : refused)
        log_info("%s: %llu more", text.c_str(), static_cast<unsigned long long>(n));
    for (const auto& text : refusals) log_info("%s", text.c_str());
    // a BYE and a media stop take tens of milliseconds each: off the timer,
    // which serves the other services' passes too
    for (const auto& id : expired) {
        log_info("sip-manager device(url: %s) timeout!", id.c_str());
        // id is copied into the job, because expired is gone by the time the reaper may get to it.
        reap([this, id] { del_device(id); });
    }
    for (auto& e : endings)
        reap([this, e] {
            end_application(e.app, e.device, e.channel, e.host, true);
            CAutoLock lock(m_lock);
            auto it = m_devices.find(e.device);
            // While the ending was queued the device may have left, or registered anew without
            // this count; neither leaves anything to lower.
            if (it == m_devices.end()) return;
            auto k = it->second.ending.find(e.channel);
            // The entry is erased at zero because the start checks test for its presence, not its
            // value. This is what opens the channel for a new INVITE.
            if (k != it->second.ending.end() && --k->second <= 0) it->second.ending.erase(k);
        });
    // The registry may have changed since the lock was released, so gb28181_call_start tests
    // everything again.
    for (const auto& [dev, ch] : starts) gb28181_call_start(dev, ch);
}

// Lets the queued endings finish first, as they use the registry. The media is then deleted
// outside the lock, with neither a BYE nor unInital.
void SIPManager::reset_for_test() {
    wait_endings();
    std::unordered_map<std::string, sip_device> devices;
    {
        CAutoLock lock(m_lock);
        devices.swap(m_devices);
        m_platforms.clear();
    }
    for (auto& [id, dev] : devices)
        for (auto& [ch, app] : dev.applications) delete app;
}
