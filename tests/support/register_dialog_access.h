#pragma once
// What the registration and start-up tests reach inside the registration dialog.
// Header only: it needs the widget layer, which the support library does not link.
#include <QPointer>

#include "ui/register_dialog.h"

namespace ui {

class RegisterDialogTestAccess {
public:
    static auto &fio_input(RegisterDialog &o) { return o.fio_input; }
    static auto &phone_input(RegisterDialog &o) { return o.phone_input; }
    static auto &email_input(RegisterDialog &o) { return o.email_input; }
    static auto &address_input(RegisterDialog &o) { return o.address_input; }
    static auto &password_input(RegisterDialog &o) { return o.password_input; }
    static auto &password2_input(RegisterDialog &o) { return o.password2_input; }
    static auto &rules_checkbox(RegisterDialog &o) { return o.rules_checkbox; }
    static auto &btn_register(RegisterDialog &o) { return o.btn_register; }
    static auto &login_phone(RegisterDialog &o) { return o.login_phone; }
    static auto &login_password(RegisterDialog &o) { return o.login_password; }
    static auto &btn_login(RegisterDialog &o) { return o.btn_login; }
    static QPointer<RegisterWorker> worker(RegisterDialog &o) { return o.worker.get(); }
    static QPointer<LoginWorker> login_worker(RegisterDialog &o) { return o.login_worker.get(); }
};

} // namespace ui
