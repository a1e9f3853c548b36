#pragma once
// The GB28181 gateway's platform list as the API sees it. The gateway sets
// the hook when it starts; while unset the gb28181 command answers 501.
#include <functional>
#include <vector>

#include "api/api_bodies.h"

namespace api_body {

struct gb28181_hook {
    // copy of the running list
    std::function<void(std::vector<gb_platform>&)> get;
    // replaces it; devices under a platform that is gone are dropped
    std::function<void(const std::vector<gb_platform>&)> set;
    explicit operator bool() const { return get && set; }
};

void set_gb28181_hook(gb28181_hook hook);
gb28181_hook get_gb28181_hook();

}  // namespace api_body
