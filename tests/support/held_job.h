#pragma once
// Holds a file job in its worker after its third step until the window's timer has ticked a few
// times under the job's box, so a test sees the GUI thread go on meanwhile and can look at the
// files while the job waits. Header only: it needs the widget layer.
#include <QApplication>
#include <QProgressDialog>
#include <QSemaphore>
#include <QString>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <functional>

#include "ui/message.h"

namespace testsupport {

class HeldJob : public QObject {
public:
    static constexpr int HELD_TICKS = 5;

    int ticks = 0;                      // ticks of the timer with the box up
    bool box_up = true;                 // at each of them the box was visible with its title
    std::atomic<bool> in_worker{false}; // a step of the job was reported off the GUI thread
    // Called at each tick while the job is held.
    std::function<void()> while_held;
    // Count only the ticks after the job has been held, for a test whose while_held needs the job
    // to have got there (a worker may start late on a busy machine).
    bool count_only_held = false;

    HeldJob(QString title, QString label) : _title(std::move(title)), _label(std::move(label))
    {
        _timer.setInterval(10);
        QObject::connect(&_timer, &QTimer::timeout, this, [this] { _tick(); });
    }
    ~HeldJob() override { stop(); }

    void start()
    {
        _timer.start();
        ui::set_job_step_hook([this](qint64 done, qint64) {
            if (QThread::currentThread() != QCoreApplication::instance()->thread())
                in_worker = true;
            // Let go after a while in any case, so a job that never shows its box cannot hang the test.
            if (done == 3 && !_held.exchange(true))
                (void)_release.tryAcquire(1, 5000);
        });
    }
    // For a job that reports no steps of its own: called from a hook inside the job, it holds the
    // job there the same way when it runs in a worker; in the GUI thread it only lets it go on.
    void hold()
    {
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            return;
        in_worker = true;
        if (!_held.exchange(true))
            (void)_release.tryAcquire(1, 5000);
    }
    void stop()
    {
        _timer.stop();
        ui::set_job_step_hook({});
        _release.release();
    }

private:
    QString _title, _label;
    QTimer _timer;
    QSemaphore _release;
    std::atomic<bool> _held{false};

    void _tick()
    {
        auto *box = qobject_cast<QProgressDialog *>(QApplication::activeModalWidget());
        if (!box || !box->labelText().startsWith(_label) || (count_only_held && !_held))
            return;
        box_up = box_up && box->isVisible() && box->windowTitle() == _title;
        ++ticks;
        if (ticks <= HELD_TICKS && while_held)
            while_held();
        if (ticks == HELD_TICKS)
            _release.release();
    }
};

} // namespace testsupport
