#pragma once
// The config command's document: the running settings as JSON, and a POST
// body checked in full and written into config.xml's document in memory.
#include <cstdint>
#include <functional>
#include <string>

#include <json/value.h>

#include "api/api_bodies.h"
#include "core/markup.h"

namespace api_body {

struct config_plan {
    bool has_auth_url{false};
    std::string auth_url;
    bool has_turn_enable{false};
    bool turn_enable{false};
    Json::Value reply;  // {"http_port", "bak_config"}
};

struct config_probes {
    // is another process holding this port (udp: datagram socket)?
    std::function<bool(uint16_t port, bool udp)> port_used;
    // do key and certificate files load?
    std::function<bool(const std::string& key, const std::string& cert)> tls_ok;
};

// `doc` as loaded from config.xml; it is changed only when the answer is 200.
outcome config_rewrite(const std::string& body, CMarkup& doc, const config_probes& probes, config_plan& plan);
// The GET answer, ten sections of running values.
Json::Value config_document();
// http:// or https:// with a host, or empty.
bool auth_url_acceptable(const std::string& url);

}  // namespace api_body

// The configuration backup as a start found it: a successful start drops
// that file, never one a config POST wrote while the services came up. The
// file is held open, so its inode cannot pass to a replacement (Windows
// compares the volume and file index instead).
class backup_stamp {
public:
    backup_stamp() = default;
    ~backup_stamp();
    backup_stamp(const backup_stamp&) = delete;
    backup_stamp& operator=(const backup_stamp&) = delete;
    bool exists() const { return m_fd >= 0; }

private:
    friend void take_backup_stamp(backup_stamp& out, const std::string& path);
    friend bool drop_stale_backup(backup_stamp& before, const std::string& path);
    int m_fd{-1};
    uint64_t m_dev{0}, m_ino{0};
    uint64_t m_when{0};  // Windows: creation and last-write times folded
};
void take_backup_stamp(backup_stamp& out, const std::string& path = "apicall.xml");
// true when the file is still the one `before` found and is deleted now
bool drop_stale_backup(backup_stamp& before, const std::string& path = "apicall.xml");
