#pragma once
// One job of the management-centre client: a stream report, a find, or a
// forward order from a peer. Copied by value into and out of its queue.
#include <cstdint>
#include <string>

namespace Ferrolite {

struct center_task {
    int32_t task_kind{0};  // 0 forward order, 1 stream on, 2 find, -1 stream off
    bool task_main{false};  // the publisher is not an incoming forward
    bool task_ssl{false};   // forward orders: push over RTMPS
    std::string task_url;
    std::string task_type;
    std::string task_forward;  // forward orders: host[:port] to push to
    std::string task_rewrite;  // forward orders: application URL at the target
};

}  // namespace Ferrolite
