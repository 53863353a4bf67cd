#pragma once
// Every message box of the program, and the progress box of a long job, go through here, so
// tests can answer boxes without a nested event loop waiting for a person.
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/fs_util.h"

namespace ui {

// A button of a box with buttons of its own; css_class goes into the "class" property.
struct ChoiceButton {
    QString text;
    QMessageBox::ButtonRole role = QMessageBox::AcceptRole;
    QString css_class;
};

struct MessageRequest {
    QMessageBox::Icon icon;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton default_button;
    QList<ChoiceButton> choices = {}; // a box of show_choice
    int default_choice = -1;
};

// Shows a modal box and returns the button pressed.
QMessageBox::StandardButton show_message(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text,
                                         QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                         QMessageBox::StandardButton default_button = QMessageBox::NoButton);

inline QMessageBox::StandardButton show_info(QWidget *p, const QString &t, const QString &x)
{
    return show_message(p, QMessageBox::Information, t, x);
}
inline QMessageBox::StandardButton show_warning(QWidget *p, const QString &t, const QString &x)
{
    return show_message(p, QMessageBox::Warning, t, x);
}
inline QMessageBox::StandardButton show_error(QWidget *p, const QString &t, const QString &x)
{
    return show_message(p, QMessageBox::Critical, t, x);
}
// Yes/No question; true for Yes.
bool ask_yes_no(QWidget *parent, const QString &title, const QString &text,
                QMessageBox::StandardButton default_button = QMessageBox::No);

// A modal box with the given buttons in order; returns the index of the one clicked (Escape and
// closing the box click the reject-role button), -1 when none was.
int show_choice(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text,
                const QList<ChoiceButton> &buttons, int default_index = -1);

// Shows a window-modal progress box of a job the user cannot stop, at 0; it stays up after the
// last step until its owner closes it, so a summary can follow.
void show_job_progress(QProgressDialog &progress, const QString &title);

// A progress box that neither Escape, a reject nor the title bar closes (only hide() and deleting
// it do), for a job that shows its own figures through show_job_progress.
std::unique_ptr<QProgressDialog> make_job_dialog(const QString &label, int minimum, int maximum, QWidget *parent);

// The box of a file job, up from construction to destruction. A job given to run() goes to a
// worker thread while the GUI thread keeps its events going, so the box repaints however long one
// disk call takes; a job that reports through progress() itself runs in the GUI thread. The bar,
// the count in the label and the window are brought up to date at most every REPAINT_MS, so
// painting does not slow a copy of many small files. While the job runs the box cannot be closed
// (the job cannot stop halfway), and being window-modal it keeps clicks and the window's own close
// away from the tab.
class JobProgress {
public:
    static constexpr int REPAINT_MS = 50;

    JobProgress(QWidget *parent, const QString &title, const QString &label);
    ~JobProgress();
    JobProgress(const JobProgress &) = delete;
    JobProgress &operator=(const JobProgress &) = delete;

    // A new step of the same job, shown at once.
    void set_label(const QString &label);
    // done of total; a total of 0 (a removal) turns the bar into a busy one.
    void tick(qint64 done, qint64 total);
    // tick, as the core's file jobs take it.
    core::FileProgress progress();
    QProgressDialog *dialog() const { return _dialog; }
    // True while the box of a file job is up anywhere in the program.
    static bool running();

    // Runs job(progress) in a worker thread and returns its result once it has ended, meanwhile
    // showing its steps and letting the GUI thread's events run (timers, repaints, results of other
    // threads; the user's clicks stay with the modal box). The job gets copies of what it needs and
    // touches no widget and no object of the GUI thread. What it throws is thrown again here, in
    // the GUI thread. The job always runs to its end, also when the application is asked to quit.
    template <typename Job> std::invoke_result_t<Job &, const core::FileProgress &> run(Job job)
    {
        using Result = std::invoke_result_t<Job &, const core::FileProgress &>;
        if constexpr (std::is_void_v<Result>) {
            _run([&job](const core::FileProgress &p) { job(p); });
        } else {
            std::optional<Result> result;
            _run([&job, &result](const core::FileProgress &p) { result.emplace(job(p)); });
            return std::move(*result);
        }
    }

private:
    QPointer<QProgressDialog> _dialog;
    QString _label;
    QElapsedTimer _since; // since the window was last brought up to date

    void _show(qint64 done, qint64 total);
    void _run(const std::function<void(const core::FileProgress &)> &body);
};

// A file job in a worker thread behind a box of its own (JobProgress::run).
template <typename Job>
std::invoke_result_t<Job &, const core::FileProgress &> run_file_job(QWidget *parent, const QString &title,
                                                                      const QString &label, Job job)
{
    JobProgress box(parent, title, label);
    return box.run(std::move(job));
}

// Test hook: when set, a job given to JobProgress::run calls it in its worker thread after each
// step it reports; a test can hold the job there.
using JobStepHook = std::function<void(qint64 done, qint64 total)>;
void set_job_step_hook(JobStepHook hook);

// Test hook: when set, boxes are not shown; the hook is told of each and returns the answer.
using MessageHook = std::function<QMessageBox::StandardButton(const MessageRequest &)>;
void set_message_hook(MessageHook hook);
// The same for boxes of show_choice; the hook returns the index of the button to click.
using ChoiceHook = std::function<int(const MessageRequest &)>;
void set_choice_hook(ChoiceHook hook);

} // namespace ui
