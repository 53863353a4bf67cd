// The pool behind the thumbnail runs: items worked on several threads, handed back in order on
// the caller's thread, never too far ahead, stopped between items and always joined.
#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/ordered_pool.h"

namespace {

// What a run did, as seen from the work and the hand-back.
struct Trace {
    std::atomic_int active{0};
    std::atomic_int started{0};
    std::atomic_int handed_back{0};
    std::atomic_int exits{0};
    std::atomic_bool too_far_ahead{false};
    std::atomic_bool overlapped{false};
    std::mutex mutex;
    std::vector<int> worked;
    std::vector<int> delivered;
    bool delivered_elsewhere = false;
};

// Later items finish first, so an order kept by luck would show. The first item waits until
// another one has started beside it (a run on one thread just goes on after the wait).
std::function<void(int)> traced_work(Trace &t, int ahead, bool expect_overlap)
{
    return [&t, ahead, expect_overlap](int k) {
        ++t.active;
        ++t.started;
        if (k >= t.handed_back.load() + ahead)
            t.too_far_ahead = true;
        if (k == 0 && expect_overlap) {
            QElapsedTimer wait;
            wait.start();
            while (t.started.load() < 2 && wait.elapsed() < 5000)
                std::this_thread::yield();
            t.overlapped = t.started.load() >= 2;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200 * ((7 - k % 7))));
        {
            const std::lock_guard lock(t.mutex);
            t.worked.push_back(k);
        }
        --t.active;
    };
}

std::function<void(int)> traced_delivery(Trace &t, Qt::HANDLE caller)
{
    return [&t, caller](int k) {
        if (QThread::currentThreadId() != caller)
            t.delivered_elsewhere = true;
        t.delivered.push_back(k);
        t.handed_back = k + 1;
    };
}

std::vector<int> upto(int n)
{
    std::vector<int> v;
    for (int k = 0; k < n; ++k)
        v.push_back(k);
    return v;
}

} // namespace

class TestOrderedPool : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void width_follows_cores_cap_and_items()
    {
        const int cores = QThread::idealThreadCount();
        QCOMPARE(core::pool_width(1000, 1000), cores);
        QCOMPARE(core::pool_width(1000, 2), std::min(cores, 2));
        QCOMPARE(core::pool_width(1, 16), 1);
        QCOMPARE(core::pool_width(0, 16), 1);
    }

    void hands_back_in_order_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("threads");
        QTest::addColumn<int>("ahead");
        QTest::newRow("one thread, inline") << 12 << 1 << 1;
        QTest::newRow("pool, narrow window") << 60 << 4 << 4;
        QTest::newRow("pool, wide window") << 60 << 6 << 12;
        QTest::newRow("more threads than items") << 3 << 8 << 16;
        QTest::newRow("nothing to do") << 0 << 4 << 8;
    }
    void hands_back_in_order()
    {
        QFETCH(int, count);
        QFETCH(int, threads);
        QFETCH(int, ahead);
        Trace t;
        const bool parallel = threads > 1 && count > 1;
        core::run_in_order(count, threads, ahead, traced_work(t, ahead, parallel),
                           traced_delivery(t, QThread::currentThreadId()), {}, [&t] { ++t.exits; });
        QCOMPARE(t.delivered, upto(count));
        std::sort(t.worked.begin(), t.worked.end());
        QCOMPARE(t.worked, upto(count)); // each item worked exactly once
        QVERIFY(!t.delivered_elsewhere);
        QVERIFY(!t.too_far_ahead);
        QCOMPARE(t.active.load(), 0);
        QCOMPARE(t.overlapped.load(), parallel);
        QCOMPARE(t.exits.load(), parallel ? std::min(threads, count) : 0);
    }

    void stop_ends_between_items_data()
    {
        QTest::addColumn<int>("threads");
        QTest::newRow("inline") << 1;
        QTest::newRow("pool") << 4;
    }
    void stop_ends_between_items()
    {
        QFETCH(int, threads);
        const int ahead = 2 * threads;
        Trace t;
        int asked = 0;
        core::run_in_order(
            100, threads, ahead, traced_work(t, ahead, false), traced_delivery(t, QThread::currentThreadId()),
            [&] { return ++asked > 5; }, [&t] { ++t.exits; });
        QCOMPARE(t.delivered, upto(5));
        QCOMPARE(asked, 6);
        // Work that was ahead was finished before the call returned, and nothing past the window.
        QCOMPARE(t.active.load(), 0);
        QVERIFY(int(t.worked.size()) <= 5 + ahead);
        QVERIFY(!t.too_far_ahead);
        QCOMPARE(t.exits.load(), threads > 1 ? threads : 0);
        const int worked = int(t.worked.size());
        QTest::qWait(20);
        QCOMPARE(int(t.worked.size()), worked);
    }

    void a_failing_delivery_joins_the_pool_and_propagates()
    {
        Trace t;
        const auto deliver = [&t](int k) {
            if (k == 3)
                throw std::runtime_error("disk full");
            t.delivered.push_back(k);
        };
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 core::run_in_order(50, 4, 8, traced_work(t, 1000, false), deliver, {}, [&t] { ++t.exits; }));
        QCOMPARE(t.delivered, upto(3));
        QCOMPARE(t.active.load(), 0);
        QCOMPARE(t.exits.load(), 4);
    }
};

QTEST_GUILESS_MAIN(TestOrderedPool)
#include "test_ordered_pool.moc"
