#pragma once
// Every message box of the program goes through here, so tests can answer boxes without a
// nested event loop waiting for a person.
#include <QMessageBox>
#include <QString>
#include <functional>

namespace ui {

struct MessageRequest {
    QMessageBox::Icon icon;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton default_button;
};

// Shows a modal box and returns the button pressed.
QMessageBox::StandardButton show_message(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                                         const QString &text,
                                         QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                         QMessageBox::StandardButton default_button = QMessageBox::NoButton);

inline QMessageBox::StandardButton show_info(QWidget *p, const QString &t, const QString &x)
{ return show_message(p, QMessageBox::Information, t, x); }
inline QMessageBox::StandardButton show_warning(QWidget *p, const QString &t, const QString &x)
{ return show_message(p, QMessageBox::Warning, t, x); }
inline QMessageBox::StandardButton show_error(QWidget *p, const QString &t, const QString &x)
{ return show_message(p, QMessageBox::Critical, t, x); }
// Yes/No question; true for Yes.
bool ask_yes_no(QWidget *parent, const QString &title, const QString &text,
                QMessageBox::StandardButton default_button = QMessageBox::No);

// Test hook: when set, boxes are not shown; the hook is told of each and returns the answer.
using MessageHook = std::function<QMessageBox::StandardButton(const MessageRequest &)>;
void set_message_hook(MessageHook hook);

} // namespace ui
