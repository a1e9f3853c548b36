/*
 * Moves messages from sockets to command handlers and replies back. Input arrives on the servers'
 * threads, is cut into packages by the parsers and goes to a task pool: the TCP pool keyed by
 * connection id, the UDP pool for datagrams. The pool sinks then call im_run_message, and replies
 * leave through IMManager::send. A TCP connection is known outside its own callbacks by its id,
 * looked up under the listener's map lock, so a task that outlives its connection finds nothing
 * instead of a deleted handler. start() builds memory, file layer, servers and pools in that
 * order, and stop() ends the input before the pools and the file layer last.
 */
#include "im/im_manager.h"

#include <new>

#include "core/config.h"
#include "core/files.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/result.h"
#include "im/im_commands.h"
#include "im/im_result.h"
#include "net/address.h"
#include "net/base_sock.h"

using namespace im;

// The single service object. It owns both servers and both pools, so their threads hold pointers
// into it until stop() has returned.
IMManager imManager;

namespace {
// the payload of a closed connection's final task: the file layer hears of
// the close only after the connection's running message is done, so no
// message of it can register a task after the notice
char close_notice;

// a datagram the socket has no room for is lost as on the wire; Winsock
// reports that through its own error, not errno
#ifdef _WIN32
constexpr int kNoBuffers = WSAENOBUFS;
#else
// Compared with the socket error in IMManager::send, where a full buffer is reported as "try
// later" and not as a failure.
constexpr int kNoBuffers = ENOBUFS;
#endif
}  // namespace

// ---- connection ----

IMHandler::IMHandler(int sock, IMTcpServer* server, uint64_t conn_id, int64_t now_ms)
    : Ferrolite::CTcpHandler(sock, false, server), id(conn_id), last_package_ms(now_ms), m_owner(server) {}

// Gives back the messages the parser finished but nobody took, and the chain still waiting for its
// next package. Messages already handed to the pool are not the parser's any more.
IMHandler::~IMHandler() { parser.free(); }

// Runs after new bytes reached m_input. It first charges the bytes against the congestion limit,
// then lets the parser take whole packages, updates the two idle clocks from what the parser took,
// and last hands complete messages to the TCP pool. A result other than 0 ends the connection;
// messages still in the parser then go with the handler.
int IMHandler::parse_data() {
    // bytes of a partial package were counted when they came
    const int32_t arrived = m_input.stored - m_leftover;
    // Example: 10 bytes stayed in the ring last time and 50 are there now, so 40 arrived. Without
    // m_leftover a slow package would be charged again at each read.
    if (is_congested()) {
        // a peer that does not read its replies must not make us queue more
        m_congestedInput += arrived;
        if (m_congestedInput > kMaxInputWhileCongested) {
            log_info("ims connection %llu closed: it keeps sending while its output is congested",
                     static_cast<unsigned long long>(id));
            return kImNoMemory;
        }
    } else {
        // One read without congestion starts the count afresh, so the limit applies to a single
        // unbroken stretch of congestion, not to the connection's lifetime.
        m_congestedInput = 0;
    }
    const int32_t before = m_input.stored;
    const int rc = parser.push(m_input);
    m_leftover = m_input.stored;
    // the parser takes a package from the ring only once it is whole
    const int64_t now = im_steady_clock().now_ms();
    // The ring can shrink here only by whole packages, so less stored than before means at least
    // one was completed. Discard packages count too and keep the connection from being seen as
    // silent.
    const bool completed = m_input.stored < before;
    if (completed) last_package_ms.store(now);
    // Three cases: an empty ring has no partial package; bytes left behind a completed package
    // belong to a new one, whose time starts now; bytes added to an older partial package keep its
    // first time. A peer that trickles one byte at a time therefore cannot push the 30 s limit
    // forward.
    if (m_input.stored == 0)
        partial_since_ms.store(0);
    else if (completed || partial_since_ms.load() == 0)
        partial_since_ms.store(now);
    if (rc != 0) {
        log_info("ims connection %llu closed: %s", static_cast<unsigned long long>(id),
                 rc == kImFraming ? "framing error" : "no block for a package");
        return kImNoMemory;
    }
    while (im_css_package* msg = parser.get()) {
        // Dropped before its cost is taken, so it uses neither the byte allowance nor a task.
        if ((msg->cmd & kImCmdMask) == kImCmdDiscard) {
            im_css_free_package(msg);
            continue;
        }
        const int64_t cost = IMManager::message_cost(msg);
        // The limit is 8388608 bytes of waiting messages. The check comes before the message is
        // added, so a message that would pass the limit is freed here and the connection ends.
        if (queued.load() + cost > kMaxQueuedBytes) {
            im_css_free_package(msg);
            log_info("ims connection %llu closed: more than %lld bytes of messages wait to run",
                     static_cast<unsigned long long>(id), static_cast<long long>(kMaxQueuedBytes));
            return kImNoMemory;
        }
        // Counted before the message is queued: a pool thread may run it, and subtract its cost in
        // task_begin, before task_put returns. A refused message is still ours, so its cost is
        // taken back and it is freed.
        queued.fetch_add(cost);
        if (m_owner->manager().task_put(id, msg) != 0) {
            queued.fetch_sub(cost);
            im_css_free_package(msg);
        }
    }
    return 0;
}

