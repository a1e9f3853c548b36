#pragma once
// The live playlists and manifests whose writers run now. Only these are
// served: a file of the live directory that no writer keeps (left by a
// killed run) belongs to no live stream. Any thread; its lock is a leaf,
// taken under no other and holding none.
#include <string>

class LivePlaylists {
public:
    static void add(const std::string& path);
    static void remove(const std::string& path);
    static bool has(const std::string& path);
};
