// Start-up run in-process against the fake service: every answer of the device check with its
// dialogs, boxes, exit code and what is left of the client record.
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTextEdit>
#include <QCheckBox>
#include <QtTest>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/client_config.h"
#include "core/hwid.h"
#include "capture.h"
#include "fake_service.h"
#include "register_dialog_access.h"
#include "service_test.h"
#include "fixtures.h"
#include "held_job.h"
#include "ui/app_gate.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/message.h"
#include "ui/register_dialog.h"

using namespace ui;
using testsupport::FakeService;
using testsupport::RecordedRequest;
using testsupport::Reply;
using Json = core::Json;
using RD = ui::RegisterDialogTestAccess;

namespace {

// Runs the application's start-up to its end against a fake HTTP service and checks what was
// shown, what was sent, and what is left on disk. A Script carries the scripted decisions in and
// the dialogs and messages seen out; install_hooks ties it to the dialog and message hooks, so no
// person has to answer. A typical test stores a client record, sets the service's replies,
// installs the hooks, calls run_gate and then compares. The hooks keep a reference to the test's
// local Script, so cleanup drops them after each run. The test that stops the service has to stay
// last.
const std::string OLD_ID = "11111111-2222-4333-8444-555555555555";
const std::string NEW_ID = "99999999-8888-4777-8666-555555555555";
// Built from OLD_ID because the unbind request goes out under the id stored before start-up.
// Constants in one source file are initialised from top to bottom, so this has to stay below
// OLD_ID.
const QByteArray UNBIND_PATH = QByteArray("/api/client/") + QByteArray::fromStdString(OLD_ID) + "/unbind-specific";

// The "[HWID] ..." lines among what was printed meanwhile.
QStringList hwid_lines(testsupport::StreamCapture &printed)
{
    QStringList out;
    // Other parts of start-up print too, for example "[cleanup] ..." lines; dropping them lets the
    // expected logs list the device check alone.
    for (const QString &line : printed.lines())
        if (line.startsWith(QLatin1String("[HWID]")))
            out << line;
    return out;
}

// Records made here differ in nothing but the id, so stored_id() is enough to tell which one
// survived.
Json record_with(const std::string &id) { return {{"client_id", id}, {"fio", "Анна"}, {"phone", "+7"}}; }

// Reads the file anew, so it shows what the next start would find. "none" means no JSON could be
// read, "no id" means a record without the key; an id saved as an empty string comes back empty,
// not as "no id".
QString stored_id()
{
    const std::optional<Json> r = core::_read_json(core::APPDATA_FILE());
    if (!r)
        return QStringLiteral("none");
    return r->contains("client_id") ? core::jstr(r->at("client_id")) : QStringLiteral("no id");
}

// One per test: account and device are inputs, dialogs and boxes are filled by the hooks. The
// field order matters because tests initialise it by position. An empty device acts as "cancel",
// but an empty account acts as "accept-no-id", not as a cancellation.
struct Script {
    QString account;     // what the account dialog does: "accept", "accept-no-id", "cancel"
    QString device;      // what the device dialog does: "choose", "cancel"
    QStringList dialogs; // every dialog run, in order: "register", "login", "limit", "mismatch"
    QList<MessageRequest> boxes;
};

// Both lambdas capture s by reference, so it has to outlive the start-up run they serve.
void install_hooks(Script &s)
{
    set_message_hook([&s](const MessageRequest &r) {
        s.boxes.append(r);
        return QMessageBox::Ok;
    });
    set_dialog_hook([&s](QDialog &dialog) {
        if (auto *account = qobject_cast<RegisterDialog *>(&dialog)) {
            // The page is read when the dialog is about to run, so the entry tells whether
            // start-up opened it for registration or for login.
            s.dialogs << (account->stack->currentIndex() == 1 ? QStringLiteral("login") : QStringLiteral("register"));
            if (s.account == QLatin1String("cancel"))
                return int(QDialog::Rejected);
            // Does the real dialog's part of leaving a record on disk before it is accepted; that
            // record is the only way the new id reaches start-up from here. Any account value
            // other than "accept" or "cancel" stores a record without an id.
            core::save_client_data(s.account == QLatin1String("accept") ? record_with(NEW_ID) : Json{{"fio", "x"}});
            return int(QDialog::Accepted);
        }
        if (auto *limit = qobject_cast<HwidLimitDialog *>(&dialog)) {
            s.dialogs << QStringLiteral("limit");
            // The test for an empty list comes before at(0), which must not be called without a
            // radio button.
            if (s.device != QLatin1String("choose") || limit->radios().isEmpty())
                return int(QDialog::Rejected);
            limit->radios().at(0)->setChecked(true);
            // Clicks the real button and returns the dialog's own result, so the wiring from
            // button to result is tested along with start-up.
            limit->btn_unbind->click();
            return limit->result();
        }
        if (auto *mismatch = qobject_cast<HwidMismatchDialog *>(&dialog)) {
            s.dialogs << QStringLiteral("mismatch");
            mismatch->btn_close->click();
            return mismatch->result();
        }
        // A dialog of another type is refused instead of executed, so the run cannot block waiting
        // for a user.
        return int(QDialog::Rejected);
    });
}

QStringList titles(const QList<MessageRequest> &boxes)
{
    QStringList out;
    for (const MessageRequest &b : boxes)
        out << b.title;
    return out;
}

// Runs start-up; -1 for "the main window opened" (which is then closed again).
int run_gate(QString *window_title = nullptr)
{
    // -2 is neither the -1 used for an opened window nor an exit code expected by a test, so a
    // null window with no code written fails the comparison.
    int code = -2;
    MainWindow *w = run_startup(*qApp, &code);
    if (!w)
        return code;
    if (window_title)
        *window_title = w->windowTitle();
    // The window returned by run_startup is deleted here; later tests search the top-level widgets
    // for a MainWindow and would find one left over.
    delete w;
    return -1;
}

// Maps a row's word to a service answer; an unlisted word, such as "server error", gives the 500.
// Three kinds share status 403 and differ only in the error code in the body, so start-up has to
// read the body to choose its dialog.
Reply verify_reply(const QString &kind)
{
    if (kind == QLatin1String("matched"))
        return Reply::json({{"status", "ok"}});
    if (kind == QLatin1String("not found"))
        return Reply::json({{"detail", "Client not found"}}, 404);
    // Lists exactly one computer, so the first radio button stands for "h-office", the value the
    // unbind request must then carry.
    if (kind == QLatin1String("limit"))
        return Reply::json({{"detail", {{"error", "HWID_LIMIT"}, {"hwids", {{{"hwid", "h-office"}, {"hostname", "Офис"}}}}}}},
                           403);
    if (kind == QLatin1String("not bound"))
        return Reply::json({{"detail", {{"error", "HWID_NOT_BOUND"}, {"message", "not bound"}}}}, 403);
    // An error code start-up has no special dialog for; the matching row expects the mismatch
    // dialog.
    if (kind == QLatin1String("mismatch"))
        return Reply::json({{"detail", {{"error", "OTHER"}}}}, 403);
    return Reply::json({{"detail", "database down"}}, 500);
}

} // namespace