// ---- TCP listener ----

IMTcpServer::IMTcpServer(IMManager& owner) : m_manager(owner) {
    m_lock.init();
    set_name("im-tcp-server");
}

IMTcpServer::~IMTcpServer() = default;

std::string IMTcpServer::start(const std::string& ip, unsigned short port, unsigned threads) {
    setPoolCount(1024);
    return xstart(ip, port, threads);
}

std::string IMTcpServer::stop() { return Ferrolite::CAppTcpServer::stop(); }

// Refuses the connection while the memory limit flag is set or when no handler can be allocated.
// Ids come from a counter and are not reused, unlike descriptors, so a late task or reply cannot
// reach a newer connection by mistake. The map stores a plain pointer; handleClose deletes the
// handler.
int IMTcpServer::handleNew(Ferrolite::tcp_new& ev) {
    if (Config::mMaxMemory.load()) return kImNoMemory;
    const uint64_t id = m_nextId.fetch_add(1);
    auto* h = new (std::nothrow) IMHandler(ev.fd, this, id, im_steady_clock().now_ms());
    if (!h) return kImNoMemory;
    ev.handler = h;
    CAutoLock g(m_lock);
    m_handlers.emplace(id, h);
    return 0;
}

// The order matters. Leaving the map first, under the lock, means no other thread can find the
// handler by id. close_task then drops the waiting messages, whose sinks look the id up, find
// nothing and leave the handler alone. Only after that is the handler deleted.
int IMTcpServer::handleClose(Ferrolite::tcp_event& ev) {
    auto* h = static_cast<IMHandler*>(ev.handler);
    if (!h) return 0;
    {
        CAutoLock g(m_lock);
        m_handlers.erase(h->id);
    }
    m_manager.close_task(h->id, h->m_peer);
    h->close();
    delete h;
    return 0;
}

int IMTcpServer::handleInput(Ferrolite::tcp_event& ev) { return ev.handler ? ev.handler->handleInput() : -1; }

int IMTcpServer::handleOutput(Ferrolite::tcp_event& ev) { return ev.handler ? ev.handler->handleOutput() : -1; }

// The map lock stays held during send_data, since handleClose needs the same lock before it can
// delete the handler. A connection marked closed but not yet removed counts as gone.
int IMTcpServer::send_handler(uint64_t id, const std::string& bytes) {
    CAutoLock g(m_lock);
    auto it = m_handlers.find(id);
    if (it == m_handlers.end() || it->second->is_closed()) return kImUnknownPeer;
    return it->second->send_data(bytes);
}

bool IMTcpServer::congested(uint64_t id) {
    CAutoLock g(m_lock);
    auto it = m_handlers.find(id);
    return it != m_handlers.end() && it->second->is_congested();
}

// Pairs with the fetch_add in parse_data, so cost must be the same message_cost that was added
// there. The peer address is copied out because the handler may be deleted once the lock is
// released.
bool IMTcpServer::task_begin(uint64_t id, int64_t cost, sockaddr_storage& remote) {
    CAutoLock g(m_lock);
    auto it = m_handlers.find(id);
    if (it == m_handlers.end()) return false;
    it->second->queued.fetch_sub(cost);
    remote = it->second->m_peer;
    return true;
}

// The partial-package rule is checked first and closes at once, whatever the file layer is doing.
// A silent connection is only reported, since the file layer must be asked about it without this
// lock. Example: with the last package 60000 ms ago the id is listed, with 59999 it is not.
std::vector<uint64_t> IMTcpServer::close_stalled(int64_t now_ms) {
    std::vector<uint64_t> silent;
    // app_close only marks the socket for its work thread and waits for
    // nothing but a running write, so holding the map lock is cheap
    CAutoLock g(m_lock);
    for (auto& [id, h] : m_handlers) {
        if (h->is_closed()) continue;
        const int64_t partial = h->partial_since_ms.load();
        if (partial != 0 && now_ms - partial >= IMHandler::kPartialPackageMs) {
            log_info("ims connection %llu closed: a package unfinished for %lld s", static_cast<unsigned long long>(id),
                     static_cast<long long>(IMHandler::kPartialPackageMs / 1000));
            h->app_close();
        } else if (now_ms - h->last_package_ms.load() >= IMHandler::kSilentMs) {
            silent.push_back(id);
        }
    }
    return silent;
}

