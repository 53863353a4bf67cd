#pragma once
// The process's peak resident memory so far, as the benchmarks print it.
#include <sys/resource.h>

namespace bench {

// Peak resident set size in KiB (Linux reports ru_maxrss in KiB).
inline long peak_rss_kib()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

} // namespace bench
