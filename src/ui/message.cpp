#include "ui/message.h"

namespace ui {
namespace {
MessageHook &_hook()
{
    static MessageHook hook;
    return hook;
}
} // namespace

void set_message_hook(MessageHook hook) { _hook() = std::move(hook); }

QMessageBox::StandardButton show_message(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                                         const QString &text, QMessageBox::StandardButtons buttons,
                                         QMessageBox::StandardButton default_button)
{
    if (_hook())
        return _hook()(MessageRequest{icon, title, text, buttons, default_button});
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    // A link or a path in a box can be selected and copied by hand.
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (default_button != QMessageBox::NoButton)
        box.setDefaultButton(default_button);
    return QMessageBox::StandardButton(box.exec());
}

bool ask_yes_no(QWidget *parent, const QString &title, const QString &text,
                QMessageBox::StandardButton default_button)
{
    return show_message(parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                        default_button) == QMessageBox::Yes;
}

} // namespace ui
