#pragma once
// CPU time of processes, read from /proc, for the load clients' reports.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

// User plus system seconds of the given processes; a gone one counts nothing.
inline double cpu_seconds(const std::vector<int>& pids) {
    double total = 0;
    const long hz = sysconf(_SC_CLK_TCK);
    for (int pid : pids) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        // the name may hold spaces and brackets: fields count from the last ')'
        const size_t rp = line.rfind(')');
        if (rp == std::string::npos || rp + 2 > line.size()) continue;
        std::istringstream rest(line.substr(rp + 2));
        std::string field;
        unsigned long long ut = 0, st = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) ut = std::strtoull(field.c_str(), nullptr, 10);
            if (i == 15) st = std::strtoull(field.c_str(), nullptr, 10);
        }
        total += double(ut + st) / double(hz);
    }
    return total;
}

}  // namespace bench
