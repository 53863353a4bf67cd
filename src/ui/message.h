#pragma once
// Every message box of the program, and the progress box of a long job, go through here, so
// tests can answer boxes without a nested event loop waiting for a person.
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QString>
#include <functional>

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

// The box of a file job that runs in the GUI thread, up from construction to destruction. The job
// reports through progress(); the bar, the count in the label and the window are brought up to
// date at most every REPAINT_MS, so painting does not slow a copy of many small files. While the
// job runs the box cannot be closed (the job cannot stop halfway), and being window-modal it
// keeps clicks and the window's own close away from the tab.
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

private:
    QPointer<QProgressDialog> _dialog;
    QString _label;
    QElapsedTimer _since; // since the window was last brought up to date
};

// Test hook: when set, boxes are not shown; the hook is told of each and returns the answer.
using MessageHook = std::function<QMessageBox::StandardButton(const MessageRequest &)>;
void set_message_hook(MessageHook hook);
// The same for boxes of show_choice; the hook returns the index of the button to click.
using ChoiceHook = std::function<int(const MessageRequest &)>;
void set_choice_hook(ChoiceHook hook);

} // namespace ui
