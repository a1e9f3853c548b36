#pragma once
// CPU time of processes, read from /proc, for the load clients' reports.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

// User plus system seconds in a /proc stat file; 0 when it is gone.
inline double stat_cpu_seconds(const std::string& path) {
    std::ifstream f(path);
    std::string line;
    if (!std::getline(f, line)) return 0;
    // the name may hold spaces and brackets: fields count from the last ')'
    const size_t rp = line.rfind(')');
    if (rp == std::string::npos || rp + 2 > line.size()) return 0;
    std::istringstream rest(line.substr(rp + 2));
    std::string field;
    unsigned long long ut = 0, st = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) ut = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) st = std::strtoull(field.c_str(), nullptr, 10);
    }
    return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

// User plus system seconds of the given processes; a gone one counts nothing.
inline double cpu_seconds(const std::vector<int>& pids) {
    double total = 0;
    for (int pid : pids) total += stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat");
    return total;
}

// Each thread's seconds of a process, by thread id.
inline std::map<int, double> thread_cpu_seconds(int pid) {
    std::map<int, double> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        const int tid = std::atoi(e->d_name);
        if (tid > 0) out[tid] = stat_cpu_seconds(dir + "/" + e->d_name + "/stat");
    }
    closedir(d);
    return out;
}

}  // namespace bench
