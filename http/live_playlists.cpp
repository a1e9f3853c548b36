#include "http/live_playlists.h"

#include <map>
#include <mutex>

namespace {

std::mutex g_lock;
// a count: two writers may name one path for a moment (a stream that
// leaves while its next publisher arrives)
std::map<std::string, int>& paths() {
    static std::map<std::string, int> p;
    return p;
}

}  // namespace

void LivePlaylists::add(const std::string& path) {
    std::lock_guard<std::mutex> g(g_lock);
    ++paths()[path];
}

void LivePlaylists::remove(const std::string& path) {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = paths().find(path);
    if (it != paths().end() && --it->second <= 0) paths().erase(it);
}

bool LivePlaylists::has(const std::string& path) {
    std::lock_guard<std::mutex> g(g_lock);
    return paths().count(path) != 0;
}
