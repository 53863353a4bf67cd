// The account dialog against the fake service: the pages, the form checks, registration and login
// with their replies, the device limit at login and replies that come after the dialog closed.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTextEdit>
#include <QtTest>
#include <atomic>
#include <memory>

#include "core/client_config.h"
#include "core/hwid.h"
#include "fake_service.h"
#include "register_dialog_access.h"
#include "service_test.h"
#include "fixtures.h"
#include "message_boxes.h"
#include "ui/app_gate.h"
#include "ui/message.h"
#include "ui/register_dialog.h"

using namespace ui;
using testsupport::Boxes;
using testsupport::FakeService;
using testsupport::Reply;
using Json = core::Json;
using RD = ui::RegisterDialogTestAccess;

namespace {

// A well-formed UUID, because registration treats a reply whose client_id is empty, a number or
// some other string as one without an id. Success replies in these tests carry this value.
const QString CLIENT_ID = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");

// Fills the registration page with values that pass _validate(), so a test can spoil one field and
// know which check answered. The outer blanks and the phone punctuation are deliberate: they let
// registration_stores_the_record() tell apart the text as typed, the trimmed text and the digits
// that are sent.
void fill_valid_form(RegisterDialog &d)
{
    RD::fio_input(d)->setText(QStringLiteral("  Иванова Анна-Мария Петровна "));
    RD::phone_input(d)->setText(QStringLiteral(" +7 (912) 345-67-89 "));
    RD::email_input(d)->setText(QStringLiteral("anna@example.ru"));
    // The line break is part of the valid form: the address check accepts it, and it reaches both
    // the request body and the stored record unchanged.
    RD::address_input(d)->setPlainText(QStringLiteral("г. Москва,\nул. Ленина, д. 5/2"));
    RD::password_input(d)->setText(QStringLiteral("secret 1"));
    RD::password2_input(d)->setText(QStringLiteral("secret 1"));
    RD::rules_checkbox(d)->setChecked(true);
}

// Waits until the dialog ended or a box was shown.
bool settle(RegisterDialog &d, const Boxes &boxes, int before)
{
    // A failure shows a box and leaves the dialog open, so waiting for acceptance alone would run
    // into the timeout. The condition is tested between rounds of event processing, so a slot that
    // both shows a box and accepts the dialog has finished by the time it is noticed. After 30
    // seconds the result is false, which the callers turn into a test failure.
    return QTest::qWaitFor([&] { return d.result() == QDialog::Accepted || boxes.seen.size() > before; }, 30000);
}

// Reads the client record back from disk instead of asking the dialog. An empty optional is what
// the failure tests take as proof that nothing was stored.
std::optional<Json> stored_record() { return core::_read_json(core::APPDATA_FILE()); }

} // namespace

// Drives RegisterDialog and its two workers against the fake service of the base class. A test
// sets the reply for a route, fills fields through RD, clicks a button and lets the event loop run
// until settle() or a similar wait ends. It then compares the message boxes, the requests the
// service recorded and the record on disk. Functions ending in _data supply the rows for the
// function of the same name. Qt Test runs the slots in the order of declaration, which matters for
// the last one because it stops the service.
class TestRegisterDialog : public testsupport::ServiceTest {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this after a test function, and after each data row. The slot hides the one in
    // ServiceTest, so the base version has to be called by hand.
    void cleanup()
    {
        // Hooks set by the tests capture local variables by reference. Those are gone once the
        // test has returned, so the hook must be dropped before another dialog can reach it.
        set_dialog_hook({});
        ServiceTest::cleanup();
    }