void IMTcpServer::close_silent(uint64_t id, int64_t now_ms) {
    CAutoLock g(m_lock);
    auto it = m_handlers.find(id);
    if (it == m_handlers.end() || it->second->is_closed()) return;
    // The time is read again because a package may have been completed between close_stalled
    // listing the id and this call.
    if (now_ms - it->second->last_package_ms.load() < IMHandler::kSilentMs) return;
    log_info("ims connection %llu closed: no package for %lld s", static_cast<unsigned long long>(id),
             static_cast<long long>(IMHandler::kSilentMs / 1000));
    it->second->app_close();
}

size_t IMTcpServer::connections() {
    CAutoLock g(m_lock);
    return m_handlers.size();
}

// ---- UDP server ----

IMUdpServer::IMUdpServer(IMManager& owner) : Ferrolite::CAppUdpServer(true), m_manager(owner) {
    set_name("im-udp-server");
}

IMUdpServer::~IMUdpServer() = default;

// Completed messages are taken even when push reports an error, because one datagram can finish a
// message and then break a limit with a later package. The messages taken may also come from
// several datagrams, as a chain can span them.
int IMUdpServer::handleInput(Ferrolite::udp_event& ev) {
    static const im_steady_clock clock;
    const int rc = reader.push(reinterpret_cast<const uint8_t*>(ev.data), ev.length, ev.peer, clock.now_ms());
    while (im_css_package* msg = reader.get()) {
        const uint8_t cmd = msg->cmd & kImCmdMask;
        // nothing else has a UDP handler: drop it before it takes a pool slot
        if ((cmd != kImCmdOpen && cmd != kImCmdClose && cmd != kImCmdFile) || queued.load() >= kMaxQueued) {
            im_css_free_package(msg);
            continue;
        }
        // Raised before the hand-over for the same reason as the TCP byte count: the pool may run
        // the message, and lower the count, before task_put returns.
        queued.fetch_add(1);
        if (m_manager.task_put(msg) != 0) {
            queued.fetch_sub(1);
            im_css_free_package(msg);
        }
    }
    return rc == 0 ? 0 : kImNoMemory;
}

// ---- service ----

IMManager::IMManager() : tcp_server(*this), udp_server(*this) { m_lifeLock.init(); }

IMManager::~IMManager() = default;

// Sums the record size and the body length over the chain, so a flood of empty packages still
// costs something. Two packages with bodies of 100 and 200 bytes cost 300 plus two records. The
// TCP side computes this again when the message leaves the queue, so the chain must stay unchanged
// while it waits.
int64_t IMManager::message_cost(const im_css_package* msg) {
    int64_t n = 0;
    for (const im_css_package* p = msg; p; p = p->next) n += static_cast<int64_t>(sizeof(im_css_package) + p->body_len());
    return n;
}

// Leaves the file layer in use alone; start() picks this one up. It is moved from there, so a
// later start without a new call falls back to make_file_service.
void IMManager::set_file_service(std::unique_ptr<im_file_service> files) { m_nextFiles = std::move(files); }

