#pragma once
// Descriptors this process holds, to see that a test gives back what it took.
#include <dirent.h>

namespace test_support {

inline int count_fds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n - 1;  // the directory stream itself
}

}  // namespace test_support
