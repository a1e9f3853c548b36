// Policy, configuration, black-list and GB28181 commands. Each POST holds its
// file's own lock from load to apply, taken before any service lock: the
// whole body is checked and the document rewritten in memory, then saved,
// and only a saved request changes what runs.
#include "core/platform.h"
#include <fcntl.h>
#include <sys/stat.h>

#include <json/value.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "api/api_bodies.h"
#include "api/api_config.h"
#include "api/gb28181_hook.h"
#include "api/http_api.h"
#include "core/config.h"
#include "core/files.h"
#include "core/log.h"
#include "core/markup.h"
#ifdef _WIN32
#include "core/text_win.h"
#endif
#include "http/http_package.h"
#include "http/http_session.h"
#include "net/address.h"
#include "rtc/dtls_socket.h"
#include "rtmp/rtmp_manager.h"

using namespace api_body;

namespace {

std::mutex g_policyFile;
std::mutex g_configFile;
std::mutex g_ipblackFile;
std::mutex g_gbFile;

const char* kJson = "application/json";

// The reason goes in the body too: a client sees what to mend without
// reading the status line.
void answer(HTTPSession* session, const outcome& r) {
    const std::string body = r.reason + "\n";
    HttpResponse res(session->response_version(), session->response_close());
    res.init_failed(std::to_string(r.code), r.reason, session->response_origin(), body.size());
    session->send_text(res.get_header() + body);
}

void send_saved(HTTPSession* session, const Json::Value& reply) { session->send_ok(reply.toStyledString(), kJson); }

// A failed save is the server's own: the reason carries the system's word.
outcome save_failed(const char* what, int err) {
    std::string reason = what;
    if (err != 0) reason += std::string(": ") + strerror(err);
    log_info("http-api %s", reason.c_str());
    return outcome{500, reason};
}

bool save(const CMarkup& doc, const char* path, int& err) {
    errno = 0;
    const bool ok = doc.Save(path);
    err = ok ? 0 : errno;
    return ok;
}

std::vector<gb_platform> running_platforms(const gb28181_hook& hook) {
    std::vector<gb_platform> list;
    hook.get(list);
    return list;
}

}  // namespace

