#include "api/http_center.h"

#include "core/config.h"
#include "core/result.h"

HTTPCenter httpCenter;

HTTPCenter::HTTPCenter() = default;
HTTPCenter::~HTTPCenter() = default;

int HTTPCenter::start() { return 0; }
int HTTPCenter::stop() { return 0; }

int HTTPCenter::verify() {
    return Config::mCenterID.empty() || Config::mCenterUrl.empty() || Config::mCenterRtmp.empty() ||
                   Config::mCenterHttp.empty()
               ? -1
               : 0;
}

const std::string& HTTPCenter::center_id() { return Config::mCenterID; }

int HTTPCenter::add_stream(const std::string&, const std::string&, bool) { return 0; }
int HTTPCenter::del_stream(const std::string&, const std::string&, bool) { return 0; }
int HTTPCenter::get_stream(const std::string&, const std::string&) { return 0; }
int HTTPCenter::new_task(const Ferrolite::center_task&) { return verify() == 0 ? 0 : -1; }
int HTTPCenter::execute() { return 0; }
size_t HTTPCenter::queued() { return 0; }
void HTTPCenter::set_env(const center_env& env) { m_env = env; }
void HTTPCenter::reset() {}
int HTTPCenter::read_reply(const std::string&, std::string&, std::string&) { return -1; }
bool HTTPCenter::read_find_answer(const std::string&, std::vector<center_peer>&, int&) { return false; }
std::string HTTPCenter::register_body(const std::deque<Ferrolite::center_task>&) { return {}; }
std::string HTTPCenter::streaminfo_body(const std::deque<Ferrolite::center_task>&) { return {}; }
std::string HTTPCenter::forward_body(const std::vector<std::string>&) { return {}; }
int HTTPCenter::exec_task() { return 0; }
int HTTPCenter::login() { return -1; }
int HTTPCenter::heartbeat() { return -1; }
int HTTPCenter::streamfind(const std::string&) { return -1; }
int HTTPCenter::streamplay(const std::vector<std::string>&, const std::string&) { return -1; }
int HTTPCenter::exec_sock(const std::string&, const std::string&, std::string&) { return -1; }
int HTTPCenter::queue_job(const Ferrolite::center_task&) { return 0; }
int64_t HTTPCenter::now() { return 0; }
