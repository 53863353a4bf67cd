/*
 * Runs independent work on several threads while the calling thread takes the results strictly in
 * list order. Workers claim the next number under a mutex, do the work unlocked and mark it done;
 * the caller waits for the item whose turn it is, delivers it and moves the window forward, which
 * lets workers claim more. With one thread everything runs inline, without pool or lock.
 */
#include "core/ordered_pool.h"

#include <QThread>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace core {

int pool_width(int count, int cap) { return std::max(1, std::min({QThread::idealThreadCount(), cap, count})); }

namespace {

struct PoolState {
    std::mutex mutex;
    std::condition_variable may_take;  // workers: a free place in the window, or the end
    std::condition_variable item_done; // the caller: the item it waits for is ready
    std::vector<char> done;
    int next_to_take = 0;
    int handed_back = 0;
    bool cancelled = false;
};

// Ends the pool however the caller's loop is left: no new items, every thread joined.
struct PoolJoin {
    PoolState &state;
    std::vector<std::thread> &threads;
    ~PoolJoin()
    {
        {
            // Setting the flag under the mutex keeps a worker that has just tested its condition
            // from missing the wake-up and sleeping through the join.
            const std::lock_guard lock(state.mutex);
            state.cancelled = true;
        }
        state.may_take.notify_all();
        for (std::thread &t : threads)
            t.join();
    }
};

} // namespace

void run_in_order(int count, int threads, int ahead, const std::function<void(int)> &work,
                  const std::function<void(int)> &deliver, const std::function<bool()> &should_stop,
                  const std::function<void()> &on_thread_exit)
{
    if (count <= 0)
        return;
    threads = std::clamp(threads, 1, count);
    if (threads == 1) {
        for (int k = 0; k < count; ++k) {
            if (should_stop && should_stop())
                return;
            work(k);
            deliver(k);
        }
        return;
    }
    // A window narrower than the pool would leave threads idle: with threads 4 and ahead 2 it
    // becomes 4, so items 0 to 3 may start before the first delivery.
    ahead = std::max(ahead, threads);

    PoolState state;
    state.done.assign(size_t(count), 0);
    const auto body = [&] {
        for (;;) {
            int k = 0;
            {
                std::unique_lock lock(state.mutex);
                state.may_take.wait(lock, [&] {
                    return state.cancelled || state.next_to_take >= count || state.next_to_take < state.handed_back + ahead;
                });
                if (state.cancelled || state.next_to_take >= count)
                    break;
                k = state.next_to_take++;
            }
            work(k);
            {
                const std::lock_guard lock(state.mutex);
                state.done[size_t(k)] = 1;
            }
            // One wake-up is enough, as only the calling thread waits on item_done.
            state.item_done.notify_one();
        }
        if (on_thread_exit)
            on_thread_exit();
    };

    std::vector<std::thread> pool;
    // Declared after state and pool, so it is destroyed first and joins the threads while both
    // still exist, even when starting a thread throws.
    const PoolJoin join{state, pool};
    pool.reserve(size_t(threads));
    for (int i = 0; i < threads; ++i)
        pool.emplace_back(body);

    for (int k = 0; k < count; ++k) {
        if (should_stop && should_stop())
            return;
        {
            std::unique_lock lock(state.mutex);
            state.item_done.wait(lock, [&] { return state.done[size_t(k)] != 0; });
        }
        deliver(k);
        {
            const std::lock_guard lock(state.mutex);
            state.handed_back = k + 1;
        }
        state.may_take.notify_all();
    }
}

} // namespace core