#ifdef _WIN32
namespace {

// The volume and file index name a file as device and inode do. An index
// can come back for a replacement (wine hands out the host's inodes, which
// are reused at once), so the file's creation and last-write times are
// compared as well.
bool file_identity(const std::string& path, uint64_t& volume, uint64_t& index, uint64_t& when) {
    HANDLE h = CreateFileW(wtext::tu2w(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (!ok) return false;
    volume = info.dwVolumeSerialNumber;
    index = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    const uint64_t born = (uint64_t(info.ftCreationTime.dwHighDateTime) << 32) | info.ftCreationTime.dwLowDateTime;
    const uint64_t wrote = (uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    when = born * 1000003u ^ wrote;
    return true;
}

}  // namespace

// Not held open here: an open handle would keep the replace of a POST from
// taking the name. m_fd only marks the stamp as taken.
backup_stamp::~backup_stamp() = default;

void take_backup_stamp(backup_stamp& out, const std::string& path) {
    std::lock_guard<std::mutex> lock(g_configFile);
    if (file_identity(path, out.m_dev, out.m_ino, out.m_when)) out.m_fd = 0;
}

bool drop_stale_backup(backup_stamp& before, const std::string& path) {
    if (before.m_fd < 0) return false;
    bool dropped = false;
    {
        std::lock_guard<std::mutex> lock(g_configFile);
        uint64_t volume = 0, index = 0, when = 0;
        if (file_identity(path, volume, index, when) && volume == before.m_dev && index == before.m_ino &&
            when == before.m_when)
            dropped = Ferrolite::delete_file(path);
    }
    before.m_fd = -1;
    return dropped;
}
#else
backup_stamp::~backup_stamp() {
    if (m_fd >= 0) close(m_fd);
}

void take_backup_stamp(backup_stamp& out, const std::string& path) {
    std::lock_guard<std::mutex> lock(g_configFile);
    struct stat st {};
    const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return;
    }
    out.m_fd = fd;
    out.m_dev = uint64_t(st.st_dev);
    out.m_ino = uint64_t(st.st_ino);
}

// A POST replaces the file through a rename, so a replacement is another
// inode; under the POST's lock nothing replaces it in between.
bool drop_stale_backup(backup_stamp& before, const std::string& path) {
    if (before.m_fd < 0) return false;
    bool dropped = false;
    {
        std::lock_guard<std::mutex> lock(g_configFile);
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && uint64_t(st.st_dev) == before.m_dev && uint64_t(st.st_ino) == before.m_ino)
            dropped = Ferrolite::delete_file(path);
    }
    close(before.m_fd);
    before.m_fd = -1;
    return dropped;
}
#endif

int HTTPApi::policy(HTTPSession* s, HttpPackage& r) {
    if (r.is_get()) return get_policy(s, r);
    if (r.is_post()) return set_policy(s, r);
    if (refuse_remote(s, r)) return 0;
    s->send_failed("501", "Not Implemented");
    return 0;
}

int HTTPApi::get_policy(HTTPSession* s, HttpPackage& r) {
    if (refuse_remote(s, r)) return 0;
    RTMPManager::rule_map urls, vhosts;
    rtmpManager.getPolicy(urls, vhosts);
    Json::Value out(Json::objectValue);
    out["urls"] = Json::Value(Json::arrayValue);
    out["vhosts"] = Json::Value(Json::arrayValue);
    auto targets = [](const rtmp_vhost& rule) {
        Json::Value fw;
        for (const rtmp_fwdurl& f : rule.forwards) {
            Json::Value e(Json::objectValue);
            e["host"] = f.url;
            e["rewrite"] = f.rewrite;
            fw.append(e);
        }
        return fw;
    };
    for (auto& kv : vhosts) {
        Json::Value e(Json::objectValue);
        e["vhost"] = kv.first;
        e["forward"] = targets(kv.second);
        out["vhosts"].append(e);
    }
    for (auto& kv : urls) {
        Json::Value e(Json::objectValue);
        e["url"] = kv.first;
        e["forward"] = targets(kv.second);
        out["urls"].append(e);
    }
    s->send_ok(out.toStyledString(), kJson);
    return 0;
}

int HTTPApi::set_policy(HTTPSession* s, HttpPackage& r) {
    if (refuse_remote(s, r)) return 0;
    std::lock_guard<std::mutex> lock(g_policyFile);
    CMarkup doc;
    // a server that never had rules starts its file with the first POST
    if (!doc.Load("policy.xml") && !(doc.GetStatus() == CMarkup::kMissing && doc.SetDoc("<policy/>"))) {
        answer(s, outcome{500, "Open policy file failed"});
        return 0;
    }
    policy_plan plan;
    outcome res = policy_rewrite(r.get_body(), doc, plan);
    if (!res.ok()) {
        answer(s, res);
        return 0;
    }
    int err = 0;
    if (!save(doc, "policy.xml", err)) {
        answer(s, save_failed("Save policy file failed", err));
        return 0;
    }
    // a kind the request lacks keeps its running rules, as the file does
    if (!plan.has_urls || !plan.has_vhosts) {
        RTMPManager::rule_map urls, vhosts;
        rtmpManager.getPolicy(urls, vhosts);
        if (!plan.has_urls) plan.urls.swap(urls);
        if (!plan.has_vhosts) plan.vhosts.swap(vhosts);
    }
    // in force before the answer, so the caller's next request meets it
    rtmpManager.setPolicy(plan.urls, plan.vhosts);
    send_saved(s, plan.reply);
    return 0;
}

int HTTPApi::config(HTTPSession* s, HttpPackage& r) {
    if (r.is_get()) return get_config(s, r);
    if (r.is_post()) return set_config(s, r);
    if (refuse_remote(s, r)) return 0;
    s->send_failed("400", "Bad Request");
    return 0;
}

int HTTPApi::get_config(HTTPSession* s, HttpPackage& r) {
    if (refuse_remote(s, r)) return 0;
    s->send_ok(config_document().toStyledString(), kJson);
    return 0;
}

int HTTPApi::set_config(HTTPSession* s, HttpPackage& r) {
    if (refuse_remote(s, r)) return 0;
    std::lock_guard<std::mutex> lock(g_configFile);
    CMarkup doc;
    if (!doc.Load("config.xml")) {
        answer(s, outcome{500, "Open config failed"});
        return 0;
    }
    config_probes probes;
    probes.port_used = [](uint16_t port, bool udp) { return Ferrolite::is_port_used(port, udp ? 2 : 1); };
    probes.tls_ok = [](const std::string& key, const std::string& cert) {
        return dtls::DtlsSocketContext::IsValid(key, cert) == 0;
    };
    config_plan plan;
    outcome res = config_rewrite(r.get_body(), doc, probes, plan);
    if (!res.ok()) {
        answer(s, res);
        return 0;
    }
    // the previous file is replaced only by a complete copy
    errno = 0;
    int err = 0;
    const bool copied = Ferrolite::copy_file("config.xml", "apicall.xml");
    if (!copied) err = errno;
    if (!copied || !save(doc, "config.xml", err)) {
        answer(s, save_failed("Backup config file failed", err));
        return 0;
    }
    if (plan.has_auth_url && !set_auth_url(plan.auth_url)) log_info("set auth url failed");
    if (plan.has_turn_enable) Config::mTurnEnable = plan.turn_enable;
    send_saved(s, plan.reply);
    return 0;
}

int HTTPApi::ipblack(HTTPSession* s, HttpPackage& r) {
    if (r.is_get()) return get_ipblack(s, r);
    if (r.is_post()) return set_ipblack(s, r);
    if (refuse_remote(s, r)) return 0;
    s->send_failed("501", "Not Implemented");
    return 0;
}

int HTTPApi::get_ipblack(HTTPSession* s, HttpPackage& r) {
    if (refuse_remote(s, r)) return 0;
    Json::Value out;
    {
        std::lock_guard<std::mutex> lock(g_ipblackFile);
        CMarkup doc;
        if (!doc.Load("ipblack.xml") || !ipblack_read(doc, out)) {
            // a GET may be a HEAD: no body here
            s->send_failed("500", "Open ipblack file failed");
            return 0;
        }
    }
    s->send_ok(out.toStyledString(), kJson);
    return 0;
}

int HTTPApi::set_ipblack(HTTPSession* s, HttpPackage& r) {
    if (refuse_remote(s, r)) return 0;
    std::lock_guard<std::mutex> lock(g_ipblackFile);
    CMarkup doc;
    if (!doc.Load("ipblack.xml")) {
        answer(s, outcome{500, "Open ipblack file failed"});
        return 0;
    }
    ipblack_plan plan;
    outcome res = ipblack_rewrite(r.get_body(), doc, plan);
    if (!res.ok()) {
        answer(s, res);
        return 0;
    }
    int err = 0;
    if (!save(doc, "ipblack.xml", err)) {
        answer(s, save_failed("Save ipblack file failed", err));
        return 0;
    }
    if (plan.has[0]) {
        Ferrolite::swap_tcp4_black(plan.v4[0]);
        Ferrolite::swap_tcp6_black(plan.v6[0]);
    }
    if (plan.has[1]) {
        Ferrolite::swap_udp4_black(plan.v4[1]);
        Ferrolite::swap_udp6_black(plan.v6[1]);
    }
    // the lists as a GET now reads them
    Json::Value saved;
    if (!ipblack_read(doc, saved)) saved = Json::Value(Json::objectValue);
    send_saved(s, saved);
    return 0;
}

int HTTPApi::gb28181(HTTPSession* s, HttpPackage& r) {
    if (r.is_get()) return get_gb28181(s, r);
    if (r.is_post()) return set_gb28181(s, r);
    if (refuse_remote(s, r)) return 0;
    s->send_failed("501", "Not Implemented");
    return 0;
}

int HTTPApi::get_gb28181(HTTPSession* s, HttpPackage& r) {
    if (refuse_remote(s, r)) return 0;
    gb28181_hook hook = get_gb28181_hook();
    if (!hook) {
        s->send_failed("501", "Not Implemented");
        return 0;
    }
    s->send_ok(gb28181_document(running_platforms(hook)).toStyledString(), kJson);
    return 0;
}

int HTTPApi::set_gb28181(HTTPSession* s, HttpPackage& r) {
    if (refuse_remote(s, r)) return 0;
    gb28181_hook hook = get_gb28181_hook();
    if (!hook) {
        s->send_failed("501", "Not Implemented");
        return 0;
    }
    std::lock_guard<std::mutex> lock(g_gbFile);
    CMarkup doc;
    if (!doc.Load("gb28181.xml")) {
        answer(s, outcome{500, "Open gb28181 file failed"});
        return 0;
    }
    std::vector<gb_platform> next;
    outcome res = gb28181_rewrite(r.get_body(), doc, running_platforms(hook), next);
    if (!res.ok()) {
        answer(s, res);
        return 0;
    }
    int err = 0;
    if (!save(doc, "gb28181.xml", err)) {
        answer(s, save_failed("Save gb28181 file failed", err));
        return 0;
    }
    hook.set(next);
    // the platforms as a GET now answers them, an empty list as []
    Json::Value saved = gb28181_document(next);
    if (saved.isNull()) saved = Json::Value(Json::arrayValue);
    send_saved(s, saved);
    return 0;
}