    // Both pages live in one QStackedWidget, index 0 for registration and 1 for login. Text is
    // typed into both before switching, then read again after going to login and back.
    void pages_keep_their_fields_when_switched()
    {
        RegisterDialog d;
        QCOMPARE(d.windowTitle(), QStringLiteral("Vellumo"));
        QCOMPARE(d.stack->currentIndex(), 0);
        QCOMPARE(RD::password_input(d)->echoMode(), QLineEdit::Password);
        QCOMPARE(RD::password2_input(d)->echoMode(), QLineEdit::Password);
        QCOMPARE(RD::login_password(d)->echoMode(), QLineEdit::Password);
        QCOMPARE(RD::address_input(d)->height(), 70);
        QVERIFY(!RD::rules_checkbox(d)->isChecked());

        RD::fio_input(d)->setText(QStringLiteral("Иван"));
        RD::login_phone(d)->setText(QStringLiteral("+79001112233"));
        QLabel *to_login = nullptr, *to_register = nullptr, *forgot = nullptr;
        // The links are plain labels with rich text, so they are found by the href in their
        // markup. Changing an href in the dialog breaks this search even if the visible wording
        // stays the same.
        for (QLabel *l : d.findChildren<QLabel *>()) {
            if (l->text().contains(QLatin1String("href=\"login\"")))
                to_login = l;
            if (l->text().contains(QLatin1String("href=\"register\"")))
                to_register = l;
            if (l->text().contains(QLatin1String("href=\"forgot\"")))
                forgot = l;
        }
        QVERIFY(to_login && to_register && forgot);
        // Emitting the label's signal has the effect of a click on the link without depending on
        // where the text is laid out.
        Q_EMIT to_login->linkActivated(QStringLiteral("login"));
        QCOMPARE(d.stack->currentIndex(), 1);

        Boxes boxes;
        // The password link leads to a box with the contact number and must leave the login page
        // in place.
        Q_EMIT forgot->linkActivated(QStringLiteral("forgot"));
        QCOMPARE(d.stack->currentIndex(), 1);
        QCOMPARE(boxes.last_title(), QStringLiteral("Восстановление пароля"));
        QCOMPARE(boxes.last_text(),
                 QStringLiteral("Для восстановления пароля свяжитесь с администратором:\n\n📞 ") + ADMIN_CONTACT_PHONE);

        // The argument is deliberately not the real href: the page switch must depend on which
        // label was activated, not on the link text it passes.
        Q_EMIT to_register->linkActivated(QStringLiteral("anything"));
        QCOMPARE(d.stack->currentIndex(), 0);
        QCOMPARE(RD::fio_input(d)->text(), QStringLiteral("Иван"));
        QCOMPARE(RD::login_phone(d)->text(), QStringLiteral("+79001112233"));

        d.reject();
        // Closing without registering or logging in leaves client_data empty, so a caller can tell
        // this from success.
        QVERIFY(!d.client_data);
    }

