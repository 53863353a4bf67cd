#pragma once
// Work over a numbered list on several threads at once, handed back one item after the other in
// list order on the calling thread. What the callers make per item (thumbnails) is independent;
// what they do with it (write, log, report) has to stay in order.
#include <functional>

namespace core {

// Threads for a pool over count items: one per core, at most cap and count, at least 1.
int pool_width(int count, int cap);

// Runs work(k) for k = 0 .. count - 1 on `threads` threads (inline when 1), never more than
// `ahead` items past the last one handed back, and calls deliver(k) on the calling thread for
// k = 0, 1, ... in order, each once work(k) has returned. should_stop, when given, is asked on the
// calling thread before each k; once it says yes nothing more is handed back, and what is still
// being worked on is finished and dropped before the call returns. work must not throw; an
// exception from deliver or should_stop ends the run the same way and then propagates.
// on_thread_exit, when given, runs on each pool thread as it ends.
void run_in_order(int count, int threads, int ahead, const std::function<void(int)> &work,
                  const std::function<void(int)> &deliver, const std::function<bool()> &should_stop = {},
                  const std::function<void()> &on_thread_exit = {});

} // namespace core
