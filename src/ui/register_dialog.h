#pragma once
// The account dialog: a registration page and a login page in one stack, and the two worker
// threads that post the registration and the login to the service.
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QThread>
#include <optional>

#include "core/json_io.h"
#include "ui/dialogs.h"
#include "ui/worker.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTextEdit;

namespace ui {

// Posts one registration. Emits exactly one of its signals, from its own thread, then ends.
// Parentless; whoever starts it lets it delete itself when it finishes.
class RegisterWorker : public QThread {
    Q_OBJECT
public:
    explicit RegisterWorker(const core::Json &payload);
    const core::Json payload;

Q_SIGNALS:
    void finished_ok(const core::Json &reply); // the reply object of a 2xx answer
    void finished_err(const QString &message); // a text for the user

protected:
    void run() override;
};

// Posts one login; a 403 naming the device limit is reported with the bound computers.
class LoginWorker : public QThread {
    Q_OBJECT
public:
    LoginWorker(const QString &phone, const QString &password, const QString &hwid = {}, const QString &hostname = {},
                const QString &unbind_hwid = {});
    const QString phone, password, hwid, hostname, unbind_hwid;

    // The request body as sent.
    core::Json body() const;

Q_SIGNALS:
    void finished_ok(const core::Json &reply);
    void finished_err(const QString &message);
    void finished_hwid_limit(const core::Json &hwids); // always a list

protected:
    void run() override;
};

// Device entries from a service list; elements without a text hwid are dropped.
DeviceEntries device_entries(const core::Json &hwids);

// Telephone digits only, a leading 8 turned into 7 (the form sends "+" and these).
QString normalize_phone(const QString &typed);

class RegisterDialog : public QDialog {
    Q_OBJECT
public:
    explicit RegisterDialog(QWidget *parent = nullptr);

    QStackedWidget *stack = nullptr;       // 0: registration, 1: login
    std::optional<core::Json> client_data; // the record saved by a successful attempt

    // Empty when the registration form is valid, else the first failed check's message.
    QString _validate() const;

    void done(int result) override;

public Q_SLOTS:
    void _show_rules();
    void _do_register();
    void _on_register_success(const core::Json &reply);
    void _on_register_error(const QString &message);
    void _do_login();
    void _on_login_success(const core::Json &reply);
    void _on_login_error(const QString &message);
    void _on_login_hwid_limit(const core::Json &hwids);
    void _on_forgot(const QString &link = {});

protected:
    // Build the dialog. The constructor calls this class's own versions, once.
    virtual void _build_ui();
    virtual QWidget *_build_register_page();
    virtual QWidget *_build_login_page();

private:
    void _start_login(const QString &unbind_hwid);
    // The client id of a successful reply while the dialog still waits for one; a reply without
    // one goes to fail. None when nothing more is to be done.
    std::optional<QString> _awaited_client_id(const core::Json &reply, void (RegisterDialog::*fail)(const QString &));
    // A successful attempt: record saved as the client's, greeting shown, dialog accepted; a
    // failed save goes to fail as the attempt's error.
    void _accept_record(const core::Json &record, const QString &title, const QString &greeting,
                        void (RegisterDialog::*fail)(const QString &));
    // An attempt is over without success: its button is usable again and the error is shown.
    void _end_attempt(QPushButton *button, const QString &label, const QString &title, const QString &message);

    // Registration page.
    QLineEdit *fio_input = nullptr;
    QLineEdit *phone_input = nullptr;
    QLineEdit *email_input = nullptr;
    QTextEdit *address_input = nullptr;
    QLineEdit *password_input = nullptr;
    QLineEdit *password2_input = nullptr;
    QCheckBox *rules_checkbox = nullptr;
    QPushButton *btn_register = nullptr;

    // Login page.
    QLineEdit *login_phone = nullptr;
    QLineEdit *login_password = nullptr;
    QPushButton *btn_login = nullptr;

    // The latest attempt of each kind; a finished worker deletes itself.
    WorkerSlot<RegisterWorker> worker;
    WorkerSlot<LoginWorker> login_worker;

    bool _finished = false; // ended by the user: late replies are dropped

    friend class RegisterDialogTestAccess;
};

// The rules file: the resource copy first, then beside the executable; empty when none exists.
QString find_rules_file();

} // namespace ui
