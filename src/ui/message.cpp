#include "ui/message.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QPushButton>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>

namespace ui {
namespace {
MessageHook &_hook()
{
    static MessageHook hook;
    return hook;
}
ChoiceHook &_choice_hook()
{
    static ChoiceHook hook;
    return hook;
}
JobStepHook &_step_hook()
{
    static JobStepHook hook;
    return hook;
}

// Boxes of file jobs up; only the GUI thread counts them.
int _jobs_running = 0;

// The last step a worker reported, waiting for the GUI thread to show it.
struct _Steps {
    std::mutex lock;
    qint64 done = 0;
    qint64 total = 0;
    bool fresh = false;
};

// Neither Escape nor the title bar's close button ends it: a copy stopped halfway would leave
// the user's batch half staged, and a hidden box would let the window take clicks mid-copy.
class _JobDialog : public QProgressDialog {
public:
    using QProgressDialog::QProgressDialog;
    void reject() override {}

protected:
    void closeEvent(QCloseEvent *event) override { event->ignore(); }
};

// The style sheet's min-width of a box's buttons becomes each button's minimum width, which the
// layout takes in place of what the caption needs; the box fixes its size to the layout's minimum
// when shown, so a longer caption was cut whenever the text above left the box narrow. Right
// before the box sizes itself, each button's minimum becomes at least what its caption needs.
class _Box : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    void showEvent(QShowEvent *e) override
    {
        for (QAbstractButton *b : buttons())
            b->setMinimumWidth(std::max(b->minimumWidth(), b->sizeHint().width()));
        QMessageBox::showEvent(e);
    }
};

} // namespace

void set_message_hook(MessageHook hook) { _hook() = std::move(hook); }

void set_choice_hook(ChoiceHook hook) { _choice_hook() = std::move(hook); }

void set_job_step_hook(JobStepHook hook) { _step_hook() = std::move(hook); }

int show_choice(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text,
                const QList<ChoiceButton> &buttons, int default_index)
{
    if (_choice_hook()) {
        MessageRequest r{icon, title, text, QMessageBox::NoButton, QMessageBox::NoButton};
        r.choices = buttons;
        r.default_choice = default_index;
        return _choice_hook()(r);
    }
    _Box box(parent);
    box.setIcon(icon);
    box.setWindowTitle(title);
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    QList<QPushButton *> made;
    for (const ChoiceButton &b : buttons) {
        QPushButton *button = box.addButton(b.text, b.role);
        // Set before the box is first shown; the box polished its buttons when they were
        // added, so the style sheet is asked again.
        if (!b.css_class.isEmpty()) {
            button->setProperty("class", b.css_class);
            button->style()->unpolish(button);
            button->style()->polish(button);
        }
        made << button;
    }
    if (default_index >= 0 && default_index < made.size())
        box.setDefaultButton(made[default_index]);
    box.exec();
    return int(made.indexOf(qobject_cast<QPushButton *>(box.clickedButton())));
}

QMessageBox::StandardButton show_message(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text,
                                         QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button)
{
    if (_hook())
        return _hook()(MessageRequest{icon, title, text, buttons, default_button});
    _Box box(icon, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    // A link or a path in a box can be selected and copied by hand.
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (default_button != QMessageBox::NoButton)
        box.setDefaultButton(default_button);
    return QMessageBox::StandardButton(box.exec());
}

bool ask_yes_no(QWidget *parent, const QString &title, const QString &text, QMessageBox::StandardButton default_button)
{
    return show_message(parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, default_button)
           == QMessageBox::Yes;
}

void show_job_progress(QProgressDialog &progress, const QString &title)
{
    progress.setCancelButton(nullptr);
    progress.setWindowTitle(title);
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(0);
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    progress.setValue(0);
    progress.show();
    QCoreApplication::processEvents();
}

std::unique_ptr<QProgressDialog> make_job_dialog(const QString &label, int minimum, int maximum, QWidget *parent)
{
    return std::make_unique<_JobDialog>(label, QString(), minimum, maximum, parent);
}

JobProgress::JobProgress(QWidget *parent, const QString &title, const QString &label)
    : _dialog(new _JobDialog(label, QString(), 0, 0, parent)), _label(label)
{
    ++_jobs_running;
    _since.start();
    show_job_progress(*_dialog, title);
}

JobProgress::~JobProgress()
{
    --_jobs_running;
    if (_dialog) {
        _dialog->hide();
        delete _dialog.data();
    }
}

void JobProgress::set_label(const QString &label)
{
    _label = label;
    if (!_dialog)
        return;
    _dialog->setLabelText(label);
    _dialog->setRange(0, 0);
    _since.start();
    QCoreApplication::processEvents();
}

void JobProgress::tick(qint64 done, qint64 total)
{
    const bool last = total > 0 && done >= total;
    if (!_dialog || (!last && _since.elapsed() < REPAINT_MS))
        return;
    _show(done, total);
    QCoreApplication::processEvents();
}

void JobProgress::_show(qint64 done, qint64 total)
{
    if (!_dialog)
        return;
    // Timed from before the events, so a slow repaint makes the next one due no later.
    _since.start();
    if (total > 0) {
        const int top = int(std::min<qint64>(total, std::numeric_limits<int>::max()));
        // The label first: a modal box's setValue already lets the events through.
        _dialog->setLabelText(_label + QStringLiteral(" (%1/%2)").arg(done).arg(total));
        if (_dialog->maximum() != top)
            _dialog->setRange(0, top);
        _dialog->setValue(int(std::clamp<qint64>(done, 0, top)));
    } else if (_dialog->maximum() != 0) {
        _dialog->setRange(0, 0);
    }
}

void JobProgress::_run(const std::function<void(const core::FileProgress &)> &body)
{
    // The worker only hands its steps over; the GUI thread picks up the latest one on its timer.
    auto steps = std::make_shared<_Steps>();
    const JobStepHook hook = _step_hook();
    const core::FileProgress report = [steps, hook](qint64 done, qint64 total) {
        {
            const std::lock_guard<std::mutex> held(steps->lock);
            steps->done = done;
            steps->total = total;
            steps->fresh = true;
        }
        if (hook)
            hook(done, total);
    };
    std::exception_ptr failure;
    const std::unique_ptr<QThread> worker(QThread::create([&body, &report, &failure] {
        try {
            body(report);
        } catch (...) {
            failure = std::current_exception();
        }
    }));
    auto show_latest = [this, steps] {
        qint64 done = 0, total = 0;
        {
            const std::lock_guard<std::mutex> held(steps->lock);
            if (!std::exchange(steps->fresh, false))
                return;
            done = steps->done;
            total = steps->total;
        }
        _show(done, total);
    };
    QEventLoop loop;
    QObject::connect(worker.get(), &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    QTimer repaint;
    repaint.setInterval(REPAINT_MS);
    QObject::connect(&repaint, &QTimer::timeout, &loop, show_latest);
    worker->start();
    repaint.start();
    loop.exec();
    // An application that quits ends every event loop at once; the job still runs to its end.
    worker->wait();
    repaint.stop();
    show_latest();
    if (failure)
        std::rethrow_exception(failure);
}

bool JobProgress::running() { return _jobs_running > 0; }

core::FileProgress JobProgress::progress()
{
    return [this](qint64 done, qint64 total) { tick(done, total); };
}

} // namespace ui