    // A row names the field to spoil, its new value and the exact text expected from _validate().
    // An empty message means that the form must pass.
    void validation_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("message");
        const QString fio = QStringLiteral("Введите ФИО (минимум 3 символа)");
        const QString phone = QStringLiteral("Телефон: формат +7XXXXXXXXXX (10 цифр после +7)");
        const QString email = QStringLiteral("Email: формат name@example.ru");
        const QString address = QStringLiteral("Адрес: только русские буквы, цифры, пробел, запятая, точка, дефис, дробь");
        // The empty field name matches no branch in validation(), so the form is checked exactly
        // as fill_valid_form() left it. If this row fails, the results of the others say little.
        QTest::newRow("valid form") << ""
                                    << ""
                                    << "";
        // Four blanks would satisfy a minimum of three characters, so this row shows that the name
        // is trimmed before it is counted.
        QTest::newRow("blank name") << "fio"
                                    << "    " << fio;
        QTest::newRow("two letters") << "fio"
                                     << "Ян" << fio;
        // Long enough, so it gets past the length check and must be caught by the alphabet check,
        // which has its own message.
        QTest::newRow("latin letter") << "fio"
                                      << "Иванов Ivan"
                                      << "ФИО: только русские буквы, пробел и дефис";
        // The letter ё lies outside the contiguous Unicode range а to я, so a pattern built on
        // that range alone would refuse this name.
        QTest::newRow("ё and hyphen") << "fio"
                                      << "Сёмина-Петрова Алёна"
                                      << "";
        QTest::newRow("empty phone") << "phone"
                                     << "  "
                                     << "Введите телефон";
        // The message mentions +7 only, yet a leading 8 is accepted too: without the blanks this
        // is 89123456789, eleven digits.
        QTest::newRow("8 and ten digits") << "phone"
                                          << "8 912 345 67 89"
                                          << "";
        // Ten digits without a leading 7 or 8 are refused; the prefix is not filled in for the
        // user.
        QTest::newRow("ten digits") << "phone"
                                    << "9123456789" << phone;
        // Eleven digits, the right count, but the first is 9. Counting digits is therefore not
        // enough.
        QTest::newRow("starts with 9") << "phone"
                                       << "99123456789" << phone;
        // Once the letters and blanks are dropped, +79123456789 remains, so stray text inside the
        // number does no harm.
        QTest::newRow("letters dropped") << "phone"
                                         << "+7 abc 912 345 67 89"
                                         << "";
        QTest::newRow("empty email") << "email"
                                     << ""
                                     << "Введите email";
        // The part after the last dot has a single letter, which is too short for the check,
        // though the address otherwise has the right shape.
        QTest::newRow("one-letter zone") << "email"
                                         << "a@b.c" << email;
        QTest::newRow("cyrillic email") << "email"
                                        << "анна@пример.рф" << email;
        QTest::newRow("no dot after at") << "email"
                                         << "anna@example" << email;
        // Four characters from the permitted set still count as no address, so the answer is the
        // request to enter one and not the message about letters.
        QTest::newRow("four-char address") << "address"
                                           << "ул.5"
                                           << "Введите адрес для доставки";
        QTest::newRow("latin address") << "address"
                                       << "ул. Lenina 5" << address;
        // Five characters, one below the minimum of six.
        QTest::newRow("short password") << "password"
                                        << "12345"
                                        << "Пароль должен быть минимум 6 символов";
        // The passwords are compared as typed: the trailing blank makes "secret 1 " differ from
        // "secret 1". Trimming either field would let this row pass the check.
        QTest::newRow("repeat with blank") << "password2"
                                           << "secret 1 "
                                           << "Пароли не совпадают";
        QTest::newRow("rules unticked") << "rules"
                                        << ""
                                        << "Ознакомьтесь с правилами сервиса (поставьте галочку).";
    }
    // Starts from a valid form so that the spoiled field is the sole possible cause of a message,
    // then calls _validate() directly, with no click, box or request involved.
    void validation()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(QString, message);
        RegisterDialog d;
        fill_valid_form(d);
        // The password row writes both password fields. With the repeat left at "secret 1", the
        // mismatch would be a second fault and the row would depend on the order of the checks.
        if (field == QLatin1String("fio"))
            RD::fio_input(d)->setText(value);
        else if (field == QLatin1String("phone"))
            RD::phone_input(d)->setText(value);
        else if (field == QLatin1String("email"))
            RD::email_input(d)->setText(value);
        else if (field == QLatin1String("address"))
            RD::address_input(d)->setPlainText(value);
        else if (field == QLatin1String("password"))
            RD::password_input(d)->setText(value), RD::password2_input(d)->setText(value);
        else if (field == QLatin1String("password2"))
            RD::password2_input(d)->setText(value);
        else if (field == QLatin1String("rules"))
            RD::rules_checkbox(d)->setChecked(false);
        QCOMPARE(d._validate(), message);
    }

    // Here the form is left empty except for a name that is too short, so several checks would
    // fail. The single box must carry the name's message, which fixes the name as the first check.
    void first_failure_wins_and_nothing_is_sent()
    {
        RegisterDialog d;
        RD::fio_input(d)->setText(QStringLiteral("Ян"));
        Boxes boxes;
        RD::btn_register(d)->click();
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.last_title(), QStringLiteral("Проверьте данные"));
        QCOMPARE(boxes.last_text(), QStringLiteral("Введите ФИО (минимум 3 символа)"));
        QVERIFY(RD::btn_register(d)->isEnabled());
        // The request would run in a worker thread, so an empty request log alone could simply
        // mean that it was read too early. The missing worker shows that nothing was started.
        QVERIFY(!RD::worker(d));
        QVERIFY(service().requests_to("/api/register").isEmpty());
    }

    void registration_stores_the_record()
    {
        // The name is edited while the request is in flight: the record takes the new text.
        RegisterDialog *dp = nullptr;
        // The pause holds the reply back for 300 ms while the test looks at the busy button and
        // edits the name.
        service().set_handler("POST", "/api/register", [&](const testsupport::RecordedRequest &) {
            QThread::msleep(300);
            return Reply::json({{"client_id", CLIENT_ID.toStdString()}, {"registered", "2024-05-01T10:00:00"}});
        });
        RegisterDialog d;
        dp = &d;
        fill_valid_form(d);
        Boxes boxes;
        RD::btn_register(d)->click();
        // The button changes inside click() itself, before the event loop runs again, so a second
        // click cannot send the form twice.
        QCOMPARE(RD::btn_register(d)->text(), QStringLiteral("Отправка..."));
        QVERIFY(!RD::btn_register(d)->isEnabled());
        RD::fio_input(d)->setText(QStringLiteral("Иванова Анна"));
        QVERIFY(settle(*dp, boxes, 0));

        QCOMPARE(d.result(), int(QDialog::Accepted));
        QCOMPARE(boxes.last_title(), QStringLiteral("Регистрация завершена"));
        QCOMPARE(boxes.last_text(), QStringLiteral("Добро пожаловать, Иванова Анна!"));

        const auto sent = service().requests_to("/api/register");
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].header("Content-Type"), QByteArray("application/json; charset=utf-8"));
        // The body was built at the click, so it has the old name, trimmed, and the phone reduced
        // from "+7 (912) 345-67-89" to +79123456789. Comparing the dumps covers the whole object:
        // an extra or missing key fails as well.
        const Json expected_body = {{"fio", "Иванова Анна-Мария Петровна"},
                                    {"phone", "+79123456789"},
                                    {"email", "anna@example.ru"},
                                    {"address", "г. Москва,\nул. Ленина, д. 5/2"},
                                    {"hwid", core::get_hwid().toStdString()},
                                    {"password", "secret 1"}};
        QCOMPARE(sent[0].json()->dump(), expected_body.dump());
        QVERIFY(sent[0].body.contains("Иванова")); // non-ASCII travels unescaped

        // The record differs from the body in three ways: the name is read again when the reply
        // arrives, the phone keeps its punctuation and loses only the outer blanks, and the
        // password is left out. The reply's "registered" is stored under "registered_at".
        const Json expected_record = {{"client_id", CLIENT_ID.toStdString()},
                                      {"fio", "Иванова Анна"},
                                      {"phone", "+7 (912) 345-67-89"},
                                      {"email", "anna@example.ru"},
                                      {"address", "г. Москва,\nул. Ленина, д. 5/2"},
                                      {"registered_at", "2024-05-01T10:00:00"},
                                      {"hwid", core::get_hwid().toStdString()}};
        QCOMPARE(stored_record()->dump(), expected_record.dump());
        QCOMPARE(d.client_data->dump(), expected_record.dump());
    }

    // A row gives the status, the raw body, its content type and the full text of the box, prefix
    // included.
    void registration_failures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QString>("message");
        QTest::newRow("detail text") << 409 << QByteArray(R"({"detail": "Телефон уже зарегистрирован"})")
                                     << QByteArray("application/json") << "Ошибка сервера: Телефон уже зарегистрирован";
        // Without "detail" the body is shown as it came: the blank after the colon survives.
        // Compare the device limit row, where the nested object is written out again in compact
        // form.
        QTest::newRow("object without detail") << 500 << QByteArray(R"({"error": "boom"})") << QByteArray("application/json")
                                               << R"(Ошибка сервера: {"error": "boom"})";
        QTest::newRow("html page") << 502 << QByteArray("<html>bad gateway</html>") << QByteArray("text/html")
                                   << "Ошибка сервера: HTTP 502: Bad Gateway";
        // Valid JSON, but not an object, so there is no field to look up and the status line is
        // shown instead.
        QTest::newRow("json list") << 400 << QByteArray("[1, 2]") << QByteArray("application/json")
                                   << "Ошибка сервера: HTTP 400: Bad Request";
        QTest::newRow("detail nested past the limit")
            << 400 << testsupport::nested_json("detail") << QByteArray("application/json")
            << "Ошибка сервера: HTTP 400: Bad Request";
        // Only login opens the device dialog for this code. Registration shows the object under
        // "detail" as text, like other errors.
        QTest::newRow("device limit is not special")
            << 403 << QByteArray(R"({"detail": {"error": "HWID_LIMIT", "hwids": []}})") << QByteArray("application/json")
            << R"(Ошибка сервера: {"error":"HWID_LIMIT","hwids":[]})";
        // A 307 asks the client to repeat the same POST, body included, at the new place. That
        // would send the password there, so the status is reported as an error instead.
        QTest::newRow("redirect not followed")
            << 307 << QByteArray() << QByteArray("text/plain") << "Ошибка сервера: HTTP 307: Temporary Redirect";
        // Status 200 is not enough for success. This row and the two after it give an id that is
        // empty, not a UUID or not a string, and they end with the same message.
        QTest::newRow("empty client id") << 200 << QByteArray(R"({"client_id": ""})") << QByteArray("application/json")
                                         << "Сервер не вернул client_id";
        QTest::newRow("client id not a uuid") << 200 << QByteArray(R"({"client_id": "../../admin"})")
                                              << QByteArray("application/json") << "Сервер не вернул client_id";
        QTest::newRow("numeric client id") << 200 << QByteArray(R"({"client_id": 17})") << QByteArray("application/json")
                                           << "Сервер не вернул client_id";
    }
    void registration_failures()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, type);
        QFETCH(QString, message);
        Reply reply = Reply::text(body, status, type);
        // The redirect points to the login route, which is set below to answer with a valid id.
        // Following it would therefore look like a success and be noticed.
        if (status == 307)
            reply.headers = {{"Location", (service().base_url() + QStringLiteral("/api/login")).toUtf8()}};
        service().set_reply("POST", "/api/register", reply);
        service().set_json("POST", "/api/login", {{"client_id", CLIENT_ID.toStdString()}});

        RegisterDialog d;
        fill_valid_form(d);
        Boxes boxes;
        RD::btn_register(d)->click();
        QVERIFY(settle(d, boxes, 0));
        QCOMPARE(boxes.last_title(), QStringLiteral("Ошибка регистрации"));
        QCOMPARE(boxes.last_text(), message);
        // The button must be usable again after a failure, with its first caption, so that the
        // user can correct the form and retry.
        QCOMPARE(RD::btn_register(d)->text(), QStringLiteral("Зарегистрироваться"));
        QVERIFY(RD::btn_register(d)->isEnabled());
        QVERIFY(d.result() != QDialog::Accepted);
        QVERIFY(!stored_record());
        // Matters for the redirect row: a request here would mean that the POST had been repeated
        // at the Location address.
        QVERIFY(service().requests_to("/api/login").isEmpty());
    }

    void login_page_keeps_its_fields_together()
    {
        RegisterDialog d;
        d.stack->setCurrentIndex(1);
        d.show();
        // Positions and heights are settled once the window is shown and laid out, so the geometry
        // must not be read before this.
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        QWidget *page = d.stack->currentWidget();
        QVERIFY(page->height() > 500); // as tall as the registration page
        // Field, label and field follow each other at the layout's spacing, and the button stays
        // in the upper part of the page rather than being pushed down.
        const int gap = RD::login_password(d)->y() - (RD::login_phone(d)->y() + RD::login_phone(d)->height());
        // The distance from the bottom edge of the phone field to the top of the password field,
        // which has to hold the label between them. The measured value is printed on failure.
        QVERIFY2(gap < 60, qPrintable(QString::number(gap)));
        QVERIFY2(RD::btn_login(d)->y() < page->height() / 2, qPrintable(QString::number(RD::btn_login(d)->y())));
    }

    // A good status with an unreadable body takes another path than a server error: the prefix is
    // "Ошибка: ", without "сервера". The rest of the text is left open, so the test does not
    // depend on its wording.
    void success_reply_that_is_not_json()
    {
        service().set_reply("POST", "/api/register", Reply::text("OK", 200));
        RegisterDialog d;
        fill_valid_form(d);
        Boxes boxes;
        RD::btn_register(d)->click();
        QVERIFY(settle(d, boxes, 0));
        QVERIFY2(boxes.last_text().startsWith(QStringLiteral("Ошибка: ")), qPrintable(boxes.last_text()));
        QVERIFY(!stored_record());
    }

    void login_form_checks_data()
    {
        QTest::addColumn<QString>("phone");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("message");
        QTest::newRow("both empty") << ""
                                    << ""
                                    << "Введите телефон";
        // Seven characters as typed but four after trimming, which is too short for a phone. The
        // password is filled in, so the phone must be the cause.
        QTest::newRow("four characters") << "  1234 "
                                         << "pw"
                                         << "Введите телефон";
        QTest::newRow("no password") << "+79001112233"
                                     << ""
                                     << "Введите пароль";
    }
    // These checks run before a worker is created. The login page tests the phone for length, not
    // for the format that registration demands.
    void login_form_checks()
    {
        QFETCH(QString, phone);
        QFETCH(QString, password);
        QFETCH(QString, message);
        RegisterDialog d;
        RD::login_phone(d)->setText(phone);
        RD::login_password(d)->setText(password);
        Boxes boxes;
        RD::btn_login(d)->click();
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(boxes.last_title(), QStringLiteral("Проверьте данные"));
        QCOMPARE(boxes.last_text(), message);
        QVERIFY(!RD::login_worker(d));
    }

    void login_stores_the_record()
    {
        // An older record with an address and a date that the reply will not contain. If login
        // merged instead of replacing, these values would turn up in the comparison at the end.
        core::save_client_data({{"client_id", "old"}, {"address", "старый адрес"}, {"registered_at", "x"}});
        service().set_json("POST", "/api/login", {{"client_id", CLIENT_ID.toStdString()}, {"email", "a@b.ru"}});
        RegisterDialog d;
        d.stack->setCurrentIndex(1);
        RD::login_phone(d)->setText(QStringLiteral("  8 (900) 111-22-33 "));
        // A single blank is a password: it is neither trimmed nor taken as empty, and it arrives
        // in the body as " ".
        RD::login_password(d)->setText(QStringLiteral(" "));
        Boxes boxes;
        RD::btn_login(d)->click();
        QCOMPARE(RD::btn_login(d)->text(), QStringLiteral("Вход..."));
        QVERIFY(settle(d, boxes, 0));

        QCOMPARE(d.result(), int(QDialog::Accepted));
        QCOMPARE(boxes.last_title(), QStringLiteral("Вход выполнен"));
        // The reply has no name, so the greeting has nothing between the comma and the exclamation
        // mark.
        QCOMPARE(boxes.last_text(), QStringLiteral("С возвращением, !"));
        const auto sent = service().requests_to("/api/login");
        QCOMPARE(sent.size(), 1);
        // Unlike registration, login sends the phone with its punctuation, trimmed only at the
        // ends. An empty unbind_hwid goes with the first attempt, before a device has been chosen.
        const Json expected_body = {{"phone", "8 (900) 111-22-33"},
                                    {"password", " "},
                                    {"hwid", core::get_hwid().toStdString()},
                                    {"hostname", core::get_hostname().toStdString()},
                                    {"unbind_hwid", ""}};
        QCOMPARE(sent[0].json()->dump(), expected_body.dump());
        // Fields missing from the reply are stored as empty strings, so the record has the same
        // keys as after registration. The phone comes from the form.
        const Json expected_record = {{"client_id", CLIENT_ID.toStdString()},
                                      {"fio", ""},
                                      {"phone", "8 (900) 111-22-33"},
                                      {"email", "a@b.ru"},
                                      {"address", ""},
                                      {"registered_at", ""},
                                      {"hwid", core::get_hwid().toStdString()}};
        QCOMPARE(stored_record()->dump(), expected_record.dump());
    }

    void login_worker_replies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error"); // empty: the device limit is expected
        QTest::addColumn<QString>("hwids"); // the device list's JSON when it is
        // With no JSON to read, the text is the status with its reason phrase. The rows below
        // whose JSON holds no usable message give the bare "HTTP 403".
        QTest::newRow("403 empty body") << 403 << QByteArray() << "HTTP 403: Forbidden"
                                        << "";
        QTest::newRow("403 other code, no message")
            << 403 << QByteArray(R"({"detail": {"error": "BLOCKED", "message": ""}})") << "HTTP 403"
            << "";
        QTest::newRow("403 with message")
            << 403 << QByteArray(R"({"detail": {"error": "BLOCKED", "message": "Аккаунт заблокирован"}})")
            << "Аккаунт заблокирован"
            << "";
        QTest::newRow("403 detail text") << 403 << QByteArray(R"({"detail": "Неверный пароль"})") << "Неверный пароль"
                                         << "";
        QTest::newRow("403 without detail") << 403 << QByteArray(R"({"x": 1})") << "HTTP 403"
                                            << "";
        // Login shows the server's detail by itself, whereas registration puts "Ошибка сервера: "
        // in front.
        QTest::newRow("401 detail, no prefix") << 401 << QByteArray(R"({"detail": "Неверный пароль"})") << "Неверный пароль"
                                               << "";
        QTest::newRow("500 html") << 500 << QByteArray("<html/>") << "HTTP 500: Internal Server Error"
                                  << "";
        // A missing list is delivered as an empty array, so the receiver of the signal gets an
        // array in this case too.
        QTest::newRow("limit without list") << 403 << QByteArray(R"({"detail": {"error": "HWID_LIMIT"}})") << ""
                                            << "[]";
        QTest::newRow("limit with list")
            << 403 << QByteArray(R"({"detail": {"error": "HWID_LIMIT", "hwids": [{"hwid": "a", "hostname": "Мак"}]}})") << ""
            << R"([{"hwid":"a","hostname":"Мак"}])";
        // The code in lower case does not match, so the reply is handled as an ordinary error and
        // its message "m" is shown.
        QTest::newRow("limit is case-sensitive")
            << 403 << QByteArray(R"({"detail": {"error": "hwid_limit", "message": "m"}})") << "m"
            << "";
    }
    // Runs the worker without a dialog and checks which of its three signals comes out, how often
    // and with what value.
    void login_worker_replies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        QFETCH(QString, hwids);
        service().set_reply("POST", "/api/login", Reply::text(body, status, "application/json"));
        LoginWorker w(QStringLiteral(" 123456 "), QStringLiteral("pw"));
        QSignalSpy ok(&w, &LoginWorker::finished_ok);
        QSignalSpy err(&w, &LoginWorker::finished_err);
        QSignalSpy limit(&w, &LoginWorker::finished_hwid_limit);
        // A failing QVERIFY returns from the function at once, possibly with the thread still
        // running. The guard is declared after the worker and the spies, so it is destroyed first
        // and waits while they still exist.
        const auto ended = qScopeGuard([&w] { w.wait(); }); // a QThread destroyed running ends the binary
        w.start();
        QVERIFY(w.wait(60000));
        // wait() blocks without running an event loop. This delivers whatever the worker queued
        // for the test's thread before the signals are counted.
        QCoreApplication::processEvents();
        QCOMPARE(ok.size(), 0);
        if (error.isEmpty()) {
            QCOMPARE(err.size(), 0);
            QCOMPARE(limit.size(), 1);
            QCOMPARE(QString::fromStdString(limit[0][0].value<Json>().dump()), hwids);
        } else {
            QCOMPARE(limit.size(), 0);
            QCOMPARE(err.size(), 1);
            QCOMPARE(err[0][0].toString(), error);
        }
        const Json sent = *service().requests_to("/api/login").last().json();
        // The worker trims the phone itself. The two values below come from the short constructor:
        // with no device data given, the hostname is sent as null and the hwid as an empty string.
        QCOMPARE(sent["phone"], Json("123456"));
        QVERIFY(sent["hostname"].is_null());
        QCOMPARE(sent["hwid"], Json(""));
    }

    void login_device_limit_then_unbind()
    {
        // Two device-limit answers in a row: each opens the device dialog with its own list.
        int calls = 0;
        // The reply depends on the number of the call: a limit with two devices, a limit with one,
        // then success.
        service().set_handler("POST", "/api/login", [&](const testsupport::RecordedRequest &) {
            ++calls;
            if (calls == 1)
                return Reply::json(
                    {{"detail",
                      {{"error", "HWID_LIMIT"},
                       {"hwids", {{{"hwid", "h-one"}, {"hostname", "Офис"}}, {{"hwid", "h-two"}, {"hostname", "Дом"}}}}}}},
                    403);
            if (calls == 2)
                return Reply::json(
                    {{"detail", {{"error", "HWID_LIMIT"}, {"hwids", {{{"hwid", "h-three"}, {"hostname", "Ноутбук"}}}}}}}, 403);
            return Reply::json({{"client_id", CLIENT_ID.toStdString()}, {"fio", "Анна"}});
        });
        QList<int> offered; // radio buttons of each device dialog
        // Plays the user: picks the last device and presses the unbind button. Other dialogs are
        // rejected, so an unexpected one cannot hold up the test.
        set_dialog_hook([&](QDialog &dialog) {
            auto *limit = qobject_cast<HwidLimitDialog *>(&dialog);
            if (!limit)
                return int(QDialog::Rejected);
            offered.append(limit->radios().size());
            limit->radios().last()->setChecked(true);
            limit->btn_unbind->click();
            return limit->result();
        });
        RegisterDialog d;
        RD::login_phone(d)->setText(QStringLiteral("+79001112233"));
        RD::login_password(d)->setText(QStringLiteral("pw"));
        Boxes boxes;
        RD::btn_login(d)->click();
        QVERIFY(settle(d, boxes, 0));
        // The second dialog offers one device, not three: its list replaces the first instead of
        // being added to it.
        QCOMPARE(offered, (QList<int>{2, 1}));
        QCOMPARE(d.result(), int(QDialog::Accepted));
        QCOMPARE(boxes.last_text(), QStringLiteral("С возвращением, Анна!"));
        const auto sent = service().requests_to("/api/login");
        QCOMPARE(sent.size(), 3);
        // An attempt carries the choice from the dialog just before it: nothing, then h-two, the
        // last of the first list, then h-three. The earlier choice is not sent again, while phone
        // and password are repeated without being asked for.
        QCOMPARE((*sent[0].json())["unbind_hwid"], Json(""));
        QCOMPARE((*sent[1].json())["unbind_hwid"], Json("h-two"));
        QCOMPARE((*sent[2].json())["unbind_hwid"], Json("h-three"));
        QCOMPARE((*sent[2].json())["phone"], Json("+79001112233"));
        QCOMPARE((*sent[2].json())["password"], Json("pw"));
        QCOMPARE((*stored_record())["client_id"], Json(CLIENT_ID.toStdString()));
    }

    // The device list is empty, yet the dialog still opens. Dismissing it ends the attempt
    // quietly, with no box, no second request and no record.
    void login_device_dialog_dismissed()
    {
        service().set_json("POST", "/api/login", {{"detail", {{"error", "HWID_LIMIT"}, {"hwids", Json::array()}}}}, 403);
        int shown = 0;
        set_dialog_hook([&](QDialog &) {
            ++shown;
            return int(QDialog::Rejected);
        });
        RegisterDialog d;
        RD::login_phone(d)->setText(QStringLiteral("+79001112233"));
        RD::login_password(d)->setText(QStringLiteral("pw"));
        Boxes boxes;
        RD::btn_login(d)->click();
        QVERIFY(QTest::qWaitFor([&] { return shown == 1; }, 30000));
        // The hook counts before the dialog code gets its answer, so the button may still show the
        // busy caption at this moment and has to be waited for.
        QTRY_COMPARE_WITH_TIMEOUT(RD::btn_login(d)->text(), QStringLiteral("Войти"), 30000);
        QVERIFY(RD::btn_login(d)->isEnabled());
        QVERIFY(boxes.seen.isEmpty());
        QCOMPARE(service().requests_to("/api/login").size(), 1);
        QVERIFY(!stored_record());
    }

    void reply_after_close_is_ignored()
    {
        // The service answers only once the test has closed the dialog, however slow the machine.
        std::atomic<bool> closed{false};
        service().set_handler("POST", "/api/login", [&](const testsupport::RecordedRequest &) {
            // The limit lets the handler return even if the test never sets the flag.
            QDeadlineTimer limit(10000);
            while (!closed && !limit.hasExpired())
                QThread::msleep(5);
            return Reply::json({{"client_id", CLIENT_ID.toStdString()}});
        });
        Boxes boxes;
        // QPointer becomes null when its object is deleted, which lets the test see the end of a
        // worker it does not own.
        QPointer<LoginWorker> running;
        {
            RegisterDialog d;
            RD::login_phone(d)->setText(QStringLiteral("+79001112233"));
            RD::login_password(d)->setText(QStringLiteral("pw"));
            RD::btn_login(d)->click();
            running = RD::login_worker(d);
            QVERIFY(running);
            // The dialog is rejected before the flag releases the reply. In the other order the
            // answer could arrive while the dialog is still open.
            d.reject();
            closed = true;
            // Waits inside the block, so the dialog is closed but still exists when the reply
            // comes in. The event loop must run here for the worker's signals and its deletion to
            // be processed.
            QVERIFY(QTest::qWaitFor([&] { return !running; }, 20000)); // reported and deleted itself
            QVERIFY(closed);
        }
        QVERIFY(boxes.seen.isEmpty());
        QVERIFY(!stored_record());
        QCOMPARE(service().requests_to("/api/login").size(), 1);

        // The same with the dialog gone before the reply.
        closed = false;
        auto *d = new RegisterDialog;
        RD::login_phone(*d)->setText(QStringLiteral("+79001112233"));
        RD::login_password(*d)->setText(QStringLiteral("pw"));
        RD::btn_login(*d)->click();
        running = RD::login_worker(*d);
        QVERIFY(running);
        // The worker is still running here, so it must outlive the dialog: destroying a running
        // QThread ends the program. Its late signals must not reach the deleted dialog.
        delete d;
        closed = true;
        QVERIFY(QTest::qWaitFor([&] { return !running; }, 20000));
        QVERIFY(boxes.seen.isEmpty());
        QVERIFY(!stored_record());
        // The log covers both halves of the test, one request from each.
        QCOMPARE(service().requests_to("/api/login").size(), 2);
        // The handler captures the local flag by reference, so it must not stay registered after
        // this function returns.
        service().set_json("POST", "/api/login", {{"client_id", CLIENT_ID.toStdString()}}); // drop the handler
    }

    void rules_file_is_the_resource_copy()
    {
        QVERIFY(find_rules_file().endsWith(QStringLiteral("assets/rules.txt")));
        RegisterDialog d;
        Boxes boxes;
        d._show_rules();
        // Showing the rules must not end in a message box, and reading them must not tick the box
        // for the user.
        QVERIFY(boxes.seen.isEmpty());
        QVERIFY(!RD::rules_checkbox(d)->isChecked());
    }

    // Last: the service goes away.
    void service_unreachable()
    {
        // Later tests would find no service, so new ones belong above this function.
        stop_service();
        RegisterWorker w(Json{{"fio", "x"}});
        QSignalSpy err(&w, &RegisterWorker::finished_err);
        const auto ended = qScopeGuard([&w] { w.wait(); }); // a QThread destroyed running ends the binary
        w.start();
        QVERIFY(w.wait(90000));
        QCoreApplication::processEvents();
        QCOMPARE(err.size(), 1);
        // The first line is fixed text. What follows the line break is not compared, since the
        // cause of a failed connection may be worded differently from system to system.
        QVERIFY2(err[0][0].toString().startsWith(QStringLiteral("Не удалось связаться с сервером.\n")),
                 qPrintable(err[0][0].toString()));
    }
};

// Supplies main() with the application object that the widgets need. The .moc file is included
// below because a class with Q_OBJECT is declared in this source file and not in a header.
QTEST_MAIN(TestRegisterDialog)
#include "test_register_dialog.moc"