// Qt Test runs the private slots in declaration order and feeds each one from the slot of the same
// name ending in _data, one run per row. Moving a slot therefore changes when it runs.
class TestAppGate : public testsupport::ServiceTest {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this after each test function and each data row, also when a comparison has
    // failed. It takes the place of the base class's slot of the same name, so that one is called
    // explicitly, after the hooks are gone.
    void cleanup()
    {
        set_job_step_hook({});
        set_dialog_hook({});
        set_message_hook({});
        ServiceTest::cleanup();
    }

    void environment_is_set_only_when_unset()
    {
        const QByteArray keep_ssl = qgetenv("SSL_CERT_FILE"), keep_curl = qgetenv("CURL_CA_BUNDLE"),
                         keep_mac = qgetenv("QT_MAC_WANTS_LAYER");
        // The three variables cover set but empty, unset, and set to another value. Only the unset
        // one may be filled in; an empty value counts as the user's choice.
        qputenv("SSL_CERT_FILE", "");
        qunsetenv("CURL_CA_BUNDLE");
        qputenv("QT_MAC_WANTS_LAYER", "0");
        set_startup_environment();
        // qgetenv gives an empty array for an unset variable as well as for an empty one, so the
        // comparison below needs this check to prove the variable still exists.
        QVERIFY(qEnvironmentVariableIsSet("SSL_CERT_FILE"));
        QCOMPARE(qgetenv("SSL_CERT_FILE"), QByteArray());
        QCOMPARE(qgetenv("CURL_CA_BUNDLE"), SYSTEM_CA_BUNDLE.toUtf8());
        QCOMPARE(qgetenv("QT_MAC_WANTS_LAYER"), QByteArray("0"));
        // The second pass swaps the roles: the two variables kept before are now unset and must
        // receive the defaults.
        qunsetenv("SSL_CERT_FILE");
        qunsetenv("QT_MAC_WANTS_LAYER");
        set_startup_environment();
        QCOMPARE(qgetenv("SSL_CERT_FILE"), SYSTEM_CA_BUNDLE.toUtf8());
        QCOMPARE(qgetenv("QT_MAC_WANTS_LAYER"), QByteArray("1"));
        qputenv("SSL_CERT_FILE", keep_ssl);
        qputenv("CURL_CA_BUNDLE", keep_curl);
        qputenv("QT_MAC_WANTS_LAYER", keep_mac);
    }