// Returns an empty string on success and also when the service is disabled by configuration,
// otherwise the error text. After a failed step, undo takes down what was already started.
std::string IMManager::start() {
    if (!Config::mImsEnable) {
        log_info("the ims server disable");
        return {};
    }
    // what uploads cut short by a kill left behind
    if (const int left = Ferrolite::remove_upload_temps(Ferrolite::get_work_path(true) + "ims"))
        log_info("ims-manager removed %d unfinished upload(s)", left);
    Ferrolite::CBaseSock::inital();
    imMemory.init();
    // In place before the listener accepts, since connection threads and pool tasks read m_files
    // without a lock. It may be null, which is why its users here check it before a call.
    m_files = m_nextFiles ? std::move(m_nextFiles) : make_file_service(*this, m_clock);
    // The flags tell which parts are up, and these stop in the opposite order of their start. The
    // file layer and the memory pool go after them, when no task can use them any longer.
    auto undo = [this](bool tcp, bool udp, bool pool) {
        if (pool) tcp_pool.stop();
        if (udp) udp_server.stop();
        if (tcp) tcp_server.stop();
        m_files.reset();
        imMemory.unInit();
        Ferrolite::CBaseSock::unInital();
    };
    std::string err = tcp_server.start(Config::mImIP, Config::mImTcpPort, 16);
    if (!err.empty()) {
        undo(false, false, false);
        log_info("the ims server start failed.");
        return err;
    }
    std::string shown = Config::mImIP;
    if (shown.empty()) shown = Config::mHasIPv6 ? "::" : "0.0.0.0";
    log_info("the ims server ip: %s, port is: %d", shown.c_str(), Config::mImTcpPort);
    err = udp_server.xstart(Config::mImIP, Config::mImUdpPort, 1);
    if (!err.empty()) {
        undo(true, false, false);
        return err;
    }
    Ferrolite::ISTaskSink ts;
    ts.owner = this;
    ts.run = &IMManager::tcp_task_run;
    ts.free = &IMManager::tcp_task_free;
    ts.keep = &IMManager::tcp_task_keep;
    tcp_pool.setName("ims_tcp_task");
    tcp_pool.setProcAddr(ts);
    // the connection's byte count bounds its backlog, not a task count
    tcp_pool.setMaxAccTaskCount(0);
    if (tcp_pool.start(1, 4) != 0) {
        undo(true, true, false);
        return "the ims server start tcp task pool failed";
    }
    Ferrolite::utask_sink us;
    us.owner = this;
    us.run = &IMManager::udp_task_run;
    us.free = &IMManager::udp_task_free;
    udp_pool.setName("ims_udp_task");
    udp_pool.setProcAddr(us);
    if (udp_pool.start() != 0) {
        undo(true, true, true);
        return "the ims server start udp task pool failed";
    }
    // Set last: until then time_loop does nothing, and stop() returns without touching a
    // half-built service.
    m_running.store(true);
    return {};
}

// The exchange lets one caller through, so a second stop, or a stop without a successful start,
// returns at once. The life lock is released during the server and pool stops; time_loop sees
// m_running off in the meantime.
std::string IMManager::stop() {
    if (!Config::mImsEnable) {
        log_info("the ims server disable");
        return {};
    }
    {
        // no housekeeping pass is under way once this is off
        CAutoLock g(m_lifeLock);
        if (!m_running.exchange(false)) return {};
    }
    // the pools go before the UDP socket they send from closes (its
    // descriptor could be reused at once); the TCP side checks its map
    tcp_server.stop();
    tcp_pool.stop();
    udp_pool.stop();
    udp_server.stop();
    udp_server.reader.clear();
    {
        // Reached when no pool task runs, so nobody still holds the raw pointer handed to
        // im_run_message. Memory is shut down after this, as the file layer may still give back
        // messages it kept.
        CAutoLock g(m_lifeLock);
        if (m_files) m_files->stop();
        m_files.reset();
    }
    imMemory.unInit();
    Ferrolite::CBaseSock::unInital();
    return {};
}

// Holding the life lock for the whole pass keeps stop() from dropping the file layer in the middle
// of it.
void IMManager::time_loop() {
    if (!Config::mImsEnable) return;
    // the housekeeping thread may meet a stop half-way
    CAutoLock g(m_lifeLock);
    if (!m_running.load()) return;
    udp_server.reader.expire(m_clock.now_ms());
    if (m_files) m_files->time_loop();
    close_idle(m_clock.now_ms());
}

void IMManager::close_idle(int64_t now_ms) {
    // the file layer is asked outside the listener's lock, which comes after its own
    for (uint64_t id : tcp_server.close_stalled(now_ms))
        if (!m_files || !m_files->holds(im_sock::tcp(id, sockaddr_storage{}))) tcp_server.close_silent(id, now_ms);
}

// On success the message belongs to the pool and one of the sinks gives it back; on refusal it
// stays with the caller. The connection id is the task's id, which lets close_task drop the
// messages of one connection.
int IMManager::task_put(uint64_t conn, im_css_package* msg) {
    Ferrolite::_tagRunTask t;
    t.id = static_cast<int64_t>(conn);
    t.owner = &tcp_server;
    t.payload = msg;
    return tcp_pool.putTaskToQueue(t) == 0 ? 0 : kImPoolRefused;
}

int IMManager::task_put(im_css_package* msg) { return udp_pool.putTaskToQueue(msg) == 0 ? 0 : kImPoolRefused; }

