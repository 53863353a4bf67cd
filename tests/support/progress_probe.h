#pragma once
// Watches the event loop while a file job runs: each pass of the loop that gets through is one
// sample of the modal box then up, and the box's bar counts its repaints. A job that runs in a
// worker waits after each step until a pass has seen the box show that very figure, so every step
// is sampled, the last one too, however slowly a loaded machine gets round to the GUI thread; in
// the GUI thread a new figure is held a little longer than the box waits between repaints, so the
// next step is due to show. The samples do not depend on how fast the disk or the machine is.
// Header only: it needs the widget layer, which the support library does not link.
#include <QApplication>
#include <QEvent>
#include <QList>
#include <QPointer>
#include <QProgressBar>
#include <QProgressDialog>
#include <QSet>
#include <QString>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "ui/message.h"

namespace testsupport {

class ProgressProbe : public QObject {
public:
    struct Sample {
        QString label;
        int value = 0;
        int maximum = 0;
        bool window_modal = false;
    };
    QList<Sample> samples; // only passes with a progress box up
    int other_passes = 0;  // passes without one
    int paints = 0;        // repaints of the boxes' bars
    // Called once, at the third sample: what a user could try while the job runs.
    std::function<void()> meanwhile;
    // Called at every sample.
    std::function<void()> each;

    ProgressProbe()
    {
        _timer.setInterval(0);
        QObject::connect(&_timer, &QTimer::timeout, this, [this] { _sample(); });
    }
    ~ProgressProbe() override { stop(); }
    void start()
    {
        {
            const std::lock_guard<std::mutex> held(_lock);
            _stopped = _gave_up = false;
        }
        _timer.start();
        ui::set_job_step_hook([this](qint64 done, qint64 total) { _wait_until_shown(done, total); });
    }
    void stop()
    {
        _timer.stop();
        ui::set_job_step_hook({});
        {
            const std::lock_guard<std::mutex> held(_lock);
            _stopped = true;
        }
        _shown.notify_all();
    }

    // The distinct figures of the bar, while it had a total, in samples whose label starts with
    // prefix, in order.
    QList<int> values(const QString &prefix) const
    {
        QList<int> out;
        for (const Sample &s : samples)
            if (s.maximum > 0 && s.label.startsWith(prefix) && (out.isEmpty() || out.last() != s.value))
                out.append(s.value);
        return out;
    }
    bool saw(const QString &prefix) const
    {
        for (const Sample &s : samples)
            if (s.label.startsWith(prefix))
                return true;
        return false;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return QObject::eventFilter(watched, event);
    }

private:
    // A job whose box never shows a step (none up, another window over it) is let go after this,
    // and its later steps are not waited for: its samples then miss steps, which its test sees.
    static constexpr std::chrono::seconds SHOW_WAIT{60};

    QTimer _timer;
    QSet<QProgressBar *> _watched;
    QString _last;
    std::mutex _lock;
    std::condition_variable _shown;
    qint64 _seen_value = -1, _seen_maximum = -1; // of the latest sample
    bool _stopped = false, _gave_up = false;

    // In the job's worker, after each step it reports.
    void _wait_until_shown(qint64 done, qint64 total)
    {
        if (total <= 0) { // a busy bar shows no figure to wait for
            QThread::msleep(ui::JobProgress::REPAINT_MS + 10);
            return;
        }
        std::unique_lock<std::mutex> held(_lock);
        const bool shown = _shown.wait_for(held, SHOW_WAIT, [&] {
            return _stopped || _gave_up || (_seen_value == done && _seen_maximum == total);
        });
        if (!shown)
            _gave_up = true;
    }

    void _sample()
    {
        auto *box = qobject_cast<QProgressDialog *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) {
            ++other_passes;
            return;
        }
        if (auto *bar = box->findChild<QProgressBar *>(); bar && !_watched.contains(bar)) {
            _watched.insert(bar);
            bar->installEventFilter(this);
        }
        samples.append({box->labelText(), box->value(), box->maximum(), box->windowModality() == Qt::WindowModal});
        {
            const std::lock_guard<std::mutex> held(_lock);
            _seen_value = box->value();
            _seen_maximum = box->maximum();
        }
        _shown.notify_all();
        if (each)
            each();
        const QString now = box->labelText() + QLatin1Char('|') + QString::number(box->value());
        if (samples.size() == 3 && meanwhile) {
            const auto act = std::move(meanwhile);
            meanwhile = nullptr;
            act();
        }
        if (now != _last) {
            _last = now;
            QThread::msleep(ui::JobProgress::REPAINT_MS + 10);
        }
    }
};

} // namespace testsupport
