#pragma once
// The management-centre client as the stream registry sees it: the job
// record and the few calls the registry makes. The client lives in api/,
// above this layer; the program installs the calls before any service
// starts. Unset calls stand for "no centre".
#include <string>

namespace Ferrolite {

// One job of the centre client; copied by value into and out of its queue.
struct center_task {
    // 0 forward order, 1 stream on, 2 find stream, -1 stream off
    int task_kind{0};
    bool task_main{false};
    bool task_ssl{false};
    std::string task_url;
    std::string task_type;
    // host or host:port the stream is pushed to
    std::string task_forward;
    // application URL the stream is published under, or empty
    std::string task_rewrite;

    bool operator==(const center_task&) const = default;
};

constexpr int kCenterForward = 0;
constexpr int kCenterStreamOn = 1;
constexpr int kCenterFind = 2;
constexpr int kCenterStreamOff = -1;

}  // namespace Ferrolite

// Called with the registry lock held; the client takes only its queue lock,
// which is therefore always the inner one.
struct rtmp_center_link {
    // 0 when the centre settings are complete
    int (*verify)(){nullptr};
    int (*add_stream)(const std::string& type, const std::string& url, bool main){nullptr};
    int (*del_stream)(const std::string& type, const std::string& url, bool main){nullptr};
    int (*get_stream)(const std::string& type, const std::string& url){nullptr};
};
