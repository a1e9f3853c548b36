/*
 * Rebuilds a path segment by segment in one pass over its bytes.
 */
#include "http/http_path.h"

// path and out must be different strings, since out is cleared before path is read. It stays empty
// on false.
bool http_normal_path(const std::string& path, std::string& out) {
    out.clear();
    std::string seg;
    std::string result;
    bool trailing = false;
    auto flush = [&](bool& bad) {
        if (seg == "..") bad = true;
        else if (!seg.empty() && seg != ".") {
            result.push_back('/');
            result.append(seg);
        }
        seg.clear();
    };
    bool bad = false;
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7F) return false;
        if (c == '/' || c == '\\') {
            flush(bad);
            if (bad) return false;
            trailing = true;
        } else {
            seg += static_cast<char>(c);
            trailing = false;
        }
    }
    // The last segment has no separator after it. "a//./b\" ends as "/a/b/".
    flush(bad);
    if (bad) return false;
    if (result.empty()) result.push_back('/');
    else if (trailing) result.push_back('/');
    out = result;
    return true;
}
