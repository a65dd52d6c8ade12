#pragma once
// Figures both start-up programs report, in one JSON line on standard output.

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

inline long long realtime_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// A field of /proc/<pid>/<file> in kB ("VmRSS:", "Pss:").
inline long kb_field(int pid, const char* file, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
    }
    return 0;
}

inline std::vector<int> children_of(int parent) {
    std::vector<int> pids;
    DIR* dir = opendir("/proc");
    if (!dir) return pids;
    while (dirent* e = readdir(dir)) {
        const int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
            pids.push_back(pid);
        }
    }
    closedir(dir);
    return pids;
}

// Prints {"first_call_ns":…, "rss_kb":…, "tree_rss_kb":…, "tree_pss_kb":…, "processes":…}:
// the moment of the page's first call, the resident memory of this process, and of this
// process with its helper processes (web content, network).
inline void report(long long first_call_ns) {
    const int self = getpid();
    std::vector<int> tree{self};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (int child : children_of(tree[i])) tree.push_back(child);
    }
    long rss = 0, pss = 0;
    for (int pid : tree) {
        rss += kb_field(pid, "status", "VmRSS:");
        pss += kb_field(pid, "smaps_rollup", "Pss:");
    }
    std::printf(
        "{\"first_call_ns\":%lld,\"rss_kb\":%ld,\"tree_rss_kb\":%ld,\"tree_pss_kb\":%ld,"
        "\"processes\":%zu}\n",
        first_call_ns, kb_field(self, "status", "VmRSS:"), rss, pss, tree.size());
    std::fflush(stdout);
}

// How long after the first call the memory is read, so that loading has settled.
inline unsigned settle_ms() {
    const char* text = std::getenv("SHELL_BENCH_SETTLE_MS");
    return text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 1000;
}

}  // namespace bench