// Drops the waiting messages first, then queues the close notice as the connection's last task,
// behind a message that may be running. If the pool refuses the notice, the file layer is told
// directly, so the close is not lost.
void IMManager::close_task(uint64_t conn, const sockaddr_storage& remote) {
    tcp_pool.freeTask(static_cast<long>(conn), nullptr);
    Ferrolite::_tagRunTask t;
    t.id = static_cast<int64_t>(conn);
    t.owner = &tcp_server;
    t.payload = &close_notice;
    t.last = 1;
    if (tcp_pool.putTaskToQueue(t) != 0 && m_files) m_files->peer_closed(im_sock::tcp(conn, remote));
}

// For UDP, 0 means the whole datagram was taken. A full buffer gives kWouldBlock so the caller can
// try again, other errors give -1. The socket error is read straight after the send, before
// another call can change it.
int IMManager::send(const im_sock& peer, const std::string& bytes) {
    if (peer.is_tcp) return tcp_server.send_handler(peer.conn, bytes);
    const int n = udp_server.send_to(const_cast<char*>(bytes.data()), static_cast<int>(bytes.size()), peer.addr, 0);
    if (n == static_cast<int>(bytes.size())) return 0;
    const int err = Ferrolite::sock_errno();
    return Ferrolite::sock_would_block(err) || err == kNoBuffers ? Ferrolite::kWouldBlock : -1;
}

// UDP has no output queue here, so a datagram peer is never congested.
bool IMManager::congested(const im_sock& peer) { return peer.is_tcp && tcp_server.congested(peer.conn); }

// ---- pool sinks ----

int IMManager::tcp_task_run(Ferrolite::_tagTaskRun& run, Ferrolite::task_stack_trace&) {
    auto* self = static_cast<IMManager*>(run.owner);
    auto* msg = static_cast<im_css_package*>(run.payload);
    if (!msg) {
        self->tcp_pool.freeTask(static_cast<long>(run.id), nullptr);
        return 0;
    }
    // The notice is told apart by its address alone; the pointer must not be used as a package
    // before this test.
    if (run.payload == &close_notice) {
        if (self->m_files) self->m_files->peer_closed(im_sock::tcp(static_cast<uint64_t>(run.id), sockaddr_storage{}));
        return 0;
    }
    sockaddr_storage remote{};
    // False means the connection closed while the message waited. It is freed unrun, as there is
    // nobody to answer.
    if (!self->tcp_server.task_begin(static_cast<uint64_t>(run.id), message_cost(msg), remote)) {
        im_css_free_package(msg);
        return 0;
    }
    const int rc = im_run_message(*self, self->m_files.get(), im_sock::tcp(static_cast<uint64_t>(run.id), remote), msg);
    // kImKeep means the message was taken over for later use, and whoever took it frees it. With
    // other results it ends here.
    if (rc != kImKeep) im_css_free_package(msg);
    return 0;
}

int IMManager::tcp_task_keep(Ferrolite::_tagTaskRun&) { return -2; }

// Called for tasks dropped without a run. The notice is static storage and must not be freed. A
// false task_begin is ignored: a connection that is gone took its byte count with it.
int IMManager::tcp_task_free(Ferrolite::_tagTaskRun& run) {
    auto* msg = static_cast<im_css_package*>(run.payload);
    if (!msg || run.payload == &close_notice) return 0;
    auto* self = static_cast<IMManager*>(run.owner);
    sockaddr_storage remote{};
    self->tcp_server.task_begin(static_cast<uint64_t>(run.id), message_cost(msg), remote);
    im_css_free_package(msg);
    return 0;
}

int IMManager::udp_task_run(Ferrolite::_tagTaskRun& run) {
    auto* self = static_cast<IMManager*>(run.owner);
    auto* msg = static_cast<im_css_package*>(run.payload);
    if (!msg) return kImNoPackage;
    // Lowered before the run, so the count covers waiting messages and not the one being handled.
    self->udp_server.queued.fetch_sub(1);
    const int rc = im_run_message(*self, self->m_files.get(), im_sock::udp(msg->addr), msg);
    if (rc != kImKeep) im_css_free_package(msg);
    return 0;
}

// Must lower the count as udp_task_run does; otherwise dropped messages would use up kMaxQueued
// and new datagrams would be refused for good.
int IMManager::udp_task_free(Ferrolite::_tagTaskRun& run) {
    auto* msg = static_cast<im_css_package*>(run.payload);
    if (!msg) return 0;
    static_cast<IMManager*>(run.owner)->udp_server.queued.fetch_sub(1);
    im_css_free_package(msg);
    return 0;
}
