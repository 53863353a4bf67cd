#pragma once
// The process's peak resident memory so far, as the benchmarks print it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>

namespace bench {

// Peak resident set size in KiB. The kernel's high-water mark of this program's own memory
// (VmHWM): getrusage's maxrss also keeps, across exec, what the parent held when it forked, so
// a measuring child started by a benchmark that holds its test files would show the parent's size.
inline long peak_rss_kib()
{
    if (std::FILE *f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        long kib = -1;
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, "VmHWM:", 6) == 0)
                kib = std::strtol(line + 6, nullptr, 10);
        std::fclose(f);
        if (kib >= 0)
            return kib;
    }
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

} // namespace bench
