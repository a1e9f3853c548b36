/*
 * Keeps one process-wide hook under a mutex; readers get a copy and call it after the lock is
 * released.
 */
#include "api/gb28181_hook.h"

#include <mutex>

namespace api_body {

namespace {
std::mutex g_mutex;
gb28181_hook g_hook;
}  // namespace

void set_gb28181_hook(gb28181_hook hook) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hook = std::move(hook);
}

gb28181_hook get_gb28181_hook() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_hook;
}

}  // namespace api_body