    // The verify word goes to verify_reply, account and device go to the Script. An unbind_status
    // of 0 marks rows in which no unbind request is expected.
    void verification_answers_data()
    {
        QTest::addColumn<QString>("verify");
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("device");
        QTest::addColumn<int>("unbind_status");
        QTest::addColumn<int>("exit"); // -1: the main window opened
        QTest::addColumn<QStringList>("dialogs");
        QTest::addColumn<QStringList>("boxes");
        QTest::addColumn<QString>("record"); // client id left in client.json
        QTest::addColumn<int>("verify_calls");
        QTest::addColumn<QStringList>("log"); // the "[HWID] ..." lines printed

        const QString old_id = QString::fromStdString(OLD_ID), new_id = QString::fromStdString(NEW_ID);
        const QString not_found = QStringLiteral("[HWID] Client not found on server — сброс client_data");
        const QString not_bound = QStringLiteral("[HWID] HWID_NOT_BOUND — показываем вход");
        QTest::newRow("matched") << "matched"
                                 << ""
                                 << "" << 0 << -1 << QStringList{} << QStringList{} << old_id << 1 << QStringList{};
        // A check that fails on the server's side does not lock the user out: the error is logged,
        // the window opens and the old record stays.
        QTest::newRow("server error") << "server error"
                                      << ""
                                      << "" << 0 << -1 << QStringList{} << QStringList{} << old_id << 1
                                      << QStringList{"[HWID] Ошибка проверки: Server error: database down"};
        // Traced: the first check gets 404, the register dialog stores NEW_ID, and the second
        // check gets the limit answer. That answer is only logged, so no limit dialog follows and
        // the window opens after 2 calls.
        QTest::newRow("not found, registered again") << "not found"
                                                     << "accept"
                                                     << "" << 0 << -1 << QStringList{"register"} << QStringList{} << new_id << 2
                                                     << QStringList{not_found, "[HWID] Повторная проверка: HWID_LIMIT"};
        QTest::newRow("not found, registration cancelled")
            << "not found"
            << "cancel"
            << "" << 0 << 0 << QStringList{"register"} << QStringList{"Регистрация отменена"} << "none" << 1
            << QStringList{not_found};
        // Traced: the limit dialog sends the unbind, 200 comes back, and the login stores NEW_ID.
        // The window then opens without a second check, hence 1 call.
        QTest::newRow("limit, computer chosen, logged in")
            << "limit"
            << "accept"
            << "choose" << 200 << -1 << QStringList{"limit", "login"} << QStringList{} << new_id << 1 << QStringList{};
        QTest::newRow("limit, empty unbind reply is success")
            << "limit"
            << "accept"
            << "choose" << 204 << -1 << QStringList{"limit", "login"} << QStringList{} << new_id << 1 << QStringList{};
        QTest::newRow("limit, nothing chosen")
            << "limit"
            << ""
            << "cancel" << 0 << 0 << QStringList{"limit"} << QStringList{} << old_id << 1 << QStringList{};
        // The one row with exit code 1: a failed unbind is an error, while a user backing out
        // gives 0. The login is not reached, so the old record stays.
        QTest::newRow("limit, unbind failed")
            << "limit"
            << ""
            << "choose" << 500 << 1 << QStringList{"limit"} << QStringList{"Ошибка"} << old_id << 1 << QStringList{};
        // The scripted cancel writes nothing, so "none" shows that start-up itself removed the old
        // record once the unbind had succeeded.
        QTest::newRow("limit, login cancelled") << "limit"
                                                << "cancel"
                                                << "choose" << 200 << 0 << QStringList{"limit", "login"}
                                                << QStringList{"Вход отменён"} << "none" << 1 << QStringList{};
        QTest::newRow("not bound, logged in")
            << "not bound"
            << "accept"
            << "" << 0 << -1 << QStringList{"login"} << QStringList{} << new_id << 1 << QStringList{not_bound};
        QTest::newRow("not bound, login cancelled")
            << "not bound"
            << "cancel"
            << "" << 0 << 0 << QStringList{"login"} << QStringList{"Вход отменён"} << "none" << 1 << QStringList{not_bound};
        // The login was accepted but left no id: start-up ends with 0 and shows no message, unlike
        // a cancelled login.
        QTest::newRow("not bound, login left no id")
            << "not bound"
            << "accept-no-id"
            << "" << 0 << 0 << QStringList{"login"} << QStringList{} << "no id" << 1 << QStringList{not_bound};
        QTest::newRow("mismatch") << "mismatch"
                                  << ""
                                  << "" << 0 << 0 << QStringList{"mismatch"} << QStringList{} << old_id << 1 << QStringList{};
    }
    void verification_answers()
    {
        QFETCH(QString, verify);
        QFETCH(QString, account);
        QFETCH(QString, device);
        QFETCH(int, unbind_status);
        QFETCH(int, exit);
        QFETCH(QStringList, dialogs);
        QFETCH(QStringList, boxes);
        QFETCH(QString, record);
        QFETCH(int, verify_calls);
        QFETCH(QStringList, log);

        core::save_client_data(record_with(OLD_ID));
        int calls = 0;
        const Reply first = verify_reply(verify);
        // A second check after a re-registration fails too; it must only be logged.
        service().set_handler("POST", "/api/verify", [&](const RecordedRequest &) {
            // The counter separates the first check, which gets the row's answer, from later ones,
            // which get the limit answer whatever the row says.
            return ++calls == 1 ? first : verify_reply(QStringLiteral("limit"));
        });
        // Status 500 carries a JSON detail because the error box must quote it; other statuses
        // have an empty body. A row with 0 gets 404, so an unexpected unbind would not pass as a
        // success.
        service().set_reply("POST", UNBIND_PATH,
                            unbind_status == 500 ? Reply::json({{"detail", "boom"}}, 500)
                                                 : Reply::text("", unbind_status ? unbind_status : 404));
        Script s{account, device, {}, {}};
        install_hooks(s);

        QString title;
        testsupport::StreamCapture printed;
        const int code = run_gate(&title);
        QCOMPARE(hwid_lines(printed), log);
        QCOMPARE(code, exit);
        QCOMPARE(s.dialogs, dialogs);
        QCOMPARE(titles(s.boxes), boxes);
        QCOMPARE(stored_id(), record);
        QCOMPARE(calls, verify_calls);
        if (exit == -1)
            QCOMPARE(title, QStringLiteral("Vellumo — v2.0.0"));

        const auto checks = service().requests_to("/api/verify");
        // first() is valid because each row expects at least one check, and a failed comparison of
        // the call count above has already left the function.
        const Json first_body = *checks.first().json();
        QCOMPARE(first_body["client_id"], Json(OLD_ID));
        QCOMPARE(first_body["hwid"], Json(core::get_hwid().toStdString()));
        if (verify_calls == 2) { // the new id, with the identity computed before the first check
            const Json second = *checks.at(1).json();
            QCOMPARE(second["client_id"], Json(NEW_ID));
            QCOMPARE(second["hwid"], first_body["hwid"]);
            QCOMPARE(second["hostname"], first_body["hostname"]);
        }
        const auto unbinds = service().requests_to(UNBIND_PATH);
        QCOMPARE(unbinds.size(), device == QLatin1String("choose") ? 1 : 0);
        // Comparing the whole dumped body proves that nothing but the chosen hwid is sent.
        if (!unbinds.isEmpty())
            QCOMPARE(unbinds[0].json()->dump(), Json({{"hwid", "h-office"}}).dump());
        // Indexing boxes[0] is sound here because the recorded titles were already found equal to
        // this one-element list.
        if (boxes == QStringList{"Ошибка"})
            QCOMPARE(s.boxes[0].text, QStringLiteral("Не удалось отвязать компьютер:\nServer error: boom"));
        if (boxes == QStringList{"Вход отменён"})
            QCOMPARE(s.boxes[0].text, QStringLiteral("Без входа приложение не может работать.\nЗапустите приложение снова."));
    }

