#pragma once
// Watches the event loop while a file job runs: each pass of the loop that gets through is one
// sample of the modal box then up, and the box's bar counts its repaints. A new figure on the bar
// is held a little longer than the box waits between repaints (in the GUI thread for a job that
// runs there, in the worker after each step for one that runs in a worker), so every further step
// of the job is due to show and the samples do not depend on how fast the disk is.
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
#include <functional>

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
        _timer.start();
        ui::set_job_step_hook([](qint64, qint64) { QThread::msleep(ui::JobProgress::REPAINT_MS + 10); });
    }
    void stop()
    {
        _timer.stop();
        ui::set_job_step_hook({});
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
    QTimer _timer;
    QSet<QProgressBar *> _watched;
    QString _last;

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
