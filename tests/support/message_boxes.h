#pragma once
// Answers the program's message boxes for a widget test and keeps what each one said.
// Header only: the support library does not link the widget layer, the widget tests do.
#include <QList>
#include <QString>

#include "ui/message.h"

namespace testsupport {

// From construction to destruction every box is recorded in seen and answered with answer.
// Boxes with buttons of their own are answered by clicking button choice (-1: none).
struct Boxes {
    QList<ui::MessageRequest> seen;
    QMessageBox::StandardButton answer = QMessageBox::Ok;
    int choice = -1;

    Boxes()
    {
        ui::set_message_hook([this](const ui::MessageRequest &r) {
            seen.append(r);
            return answer;
        });
        ui::set_choice_hook([this](const ui::MessageRequest &r) {
            seen.append(r);
            return choice;
        });
    }
    ~Boxes()
    {
        ui::set_message_hook({});
        ui::set_choice_hook({});
    }
    Boxes(const Boxes &) = delete;
    Boxes &operator=(const Boxes &) = delete;

    QString last_text() const { return seen.isEmpty() ? QString() : seen.last().text; }
    QString last_title() const { return seen.isEmpty() ? QString() : seen.last().title; }
};

} // namespace testsupport