    void without_a_record_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<int>("exit");
        QTest::addColumn<QStringList>("boxes");
        QTest::addColumn<int>("verify_calls");
        QTest::newRow("registration cancelled") << "cancel" << 0 << QStringList{"Регистрация отменена"} << 0;
        QTest::newRow("registered, then checked") << "accept" << -1 << QStringList{} << 1;
        // An accepted registration without an id still opens the window, whereas a login that
        // leaves no id ends the program with 0.
        QTest::newRow("record without id: no check") << "accept-no-id" << -1 << QStringList{} << 0;
    }
    void without_a_record()
    {
        QFETCH(QString, account);
        QFETCH(int, exit);
        QFETCH(QStringList, boxes);
        QFETCH(int, verify_calls);
        // No record is saved before the run, so start-up has to begin with the register page; the
        // check, if it comes, succeeds.
        service().set_json("POST", "/api/verify", {{"status", "ok"}});
        Script s{account, {}, {}, {}};
        install_hooks(s);
        QCOMPARE(run_gate(), exit);
        QCOMPARE(s.dialogs, QStringList{"register"});
        QCOMPARE(titles(s.boxes), boxes);
        if (!boxes.isEmpty())
            QCOMPARE(s.boxes[0].text, QStringLiteral("Без регистрации приложение не может работать.\n"
                                                     "Запустите приложение снова и заполните форму."));
        const auto checks = service().requests_to("/api/verify");
        QCOMPARE(checks.size(), verify_calls);
        if (verify_calls)
            QCOMPARE((*checks[0].json())["client_id"], Json(NEW_ID));
    }

    void first_start_through_the_real_registration_page()
    {
        service().set_json("POST", "/api/register", {{"client_id", NEW_ID}, {"registered", "2024-01-01"}});
        service().set_json("POST", "/api/verify", {{"status", "ok"}});
        Script s;
        install_hooks(s);
        // Replaces the dialog hook just installed but keeps the message hook. The real dialog
        // runs, so s.dialogs stays empty and only the boxes are recorded.
        set_dialog_hook([](QDialog &dialog) {
            auto *d = qobject_cast<RegisterDialog *>(&dialog);
            if (!d)
                return int(QDialog::Rejected);
            RD::fio_input(*d)->setText(QStringLiteral("Петров Пётр"));
            RD::phone_input(*d)->setText(QStringLiteral("89001234567"));
            RD::email_input(*d)->setText(QStringLiteral("p@example.ru"));
            RD::address_input(*d)->setPlainText(QStringLiteral("Казань, ул. Баумана, 1"));
            RD::password_input(*d)->setText(QStringLiteral("123456"));
            RD::password2_input(*d)->setText(QStringLiteral("123456"));
            RD::rules_checkbox(*d)->setChecked(true);
            // Queued before exec() because that call blocks; the click arrives once the dialog's
            // own event loop is running. The receiver of each timer ties it to its target, so the
            // 15-second one lapses if the dialog is destroyed earlier.
            QTimer::singleShot(0, RD::btn_register(*d), &QPushButton::click);
            QTimer::singleShot(15000, d, &QDialog::reject); // never hang on a broken reply
            return d->exec();
        });
        QCOMPARE(run_gate(), -1);
        QCOMPARE(titles(s.boxes), QStringList{"Регистрация завершена"});
        QCOMPARE(stored_id(), QString::fromStdString(NEW_ID));
        QCOMPARE(service().requests_to("/api/verify").size(), 1);
        // Icon and application name belong to the application, not the window, so they can still
        // be checked after run_gate has deleted the window.
        QVERIFY(!QApplication::windowIcon().isNull());
        QVERIFY(_icon_path().endsWith(QStringLiteral("assets/icon.ico")));
        QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Vellumo"));
    }

    void leftovers_of_earlier_runs_go_in_a_worker_data()
    {
        QTest::addColumn<QString>("left");
        QTest::newRow("update folder") << "update folder";
        QTest::newRow("old thumbnails") << "old thumbnails";
        QTest::newRow("update folder that will not go") << "stuck";
        QTest::newRow("nothing") << "nothing"; // no box flashes
    }

    // What earlier runs left is removed in a worker behind a box, the first thing on screen, while
    // the GUI thread's timer ticks; the window opens afterwards and the outcome is as before.
    void leftovers_of_earlier_runs_go_in_a_worker()
    {
        QFETCH(QString, left);
        // The program folder of a development run: the update folder may stand in it and one higher.
        const QString install = home().path() + QStringLiteral("/install");
        const QString program = install + QStringLiteral("/app");
        QVERIFY(QDir().mkpath(program));
        const testsupport::ScopedEnv dev_root("VELLUMO_DEV_ROOT", QFile::encodeName(program));
        const QString thumbs = home().data_dir() + QStringLiteral("/thumbs");
        // Index 0 is the folder inside the program folder, index 1 the one a level higher; the
        // setup of the stuck row and the final checks rely on this order.
        const QStringList old_folders = {program + QStringLiteral("/Vellumo.old"), install + QStringLiteral("/Vellumo.old")};
        const QString old_thumbs = thumbs + QStringLiteral("/Старая"), new_thumbs = thumbs + QStringLiteral("/Новая");
        QVERIFY(testsupport::write_file(new_thumbs + QStringLiteral("/1.jpg"), "new"));
        if (left == QLatin1String("update folder")) {
            for (const QString &folder : old_folders)
                for (int i = 0; i < 30; ++i)
                    QVERIFY(testsupport::write_file(folder + QStringLiteral("/lib/%1.so").arg(i), "old"));
        } else if (left == QLatin1String("old thumbnails")) {
            for (int i = 0; i < 30; ++i)
                QVERIFY(testsupport::write_file(old_thumbs + QStringLiteral("/%1.jpg").arg(i), "old"));
            // The pair holds access and modification time, both one billion seconds after 1970, in
            // September 2001. It is set after the files are written, because creating an entry in
            // a folder renews that folder's modification time.
            const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
            QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(old_thumbs).constData(), long_ago, 0), 0);
        } else if (left == QLatin1String("stuck")) {
            // Only the first place is blocked. The file must still be there at the end and the
            // window must open all the same.
            QVERIFY(testsupport::write_file(old_folders[0], "a file where the folder was")); // every try fails
        }
        // The empty id keeps the device check out of this test, so the clean-up is the work being
        // observed.
        core::save_client_data({{"client_id", ""}});
        Script s;
        install_hooks(s);

        testsupport::HeldJob held(QStringLiteral("Очистка"),
                                  QStringLiteral("Удаление старой версии программы и устаревших миниатюр"));
        // Each look can only turn this to false, so one early main window is remembered. It would
        // also stay true if nothing looked, which is why the ticks and the box are checked beside
        // it.
        bool before_the_window = true;
        held.while_held = [&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                before_the_window = before_the_window && !qobject_cast<MainWindow *>(w);
        };
        testsupport::StreamCapture printed;
        held.start();
        QCOMPARE(run_gate(), -1);
        held.stop();

        if (left == QLatin1String("nothing")) {
            QCOMPARE(held.ticks, 0);
        } else {
            QVERIFY2(held.ticks >= testsupport::HeldJob::HELD_TICKS, qPrintable(QString::number(held.ticks)));
            QVERIFY(held.box_up);
            QVERIFY(before_the_window);
            if (left != QLatin1String("stuck"))
                QVERIFY(held.in_worker);
        }
        QCOMPARE(QFileInfo(old_folders[0]).isFile(), left == QLatin1String("stuck"));
        QVERIFY(!QFileInfo::exists(old_folders[1]));
        QVERIFY(!QFileInfo::exists(old_thumbs));
        // The recent thumbnails must survive in every row, including the one where the old folder
        // next to them is removed.
        QVERIFY(QFileInfo::exists(new_thumbs + QStringLiteral("/1.jpg")));
        QCOMPARE(printed.lines().contains(QStringLiteral("[cleanup] thumbs removed: Старая")),
                 left == QLatin1String("old thumbnails"));
    }

    // Having a record is what matters, not its id: an empty id leads neither to registration nor
    // to a check.
    void record_without_id_opens_the_window_unchecked()
    {
        core::save_client_data({{"client_id", ""}, {"fio", "Анна"}});
        Script s;
        install_hooks(s);
        QCOMPARE(run_gate(), -1);
        QVERIFY(s.dialogs.isEmpty());
        QVERIFY(service().requests_to("/api/verify").isEmpty());
    }

    void standard_buttons_read_in_russian()
    {
        // Qt's own texts come from its Russian translation once start-up has run.
        core::save_client_data({{"client_id", ""}});
        Script s;
        install_hooks(s);
        QCOMPARE(run_gate(), -1);
        QMessageBox box(QMessageBox::Question, QStringLiteral("Вопрос"), QStringLiteral("Текст"),
                        QMessageBox::Ok | QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        // The ampersand marks the keyboard shortcut and is not part of the visible word. button()
        // returns null for a button the box was not given, so only the four requested above may be
        // passed.
        auto text = [&](QMessageBox::StandardButton b) { return box.button(b)->text().remove(QLatin1Char('&')); };
        // Qt's Russian translation writes OK in Latin letters, which reads the same.
        QCOMPARE(text(QMessageBox::Ok), QStringLiteral("OK"));
        QCOMPARE(text(QMessageBox::Yes), QStringLiteral("Да"));
        QCOMPARE(text(QMessageBox::No), QStringLiteral("Нет"));
        QCOMPARE(text(QMessageBox::Cancel), QStringLiteral("Отмена"));
    }

    void event_loop_result_is_the_exit_code()
    {
        core::save_client_data(record_with(OLD_ID));
        service().set_json("POST", "/api/verify", {{"status", "ok"}});
        Script s;
        install_hooks(s);
        QPointer<QDialog> owned;
        // Queued beforehand because run_startup_gate returns only when the event loop ends. Exit
        // is called whether or not a window was found, so a missing window cannot hang the test.
        QTimer::singleShot(0, [&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *window = qobject_cast<MainWindow *>(w)) {
                    owned = new QDialog(window); // a top-level widget that goes with its window
                    owned->show();
                }
            QCoreApplication::exit(7);
        });
        // Unlike run_gate, this call runs the event loop and disposes of the window itself. The 7
        // must come through unchanged, and the QPointer turns null only if the child dialog was
        // destroyed with its window.
        QCOMPARE(run_startup_gate(*qApp), 7);
        QVERIFY(!owned);
        for (QWidget *w : QApplication::topLevelWidgets())
            QVERIFY(!qobject_cast<MainWindow *>(w));
    }

    // Last: the service goes away; the stored record is trusted.
    void network_down()
    {
        core::save_client_data(record_with(OLD_ID));
        // Stopped before start-up so that the check finds nobody listening; this differs from a
        // 500, where an answer does arrive.
        stop_service();
        Script s;
        install_hooks(s);
        testsupport::StreamCapture printed;
        QCOMPARE(run_gate(), -1);
        const QStringList lines = hwid_lines(printed);
        // Exactly one line means one failed check and no repeated one; the text after the prefix
        // is left open and shown if the comparison fails.
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith(QStringLiteral("[HWID] Ошибка проверки: Network error: ")), qPrintable(lines[0]));
        QVERIFY(s.dialogs.isEmpty());
        QVERIFY(s.boxes.isEmpty());
        QCOMPARE(stored_id(), QString::fromStdString(OLD_ID));
    }
};

// Creates the QApplication that qApp refers to and runs the slots. The moc output is included
// below because the Q_OBJECT class is declared in this source file, not in a header.
QTEST_MAIN(TestAppGate)
#include "test_app_gate.moc"
